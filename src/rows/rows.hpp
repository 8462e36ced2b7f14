// Rows of the vault's tables carried out of a vault and back in, without knowing the schema:
// the transport that backup and sync carry.
// The headers below declare what the other modules use of it.
#pragma once

#include "src/rows/row.hpp"
#include "src/rows/table_dump.hpp"
