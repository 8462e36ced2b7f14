// Backups of a real vault: creation, opening and preview with exact counts, every tamper of the
// archive mapped to its refusal, and failures that must leave an earlier backup as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "crypto/hashes.hpp"
#include "crypto/kdf.hpp"
#include "src/attachments/attachments.hpp"
#include "src/backup/archive.hpp"
#include "src/backup/create.hpp"
#include "src/backup/open.hpp"
#include "src/backup/payload.hpp"
#include "src/rows/rows.hpp"
#include "src/records/records.hpp"
#include "src/vault/vault.hpp"
#include "tests/backup/backup_fixture.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::testing {
namespace {

TEST(Backup, CreateOpenAndPreviewRoundTrip) {
    BackupVault f;
    const auto path = f.out.path() / "vault.qfbackup";
    auto made = backup::create_backup(f.tv.v(), path, kPass, kLight);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->path, path.string());
    EXPECT_EQ(made->records, 6u);
    EXPECT_EQ(made->attachments, 1u);
    EXPECT_EQ(made->sizeBytes, std::filesystem::file_size(path));
    // Masking with perms::all leaves the permission and set-id bits and drops the file type. The
    // result must be exactly 0600: readable and writable by the owner, with nothing for group or
    // others.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(names_in(f.out.path()), std::vector<std::string>{"vault.qfbackup"});  // nothing left beside it
    // An independent program tests the ZIP structure and checksums, so an error shared by this
    // program's own writer and reader would still show up. The quotes keep a path with spaces in
    // one piece for the shell.
    EXPECT_EQ(std::system(("unzip -tqq '" + path.string() + "' >/dev/null").c_str()), 0);

