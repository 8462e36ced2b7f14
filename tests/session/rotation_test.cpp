// Master-key rotation over a real vault, and record-key rotation in resumable batches.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "crypto/envelope.hpp"
#include "crypto/keys.hpp"
#include "src/attachments/attachments.hpp"
#include "src/audit/audit.hpp"
#include "src/records/records.hpp"
#include "src/session/rotation.hpp"
#include "src/session/unlock.hpp"
#include "src/vault/vault.hpp"
#include "tests/records/test_vault.hpp"
#include "tests/session/lifecycle_fixture.hpp"

namespace qf::vault::test {
namespace {

using session::rotation::RotationStatus;

// Two fixtures drive key rotation end to end and check the result in the database as well as
// through the API. MasterRotation fills a vault, calls rotate_master, then drops and reopens the
// vault to show which keys still open it. RecordKeyRotation calls rotate_record_keys repeatedly
// with small batches; progress is kept in the database between calls, so the counts expected from
// a step depend on the steps before it. Both move a manual clock so that times can be worked out
// exactly, and both read field values back after the rotation.
std::vector<FieldView> fields_of(UnlockedVault& v, const std::string& record_id) {
    auto view = records::load_record_view(v, record_id, true);
    EXPECT_TRUE(view) << (view ? "" : view.error().detail());
    return view ? view->fields : std::vector<FieldView>{};
}
// Compares position by position, so a changed field order counts as a difference. Field type and
// sensitivity are not looked at.
bool same_fields(const std::vector<FieldView>& a, const std::vector<FieldView>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].label != b[i].label || a[i].value != b[i].value) return false;
    }
    return true;
}
// Asks for one event at offset 0, which the tests take as the newest. A space follows the type
// even when the event has no detail, so such an event reads "master_key_rotated " with the space.
// An empty string means that the listing failed or held nothing.
std::string last_event(database::Connection& db, const UnlockedVault& v) {
    auto listed = audit::list(db, v.vault_id, &v.keys.domain(Domain::Audit), 1, 0);
    return listed && !listed->empty() ? (*listed)[0].eventType + " " + (*listed)[0].detail.value_or("") : "";
}

class MasterRotation : public LifecycleTest {
  protected:
    // A second live version of the "revisions" key beside version 1, as a key change would leave
    // it: values sealed under version 1 still need version 1.
    Key32 add_domain_version(UnlockedVault& v) {
        Key32 key = Key32::random();
        // The wrap is bound to the vault id, the domain name and version 2 through its additional
        // data, so the row below must carry the same name and version or the key would not unwrap.
        auto wrapped = keys::wrap_key(v.keys.master, key, domain_key_aad(v.vault_id, "revisions", 2));
        auto st = database::Statement::prepare(
            v.conn,
            "INSERT INTO domain_keys (id, vault_id, domain, version, wrapped_key, "
            "created_at) VALUES ('v2-row', ?1, 'revisions', 2, ?2, ?3)");
        st->bind_text(1, v.vault_id)
            .bind_blob(2, keys::wrapped_to_bytes(*wrapped))
            .bind_text(3, "2027-01-01T00:00:00Z");
        EXPECT_TRUE(st->run());
        return key;
    }
    // The key a domain_keys row opens to under `master`, or none.
    std::optional<Key32> row_key(database::Connection& db, const std::string& vault_id,
                                 const std::string& domain, std::int64_t version, const Key32& master) {
        auto st = database::Statement::prepare(
            db,
            "SELECT wrapped_key FROM domain_keys WHERE domain = ?1 AND version = ?2 AND retired_at IS NULL");
        st->bind_text(1, domain).bind_int(2, version);
        if (!st->step().value_or(false)) return std::nullopt;
        auto wrapped = keys::wrapped_from_bytes(st->blob(0));
        // The additional data is rebuilt from the arguments. A failed unwrap and a missing live
        // row both give none, so a test that expects none needs another check that the row is
        // there.
        auto key = keys::unwrap_key(master, *wrapped,
                                    domain_key_aad(vault_id, domain, static_cast<std::uint32_t>(version)));
        if (!key) return std::nullopt;
        return std::move(*key);
    }
};

