// The process's worker threads.
// The headers below declare what the other modules use of it.
#pragma once

#include "src/work/pool.hpp"
