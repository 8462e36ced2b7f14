// Sharing with people outside the vault: recipient identities, record share packages, and the
// files they travel in.
// The headers below declare what the other modules use of it.
#pragma once

#include "src/sharing/exchange_file.hpp"
#include "src/sharing/recipient.hpp"
#include "src/sharing/share.hpp"