TEST_F(MasterRotation, KeepsEveryKeyAndValueAndRetiresEveryEnvelope) {
    UnlockedVault v = create();
    records::RecordDraft draft{.recordType = "login", .title = "Mail"};
    draft.fields.push_back({.fieldType = "password",
                            .label = "Password",
                            .value = SecretString("hunter2!"),
                            .isSensitive = true});
    auto record = records::create_record(v, draft);
    ASSERT_TRUE(record);
    const std::string record_id = record->summary.id;
    const Bytes content = to_bytes("attached bytes");
    { std::ofstream(dir_ / "note.txt", std::ios::binary) << as_text(content); }
    auto attachment = attachments::add_attachment(v, record_id, dir_ / "note.txt");
    ASSERT_TRUE(attachment);

    // Version 1 is read from its row so that the test can tell later whether rotation kept the key
    // itself and changed only its wrapping.
    const Key32 revisions_v1 = *row_key(v.conn, v.vault_id, "revisions", 1, v.keys.master);
    const Key32 revisions_v2 = add_domain_version(v);
    const Key32 kek = Key32::random();
    // Together with the passphrase envelope from create(), the OS-unlock and recovery envelopes
    // bring the live ones to three, the number expected to be retired below.
    ASSERT_TRUE(enable_os_unlock(v, kek));
    auto recovery =
        KeyEnvelope::seal_with_kek(v.vault_id, EnvelopeType::Recovery, v.keys.master, Key32::random());
    ASSERT_TRUE(insert_envelope(v.conn, v.vault_id, *recovery, "2027-01-01T00:00:00Z"));
    // The recovery envelope goes in by a direct insert, so the flag is set here as well; starting
    // from 1 gives the later check for 0 its meaning.
    ASSERT_TRUE(database::exec_batch(v.conn, "UPDATE vault_meta SET recovery_enabled = 1"));
    // Each line joins id, version and wrapped bytes, so one text comparison notices a changed
    // wrapping as well as a changed row.
    const auto wrapped_before =
        column("SELECT id || ' ' || version || ' ' || hex(wrapped_key) FROM domain_keys ORDER BY id");
    const auto events_before = events();
    // rotate_master replaces v.keys.master in place, so the old key needs its own copy to be tried
    // later.
    const Key32 old_master = v.keys.master.clone();

    // A wrong passphrase changes nothing and records nothing.
    auto wrong = session::rotation::rotate_master(v, "not the passphrase", floor_params());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), VaultError::with_seconds(ErrorCode::InvalidPassphrase, 0));
    EXPECT_EQ(column("SELECT id || ' ' || version || ' ' || hex(wrapped_key) FROM domain_keys ORDER BY id"),
              wrapped_before);
    EXPECT_EQ(events(), events_before);
    EXPECT_TRUE(v.keys.master.ct_eq(old_master));

    // Sets the rotation's time apart from the creation time: a deadline 300 seconds from now is
    // kStart + 700, which one worked out at kStart would miss.
    clock_.advance(400);
    ASSERT_TRUE(session::rotation::rotate_master(v, kPassphrase, floor_params()));
    EXPECT_FALSE(v.keys.master.ct_eq(old_master));
    EXPECT_EQ(v.reauth_until, kStart + 400 + 300);
    EXPECT_EQ(last_event(v.conn, v), "master_key_rotated ");

    // Same rows and versions, each re-wrapped with its own key under the new master key.
    EXPECT_EQ(number("SELECT COUNT(*) FROM domain_keys"), 11);
    EXPECT_EQ(column("SELECT id || ' ' || version FROM domain_keys ORDER BY id").size(),
              wrapped_before.size());
    // Id and version stay the same, so a line can be absent from the old list only when its
    // wrapped bytes changed.
    for (const auto& line :
         column("SELECT id || ' ' || version || ' ' || hex(wrapped_key) FROM domain_keys ORDER BY id"))
        EXPECT_EQ(std::count(wrapped_before.begin(), wrapped_before.end(), line), 0) << line;
    EXPECT_TRUE(row_key(v.conn, v.vault_id, "revisions", 1, v.keys.master)->ct_eq(revisions_v1));
    EXPECT_TRUE(row_key(v.conn, v.vault_id, "revisions", 2, v.keys.master)->ct_eq(revisions_v2));
    // This row was just shown to open under the new key, so none here means that the old master
    // key no longer unwraps it.
    EXPECT_FALSE(row_key(v.conn, v.vault_id, "revisions", 1, old_master));

    // One live envelope; every one live before was retired at its creation time and opens nothing.
    EXPECT_EQ(
        number(
            "SELECT COUNT(*) FROM key_envelopes WHERE retired_at IS NULL AND envelope_type = 'passphrase'"),
        1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM key_envelopes WHERE retired_at IS NULL"), 1);
    const auto fresh_at = text("SELECT created_at FROM key_envelopes WHERE retired_at IS NULL");
    // A live row has a NULL retired_at and drops out of the comparison. A single distinct value
    // equal to fresh_at shows that the old envelopes were retired together, at the moment the new
    // one was made.
    EXPECT_EQ(
        column(
            "SELECT DISTINCT retired_at FROM key_envelopes WHERE created_at <> retired_at AND retired_at > "
            "'2026-12-31'"),
        std::vector<std::string>{*fresh_at});
    EXPECT_EQ(number("SELECT COUNT(*) FROM key_envelopes WHERE retired_at = '" + *fresh_at + "'"), 3);
    EXPECT_EQ(text("SELECT key_rotation_status FROM vault_meta"), "master_rotated");
    EXPECT_EQ(number("SELECT recovery_enabled FROM vault_meta"), 0);

    // Copied first because the next line moves v away and destroys it, which ends this session
    // before the vault is opened again; audit::verify still needs the id.
    const std::string vault_id = v.vault_id;
    { UnlockedVault dropped = std::move(v); }
    // The key-encryption key is still the right one, but its envelope is retired, so the error
    // says that this way in is not set up.
    auto by_kek = session::unlock_with_kek(vault_dir(), kek);
    ASSERT_FALSE(by_kek);
    EXPECT_EQ(by_kek.error().code(), ErrorCode::NotConfigured);
    // The old master key is handed in directly and needs no envelope, so this tries the wrapped
    // domain keys themselves. They no longer open under it, and that comes back as VaultCorrupt.
    auto by_old =
        session::unlock_with_master(vault_dir(), old_master.clone(), session::unlock_method::recovery);
    ASSERT_FALSE(by_old);
    EXPECT_EQ(by_old.error().code(), ErrorCode::VaultCorrupt);

    auto reopened = session::unlock(vault_dir(), kPassphrase);
    ASSERT_TRUE(reopened) << reopened.error().detail();
    // With versions 1 and 2 both live, the higher one is the key in use after unlocking.
    EXPECT_TRUE(reopened->keys.domain(Domain::Revisions).ct_eq(revisions_v2));
    auto fields = fields_of(*reopened, record_id);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].value, "hunter2!");
    auto shown = attachments::preview(*reopened, attachment->id);
    ASSERT_TRUE(shown) << shown.error().detail();
    // Fourteen bytes make four groups of three with two left over, hence 20 characters with one
    // padding sign.
    EXPECT_EQ(shown->base64.view(), "YXR0YWNoZWQgYnl0ZXM=");
    // The audit key kept its value through the rotation, so events from before and after it verify
    // with the same key.
    auto verified = audit::verify(reopened->conn, vault_id, &reopened->keys.domain(Domain::Audit));
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->ok);
}