    // The backup is recorded with its audit event, after the tables were read.
    auto facts = vault::meta::first_facts(f.tv.db());
    ASSERT_TRUE(facts && *facts);
    EXPECT_EQ((*facts)->last_backup_at, made->createdAt);
    auto log = must(audit::list(f.tv.db(), f.tv.id(), &f.tv.key(vault::Domain::Audit), 1, 0), "audit");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].eventType, "backup_created");
    EXPECT_EQ(log[0].summary, "Encrypted backup created");
    EXPECT_EQ(log[0].detail, "{\"missingBlobs\":0,\"records\":6,\"sizeBytes\":" + std::to_string(made->sizeBytes) + "}");

    auto opened = backup::open_backup(path, kPass);
    ASSERT_TRUE(opened) << opened.error().message();
    const backup::Bundle b = bundle_of(*opened);
    EXPECT_EQ(opened->manifest.vault_id, f.tv.id());
    EXPECT_TRUE(opened->master_key.ct_eq(f.tv.master()));
    // Five "Site" records plus the one with the attachment. Each "Site" record has the single tag,
    // which gives the five record_tags rows below.
    EXPECT_EQ(b.records.size(), 6u);
    EXPECT_EQ(b.folders.size(), 1u);
    EXPECT_EQ(b.tags.size(), 1u);
    EXPECT_EQ(b.record_tags.size(), 5u);
    EXPECT_EQ(b.attachments.size(), 1u);
    EXPECT_EQ(b.record_revisions.size(), static_cast<std::size_t>(f.tv.count("SELECT COUNT(*) FROM record_revisions")));
    // One fewer than the vault holds now: the backup_created event was written after the tables
    // had been read, so the backup cannot contain it. The same order explains the null
    // last_backup_at below, since this is the vault's first backup.
    EXPECT_EQ(b.audit_events.size(), static_cast<std::size_t>(f.tv.count("SELECT COUNT(*) FROM audit_events")) - 1);
    EXPECT_TRUE(b.security_findings.empty());
    EXPECT_TRUE(b.vault_meta.at(0).at("last_backup_at").kind == rows::Cell::Kind::Null);
    ASSERT_EQ(opened->blobs.size(), 1u);
    EXPECT_EQ(opened->blobs[0].ref, f.attachment_ref);
    TempDir copies;
    ASSERT_TRUE(backup::write_blob_files(*opened, copies.path()));
    // The copy is compared with the vault's own blob file, not with the PDF's bytes: a backup
    // carries the stored form unchanged. The file is named by its bare reference, without the
    // "blobs/" prefix it has in the archive.
    EXPECT_EQ(read_file(copies.path() / f.attachment_ref), read_file(vault::blob_path(f.tv.dir(), f.attachment_ref)));
    EXPECT_EQ(names_in(copies.path()), std::vector<std::string>{f.attachment_ref});

    // The archive is read again when the files are copied: a changed one is refused.
    const Bytes archived = read_file(path);
    // Cutting 200 bytes off the end takes away the ZIP's closing directory record. `opened` was
    // made from the whole file, so the refusal has to come from reading the archive anew, and the
    // target folder must stay empty.
    ASSERT_TRUE(files::write_whole(path, Bytes(archived.begin(), archived.end() - 200)));
    TempDir after;
    EXPECT_FALSE(backup::write_blob_files(*opened, after.path()));
    EXPECT_TRUE(names_in(after.path()).empty());
    // So are its rows: another backup in its place is not the one that was opened.
    ASSERT_TRUE(files::write_whole(path, read_file(f.backup("other.qfbackup"))));
    // The archive now at this path is a valid backup of the same vault under the same passphrase,
    // so only a comparison with what was opened can tell them apart. The callback accepts each
    // row, which means the refusal comes from read_rows itself.
    auto read = backup::read_rows(*opened, [](std::string_view, rows::RowObject&&) -> VaultResult<void> { return {}; });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "backup integrity check failed: archive changed since it was opened");
    std::filesystem::remove(f.out.path() / "other.qfbackup");
    // Puts the first archive back. The wrong-passphrase check below opens this path again and must
    // meet an intact file, or it could be refused for another reason.
    ASSERT_TRUE(files::write_whole(path, archived));

    const RestorePreview preview = backup::preview_of(*opened, "tok");
    EXPECT_EQ(preview.token, "tok");
    EXPECT_EQ(preview.vaultId, f.tv.id());
    EXPECT_EQ(preview.createdAt, made->createdAt);
    EXPECT_EQ(preview.appVersion, "0.1.0");
    // Six counts are compared as one vector, so the order on both sides must match. Revisions and
    // audit events are taken from the rows actually read, which ties the preview to the payload
    // and not just to the manifest.
    EXPECT_EQ(std::vector<std::uint32_t>({preview.records, preview.folders, preview.tags, preview.attachments,
                                          preview.revisions, preview.auditEvents}),
              std::vector<std::uint32_t>({6, 1, 1, 1, static_cast<std::uint32_t>(b.record_revisions.size()),
                                          static_cast<std::uint32_t>(b.audit_events.size())}));

    auto wrong = backup::open_backup(path, SecretString("not the passphrase"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              "backup integrity check failed: manifest authentication failed (wrong passphrase or tampered file)");

    // Characters are counted, not bytes.
    auto seven = backup::create_backup(f.tv.v(), f.out.path() / "b2", SecretString("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), kLight);
    ASSERT_FALSE(seven);
    EXPECT_EQ(seven.error().message(), "invalid input: backup passphrase must be at least 8 characters");
    EXPECT_TRUE(backup::create_backup(f.tv.v(), f.out.path() / "b3",
                                      SecretString("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), kLight));
}

// A payload of many chunks, its rows read while the key is derived and sealed by several workers:
// the archive holds its entries in the format's order and form, and the payload opens to exactly
// the tables as the dump gives them.
TEST(Backup, AnArchiveOfManyChunksHoldsTheTablesAsTheyAreDumped) {
    // Twelve records with two values of the largest allowed size make the payload span more than
    // five chunks, which the small fixture vault alone would not guarantee. One value of each pair
    // is a secret field, so both kinds of field pass through.
    BackupVault f;
    const std::string big(records::max_value_bytes, 'v');
    for (int i = 0; i < 12; ++i)
        create(f.tv, draft("Large " + std::to_string(i), {field("multiline", "A", big), field("multiline", "B", big, true)}));
    backup::Bundle expected;
    // security_findings is left out because backups do not carry it; its table in `expected` stays
    // empty, as the round trip test also finds it in an opened backup. The dump is taken before
    // the backup, whose audit event would otherwise be in it.
    for (const auto& listed : rows::TABLES)
        if (listed.name != "security_findings")
            *expected.table(listed.name) = must(rows::dump_table(f.tv.db(), listed.name), "dump");
    const SecretString tables = backup::bundle_to_json(expected);  // ends in "backup_envelope":null}
    const std::string_view envelope_key = "\"backup_envelope\":";
    // Keeps the JSON up to and including the envelope key, dropping the null after it, because a
    // real payload has an array there. rfind takes the last occurrence, so the same text inside an
    // earlier value would not cut the tables short.
    const std::string_view before_envelope = tables.view().substr(0, tables.view().rfind(envelope_key) + envelope_key.size());

    const auto path = f.backup();
    EXPECT_EQ(std::system(("unzip -tqq '" + path.string() + "' >/dev/null").c_str()), 0);
    // The entries in the order and with the compression the format gives them, read by another program.
    const std::string listing = f.out.path() / "listing";
    ASSERT_EQ(std::system(("zipinfo '" + path.string() + "' > '" + listing + "'").c_str()), 0);
    // The file is read twice in one expression, once for the pointer and once for the size. Both
    // temporaries live until the string has been built, so the pointer stays valid while its bytes
    // are copied.
    const std::string text(reinterpret_cast<const char*>(read_file(listing).data()), read_file(listing).size());
    // "-rw-r--r--  3.0 unx  1234 b- defX 80-Jan-01 00:00 name": Deflate at whichever level ("def"), or stored.
    const std::regex entry(R"((?:^|\n)(-\S+) +\S+ +\S+ +\d+ +\S+ +(def|stor)\S* +\S+ +\S+ +(\S+))");
    std::vector<std::string> entries;
    // Each match is reduced to mode, method and name, such as "-rw-r--r-- stor payload.qfenc".
    // Sizes and compression levels are dropped because they may vary, while the order of the
    // entries is kept for the comparison.
    for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it)
        entries.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
    EXPECT_EQ(entries, (std::vector<std::string>{"-rw-r--r-- def manifest.json", "-rw-r--r-- stor payload.qfenc",
                                                 "-rw-r--r-- stor blobs/" + f.attachment_ref}));
    std::filesystem::remove(listing);

    auto opened = backup::open_backup(path, kPass);
    ASSERT_TRUE(opened) << opened.error().message();
    auto reader = backup::ArchiveReader::open_file(path);
    ASSERT_TRUE(reader);
    auto frames = reader->read_entry(backup::payload_entry, std::uint64_t{1} << 30);
    ASSERT_TRUE(frames);
    auto plain = backup::open_payload(opened->backup_key, opened->manifest, *frames);
    ASSERT_TRUE(plain) << plain.error().detail();
    const std::string_view got = as_text(plain->view());
    EXPECT_GT(opened->manifest.payload_chunks, 5u);
    // Rounded-up division: with chunks of c bytes, a payload of 5c bytes needs 5 and one of 5c + 1
    // needs 6. The manifest's count must agree with the plain text's length, not with that of the
    // sealed frames.
    EXPECT_EQ(opened->manifest.payload_chunks, (got.size() + backup::payload_chunk_bytes - 1) / backup::payload_chunk_bytes);
    ASSERT_TRUE(got.starts_with(before_envelope)) << "the tables differ from their dump";
    // Right after the key the payload has an array where the dump had null, and the check below
    // sees that array close the object. The envelope's contents are not compared, as the dump
    // offers nothing to compare them with.
    EXPECT_EQ(got.substr(before_envelope.size()).front(), '[');
    EXPECT_TRUE(got.ends_with("]}"));
}

// The rows are read while the key is derived: a derivation that fails (here for want of address
// space) is the error reported, and nothing the reading made is left beside the destination.
TEST(Backup, AFailedDerivationIsReportedAndLeavesNothingBehind) {
#if defined(QF_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizer's own mappings need the address space this test takes away";
#else
    BackupVault f;
    const auto path = f.out.path() / "vault.qfbackup";
    const KdfParams huge{"argon2id", 1, 1u << 20, 1, 1};  // 1 GiB, the policy's ceiling
    rlimit saved{};
    // The saved limits are needed to undo the change below. Only the soft limit is lowered, and a
    // process may raise that again up to its unchanged hard limit without special rights.
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    std::size_t mapped_kib = 0;
    {
        std::ifstream status("/proc/self/status");
        // The kernel gives VmSize in kB. The prefix has seven characters; stoul then skips the
        // blanks before the number and stops at the unit after it. If no such line is found the
        // value stays 0, which the assertion below catches before a limit is computed from it.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) mapped_kib = std::stoul(line.substr(7));
    }
    ASSERT_GT(mapped_kib, 0u);
    rlimit narrow = saved;
    // The shift turns KiB into bytes and the second term adds 512 MiB. With 200,000 KiB mapped,
    // the limit is 204,800,000 + 536,870,912 = 741,670,912 bytes. A derivation that asks for 1 GiB
    // cannot fit in the room left, whatever the process had mapped before.
    narrow.rlim_cur = (mapped_kib << 10) + (512u << 20);  // room for the reading, none for the derivation
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &narrow), 0);
    auto made = backup::create_backup(f.tv.v(), path, kPass, huge);
    // Restored before the result is looked at: the limit holds for the whole process, so a failed
    // assertion that returned first would leave later tests short of memory too.
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code(), ErrorCode::Internal);
    EXPECT_EQ(made.error().detail(), "crypto operation failed");
    EXPECT_TRUE(names_in(f.out.path()).empty());
    // A failed backup must not be recorded as made, so the vault still has no last backup time.
    EXPECT_FALSE((*vault::meta::first_facts(f.tv.db()))->last_backup_at);
#endif
}

// Copies an archive entry by entry, letting `edit` change, drop (return false) or add entries.
using Edit = std::function<bool(std::string& name, Bytes& bytes)>;
// Reads all entries into memory before the writer is created, then writes the fixed two first and
// the blobs after them. Entries in `extra` come last and do not pass through `edit`, so they can
// repeat a name or break the naming rules. Each of them is added on top of whatever the edit kept.
std::filesystem::path rewritten(const std::filesystem::path& from, const std::filesystem::path& to, const Edit& edit,
                                const std::vector<std::pair<std::string, Bytes>>& extra = {}) {
    auto reader = backup::ArchiveReader::open_file(from);
    require(reader, "reopen");
    std::vector<std::pair<std::string, Bytes>> entries;
    for (std::string name : {std::string("manifest.json"), std::string("payload.qfenc")})
        entries.emplace_back(name, must(reader->read_entry(name, 1u << 30), "entry"));
    for (const auto& name : reader->list_blob_entries()) entries.emplace_back(name, must(reader->read_entry(name, 1u << 30), "blob"));
    auto writer = backup::ArchiveWriter::create(to);
    require(writer, "writer");
    // The edit works on references, so what it does to the name or bytes is what gets written. The
    // name is compared again for the last argument, which is true for the manifest alone, the one
    // deflated entry in the format.
    for (auto& [name, bytes] : entries)
        if (edit(name, bytes)) require(writer->add_bytes(name, bytes, name == "manifest.json"), "add");
    for (const auto& [name, bytes] : extra) require(writer->add_bytes(name, bytes, false), "add extra");
    require(writer->finish(), "finish");
    return to;
}

// Captures by value because the returned edit runs after the caller's strings are gone. Only the
// first match is replaced. Patterns include the opening quote of a key, so "attachments" cannot
// match inside "missing_attachments".
Edit manifest_edit(const std::string& pattern, const std::string& replacement) {
    return [=](std::string& name, Bytes& bytes) {
        if (name == "manifest.json") {
            const std::string text(bytes.begin(), bytes.end());
            const std::string edited = std::regex_replace(text, std::regex(pattern), replacement, std::regex_constants::format_first_only);
            // Guards the cases themselves: if the manifest's layout changed and a pattern no
            // longer matched, the archive would go through untouched and the case would test
            // nothing.
            EXPECT_NE(edited, text) << pattern;
            bytes.assign(edited.begin(), edited.end());
        }
        return true;
    };
}

// The manifest with its MAC made again in the form earlier backups have (over the records count
// only), after `change`: what an earlier program wrote, or an earlier backup altered.
Edit earlier_form(std::function<void(backup::Manifest&)> change) {
    // With a valid MAC the altered manifest gets past authentication, so a case can reach the
    // checks behind it, such as the comparison of counts with the payload. manifest_edit leaves
    // the old MAC in place and is therefore stopped earlier.
    return [change](std::string& name, Bytes& bytes) {
        if (name != "manifest.json") return true;
        auto m = backup::read_manifest(bytes);
        EXPECT_TRUE(m);
        if (!m) return true;
        change(*m);
        // The key is derived with the salt and cost in the manifest itself, as an opener must do
        // knowing only the passphrase. The MAC is computed after `change`, so even a changed
        // records count would be covered by it.
        const Key32 key = *kdf::derive_key(kPass.bytes(), m->salt, m->kdf);
        m->mac = backup::manifest_mac(key, *m, backup::MacForm::RecordsOnly);
        const std::string text = backup::manifest_to_json(*m);
        bytes.assign(text.begin(), text.end());
        return true;
    };
}

TEST(Backup, EveryTamperIsRefusedWithItsReason) {
    BackupVault f;
    const auto good = f.backup();
    const std::string blob = "blobs/" + f.attachment_ref;
    // Has the form of a real blob name, yet no attachment row refers to it. That is what separates
    // "unexpected entry" from the "suspicious entry" given for a name like readme.txt.
    const std::string other_ref = "ffffffff-8b1d-4a69-a9f0-2f9c4b8e7a61.qfb";
    // One row for each change to the archive. `extra` adds entries after the edit, and `limits`
    // narrows what the opener accepts; where a case leaves it out, the default limits apply.
    struct Case {
        std::string what;
        Edit edit;
        std::vector<std::pair<std::string, Bytes>> extra;
        std::string message;  // empty: opens
        backup::Limits limits{};
    };
    const auto keep = [](std::string&, Bytes&) { return true; };
    const std::vector<Case> cases = {
        {"untouched copy", keep, {}, ""},
        {"records count", manifest_edit("\"records\": 6", "\"records\": 7"), {},
         "backup integrity check failed: manifest authentication failed (wrong passphrase or tampered file)"},
        // Every count a preview shows is covered by the MAC.
        {"folders count", manifest_edit("\"folders\": 1", "\"folders\": 9"), {}, "backup integrity check failed: manifest authentication failed (wrong passphrase or tampered file)"},
        {"tags count", manifest_edit("\"tags\": [0-9]+", "\"tags\": 9"), {}, "backup integrity check failed: manifest authentication failed (wrong passphrase or tampered file)"},
        {"revisions count", manifest_edit("\"revisions\": [0-9]+", "\"revisions\": 99"), {}, "backup integrity check failed: manifest authentication failed (wrong passphrase or tampered file)"},
        {"audit events count", manifest_edit("\"audit_events\": [0-9]+", "\"audit_events\": 0"), {}, "backup integrity check failed: manifest authentication failed (wrong passphrase or tampered file)"},
        // A raised attachments count does not make room for more entries.
        {"attachments count raised beside extra entries", manifest_edit("\"attachments\": 1", "\"attachments\": 3"),
         {{"notes.txt", Bytes{'h', 'i'}}, {"more.txt", Bytes{'!'}}}, "backup integrity check failed: manifest authentication failed (wrong passphrase or tampered file)", backup::Limits{.entries = 1}},
        // Earlier backups, whose MAC covers the records count only, still open; their other counts
        // must be those of the payload, and only those set the limit on entries.
        {"an earlier backup", earlier_form([](backup::Manifest&) {}), {}, ""},
        {"an earlier backup with a changed folders count", earlier_form([](backup::Manifest& m) { m.counts.folders = 9; }),
         {}, "backup integrity check failed: manifest counts do not match the payload"},
        {"an earlier backup with a changed attachments count",
         earlier_form([](backup::Manifest& m) { m.counts.attachments = 3; }),
         {{"notes.txt", Bytes{'h', 'i'}}, {"more.txt", Bytes{'!'}}},
         "backup integrity check failed: manifest counts do not match the payload", backup::Limits{.entries = 1}},
        {"an earlier backup with more extra entries than the limit", earlier_form([](backup::Manifest&) {}),
         {{"notes.txt", Bytes{'h', 'i'}}, {"more.txt", Bytes{'!'}}},
         "backup integrity check failed: too many archive entries", backup::Limits{.entries = 1}},
        {"backup id", manifest_edit("\"backup_id\": \"[0-9a-f]", "\"backup_id\": \"x"), {},
         "backup integrity check failed: manifest authentication failed (wrong passphrase or tampered file)"},
        {"format version", manifest_edit("\"format_version\": 1", "\"format_version\": 2"), {},
         "backup integrity check failed: unsupported backup format v2"},
        {"weak key derivation", manifest_edit("\"m_cost_kib\": 8192", "\"m_cost_kib\": 4096"), {},
         "invalid input: argon2 memory cost below safe floor (8 MiB)"},
        {"a payload byte",
         [](std::string& name, Bytes& bytes) {
             // Flipping the lowest bit is sure to change the byte, whatever it was. The manifest
             // is left alone, so its MAC still holds and the stored payload hash is what exposes
             // the change.
             if (name == "payload.qfenc") bytes[40] ^= 1;
             return true;
         },
         {}, "backup integrity check failed: payload hash mismatch"},
        {"a blob byte",
         [&](std::string& name, Bytes& bytes) {
             // Aimed at the attachment's entry only, with the manifest and payload intact, so the
             // refusal can name the very entry that differs.
             if (name == blob) bytes[bytes.size() / 2] ^= 1;
             return true;
         },
         {}, "backup integrity check failed: attachment hash mismatch for " + blob},
        {"missing manifest", [](std::string& name, Bytes&) { return name != "manifest.json"; }, {},
         "backup integrity check failed: missing manifest.json"},
        {"missing payload", [](std::string& name, Bytes&) { return name != "payload.qfenc"; }, {},
         "backup integrity check failed: missing payload.qfenc"},
        {"extra file at the top", keep, {{"notes.txt", Bytes{'h', 'i'}}}, ""},
        // Entries beyond one per attachment the manifest counts are limited, not the attachments.
        {"as many extra entries as the limit", keep, {{"notes.txt", Bytes{'h', 'i'}}}, "", backup::Limits{.entries = 1}},
        {"more extra entries than the limit", keep, {{"notes.txt", Bytes{'h', 'i'}}, {"more.txt", Bytes{'!'}}},
         "backup integrity check failed: too many archive entries", backup::Limits{.entries = 1}},
        {"a payload longer than its chunks can be",
         [](std::string& name, Bytes& bytes) {
             // The padding also breaks the payload's hash, yet the expected message is about size:
             // the length is checked against what the manifest's chunks allow before the hash is
             // compared.
             if (name == "payload.qfenc") bytes.resize(bytes.size() + 4 + 3'145'728, 0);
             return true;
         },
         {}, "backup integrity check failed: payload.qfenc too large"},
        {"extra blob no row names", keep, {{"blobs/" + other_ref, Bytes{1}}},
         "backup integrity check failed: unexpected entry blobs/" + other_ref},
        {"blob under a doubled prefix", keep, {{"blobs/" + blob, Bytes{1}}},
         "backup integrity check failed: duplicate archive entry blobs/" + blob},
        {"ordinary file under blobs/", keep, {{"blobs/readme.txt", Bytes{1}}},
         "backup integrity check failed: suspicious entry blobs/readme.txt"},
        // An attachment the backup had: its row stays, the restored record would list it.
        {"a blob entry removed", [&](std::string& name, Bytes&) { return name != blob; }, {},
         "backup integrity check failed: missing " + blob},
        {"a removed blob counted as missing by hand",
         manifest_edit("\"missing_attachments\": null", "\"missing_attachments\": 1"), {},
         "backup integrity check failed: manifest authentication failed (wrong passphrase or tampered file)"},
    };
    // All cases start from the same good archive, and each writes its own file (t0, t1 and so on),
    // so no change carries over. The trace names the case in a failure message; an ASSERT ends the
    // whole test, leaving later cases unrun.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const auto path = rewritten(good, f.out.path() / ("t" + std::to_string(i)), c.edit, c.extra);
        auto opened = backup::open_backup(path, kPass, c.limits);
        if (c.message.empty()) {
            ASSERT_TRUE(opened) << opened.error().message();
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().message(), c.message);
        }
    }
    // The edit changes nothing but the MAC's form, so the preview must still show the true folder
    // count, although that MAC does not cover it.
    auto shown = backup::open_backup(rewritten(good, f.out.path() / "earlier", earlier_form([](auto&) {}), {}), kPass);
    ASSERT_TRUE(shown);
    EXPECT_EQ(backup::preview_of(*shown, "t").folders, 1u);
}

