// The sessions over the modules: creating a vault, unlocking it, and re-keying it.
// The headers below declare what the other modules use of it.
#pragma once

#include "src/session/create.hpp"
#include "src/session/rotation.hpp"
#include "src/session/unlock.hpp"
