// The devices that hold the vault.
// The headers below declare what the other modules use of it.
#pragma once

#include "src/devices/registry.hpp"
