// The Linux desktop program: the shell with the native core plugged in.
// The headers below declare what the other modules use of it; the others are its own.
#pragma once

#include "src/platform/program.hpp"
