// Remote objects: the pseudonym, the bindings of the sealed payload and of the signature (a tamper
// table), the readers, and payloads carried from one vault directory to another, through the local
// folder adapter too, with a peer that names rows not its own.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <algorithm>

#include <gtest/gtest.h>

#include "src/records/records.hpp"

#include "base/b64.hpp"
#include "crypto/aad.hpp"
#include "crypto/hashes.hpp"
#include "src/devices/devices.hpp"
#include "src/sync/adapter.hpp"
#include "src/sync/record_rows.hpp"
#include "src/sync/remote_object.hpp"
#include "tests/sync/peer_fixture.hpp"

namespace qf::testing {
namespace {

using rows::Cell;
using rows::RowObject;
using sync::RecordPayload;
using sync::RemoteObject;

// Copies the bytes into a string one for one, so a serialized object or payload can be compared
// with a literal or matched against a pattern.
std::string text(const Bytes& b) { return {b.begin(), b.end()}; }
// For a PeerVault this is the same key as the first vault's: its constructor copies the
// domain_keys rows and opens them with the first vault's master key. That shared key is what lets
// b open a payload a sealed.
const Key32& sync_key(vault::UnlockedVault& v) { return v.keys.domain(vault::Domain::Sync); }

// The loader answers on two levels: an error, or an empty optional where there is no such record.
// Both stop the test here, so callers get a payload straight away; a test that wants to see the
// empty answer must call load_record_payload itself.
RecordPayload must_load(vault::UnlockedVault& v, const std::string& id) {
    auto loaded = must(sync::load_record_payload(v, id), "load");
    require(loaded.has_value(), "record exists");
    return *loaded;
}

// Seals the record's present rows under the revision the caller names. That number goes into the
// object and its bindings and need not match the revision column in the rows, so a record just
// added can stand as revision 4 with parent 3.
RemoteObject object_for(vault::UnlockedVault& v, const std::string& id, std::int64_t rev, std::int64_t parent = 0) {
    return must(sync::build_remote_object(v, id, rev, parent, false, must_load(v, id)), "build");
}

// The payload, the signature and the payload's hash as a reader checks them, in one answer.
struct Check {
    // Whether the author's public signing key accepts the object as it stands, checked without the
    // sync key.
    bool signature;
    // Whether the payload opens, which needs a matching payload hash, the right sync key and the
    // right associated data. It does not depend on the signature, so the two answers can differ.
    bool opens;
};
// The pseudonym handed to open_remote_payload is the reader's own, not the object's vault member.
// That is why changing vault in the tamper table breaks the signature while the payload still
// opens.
Check check(vault::UnlockedVault& reader, const vault::UnlockedVault& author, const RemoteObject& o) {
    return {sync::verify_object(author.identity.public_keys().signing, o),
            sync::open_remote_payload(sync_key(reader), sync::vault_pseudonym(reader), o).has_value()};
}

// The peer has a device id and signing identity of its own and shares just the vault row and
// domain keys with a, so equal names show that the pseudonym rests on nothing particular to a
// device.
TEST(VaultPseudonym, SameOnEveryDeviceOfTheVaultAndOnlyThere) {
    TestVault a, other;
    PeerVault b(a);
    const std::string p = sync::vault_pseudonym(a.v());
    EXPECT_THAT(p, ::testing::MatchesRegex("[0-9a-f]{24}"));
    EXPECT_EQ(p, sync::vault_pseudonym(b.v()));
    EXPECT_NE(p, sync::vault_pseudonym(other.v()));
    // A name for the folder, nothing that reveals the key: it is a keyed hash's prefix.
    EXPECT_EQ(p, hashes::keyed_fingerprint(sync_key(a.v()), as_bytes(std::string_view("qfvault-sync-pseudonym/1")))
                     .substr(0, 24));
}

TEST(SigningContext, TheTenPairsInOrderWithDecimalNumbers) {
    // The members are set by position: revision 12, parent 11, then payload_b64 as "b64",
    // payload_hash as "hash" and an empty signature. The values differ so that a swapped pair
    // would show in the expected context.
    RemoteObject o{1, "p", "rec", "record", 12, 11, "dev", "2026-01-02T03:04:05Z", false, "b64", "hash", {}};
    // The Base64 text is absent from the ten pairs and stands there through its hash alone. A
    // signature therefore still holds when payload_b64 is changed by itself, and it takes the hash
    // check on opening to notice.
    EXPECT_EQ(sync::signing_context(o),
              aad::context({{"v", "1"}, {"vault", "p"}, {"object", "rec"}, {"type", "record"}, {"rev", "12"},
                            {"parent", "11"}, {"device", "dev"}, {"at", "2026-01-02T03:04:05Z"}, {"tomb", "0"},
                            {"payload", "hash"}}));
    // A negative revision must keep its sign in the text, a parent of zero must be written as "0",
    // and the flag must turn from "0" to "1".
    o.revision = -1;
    o.parent_revision = 0;
    o.tombstone = true;
    EXPECT_EQ(sync::signing_context(o),
              aad::context({{"v", "1"}, {"vault", "p"}, {"object", "rec"}, {"type", "record"}, {"rev", "-1"},
                            {"parent", "0"}, {"device", "dev"}, {"at", "2026-01-02T03:04:05Z"}, {"tomb", "1"},
                            {"payload", "hash"}}));
    // The payload's associated data holds four values: pseudonym, record, revision and tombstone
    // flag. Type, parent, device and time are missing from it, so those are bound by the signature
    // and not by the seal.
    EXPECT_EQ(sync::payload_aad("p", "rec", -3, true),
              aad::context({{"sync", "p"}, {"object", "rec"}, {"rev", "-3"}, {"tomb", "1"}}));
}

TEST(RemoteObjectFormat, EveryCoveredMemberIsBoundByTheSignatureOrTheHash) {
    TestVault a;
    const std::string id = a.add_record({.title = "Bank", .fields = {{.type = "password", .value = "s3cret"}}});
    const RemoteObject good = object_for(a.v(), id, 4, 3);
    // Written and read back whole, in the declared member order.
    EXPECT_EQ(must(sync::read_remote_object(sync::remote_object_to_bytes(good)), "read"), good);
    // A 64-byte signature takes 88 characters of padded Base64: 21 groups of three bytes give 84,
    // and the one byte left over gives a last group of four. The pattern also fixes the order in
    // which the members are written.
    EXPECT_THAT(text(sync::remote_object_to_bytes(good)),
                ::testing::MatchesRegex("\\{\"v\":2,\"vault\":\"[0-9a-f]{24}\",\"object_id\":\"[^\"]+\",\"object_"
                                        "type\":\"record\",\"revision\":4,\"parent_revision\":3,\"device_id\":.*"
                                        "\"tombstone\":false,\"payload_b64\":.*,\"payload_hash\":\"[0-9a-f]{64}\","
                                        "\"sig\":\"[^\"]{88}\"\\}"));
    EXPECT_EQ(check(a.v(), a.v(), good).signature, true);
    EXPECT_EQ(check(a.v(), a.v(), good).opens, true);

    // This is well-formed Base64 of other content, so the case using it fails because the hash no
    // longer matches and not because the text cannot be decoded. The "***" case covers the
    // decoding.
    const std::string other_b64 = b64::serialize(as_bytes(std::string_view("{\"v\":1}")));
    struct Case {
        const char* what;
        std::function<void(RemoteObject&)> change;
        Check expected;
    };
    // The expected pairs follow from what binds each member. Record id, revision and tombstone are
    // in both the signature and the associated data, so both answers turn false. Vault, type,
    // parent, device and time are only signed, so the payload still opens. Changing payload_b64
    // alone leaves the signature good, since that covers the hash.
    const std::vector<Case> cases = {
        {"v", [](RemoteObject& o) { o.v = 1; }, {false, false}},  // and the payload is not the first form
        {"vault", [](RemoteObject& o) { o.vault = "000000000000000000000000"; }, {false, true}},
        {"object_id", [](RemoteObject& o) { o.object_id = "another"; }, {false, false}},
        {"object_type", [](RemoteObject& o) { o.object_type = "folder"; }, {false, true}},
        {"revision", [](RemoteObject& o) { o.revision = 5; }, {false, false}},
        {"parent_revision", [](RemoteObject& o) { o.parent_revision = 2; }, {false, true}},
        {"device_id", [](RemoteObject& o) { o.device_id = "someone"; }, {false, true}},
        {"created_at", [](RemoteObject& o) { o.created_at = "2020-01-01T00:00:00Z"; }, {false, true}},
        {"tombstone", [](RemoteObject& o) { o.tombstone = true; }, {false, false}},
        {"payload_hash upper case",
         [](RemoteObject& o) {
             // The cast to unsigned char is needed because toupper is undefined for negative char
             // values. The hash still names the same number in upper case, yet it must be refused:
             // it is compared and signed as exact text.
             for (char& c : o.payload_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         {false, false}},
        {"payload_b64 alone", [&](RemoteObject& o) { o.payload_b64 = other_b64; }, {true, false}},
        {"payload_b64 not Base64", [](RemoteObject& o) { o.payload_b64 = "***"; }, {true, false}},
        {"sig", [](RemoteObject& o) { o.sig[0] ^= 1; }, {false, true}},
        {"sig truncated", [](RemoteObject& o) { o.sig.pop_back(); }, {false, true}},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of the good object, so one case's change cannot be
        // the reason another one fails.
        RemoteObject o = good;
        c.change(o);
        const Check got = check(a.v(), a.v(), o);
        EXPECT_EQ(got.signature, c.expected.signature) << c.what;
        EXPECT_EQ(got.opens, c.expected.opens) << c.what;
    }

    // The sealed payload moved to another record, revision or flag, with a matching hash and a fresh
    // signature, still does not open: the associated data binds all of them.
    const std::vector<std::function<void(RemoteObject&)>> moved = {
        [](RemoteObject& o) { o.object_id = "another"; }, [](RemoteObject& o) { o.revision = 9; },
        [](RemoteObject& o) { o.tombstone = true; }};
    for (const auto& move : moved) {
        RemoteObject o = good;
        move(o);
        // Signing again after the move makes the signature hold for the new values, and the
        // payload and its hash were left alone. The failure to open can then come only from the
        // associated data.
        sync::sign_object(a.v().identity, o);
        EXPECT_EQ(check(a.v(), a.v(), o).signature, true);
        EXPECT_EQ(check(a.v(), a.v(), o).opens, false);
    }
    // Another vault's sync key opens nothing.
    TestVault other;
    // Here the pseudonym is right and the key is wrong; the next call has the right key and a
    // wrong pseudonym. Together they show that both are needed.
    EXPECT_FALSE(sync::open_remote_payload(sync_key(other.v()), sync::vault_pseudonym(a.v()), good));
    const auto refused = sync::open_remote_payload(sync_key(a.v()), "000000000000000000000000", good);
    ASSERT_FALSE(refused);
    // A payload that does not open is reported with the same code as a bad signature, and the
    // empty detail below keeps the answer from telling which check failed.
    EXPECT_EQ(refused.error().code(), ErrorCode::SyncSignatureInvalid);
    EXPECT_EQ(refused.error().detail(), "");
}

TEST(RemoteObjectFormat, ReaderNeedsEveryKeyOnceAndSkipsUnknownOnes) {
    // The body has no braces and no signature so that the cases can add, repeat or leave out
    // members around it. Cases edit it by position and by search, so changing its first member or
    // its numbers means checking them again.
    const std::string body =
        "\"v\":1,\"vault\":\"p\",\"object_id\":\"r\",\"object_type\":\"record\",\"revision\":2,"
        "\"parent_revision\":1,\"device_id\":\"d\",\"created_at\":\"t\",\"tombstone\":false,"
        "\"payload_b64\":\"\",\"payload_hash\":\"h\"";
    // Sixty-four bytes of 7 have the length of a signature but sign nothing. The first case still
    // reads, because the reader judges form alone; verify_object is a separate step that a caller
    // has to take.
    const std::string sig = ",\"sig\":\"" + b64::serialize(Bytes(64, 7)) + "\"";
    struct Case {
        std::string doc;
        bool reads;
    };
    // substr(6) cuts off the six characters of the "v":1, member so that 256, one more than eight
    // bits hold, can take its place. The search for "2," first meets the revision, giving 2.5, and
    // the search for "false" finds the tombstone flag, which becomes 0.
    const std::vector<Case> cases = {
        {"{" + body + sig + "}", true},
        {"{" + body + sig + ",\"future\":{\"x\":[1]}}", true},
        {"{" + body + "}", false},                                         // sig missing
        {"{" + body + sig + ",\"revision\":3}", false},                    // a key twice
        {"{" + body + ",\"sig\":\"AAA\"}", false},                         // sig not padded Base64
        {"{" + body + ",\"sig\":\"AA==\\n\"}", false},                     // sig with white space
        {"{\"v\":256," + body.substr(6) + sig + "}", false},              // v beyond 8 bits
        {"{" + std::string(body).replace(body.find("2,"), 1, "2.5") + sig + "}", false},  // fraction
        {"{" + std::string(body).replace(body.find("false"), 5, "0") + sig + "}", false},  // flag as number
        {"[" + body + sig + "]", false},
        {"", false},
    };
    for (const Case& c : cases) {
        auto read = sync::read_remote_object(as_bytes(std::string_view(c.doc)));
        EXPECT_EQ(read.has_value(), c.reads) << c.doc;
        if (!read) {
            EXPECT_EQ(read.error().code(), ErrorCode::SyncSignatureInvalid) << c.doc;
        }
    }
}

TEST(RecordPayloadFormat, TombstoneIsExactAndReadersNeedTheThreeKeys) {
    // A deletion has one fixed form with all three keys present and empty. The keys cannot be
    // dropped to save space, since the reader refuses a payload without tag_ids, as a case below
    // shows.
    EXPECT_EQ(text(sync::record_payload_to_bytes(RecordPayload::tombstone())), R"({"record":{},"fields":[],"tag_ids":[]})");
    TestVault a;
    auto sealed = must(sync::seal_record_payload(sync_key(a.v()), "p", "r", 3, true, RecordPayload::tombstone()), "seal");
    // The signature is left empty because open_remote_payload does not look at it. Code that takes
    // in objects from a peer must therefore verify the signature itself before opening.
    RemoteObject o{sync::kObjectVersion, "p", "r", "record", 3, 2, "d", "t", true, sealed.payload_b64, sealed.payload_hash, {}};
    EXPECT_EQ(must(sync::open_remote_payload(sync_key(a.v()), "p", o), "open"), RecordPayload::tombstone());
    o.tombstone = false;  // sealed with "tomb" = "1"
    EXPECT_FALSE(sync::open_remote_payload(sync_key(a.v()), "p", o));

    struct Case {
        const char* doc;
        bool reads;
    };
    // Unknown keys are skipped and a null folder is accepted like a missing one, but a repeated
    // key is refused even inside the record's row. Members of the wrong kind are refused as well:
    // a list for the record, a number among the fields or tag ids, and a folder name that is not
    // Base64.
    const Case cases[] = {
        {R"({"record":{"id":"r"},"fields":[{"id":"f"}],"tag_ids":["t"],"newer":1})", true},
        {R"({"record":{},"fields":[],"tag_ids":[],"folder":{"id":"f","name_enc":"AA=="}})", true},
        {R"({"record":{},"fields":[],"tag_ids":[],"folder":null})", true},
        {R"({"record":{},"fields":[]})", false},
        {R"({"record":{},"fields":[],"tag_ids":[],"tag_ids":[]})", false},
        {R"({"record":{"id":"a","id":"b"},"fields":[],"tag_ids":[]})", false},
        {R"({"record":[],"fields":[],"tag_ids":[]})", false},
        {R"({"record":{},"fields":[1],"tag_ids":[]})", false},
        {R"({"record":{},"fields":[],"tag_ids":[1]})", false},
        {R"({"record":{},"fields":[],"tag_ids":[],"folder":{"id":"f","name_enc":"A"}})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(sync::read_record_payload(as_bytes(std::string_view(c.doc))).has_value(), c.reads) << c.doc;
}

TEST(ConflictSide, OpensOnlyForItsRecordAndRevision) {
    TestVault a;
    const std::string id = a.add_record({.title = "Kept"});
    const std::string p = sync::vault_pseudonym(a.v());
    const RecordPayload payload = must_load(a.v(), id);
    auto sealed = must(sync::seal_record_payload(sync_key(a.v()), p, id, 7, false, payload), "seal");
    const Bytes stored = sync::conflict_side_to_bytes({7, false, sealed.payload_b64, std::nullopt});
    // The older stored form, written out by hand with no device member. The next check drops its
    // closing brace and appends the device, which fixes the new form as the old one with a single
    // member added at the end.
    const std::string earlier = "{\"rev\":7,\"tomb\":false,\"payload_b64\":\"" + sealed.payload_b64 + "\"}";
    EXPECT_EQ(text(stored), earlier.substr(0, earlier.size() - 1) + ",\"device\":null}");
    EXPECT_EQ(sync::open_conflict_side(a.v(), p, id, stored), payload);
    // A side stored before the author was kept with it opens as it did.
    EXPECT_EQ(sync::open_conflict_side(a.v(), p, id, as_bytes(std::string_view(earlier))), payload);
    EXPECT_FALSE(sync::open_conflict_side(a.v(), p, "other", stored));
    // The side claims revision 8 while its payload was sealed for 7, so the associated data built
    // from the claim does not match and it stays closed. The line before does the same with the
    // record id.
    EXPECT_FALSE(sync::open_conflict_side(a.v(), p, id, sync::conflict_side_to_bytes({8, false, sealed.payload_b64, std::nullopt})));
    EXPECT_FALSE(sync::open_conflict_side(a.v(), p, id, as_bytes(std::string_view("{\"rev\":7}"))));
}

// A record in a folder, with tags, fields and an attachment, and a second vault of the same vault.
struct TwoVaults : ::testing::Test {
    TestVault a;
    // Must stay declared after a: members are built in this order, and the peer's constructor
    // reads a's database and master key. It copies no folders, tags or records, so b starts with
    // none.
    PeerVault b{a};
    std::string folder, tag_shared, tag_local, id, other;

    void SetUp() override {
        folder = must(records::create_folder(a.v(), "Work", std::nullopt, std::nullopt), "folder").id;
        tag_shared = must(records::create_tag(a.v(), "shared"), "tag").id;
        tag_local = must(records::create_tag(a.v(), "only here"), "tag").id;
        // The second device knows one of the two tags (it came with pairing).
        auto tags = rows_of(a.db(), "tags");
        // Dropping the local tag leaves b with one of the record's two tags, which sets up the
        // check that applying a record leaves out a tag the receiver does not know.
        std::erase_if(tags, [&](const RowObject& r) { return r.at("id").text != tag_shared; });
        require(rows::restore_table(b.db(), "tags", rows::table_spec("tags")->blob_columns, tags), "tags");
        id = create(a, draft("Mail", {field("username", "User", "ann"), field("password", "Password", "pw", true, 1),
                                      field("url", "Web", "https://mail.example", false, 2)},
                          folder, {tag_local, tag_shared}));
        // A second record with neither folder nor tags. Later tests use its field id as a row
        // belonging to someone else, and its rows as the ones that must stay as they are.
        other = create(a, draft("Other", {field("password", "Password", "other-pw", true)}));
    }

    // What b holds of the record, as rows.
    RecordPayload held_by(vault::UnlockedVault& v, const std::string& rid) { return must_load(v, rid); }
};

TEST_F(TwoVaults, PayloadLoadedFromOneVaultIsTheSameRecordInTheOther) {
    const RecordPayload sent = must_load(a.v(), id);
    // Only this record's rows, in row order.
    ASSERT_EQ(sent.fields.size(), 3u);
    for (const auto& f : sent.fields) EXPECT_EQ(f.at("record_id").text, id);
    EXPECT_EQ(sent.fields[0].at("field_type").text, "username");
    EXPECT_EQ(sent.fields[2].at("field_type").text, "url");
    EXPECT_EQ(sent.tag_ids, (std::vector<std::string>{tag_local, tag_shared}));
    ASSERT_TRUE(sent.folder);
    EXPECT_EQ(sent.folder->id, folder);
    // An unknown record is a successful answer holding nothing, not an error, so must() passes and
    // the inner optional is what gets tested.
    EXPECT_FALSE(must(sync::load_record_payload(a.v(), "no-such-record"), "load"));

    // The object goes through its bytes and back, so b works from what a reader would get out of a
    // file and not from the structure a built in memory.
    const RemoteObject o = must(sync::read_remote_object(sync::remote_object_to_bytes(
                                    must(sync::build_remote_object(a.v(), id, 1, 0, false, sent), "build"))),
                                "read");
    ASSERT_TRUE(sync::verify_object(a.v().identity.public_keys().signing, o));
    const RecordPayload opened = must(sync::open_remote_payload(sync_key(b.v()), sync::vault_pseudonym(b.v()), o), "open");
    must(sync::apply_remote_record(b.v(), opened, id), "apply");

    const RecordPayload got = held_by(b.v(), id);
    RowObject expected_row = sent.record;
    // The sync_state column is the one the receiver sets for itself; every other column of the
    // record's row must arrive exactly as sent.
    expected_row["sync_state"] = Cell::of_text("synced");
    EXPECT_EQ(got.record, expected_row);
    EXPECT_EQ(got.fields, sent.fields);
    EXPECT_EQ(got.tag_ids, std::vector<std::string>{tag_shared});  // the tag b lacks is left out
    EXPECT_EQ(got.folder, sent.folder);
    // The folder came along with its name; the record opens and is found.
    const auto folders = must(records::list_folders(b.v()), "folders");
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].name, "Work");
    EXPECT_EQ(folders[0].recordCount, 1u);
    const auto view = must(records::load_record_view(b.v(), id, true), "view");
    EXPECT_EQ(view.summary.title, "Mail");
    ASSERT_EQ(view.fields.size(), 3u);
    // The password is the second field, at position 1. Reading "pw" shows that b can decrypt a's
    // field rows as they were carried over, without their being sealed again for b.
    EXPECT_EQ(view.fields[1].value, std::optional<std::string>("pw"));
    search::ListFilter filter;
    filter.query = "Mail";
    filter.scope = "all";
    // The peer was opened with an empty search index, so this hit shows that applying a record
    // also enters it in the index of the unlocked vault, not just in the database.
    const auto hits = b.v().index.query(filter);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, id);
}

TEST_F(TwoVaults, OlderPayloadWithoutFolderLandsInNoFolder) {
    RecordPayload sent = must_load(a.v(), id);
    // The record's row still names the folder by id; only the folder's own entry is gone. The
    // receiver then has no such folder and must store null in place of an id that leads nowhere.
    sent.folder.reset();
    must(sync::apply_remote_record(b.v(), sent, id), "apply");
    EXPECT_EQ(held_by(b.v(), id).record.at("folder_id"), Cell::null());
    EXPECT_TRUE(must(records::list_folders(b.v()), "folders").empty());
    // Once the folder is there, the record keeps its place.
    must(sync::apply_remote_record(b.v(), must_load(a.v(), id), id), "apply");
    EXPECT_EQ(held_by(b.v(), id).record.at("folder_id").text, folder);
}

TEST_F(TwoVaults, FolderWhoseNameDoesNotOpenIsNotMade) {
    RecordPayload sent = must_load(a.v(), id);
    // These are plain JSON bytes where an encrypted name belongs, so the name cannot open. Neither
    // a folder nor the record may remain, which means the name is tried before the changes are
    // kept.
    sent.folder->name_enc = sync::record_payload_to_bytes(RecordPayload::tombstone());
    const auto applied = sync::apply_remote_record(b.v(), sent, id);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().code(), ErrorCode::RecordDecryptFailed);
    EXPECT_TRUE(rows_of(b.db(), "folders").empty());
    EXPECT_TRUE(rows_of(b.db(), "records").empty());
}

TEST_F(TwoVaults, ApplyingUpdatesInPlaceAndKeepsAttachmentsAndRevisions) {
    must(records::update_record(a.v(), id, draft("Mail (new)", {field("username", "User", "bob")}, folder, {tag_shared}),
                                records::ChangeType::Update),
         "update");
    const RecordPayload newer = must_load(a.v(), id);
    must(sync::apply_remote_record(b.v(), must_load(a.v(), other), other), "other");
    // The receiving side has its own older copy, with an attachment and a revision of its own.
    RecordPayload older = newer;
    // The older copy is the newer payload with its revision set to 1, so its content is the same.
    // That is why the kept revision 1 further down reads "Mail (new)" and not "Mail".
    older.record["revision"] = Cell::of_integer(1);
    must(sync::apply_remote_record(b.v(), older, id), "older");
    b.exec_on("INSERT INTO record_revisions (id, record_id, revision_number, snapshot_enc, change_type, created_at, "
              "revision_hash) VALUES ('rev-1', ?1, 99, x'00', 'update', strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), 'h')", id);
    b.exec_on("INSERT INTO attachments (id, record_id, display_name_enc, size_bytes, cipher_hash, meta_enc, "
              "blob_ref, wrapped_key, created_at, updated_at) VALUES ('att-1', ?1, x'00', 1, 'h', x'00', "
              "'att-1.qfb', x'00', 't', 't')", id);
    const auto revisions_before = rows_of(b.db(), "record_revisions");

    must(sync::apply_remote_record(b.v(), newer, id), "apply");
    const RecordPayload got = held_by(b.v(), id);
    EXPECT_EQ(got.record.at("revision"), newer.record.at("revision"));
    EXPECT_EQ(got.fields, newer.fields);
    EXPECT_EQ(rows_of(b.db(), "attachments").size(), 1u);
    // The revisions stay, and the content the apply replaced is kept as the revision it stood at.
    const auto revisions_after = rows_of(b.db(), "record_revisions");
    // Exactly one row is added: the content at revision 1 that the apply replaced. The hand-made
    // row numbered 99 has to be found again with every column unchanged.
    ASSERT_EQ(revisions_after.size(), revisions_before.size() + 1);
    for (const auto& row : revisions_before) EXPECT_NE(std::find(revisions_after.begin(), revisions_after.end(), row), revisions_after.end());
    EXPECT_EQ(must(records::read_revision(b.v(), id, 1), "kept").title, "Mail (new)");
    EXPECT_EQ(must(records::load_record_view(b.v(), id, false), "view").summary.title, "Mail (new)");
    // The other record is untouched.
    EXPECT_EQ(held_by(b.v(), other).fields.size(), 1u);
}

TEST_F(TwoVaults, PeerNamingRowsNotOfItsRecordIsRefusedAndChangesNothing) {
    must(sync::apply_remote_record(b.v(), must_load(a.v(), id), id), "first");
    must(sync::apply_remote_record(b.v(), must_load(a.v(), other), other), "second");
    // This field id exists in b under the other record. Accepting it in a payload for the first
    // record would let a peer overwrite or take over a row outside the record it is sending.
    const std::string other_field = held_by(b.v(), other).fields.at(0).at("id").text;

    struct Case {
        const char* what;
        std::function<void(RecordPayload&)> change;
        // Empty means the test's own record is expected, not that none is: the loop puts id in its
        // place. The call with no expected record comes after the loop.
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"no id", [](RecordPayload& p) { p.record.erase("id"); }, std::nullopt},
        {"id as a number", [](RecordPayload& p) { p.record["id"] = Cell::of_integer(7); }, std::nullopt},
        {"not the expected record", [](RecordPayload&) {}, other},
        {"field row of another record",
         [&](RecordPayload& p) { p.fields[0]["record_id"] = Cell::of_text(other); }, std::nullopt},
        {"field row without its record", [](RecordPayload& p) { p.fields[0].erase("record_id"); }, std::nullopt},
        {"field row without an id", [](RecordPayload& p) { p.fields[0].erase("id"); }, std::nullopt},
        {"another record's field id", [&](RecordPayload& p) { p.fields[0]["id"] = Cell::of_text(other_field); },
         std::nullopt},
    };
    const std::vector<std::string> tables = {"records", "record_fields", "record_tags", "folders"};
    for (const Case& c : cases) {
        RecordPayload p = must_load(a.v(), id);
        // Revision 50 differs from what b holds, so even a write that got no further than the
        // record's row would show when the tables are compared.
        p.record["revision"] = Cell::of_integer(50);
        c.change(p);
        std::vector<std::vector<RowObject>> before;
        // The tables are copied anew for each case right before the apply, and compared whole
        // afterwards. A refusal must leave all four as they were, including rows written before
        // the faulty one was reached.
        for (const auto& t : tables) before.push_back(rows_of(b.db(), t));
        const auto applied = sync::apply_remote_record(b.v(), p, c.expected ? std::optional<std::string_view>(*c.expected)
                                                                             : std::optional<std::string_view>(id));
        ASSERT_FALSE(applied) << c.what;
        EXPECT_EQ(applied.error().code(), ErrorCode::SyncSignatureInvalid) << c.what;
        for (std::size_t t = 0; t < tables.size(); ++t) EXPECT_EQ(rows_of(b.db(), tables[t]), before[t]) << c.what;
    }
    // Without an expected id the field checks hold all the same.
    RecordPayload p = must_load(a.v(), id);
    p.fields[0]["id"] = Cell::of_text(other_field);
    EXPECT_FALSE(sync::apply_remote_record(b.v(), p, std::nullopt));
    EXPECT_EQ(held_by(b.v(), other).fields.at(0).at("id").text, other_field);
}

TEST(SyncThroughFolder, TwoVaultDirectoriesExchangeRecordsThroughOneFolder) {
    TestVault a;
    PeerVault b(a);
    TempDir shared;
    // Four registrations in all: each vault lists itself and the other as trusted. The pull below
    // needs the author's row for both the trust check and the public key.
    for (auto* in : {&a.v(), &b.v()})
        for (auto* dev : {&a.v(), &b.v()}) register_device(*in, *dev);
    // Two adapters over one directory stand for two devices: they have nothing in common but the
    // files.
    sync::LocalFolderAdapter folder_a(shared.path()), folder_b(shared.path());

    // Each side pushes its records' current revision and pulls every object newer than what it holds.
    auto push = [](vault::UnlockedVault& v, sync::SyncAdapter& adapter, const std::vector<std::string>& ids) {
        for (const auto& rid : ids) {
            const auto payload = must_load(v, rid);
            const std::int64_t rev = payload.record.at("revision").integer;
            const RemoteObject o = must(sync::build_remote_object(v, rid, rev, rev - 1, false, payload), "build");
            EXPECT_EQ(must(adapter.put_object(o.vault, rid, rev, sync::remote_object_to_bytes(o)), "put"),
                      sync::PutOutcome::Published);
        }
    };
    auto pull = [](vault::UnlockedVault& v, sync::SyncAdapter& adapter) {
        const std::string p = sync::vault_pseudonym(v);
        int applied = 0;
        for (const auto& head : must(adapter.list_objects(p), "list").heads) {
            // Any error in reading the local revision is turned into "not held", so a record b has
            // never seen counts as one to fetch.
            auto local = must(records::read_revision(v.conn, v.vault_id, head.object_id).map([](auto r) {
                return std::optional<std::int64_t>(r);
            }).or_else([](const VaultError&) -> VaultResult<std::optional<std::int64_t>> { return std::nullopt; }));
            // A record already held at the listed revision or above is skipped. This makes a
            // second pull apply nothing: after the first, the local revision equals the listed
            // number.
            if (local && *local >= head.seq) continue;
            const RemoteObject o = must(sync::read_remote_object(must(adapter.get_object(p, head.object_id, head.seq), "get")), "read");
            if (o.device_id == v.device_id) continue;
            // The order matters: the author is looked up as trusted, the signature is checked with
            // the key from the reader's own registry, and then the payload is opened and applied.
            // The id from the listing is passed as the expected record, so an object cannot change
            // a record other than the one it was listed under.
            EXPECT_TRUE(must(devices::is_device_trusted(v.conn, v.vault_id, o.device_id), "trusted"));
            const DevicePublic author = must(devices::device_public(v.conn, v.vault_id, o.device_id), "key");
            EXPECT_TRUE(sync::verify_object(author.signing, o));
            must(sync::apply_remote_record(v, must(sync::open_remote_payload(sync_key(v), p, o), "open"), head.object_id),
                 "apply");
            ++applied;
        }
        return applied;
    };

    const std::string folder = must(records::create_folder(a.v(), "Family", std::nullopt, std::nullopt), "folder").id;
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(create(a, draft("Site " + std::to_string(i), {field("password", "Password", "pw" + std::to_string(i), true)},
                                     i == 0 ? std::optional<std::string>(folder) : std::nullopt)));
    push(a.v(), folder_a, ids);
    EXPECT_EQ(pull(b.v(), folder_b), 3);
    EXPECT_EQ(pull(b.v(), folder_b), 0);  // nothing newer the second time

    // b changes one record; a takes the change and keeps its attachment row.
    a.add_attachment_row(ids[0], "scan.pdf", "application/pdf", "2026-01-01T00:00:00Z");
    must(records::update_record(b.v(), ids[0], draft("Site 0 renamed", {field("password", "Password", "new", true)}, folder),
                                records::ChangeType::Update),
         "update on b");
    push(b.v(), folder_b, {ids[0]});
    // One object is applied: b's edit raised the first record above what a holds, while the other
    // two are still at the revision a pushed and are skipped.
    EXPECT_EQ(pull(a.v(), folder_a), 1);
    const auto view = must(records::load_record_view(a.v(), ids[0], true), "view");
    EXPECT_EQ(view.summary.title, "Site 0 renamed");
    EXPECT_EQ(view.fields.at(0).value, std::optional<std::string>("new"));
    EXPECT_EQ(must(records::list_views(a.v(), ids[0]), "attachments").size(), 1u);
    EXPECT_EQ(must(records::list_folders(b.v()), "folders").at(0).name, "Family");
}

}  // namespace
}  // namespace qf::testing
