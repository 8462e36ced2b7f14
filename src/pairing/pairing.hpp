// Pairing a new device with the vault: the invite on the device that holds it, the request of the
// joining one, and the files they exchange.
// The headers below declare what the other modules use of it.
#pragma once

#include "src/pairing/invites.hpp"
#include "src/pairing/pairing_files.hpp"
#include "src/pairing/pairing_invite.hpp"
#include "src/pairing/pairing_join.hpp"
