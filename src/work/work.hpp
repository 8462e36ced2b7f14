// The process's worker threads.
// The headers below declare what the other modules use of it; the others are its own.
#pragma once

#include "src/work/pool.hpp"