// Batches run against a TestVault whose records start at revision 3, so a record's revision tells
// how often it was re-keyed.
class RecordKeyRotation : public ::testing::Test {
  protected:
    std::vector<std::string> add_records(int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back(t_.add_record(
                {.title = "Record " + std::to_string(i),
                 .fields = {{.label = "user", .value = "me" + std::to_string(i)},
                            {.type = "password", .value = "pw", .sensitive = true, .null_label = true}},
                 .revision = 3}));
        }
        // The tests name records by position and rotation takes them in id order, so ids[0] has to
        // be the first one re-keyed.
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    VaultResult<session::rotation::RotationStatus> step(std::size_t batch) {
        return session::rotation::rotate_record_keys(t_.v(), batch);
    }
    std::int64_t revision(const std::string& id) {
        return t_.count("SELECT revision FROM records WHERE id = ?1", {id});
    }
    std::string meta_status() {
        auto st = database::Statement::prepare(t_.db(), "SELECT key_rotation_status FROM vault_meta");
        EXPECT_TRUE(st->step().value_or(false));  // the one row of vault_meta
        return st->text(0);
    }
    Bytes wrapped_key(const std::string& id) {
        return t_.blob("SELECT wrapped_content_key FROM records WHERE id = ?1", id);
    }

    // Declared before t_, so the vault is built under the manual clock and destroyed while that
    // clock is still in place.
    clock::ManualClock clock_{{kStart, 0}};
    clock::ScopedClock use_clock_{clock_};
    testing::TestVault t_;
};

