// The binding between a record payload and the vault database: one record's rows read into a
// payload, and a peer's payload written back as that record.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "src/records/records.hpp"
#include "src/sync/remote_object.hpp"
#include "src/vault/vault.hpp"

namespace qf::sync {

// The record's row, its field rows (in row order), its tag links and, when it sits in a folder, that
// folder's id and sealed name. Reads that record's rows only. Nothing when the vault has no such
// record, field rows without their record included.
VaultResult<std::optional<RecordPayload>> load_record_payload(vault::UnlockedVault& open, std::string_view record_id);

// The payload's rows as records take a version of the record from elsewhere, borrowed from the
// payload; the id is the records row's own, empty when it has none.
records::MovedRecord moved_rows(const RecordPayload& payload);

// Writes the payload as its record in one transaction, then refreshes the record's index entry.
//
// Refused with SYNC_SIGNATURE_INVALID, nothing written: a record row without a text "id", an id other
// than the expected one, a field row whose "id" is not a text or whose "record_id" is not that id,
// and a field id that is another record's field here. A peer's object is about its own record and
// can never touch another.
//
// The record row is updated in place (an upsert on its id, only in the columns it carries), so the
// record's attachments, revisions and everything else that hangs off its row stay; its fields and
// tag links become the payload's (tags this vault does not have are left out), and it is marked
// synced. A folder the vault lacks is created from the payload's folder; a payload without one (an
// older writer's) puts the record in no folder rather than failing on every run.
VaultResult<void> apply_remote_record(vault::UnlockedVault& open, const RecordPayload& payload,
                                      std::optional<std::string_view> expected_record_id);

}  // namespace qf::sync
