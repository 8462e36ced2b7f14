// Encrypted backups: writing an archive of the open vault, opening one, and restoring it.
// The headers below declare what the other modules use of it; the others are its own.
#pragma once

#include "src/backup/create.hpp"
#include "src/backup/open.hpp"
#include "src/backup/restore.hpp"