TEST_F(RecordKeyRotation, ResumesAfterAFailedBatchWithEveryValueOpening) {
    const auto ids = add_records(5);
    std::map<std::string, std::vector<FieldView>> before;
    for (const auto& id : ids) before[id] = fields_of(t_.v(), id);
    // Compared byte for byte at the end: re-keying a record leaves its title ciphertext as it was.
    const Bytes title_before = t_.blob("SELECT title_enc FROM records WHERE id = ?1", ids[0]);
    // ids[1] was synchronised before; the others were never queued.
    t_.exec(
        "INSERT INTO sync_items (id, vault_id, object_type, object_id, local_revision, remote_revision, "
        "sync_status) "
        "VALUES ('sync-1', ?1, 'record', ?2, 3, 3, 'synced')",
        {t_.id(), ids[1]});
    // Having no run yet is a success that holds no status, not an error.
    EXPECT_EQ(session::rotation::rotation_status(t_.v()).value(), std::nullopt);

    // The first call opens the run, counts 5 records and re-keys ids[0] and ids[1].
    EXPECT_EQ(step(2).value(), (session::rotation::RotationStatus{"record_keys", "running", 5, 2}));
    EXPECT_EQ(meta_status(), "rotating_record_keys");
    EXPECT_EQ(session::rotation::rotation_status(t_.v()).value(),
              (session::rotation::RotationStatus{"record_keys", "running", 5, 2}));

    // ids[3] cannot be opened: the call re-keys ids[2], then stops; progress stays where it was.
    const std::string field_of_3 = before[ids[3]][0].id;
    // Kept so that the very same ciphertext can be put back. It still opens then, because the
    // failed call leaves the key of ids[3] unchanged.
    const Bytes good = t_.blob("SELECT value_enc FROM record_fields WHERE id = ?1", field_of_3);
    t_.exec_blob("UPDATE record_fields SET value_enc = ?1 WHERE id = ?2", field_of_3,
                 t_.seal(Key32::random(), {}, "elsewhere"));
    auto failed = step(2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), VaultError(ErrorCode::RecordDecryptFailed));
    // ids[2] keeps its new revision although the call failed, so records commit one at a time,
    // while the stored count of 2 moves only when a batch completes.
    EXPECT_EQ(revision(ids[2]), 4);
    EXPECT_EQ(revision(ids[3]), 3);
    EXPECT_EQ(session::rotation::rotation_status(t_.v()).value(),
              (session::rotation::RotationStatus{"record_keys", "running", 5, 2}));

    t_.exec_blob("UPDATE record_fields SET value_enc = ?1 WHERE id = ?2", field_of_3, good);
    // The run goes on from its stored position, so ids[2] is taken again together with ids[3]: 2
    // done plus this batch of 2 makes 4.
    EXPECT_EQ(step(2).value(), (session::rotation::RotationStatus{"record_keys", "running", 5, 4}));
    // Only ids[4] is left. One record for a batch of 2 is a short batch, which ends the run in the
    // same call.
    EXPECT_EQ(step(2).value(), (session::rotation::RotationStatus{"record_keys", "done", 5, 5}));
    EXPECT_EQ(meta_status(), "idle");
    EXPECT_EQ(session::rotation::rotation_status(t_.v()).value(),
              (session::rotation::RotationStatus{"record_keys", "done", 5, 5}));
    EXPECT_EQ(last_event(t_.db(), t_.v()), R"(record_keys_rotated {"records":5})");

    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        // ids[2] went through twice, from its committed key each time.
        EXPECT_EQ(revision(id), id == ids[2] ? 5 : 4);
        EXPECT_TRUE(same_fields(fields_of(t_.v(), id), before[id]));
        EXPECT_EQ(t_.count("SELECT COUNT(*) FROM records WHERE id = ?1 AND sync_state = 'dirty'", {id}), 1);
        // The journal follows the raised revision, so other devices are sent the new state.
        EXPECT_EQ(
            t_.count("SELECT COUNT(*) FROM sync_items WHERE object_type = 'record' AND object_id = ?1 AND "
                     "sync_status = 'pending' AND local_revision = ?2",
                     {id, std::to_string(revision(id))}),
            1);
    }
    // The earlier row is still there under its id, and the loop found exactly one pending row for
    // its record, so the journal entry was updated in place.
    EXPECT_EQ(t_.count("SELECT COUNT(*) FROM sync_items WHERE id = 'sync-1'"), 1);
    // One field in each of the five records was stored without a label; it stays NULL instead of
    // turning into a sealed empty text.
    EXPECT_EQ(t_.count("SELECT COUNT(*) FROM record_fields WHERE label_enc IS NULL"), 5);
    EXPECT_EQ(t_.blob("SELECT title_enc FROM records WHERE id = ?1", ids[0]), title_before);
}

