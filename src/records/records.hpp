// Records and everything that hangs on them: writing and reading them, their views, revisions,
// folders, tags, lifecycle and trash, their sealed values, the search index kept from them, the
// synchronisation queue, and records moved in from elsewhere. The record store's rows are this
// module's own.
// The headers below declare what the other modules use of it; the others are its own.
#pragma once

#include "src/records/attachment_rows.hpp"
#include "src/records/draft.hpp"
#include "src/records/folders.hpp"
#include "src/records/index_build.hpp"
#include "src/records/index_refresh.hpp"
#include "src/records/lifecycle.hpp"
#include "src/records/moved_record.hpp"
#include "src/records/queries.hpp"
#include "src/records/record_keys.hpp"
#include "src/records/record_views.hpp"
#include "src/records/rekey.hpp"
#include "src/records/reveal.hpp"
#include "src/records/revisions.hpp"
#include "src/records/sealing.hpp"
#include "src/records/storage.hpp"
#include "src/records/sync_queue.hpp"
#include "src/records/tags.hpp"
#include "src/records/trash.hpp"
