// The native core's application: its process-wide state, start-up, the automatic lock, and secret
// copies to the clipboard.
// The headers below declare what the other modules use of it.
#pragma once

#include "src/app/autolock.hpp"
#include "src/app/clipboard.hpp"
#include "src/app/startup.hpp"
#include "src/app/state.hpp"