TEST_F(RecordKeyRotation, BatchBoundsAndRunEnds) {
    // No records: one call opens and ends the run.
    EXPECT_EQ(step(100).value(), (session::rotation::RotationStatus{"record_keys", "done", 0, 0}));
    EXPECT_EQ(last_event(t_.db(), t_.v()), R"(record_keys_rotated {"records":0})");

    // A batch size of 0 is one record; a last batch that is exactly full ends on the next call.
    const auto ids = add_records(2);
    const Bytes key_before = wrapped_key(ids[0]);
    // The finished run above is not reopened: this call starts a new one with a total of 2.
    EXPECT_EQ(step(0).value(), (session::rotation::RotationStatus{"record_keys", "running", 2, 1}));
    EXPECT_NE(wrapped_key(ids[0]), key_before);
    EXPECT_EQ(revision(ids[1]), 3);
    // A full batch does not show whether more records follow, so the run stays open at 2 of 2
    // until a call gets fewer records than it asked for.
    EXPECT_EQ(step(1).value(), (session::rotation::RotationStatus{"record_keys", "running", 2, 2}));
    EXPECT_EQ(step(1000).value(), (session::rotation::RotationStatus{"record_keys", "done", 2, 2}));
    // One row belongs to the empty run and one to the run of three calls, since a call that
    // resumes a run keeps using its row.
    EXPECT_EQ(t_.count("SELECT COUNT(*) FROM rotation_state"), 2);
}

TEST_F(RecordKeyRotation, StatusReportsTheLatestRunByTime) {
    // Stored times drop trailing zeros of their fraction, so the later "…:20.251Z" sorts before
    // "…:20.25Z" as text.
    clock_.set({kStart, 250'000'000});
    EXPECT_EQ(step(10).value(), (session::rotation::RotationStatus{"record_keys", "done", 0, 0}));
    // One record gives the second run a total of 1, so the status shows which run was picked.
    // Ordering the times as text would return the first, 0 of 0, because '1' sorts before 'Z'.
    add_records(1);
    clock_.set({kStart, 251'000'000});
    EXPECT_EQ(step(10).value(), (session::rotation::RotationStatus{"record_keys", "done", 1, 1}));
    EXPECT_EQ(session::rotation::rotation_status(t_.v()).value(),
              (session::rotation::RotationStatus{"record_keys", "done", 1, 1}));
    EXPECT_EQ(contracts::to_json(session::rotation::RotationStatus({"record_keys", "done", 1, 1})),
              R"({"task":"record_keys","status":"done","total":1,"done":1})");
}

}  // namespace
}  // namespace qf::vault::test