TEST(Backup, AMissingBlobIsLeftOutAndCounted) {
    BackupVault f;
    // Only the file goes; the attachment's row stays in the database. The backup therefore
    // succeeds and still reports one attachment, because it counts rows, while the archive has no
    // blob entry and the manifest records one as missing.
    std::filesystem::remove(vault::blob_path(f.tv.dir(), f.attachment_ref));
    const auto path = f.out.path() / "b";
    auto made = backup::create_backup(f.tv.v(), path, kPass, kLight);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->attachments, 1u);
    auto log = must(audit::list(f.tv.db(), f.tv.id(), &f.tv.key(vault::Domain::Audit), 1, 0), "audit");
    // rfind with position 0 tests for a prefix only. The rest of the detail is left open because
    // it contains the archive's size.
    EXPECT_EQ(log[0].detail.value_or("").rfind("{\"missingBlobs\":1,", 0), 0u) << log[0].detail.value_or("");
    auto opened = backup::open_backup(path, kPass);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->blobs.empty());
    EXPECT_EQ(bundle_of(*opened).attachments.size(), 1u);
    EXPECT_EQ(opened->manifest.counts.missing_attachments, 1u);

    // With a second attachment, whose entry is then removed: one entry gone more than counted.
    const auto source = f.out.path() / "second.txt";
    must(files::write_whole(source, as_bytes(std::string_view("second file"))), "source");
    const auto second = must(attachments::add_attachment(f.tv.v(), f.record, source), "attach");
    const std::string second_blob =
        "blobs/" + text_of(f.tv, "SELECT blob_ref FROM attachments WHERE id = ?1", second.id);
    const auto two = f.out.path() / "two";
    ASSERT_TRUE(backup::create_backup(f.tv.v(), two, kPass, kLight));
    ASSERT_TRUE(backup::open_backup(two, kPass));
    // The backup in `two` has two attachment rows, one entry and a missing count of 1, and it
    // opens. Dropping that entry leaves two rows without a file against one counted. The refusal
    // then gives both numbers, not a name as in the tamper cases, where no blob was counted as
    // missing.
    auto cut = backup::open_backup(
        rewritten(two, f.out.path() / "cut", [&](std::string& name, Bytes&) { return name != second_blob; }, {}), kPass);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(),
              "backup integrity check failed: missing attachment entries: 2 absent, 1 gone when the backup was made");
}

