// Synchronisation between the devices of a vault through a shared folder: its configuration,
// one run, the objects that travel, and the conflicts a run records.
// The headers below declare what the other modules use of it; the others are its own.
#pragma once

#include "src/sync/adapter.hpp"
#include "src/sync/config.hpp"
#include "src/sync/conflicts.hpp"
#include "src/sync/last_run.hpp"
#include "src/sync/remote_object.hpp"
#include "src/sync/run.hpp"
