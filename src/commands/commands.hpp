// The page's commands into the native core: the dispatcher, the frame its handlers share, and the
// credential store it is given.
// The headers below declare what the other modules use of it; the others are its own.
#pragma once

#include "src/commands/credential_store.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/commands/frame.hpp"