TEST(Backup, AFailedBackupLeavesTheEarlierOneAsItWas) {
    BackupVault f;
    const auto path = f.backup();
    const Bytes before = read_file(path);
    // The time recorded by the successful backup is kept as a value, so each failed attempt can be
    // checked against it. Had the fixture's backup not been recorded, there would be nothing to
    // dereference here.
    const std::string last_backup = *(*vault::meta::first_facts(f.tv.db()))->last_backup_at;

    // Each `run` sets up its own failure and must undo it before returning, since the cases share
    // one vault and one destination. An empty `detail_start` accepts whatever detail is given.
    struct Case {
        std::string what;
        std::function<VaultResult<BackupResult>()> run;
        ErrorCode code;
        std::string detail_start;
    };
    const std::vector<Case> cases = {
        {"a full disk",
         [&] {
             // 64 * 1024 is 65,536 bytes, far below the 300,000-byte attachment, so writing the
             // archive must fail partway. The limit is a local object, which confines it to this
             // call and lets the checks afterwards run without it.
             FileSizeLimit limit(64 * 1024);  // the attachment alone is larger
             return backup::create_backup(f.tv.v(), path, kPass, kLight);
         },
         ErrorCode::ExportFailed, ""},  // the ZIP writer's "Write error: File too large"
        {"a row larger than a reader takes",
         [&] { return backup::create_backup(f.tv.v(), path, kPass, kLight, {}, backup::Limits{.row_bytes = 100}); },
         ErrorCode::ExportFailed, "a row of vault_meta is "},
        {"a blob file longer than its row's size allows",
         [&] {
             // A row that says its file holds nothing allows one chunk.
             f.tv.exec("UPDATE attachments SET size_bytes = 0");
             const auto blob = vault::blob_path(f.tv.dir(), f.attachment_ref);
             const Bytes kept = read_file(blob);
             Bytes longer = kept;
             // Adds 4,194,304 zero bytes to the stored file, more than the single chunk that a
             // size of 0 allows. The original bytes are held in `kept` so the file can be put
             // back.
             longer.resize(kept.size() + (4u << 20), 0);
             require(files::write_whole(blob, longer), "longer blob");
             // The result is held, not returned at once, so that the blob and its row's size are
             // back to the fixture's values before the next case runs.
             auto r = backup::create_backup(f.tv.v(), path, kPass, kLight);
             require(files::write_whole(blob, kept), "blob back");
             f.tv.exec("UPDATE attachments SET size_bytes = 300000");
             return r;
         },
         ErrorCode::ExportFailed, "attachment " + f.attachment_ref + " is "},
        {"inside the vault's folder",
         [&] { return backup::create_backup(f.tv.v(), f.tv.dir() / "blobs" / "x.qfbackup", kPass, kLight); },
         ErrorCode::InvalidInput, "a backup cannot be written inside the vault's own folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = c.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), c.code) << r.error().message();
        EXPECT_EQ(r.error().detail().rfind(c.detail_start, 0), 0u) << r.error().detail();
        // The earlier backup must be identical byte for byte, with no partial file beside it and
        // no new backup time. Together these show that a failure at any of these points leaves the
        // destination and the vault's record of it alone.
        EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(names_in(f.out.path()), std::vector<std::string>{"vault.qfbackup"});
        EXPECT_EQ(*(*vault::meta::first_facts(f.tv.db()))->last_backup_at, last_backup);
    }
    // The destination folder exists in the vault, so the absent file shows that the path was
    // refused and not merely impossible to write.
    EXPECT_FALSE(std::filesystem::exists(f.tv.dir() / "blobs" / "x.qfbackup"));
}

}  // namespace
}  // namespace qf::testing
