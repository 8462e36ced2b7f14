// The archive format: the manifest MAC, the payload frames and their tampering, the ZIP reader's
// limits over hand-altered archives, and a whole vault through dump, archive and restore.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/b64.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "crypto/envelope.hpp"
#include "crypto/hashes.hpp"
#include "src/records/records.hpp"
#include "src/backup/archive.hpp"
#include "src/backup/archive_format.hpp"
#include "src/backup/bundle_reader.hpp"
#include "src/backup/payload.hpp"
#include "src/rows/rows.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::testing {
namespace {

// A complete manifest with fixed values for tests to vary. The mac is left unset, and the payload
// hash is only a filler of the right length, so tests that seal a real payload replace the hash
// and the chunk count.
backup::Manifest sample_manifest() {
    backup::Manifest m;
    m.format_version = 1;
    m.app_version = "0.1.0";
    m.vault_id = "5b0c8a0e-3f4b-4c1e-9a53-1b7f3c2d4e5f";
    m.backup_id = "0e0f4d55-8b1d-4a69-a9f0-2f9c4b8e7a61";
    m.created_at = "2026-12-16T08:00:00Z";
    m.encryption_version = 1;
    m.kdf = KdfParams{"argon2id", 1, 131072, 3, 4};
    m.salt = Bytes(32, 7);
    m.payload_chunks = 1;
    m.payload_hash = std::string(64, 'a');
    // The last count is absent rather than 0; the MAC test relies on the difference being
    // invisible to the MAC.
    m.counts = {3, 1, 2, 0, 4, 9, std::nullopt};
    return m;
}

TEST(ManifestMac, CoversExactlyItsFieldsAndEveryCount) {
    const Key32 key = Key32::random();
    const backup::Manifest base = sample_manifest();
    const std::string mac = backup::manifest_mac(key, base);
    // 64 hexadecimal digits, which is 32 bytes.
    EXPECT_EQ(mac.size(), 64u);
    EXPECT_NE(backup::manifest_mac(Key32::random(), base), mac);

    using Change = std::function<void(backup::Manifest&)>;
    // The flag says whether the change must alter the MAC. Application version, encryption version
    // and the mac field itself are not covered, so a reader cannot rely on the MAC for them. A
    // missing-attachments count of 0 gives the same MAC as an absent one, while 1 gives another.
    const std::vector<std::pair<Change, bool>> changes = {
        {[](auto& m) { m.format_version = 2; }, true},
        {[](auto& m) { m.vault_id[0] = '6'; }, true},
        {[](auto& m) { m.backup_id[0] = '1'; }, true},
        {[](auto& m) { m.created_at = "2026-12-16T08:00:01Z"; }, true},
        {[](auto& m) { m.payload_chunks = 2; }, true},
        {[](auto& m) { m.payload_hash[63] = 'b'; }, true},
        {[](auto& m) { m.counts.records = 4; }, true},
        {[](auto& m) { m.counts.missing_attachments = 1; }, true},
        {[](auto& m) { m.counts.missing_attachments = 0; }, false},
        {[](auto& m) { m.app_version = "9.9.9"; }, false},
        {[](auto& m) { m.encryption_version = 7; }, false},
        {[](auto& m) { m.counts.folders = 100; }, true},
        {[](auto& m) { m.counts.tags = 100; }, true},
        {[](auto& m) { m.counts.attachments = 100; }, true},
        {[](auto& m) { m.counts.revisions = 100; }, true},
        {[](auto& m) { m.counts.audit_events = 0; }, true},
        {[](auto& m) { m.mac = "anything"; }, false},
    };
    // Every change is made to a new copy of the base, so a field the MAC ignores cannot pass on
    // the strength of an earlier change.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        backup::Manifest m = base;
        changes[i].first(m);
        EXPECT_EQ(backup::manifest_mac(key, m) != mac, changes[i].second);
    }
    // The earlier form covers the records count only: the others leave it as it was.
    backup::Manifest earlier = base;
    const std::string records_only = backup::manifest_mac(key, earlier, backup::MacForm::RecordsOnly);
    EXPECT_NE(records_only, mac);
    earlier.counts.folders = 100;
    earlier.counts.attachments = 100;
    EXPECT_EQ(backup::manifest_mac(key, earlier, backup::MacForm::RecordsOnly), records_only);
    earlier.mac = records_only;
    // verified_mac_form reports which form the stored mac fits. The folder and attachment counts
    // were changed above, yet the records-only form still verifies, so a caller given that form
    // knows those counts are not vouched for.
    EXPECT_EQ(backup::verified_mac_form(key, earlier), backup::MacForm::RecordsOnly);
    // manifest_mac uses the all-counts form by default. The old mac still in the manifest does not
    // affect the new one, as the mac field is not among its inputs.
    earlier.mac = backup::manifest_mac(key, earlier);
    EXPECT_EQ(backup::verified_mac_form(key, earlier), backup::MacForm::AllCounts);
    // A mac that fits neither form gives an empty result rather than a fallback to the weaker one.
    earlier.mac = "anything";
    EXPECT_EQ(backup::verified_mac_form(key, earlier), std::nullopt);
}

TEST(Manifest, WrittenPrettyAndReadStrictly) {
    backup::Manifest m = sample_manifest();
    m.mac = std::string(64, 'c');
    const std::string text = backup::manifest_to_json(m);
    // rfind from position 0 is a "starts with" test. It pins the field order and the two-space
    // indentation of the written text.
    EXPECT_EQ(text.rfind("{\n  \"format_version\": 1,\n  \"app_version\": \"0.1.0\",", 0), 0u) << text;
    EXPECT_NE(text.find("\n  \"kdf\": {\n    \"algorithm\": \"argon2id\","), std::string::npos) << text;
    // The text ends at the closing brace, with no newline after it.
    EXPECT_EQ(text.back(), '}');
    auto back = backup::read_manifest(as_bytes(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);

    struct Case {
        // An empty error_start means the edited manifest must still be accepted.
        std::string edit_from, edit_to, error_start;
    };
    // An unknown field is skipped, even with nested content, while a repeated or missing one is
    // refused. The chunk count 4294967296 is 2^32, one more than a u32 holds. Renaming mac makes
    // it an unknown field, so what gets reported is the missing one.
    const std::vector<Case> cases = {
        {"\"format_version\": 1,", "\"format_version\": 1, \"extra\": {\"x\": [1]},", ""},
        {"\"format_version\": 1,", "\"format_version\": 1, \"format_version\": 1,", "manifest: duplicate field `format_version`"},
        {"\"payload_chunks\": 1", "\"payload_chunks\": 4294967296", "manifest: invalid value: integer `4294967296`, expected u32"},
        {"\"records\": 3,", "", "manifest: missing field `records`"},
        {"\"mac\": ", "\"mac_\": ", "manifest: missing field `mac`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edit_to);
        std::string edited = text;
        // If the text to replace is not found, replace throws on the npos position, so an edit
        // that no longer fits the written format cannot pass unnoticed.
        edited.replace(edited.find(c.edit_from), c.edit_from.size(), c.edit_to);
        auto r = backup::read_manifest(as_bytes(edited));
        if (c.error_start.empty()) {
            EXPECT_TRUE(r) << r.error().detail();
        } else {
            ASSERT_FALSE(r);
            // Parse faults carry the same code as failed integrity checks; the detail text is what
            // tells them apart.
            EXPECT_EQ(r.error().code(), ErrorCode::BackupIntegrityFailed);
            EXPECT_EQ(r.error().detail().rfind(c.error_start, 0), 0u) << r.error().detail();
        }
    }
}

TEST(Bundle, RowsAndEnvelopeReadStrictly) {
    // The thirteen tables in the order the writer emits them, so the same string serves as input
    // and as expected output.
    const std::string tables = R"("vault_meta":[],"key_envelopes":[],"domain_keys":[],"folders":[],"tags":[],)"
                               R"("records":[{"id":"r1","revision":2}],"record_fields":[],"record_tags":[],)"
                               R"("attachments":[],"record_revisions":[],"audit_events":[],"devices":[],)"
                               R"("security_findings":[{"id":"s"}])";
    // The envelope travels as an array of byte values, and the unknown field after it is ignored.
    auto ok = backup::read_bundle(as_bytes("{" + tables + R"(,"backup_envelope":[0,255,1],"later":1})"));
    ASSERT_TRUE(ok) << ok.error().detail();
    EXPECT_EQ(ok->backup_envelope, (Bytes{0, 255, 1}));
    EXPECT_EQ(rows::row_to_json(ok->records.at(0)), R"({"id":"r1","revision":2})");
    EXPECT_EQ(rows::row_to_json(ok->security_findings.at(0)), R"({"id":"s"})");
    // Writing back reproduces the input byte for byte except for the unknown field, which is not
    // kept.
    EXPECT_EQ(std::string(backup::bundle_to_json(*ok).view()), "{" + tables + R"(,"backup_envelope":[0,255,1]})");

    auto absent = backup::read_bundle(as_bytes("{" + tables + "}"));
    ASSERT_TRUE(absent);
    // A bundle without an envelope is valid; the caller has to check that it is there before using
    // it.
    EXPECT_FALSE(absent->backup_envelope);

    // 256 is one more than a byte holds. The faulty vault_meta rows come in bundles that lack the
    // other tables too, yet the row fault is what gets reported: reading stops at the first fault,
    // and missing tables are noticed only at the end.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"{" + tables + R"(,"backup_envelope":[256]})", "bundle decode: invalid value: integer `256`, expected u8"},
        {"{" + tables + R"(,"records":[]})", "bundle decode: duplicate field `records`"},
        {R"({"vault_meta":[{"id":"a","id":"b"}]})", "bundle decode: duplicate field `id`"},
        {R"({"vault_meta":[1]})", "bundle decode: invalid type: integer `1`, expected a row object"},
        {R"({"vault_meta":[]})", "bundle decode: missing field `key_envelopes`"},
    };
    for (const auto& [text, error] : bad) {
        SCOPED_TRACE(text);
        auto r = backup::read_bundle(as_bytes(text));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().detail().rfind(error, 0), 0u) << r.error().detail();
    }
}

// The reader as the payload feeds it: in pieces of any size, the same rows and the same end.
TEST(BundleReader, ReadsInPiecesWhatItReadsWhole) {
    // What one reading produced: the rows in the order delivered, and how it ended, either an
    // error text or whether an envelope was seen. Comparing both shows that splitting the input
    // changes neither.
    struct Outcome {
        std::vector<std::string> rows;
        std::string end;
        bool operator==(const Outcome&) const = default;
    };
    // Feeds the text in pieces of the given size, the last one shorter if need be. On an error the
    // rows delivered before it stay in the outcome, because the reader hands rows over before it
    // knows whether the rest is sound.
    const auto read = [](std::string_view text, std::size_t piece, std::uint64_t row_limit = 1u << 20) {
        Outcome out;
        backup::BundleReader reader(
            [&](std::string_view table, rows::RowObject&& row) -> VaultResult<void> {
                out.rows.push_back(std::string(table) + " " + rows::row_to_json(row));
                return {};
            },
            row_limit);
        for (std::size_t at = 0; at < text.size(); at += piece)
            if (auto fed = reader.feed(as_bytes(text.substr(at, piece))); !fed) {
                out.end = fed.error().detail();
                return out;
            }
        auto finished = reader.finish();
        // Three endings: finish failed and its error is kept, or it succeeded and its value says
        // whether the bundle held an envelope.
        out.end = !finished ? finished.error().detail() : *finished ? "envelope" : "no envelope";
        return out;
    };
    // One title holds an escaped quote and closing brackets, so a scan that counted brackets
    // without following strings would end the row too soon. The number -1.5e3 covers sign,
    // fraction and exponent.
    const std::string tables = R"("vault_meta":[{"id":"v"}],"key_envelopes":[],"domain_keys":[],"folders":[],"tags":[],)"
                               R"("records":[{"id":"r1","revision":2,"title_enc":"a\"b]}"},{"id":"r2","n":-1.5e3}],)"
                               R"("record_fields":[],"record_tags":[],"attachments":[],"record_revisions":[],)"
                               R"("audit_events":[],"devices":[],"security_findings":[])";
    // The skipped field nests brackets inside strings as well, so passing over an unknown value
    // needs the same care as reading a row.
    const std::string whole = "{" + tables + R"(,"later":{"x":["]",{"y":"}"}]},"backup_envelope":[7,8]})";
    // A piece as long as the text means a single feed, which serves as the reference for the split
    // readings.
    const Outcome expected = read(whole, whole.size());
    EXPECT_EQ(expected.end, "envelope");
    ASSERT_EQ(expected.rows.size(), 3u);
    EXPECT_EQ(expected.rows[1], R"(records {"id":"r1","revision":2,"title_enc":"a\"b]}"})");
    // At size 1 each byte arrives alone; the sizes up to 19 move the cuts through names, escapes
    // and numbers.
    for (std::size_t piece = 1; piece < 20; ++piece) EXPECT_EQ(read(whole, piece), expected) << piece;
    // Whitespace anywhere JSON allows it reads the same.
    std::string spaced;
    for (const char c : whole) {
        spaced += c;
        // No string in this text contains a comma, a colon or an opening bracket, so the
        // whitespace falls between tokens. A title with one of them would have its value changed
        // here and the comparison would fail.
        if (c == ',' || c == ':' || c == '[') spaced += "\n  ";
    }
    EXPECT_EQ(read(spaced, 7), expected);

    struct Bad {
        std::string text, error;
        std::uint64_t row_limit = 1u << 20;
    };
    const std::vector<Bad> bad = {
        {R"({"vault_meta":[],"tags":[],"folders":[]})", "bundle decode: table `folders` out of order at line 1 column 35"},
        {R"({"vault_meta":[{"id":"0123456789"}]})", "bundle decode: row too large", 10},
        {"{" + tables + "} x", "bundle decode: trailing characters at line 1 column "},
        {"{" + tables, "bundle decode: EOF while parsing"},
        {R"({"vault_meta":[{"id":"a"},]})", "bundle decode: trailing comma"},
        {"{\n\"vault_meta\": [\n {\"id\": 1, \"id\": 2}]}", "bundle decode: duplicate field `id` at line 3 column "},
        {R"({"vault_meta":{}})", "bundle decode: invalid type for `vault_meta`, expected a sequence"},
        {R"([])", "bundle decode: invalid type, expected struct Bundle"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        // The message, and the position where one is given, must not depend on where the input was
        // cut.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, b.text.size()}) {
            const Outcome got = read(b.text, piece, b.row_limit);
            EXPECT_EQ(got.end.rfind(b.error, 0), 0u) << "got: " << got.end;
        }
    }
}

// Strings longer than a word, with escapes, brackets and quotes at every offset within it.
TEST(BundleReader, LongStringsEndWhereTheirQuoteIs) {
    // The hard spots are the three backslashes before a quote, where an escaped backslash is
    // followed by an escaped quote, and the end, where an escaped backslash stands right before
    // the closing quote. Whether a quote closes the string depends on whether an odd or even
    // number of backslashes precedes it.
    const std::string title = R"(0123456789\"abcdefg]}[{,:\\\"hijklmnopq\\rstuvwx\\\\yz\"\"0123456789abcdef\\)";
    const std::string row = R"({"id":"r1","title_enc":")" + title + R"("})";
    // The title appears in two rows, which start at different offsets, and again in an unknown
    // field, so reading and skipping both have to find the right closing quote.
    const std::string whole = R"({"vault_meta":[],"key_envelopes":[],"domain_keys":[],"folders":[],"tags":[],)"
                              R"("records":[)" + row + "," + row +
                              R"(],"record_fields":[],"record_tags":[],"attachments":[],"record_revisions":[],)"
                              R"("audit_events":[],"devices":[],"security_findings":[],"later":")" + title + R"("})";
    // Sizes 5 and 13 do not divide 8, so the cuts drift through an eight-byte word; size 8 keeps
    // them at a fixed place in it.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{8}, std::size_t{13}, whole.size()}) {
        SCOPED_TRACE(piece);
        std::vector<std::string> got;
        backup::BundleReader reader(
            [&](std::string_view table, rows::RowObject&& r) -> VaultResult<void> {
                got.push_back(std::string(table) + " " + rows::row_to_json(r));
                return {};
            },
            1u << 20);
        for (std::size_t at = 0; at < whole.size(); at += piece)
            ASSERT_TRUE(reader.feed(as_bytes(std::string_view(whole).substr(at, piece))));
        ASSERT_TRUE(reader.finish());
        // Rows are written back with the same escapes, so each must equal its source text exactly.
        EXPECT_EQ(got, std::vector<std::string>(2, "records " + row));
    }
}

TEST(BlobNames, OneRuleForEntriesAndReferences) {
    const std::string ref = "0e0f4d55-8b1d-4a69-a9f0-2f9c4b8e7a61.qfb";
    struct Case {
        std::string entry;
        bool valid;
    };
    // After any number of blobs/ prefixes the rule looks at length and characters, not at UUID
    // structure: upper case passes and so does a name of dashes. The entry with ../ is as long as
    // a valid name, so it is the dots and the slash that rule it out.
    const std::vector<Case> cases = {
        {"blobs/" + ref, true},
        {"blobs/blobs/" + ref, true},
        {"blobs/0E0F4D55-8B1D-4A69-A9F0-2F9C4B8E7A61.qfb", true},
        {"blobs/------------------------------------.qfb", true},
        {"blobs/0e0f4d55-8b1d-4a69-a9f0-2f9c4b8e7a6g.qfb", false},
        {"blobs/0e0f4d55-8b1d-4a69-a9f0/2f9c4b8e7a61.qfb", false},
        {"blobs/../f4d55-8b1d-4a69-a9f0-2f9c4b8e7a61.qfb", false},
        {"blobs/0e0f4d55-8b1d-4a69-a9f0-2f9c4b8e7a61.qfbx", false},
        {"blobs/notes.txt", false},
        {"blobs/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::string_view rest = backup::strip_blob_prefixes(c.entry);
        // Two separate functions must agree, one for archive entries and one for references in the
        // vault. If they differed, a blob could be stored under a name that the other side
        // refuses.
        EXPECT_EQ(backup::is_blob_name(rest), c.valid);
        EXPECT_EQ(vault::is_valid_blob_ref(rest), c.valid);
    }
}

// --- payload frames ----------------------------------------------------------------------------

struct Framed {
    // A payload sealed under a random key, with a manifest that matches it. The mac stays unset:
    // open_payload works without it, so checking the MAC is left to the caller.
    Key32 key = Key32::random();
    backup::Manifest manifest = sample_manifest();
    Bytes plaintext;
    backup::SealedPayload payload;

    explicit Framed(std::size_t size) {
        plaintext.resize(size);
        // The pattern has period 26, which does not divide the chunk size, so chunks begin with
        // different letters: offset 1,048,576 leaves remainder 22 and holds 'w'. Chunks put
        // together in the wrong order would therefore show.
        for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>('a' + i % 26);
        payload = *backup::seal_payload(key, manifest.backup_id, plaintext);
        // Count and hash must come from this very sealing, or open_payload would refuse the frames
        // before decrypting them.
        manifest.payload_chunks = payload.chunks;
        manifest.payload_hash = payload.hash;
    }
};

// Cuts a payload into frames, each a four-byte length followed by that many bytes, and keeps the
// length with its frame. A length of 2 gives a frame of 6 bytes. The lengths are taken at their
// word, so this is for well-formed frames, not for the truncated ones the tests build.
std::vector<Bytes> split(const Bytes& frames) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < frames.size();) {
        std::uint32_t n = 0;
        std::memcpy(&n, frames.data() + at, 4);
        out.emplace_back(frames.begin() + static_cast<std::ptrdiff_t>(at), frames.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
        at += 4 + n;
    }
    return out;
}

// The inverse of split: the lengths are still in the frames, so joining them in order restores the
// payload.
Bytes join(const std::vector<Bytes>& frames) {
    Bytes out;
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// The manifest a forger would write for these frames: right count and hash, no key needed.
backup::Manifest matching(const backup::Manifest& m, const Bytes& frames) {
    backup::Manifest out = m;
    Bytes bodies;
    const auto parts = split(frames);
    // The hash covers the frame bodies without their four-byte lengths, so those are skipped here
    // too.
    for (const auto& f : parts) bodies.insert(bodies.end(), f.begin() + 4, f.end());
    out.payload_chunks = static_cast<std::uint32_t>(parts.size());
    out.payload_hash = hashes::blake3_hex(bodies);
    return out;
}

TEST(Payload, ChunksAtTheMebibyte) {
    // An empty payload still has one chunk, which can carry the mark of being the last. Exactly 1
    // MiB stays a single chunk with no empty one after it, and 2,621,440 bytes are 2.5 MiB, hence
    // three.
    for (const auto& [size, chunks] : std::vector<std::pair<std::size_t, std::uint32_t>>{
             {0, 1}, {1, 1}, {1'048'576, 1}, {1'048'577, 2}, {2'621'440, 3}}) {
        SCOPED_TRACE(size);
        Framed f(size);
        EXPECT_EQ(f.payload.chunks, chunks);
        auto opened = backup::open_payload(f.key, f.manifest, f.payload.frames);
        ASSERT_TRUE(opened) << opened.error().detail();
        // With both ends given, std::equal compares the lengths as well as the bytes.
        EXPECT_TRUE(std::equal(opened->begin(), opened->end(), f.plaintext.begin(), f.plaintext.end()));
    }
    // The last chunk of 1 MiB + 1 holds one byte.
    Framed f(1'048'577);
    const auto frames = split(f.payload.frames);
    // The frame's length prefix is not part of the sealed blob and has to be cut off first.
    auto last = aead::sealed_from_bytes(ByteView(frames[1]).subspan(4));
    ASSERT_TRUE(last);
    // A chunk opens with the associated data it was sealed with: the backup id, its index counted
    // from 0, and whether it is the last.
    EXPECT_EQ(aead::open(f.key, backup::payload_chunk_aad(f.manifest.backup_id, 1, true), *last)->size(), 1u);
}

TEST(Payload, TamperedFramesAreRefused) {
    Framed f(2'621'440);  // three chunks
    const auto frames = split(f.payload.frames);
    ASSERT_EQ(frames.size(), 3u);
    const Bytes& all = f.payload.frames;

    Bytes big_header = all;
    // One byte more than 3 MiB, written over the length of the first frame while its body stays as
    // it was.
    const std::uint32_t huge = 3'145'729;
    std::memcpy(big_header.data(), &huge, 4);
    Bytes flipped = all;
    // Offset 10 lies past the four-byte length, inside the first body, so the frames still split
    // correctly and the hash has to catch the change.
    flipped[10] ^= 0x01;

    struct Case {
        std::string what;
        Bytes payload;
        bool forged_manifest;  // count and hash made to match the frames
        std::string error;
    };
    // With the manifest left alone, the hash refuses changed or moved frames. With a forged one,
    // count and hash agree and decryption must refuse: a moved chunk has the wrong index, and with
    // the third frame dropped the second now stands last without having been sealed so. When the
    // third is repeated, its first copy was sealed as last but no longer is. Two stray bytes
    // cannot hold a length, so they count as truncated.
    const std::vector<Case> cases = {
        {"stray bytes at the end", [&] { Bytes b = all; b.insert(b.end(), {1, 2}); return b; }(), false, "payload truncated"},
        {"last frame cut short", Bytes(all.begin(), all.end() - 5), false, "payload chunk oversize"},
        {"frame over the limit", big_header, false, "payload chunk oversize"},
        {"a byte changed", flipped, false, "payload hash mismatch"},
        {"frames reordered", join({frames[1], frames[0], frames[2]}), false, "payload hash mismatch"},
        {"a frame dropped, count kept", join({frames[0], frames[1]}), false, "payload hash mismatch"},
        {"reordered, manifest forged", join({frames[1], frames[0], frames[2]}), true, "payload decrypt failed"},
        {"last dropped, manifest forged", join({frames[0], frames[1]}), true, "payload decrypt failed"},
        {"frame repeated, manifest forged", join({frames[0], frames[1], frames[2], frames[2]}), true,
         "payload decrypt failed"},
        {"a body that is no sealed blob", join({Bytes{2, 0, 0, 0, '{', '}'}}), true, "payload chunk parse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const backup::Manifest m = c.forged_manifest ? matching(f.manifest, c.payload) : f.manifest;
        auto r = backup::open_payload(f.key, m, c.payload);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::BackupIntegrityFailed);
        EXPECT_EQ(r.error().detail(), c.error);
    }
    // The hash still matches here, so the count is what fails. The dropped frame above had both
    // wrong and reported the hash, so the hash is compared first.
    backup::Manifest wrong_count = f.manifest;
    wrong_count.payload_chunks = 4;
    EXPECT_EQ(backup::open_payload(f.key, wrong_count, all).error().detail(), "payload chunk count mismatch");
    // Frames, count and hash are unchanged; the backup id differs in its first digit, and that is
    // enough to stop chunks from another backup being used here.
    backup::Manifest other_backup = f.manifest;
    other_backup.backup_id = "1" + other_backup.backup_id.substr(1);
    EXPECT_EQ(backup::open_payload(f.key, other_backup, all).error().detail(), "payload decrypt failed");
}

// The payload is read twice, and the second reading must be the first.
TEST(Payload, ASecondReadingThatDiffersIsRefused) {
    Framed f(1'500'000);
    Framed other(1'500'000);  // the same size and chunks, another plaintext under another key...
    other.key = f.key.clone();  // ...sealed again under the same key and backup id
    for (auto& b : other.plaintext) b = 'z';
    // Sealing under the same key and backup id makes every chunk of the second reading decrypt
    // properly, so the refusal can come from nothing but the hash taken during that reading.
    other.payload = *backup::seal_payload(f.key, f.manifest.backup_id, other.plaintext);
    int readings = 0;
    const backup::PayloadSource source = [&](const backup::PieceSink& sink) {
        // The first reading delivers the frames the manifest describes, and later ones deliver the
        // substitute. The counter also shows how often the source was asked.
        return sink(readings++ == 0 ? f.payload.frames : other.payload.frames);
    };
    std::size_t plain = 0;
    auto r = backup::stream_payload(f.key, f.manifest, source, backup::Limits{}, [&](ByteView piece) -> VaultResult<void> {
        plain += piece.size();
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "payload hash mismatch");
    EXPECT_EQ(readings, 2);
    // The entire second plaintext had reached the sink before the mismatch was found, so a caller
    // must treat what it received as provisional until stream_payload succeeds.
    EXPECT_EQ(plain, other.plaintext.size());  // opened chunk by chunk as it came
}

// --- the ZIP container ---------------------------------------------------------------------------

Bytes read_file(const std::filesystem::path& p) {
    // Binary mode keeps the bytes as they are on every platform.
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Entry {
    std::string name;
    Bytes bytes;
    bool deflate = false;
};

// Builds the archive with the real writer and returns its bytes, since the temporary directory
// goes away on return. finish has to precede the read, because a ZIP directory is written after
// the entries.
Bytes zip_of(const std::vector<Entry>& entries) {
    TempDir dir;
    auto w = backup::ArchiveWriter::create(dir.path() / "a.zip");
    require(w, "create");
    for (const auto& e : entries) require(w->add_bytes(e.name, e.bytes, e.deflate), "add");
    require(w->finish(), "finish");
    return read_file(dir.path() / "a.zip");
}

// Rewrites the uncompressed size an entry records, in its local header and in the central
// directory, as a hostile archive would.
void record_size(Bytes& zip, std::string_view name, std::uint32_t size) {
    auto u32 = [&](std::size_t at) { std::uint32_t v; std::memcpy(&v, zip.data() + at, 4); return v; };
    auto u16 = [&](std::size_t at) { std::uint16_t v; std::memcpy(&v, zip.data() + at, 2); return v; };
    // The end record is 22 bytes when the archive has no comment, so it can be found by counting
    // back from the end. The signature check below fails if a comment was added.
    const std::size_t eocd = zip.size() - 22;
    ASSERT_EQ(u32(eocd), 0x06054b50u);
    // The end record holds the number of entries at offset 10 and the start of the central
    // directory at offset 16.
    std::size_t at = u32(eocd + 16);
    for (std::uint16_t i = 0; i < u16(eocd + 10); ++i) {
        ASSERT_EQ(u32(at), 0x02014b50u);
        const std::uint16_t n = u16(at + 28);
        // A directory header has 46 fixed bytes, with the name right after them and the name's
        // length at offset 28.
        if (std::string_view(reinterpret_cast<const char*>(zip.data() + at + 46), n) == name) {
            std::memcpy(zip.data() + at + 24, &size, 4);
            // Offset 42 of the directory header points to the local header, which keeps the
            // uncompressed size at offset 22. Changing just one of the two would let a reader
            // notice that they disagree.
            std::memcpy(zip.data() + u32(at + 42) + 22, &size, 4);
            return;
        }
        // To the next header: the fixed part, then the name, the extra field and the comment, all
        // of variable length.
        at += 46 + n + u16(at + 30) + u16(at + 32);
    }
    FAIL() << "no entry " << name;
}

// The three names have the same length and differ in the first digit, which lets a test rename one
// to another inside a finished archive without moving any offset.
const std::string kRef1 = "0e0f4d55-8b1d-4a69-a9f0-2f9c4b8e7a61.qfb";
const std::string kRef2 = "1e0f4d55-8b1d-4a69-a9f0-2f9c4b8e7a61.qfb";
const std::string kRef3 = "2e0f4d55-8b1d-4a69-a9f0-2f9c4b8e7a61.qfb";

// The limits a reader takes the payload and each blob with (in a backup they follow the manifest
// and the attachment rows).
constexpr std::uint64_t kPayloadLimit = 2000, kBlobLimit = 3000;

// Reads manifest, payload and blobs in that order and returns the first error. Success is returned
// as an error too, with the text "read everything", so that each case can be stated as one
// expected message.
VaultError open_and_read(const Bytes& zip, const backup::Limits& limits) {
    auto reader = backup::ArchiveReader::open_bytes(zip, limits);
    if (!reader) return reader.error();
    if (auto m = reader->read_entry(backup::manifest_entry, limits.manifest_bytes); !m) return m.error();
    if (auto p = reader->read_entry(backup::payload_entry, kPayloadLimit); !p) return p.error();
    if (auto b = reader->stream_blobs([](const auto&) -> VaultResult<std::uint64_t> { return kBlobLimit; },
                                      [](const auto&, ByteView) -> VaultResult<void> { return {}; });
        !b)
        return b.error();
    return VaultError::internal("read everything");
}

// Writes `value` little-endian over `bytes` bytes at `at`.
void put(Bytes& zip, std::size_t at, std::uint64_t value, int bytes) {
    // The low byte goes first: 60,000 is 0xEA60 and is written as 60 EA.
    for (int i = 0; i < bytes; ++i) zip[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The end record of an archive says how many entries its directory holds, how long the directory
// is and where it starts: a claim its own size cannot hold is refused before the directory is read
// (a lie in 22 bytes would otherwise have the reader allocate for every entry counted).
TEST(ArchiveReader, ADirectoryClaimingMoreThanItHoldsIsRefusedUnread) {
    const Bytes fits(100, 'x');
    const Bytes good = zip_of({{"manifest.json", fits}, {"payload.qfenc", fits}});
    const std::string sig = "PK\x05\x06";
    // The last match is the end record; the same four bytes might occur earlier in the data.
    // find_end gives the end of the range when nothing matches, which the next assertion rules
    // out.
    const std::size_t end = static_cast<std::size_t>(
        std::find_end(good.begin(), good.end(), sig.begin(), sig.end()) - good.begin());
    ASSERT_LT(end, good.size());
    // Both fields are four bytes wide, but two entries of 100 bytes keep the values far below
    // 65,536, so the low two bytes are the whole number.
    const std::uint64_t dir_size = good[end + 12] | good[end + 13] << 8, dir_offset = good[end + 16] | good[end + 17] << 8;
    // The same archive with a 64-bit end record (and its locator) before the end record, which
    // then only marks its fields as found there.
    const auto with_end64 = [&](std::uint64_t entries, std::uint64_t size, std::uint64_t offset) {
        Bytes zip(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(end));
        const std::size_t at = zip.size();
        // 56 bytes for the 64-bit end record and 20 for its locator.
        zip.resize(at + 56 + 20);
        put(zip, at, 0x06064b50, 4);
        // The record gives its own size without the first 12 bytes: 56 - 12 = 44.
        put(zip, at + 4, 44, 8);
        put(zip, at + 12, 45, 2);
        put(zip, at + 14, 45, 2);
        put(zip, at + 24, entries, 8);
        put(zip, at + 32, entries, 8);
        put(zip, at + 40, size, 8);
        put(zip, at + 48, offset, 8);
        put(zip, at + 56, 0x07064b50, 4);
        // The locator starts at at + 56 and holds the position of the 64-bit record 8 bytes in,
        // which is how a reader gets from the end of the file back to it.
        put(zip, at + 64, at, 8);
        put(zip, at + 72, 1, 4);
        zip.insert(zip.end(), good.begin() + static_cast<std::ptrdiff_t>(end), good.end());
        // The ordinary end record has moved back by the 76 inserted bytes, so its position is
        // worked out again from the end.
        const std::size_t e = zip.size() - (good.size() - end);
        // 0xFFFF in the two count fields is the ZIP marker that sends a reader to the 64-bit
        // record for the real number.
        put(zip, e + 8, 0xFFFF, 2);
        put(zip, e + 10, 0xFFFF, 2);
        return zip;
    };
    const std::string more = "backup integrity check failed: not a backup archive: the directory counts more entries than it holds";
    const std::string outside = "backup integrity check failed: not a backup archive: the directory lies outside the file";
    struct Case {
        std::string what;
        Bytes zip;
        std::string error;
    };
    Bytes counted = good, placed = good, sized = good;
    // A directory header takes at least 46 bytes, so 60,000 entries would need 2,760,000 bytes,
    // far more than this directory has. Both count fields are set so that they agree with each
    // other.
    put(counted, end + 8, 60'000, 2);
    put(counted, end + 10, 60'000, 2);
    put(placed, end + 16, good.size(), 4);
    put(sized, end + 12, good.size() + 1, 4);
    const std::vector<Case> cases = {
        {"as written", good, "internal error: read everything"},
        {"a count its directory cannot hold", counted, more},
        {"a directory starting past the end", placed, outside},
        {"a directory longer than the file", sized, outside},
        {"a 64-bit count of 2^40 entries", with_end64(std::uint64_t{1} << 40, dir_size, dir_offset), more},
        {"a 64-bit directory past the end", with_end64(2, dir_size, std::uint64_t{1} << 50), outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(open_and_read(c.zip, backup::Limits{}).message(), c.error);
        // The same from a file.
        TempDir dir;
        // A file is opened through a different function from bytes in memory, so the refusals are
        // checked there as well.
        require(files::write_whole(dir.path() / "a.zip", c.zip), "write");
        auto reader = backup::ArchiveReader::open_file(dir.path() / "a.zip");
        if (c.error == more || c.error == outside) {
            ASSERT_FALSE(reader);
            EXPECT_EQ(reader.error().message(), c.error);
        }
    }
}

TEST(ArchiveReader, EachLimitHoldsWhateverTheArchiveRecords) {
    const backup::Limits small{.entries = 5, .manifest_bytes = 1000, .frame_bytes = 100};
    // The sizes sit between the limits: 2000 bytes are too many for the manifest at 1000 but fine
    // for a blob at 3000, while 4000 are too many for payload and blob alike.
    const Bytes zeros_2k(2000, 0), zeros_4k(4000, 0);
    const Bytes fits(100, 'x');
    struct Case {
        std::string what;
        std::vector<Entry> entries;
        std::string lie_about;  // entry whose recorded size is set to `lie`
        std::uint32_t lie = 0;
        std::string error;
    };
    // Recorded sizes are falsified in both directions. An entry recorded as 10 bytes that inflates
    // to 2000 must be stopped by counting what comes out, and one recorded as 4,000,000,000 is
    // refused although it holds 100. The three blobs add up to 6000 and pass, since the limit
    // applies to each; that archive also has exactly the five entries allowed. Two entries that
    // differ in their prefixes reduce to one reference and count as duplicates.
    const std::vector<Case> cases = {
        {"a readable archive", {{"manifest.json", fits, true}, {"payload.qfenc", fits}, {"blobs/" + kRef1, fits}}, "", 0,
         "internal error: read everything"},
        {"manifest over its limit", {{"manifest.json", zeros_2k, true}, {"payload.qfenc", fits}}, "", 0,
         "backup integrity check failed: manifest.json too large"},
        {"manifest inflating past what it records", {{"manifest.json", zeros_2k, true}, {"payload.qfenc", fits}},
         "manifest.json", 10, "backup integrity check failed: manifest.json too large"},
        {"payload inflating past what it records", {{"manifest.json", fits}, {"payload.qfenc", zeros_4k, true}},
         "payload.qfenc", 10, "backup integrity check failed: payload.qfenc too large"},
        {"payload recording more than its limit", {{"manifest.json", fits}, {"payload.qfenc", fits}}, "payload.qfenc",
         4'000'000'000u, "backup integrity check failed: payload.qfenc too large"},
        {"one blob over its limit", {{"manifest.json", fits}, {"payload.qfenc", fits}, {"blobs/" + kRef1, zeros_4k, true}},
         "blobs/" + kRef1, 100, "backup integrity check failed: blobs/" + kRef1 + " too large"},
        {"blobs each within their limit, more than it together",
         {{"manifest.json", fits},
          {"payload.qfenc", fits},
          {"blobs/" + kRef1, zeros_2k},
          {"blobs/" + kRef2, zeros_2k},
          {"blobs/" + kRef3, zeros_2k}},
         "", 0, "internal error: read everything"},
        {"a missing manifest", {{"payload.qfenc", fits}}, "", 0, "backup integrity check failed: missing manifest.json"},
        {"one blob under two prefixes",
         {{"manifest.json", fits}, {"payload.qfenc", fits}, {"blobs/" + kRef1, fits}, {"blobs/blobs/" + kRef1, fits}}, "",
         0, "backup integrity check failed: duplicate archive entry blobs/blobs/" + kRef1},
        {"a suspicious blob entry", {{"manifest.json", fits}, {"payload.qfenc", fits}, {"blobs/readme.txt", fits}}, "", 0,
         "backup integrity check failed: suspicious entry blobs/readme.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes zip = zip_of(c.entries);
        // The false size goes in after writing, because the writer records the true one.
        if (!c.lie_about.empty()) record_size(zip, c.lie_about, c.lie);
        EXPECT_EQ(open_and_read(zip, small).message(), c.error);
    }

    // The same name twice (no writer makes one: rename an entry in place).
    Bytes twice = zip_of({{"manifest.json", fits}, {"payload.qfenc", fits}, {"blobs/" + kRef1, fits},
                          {"blobs/" + kRef2, fits}});
    const std::string from = "blobs/" + kRef2, to = "blobs/" + kRef1;
    // The name occurs in the local header and again in the directory, so the search goes on after
    // each replacement. Copying over it in place works because both names are equally long.
    for (auto it = std::search(twice.begin(), twice.end(), from.begin(), from.end()); it != twice.end();
         it = std::search(it, twice.end(), from.begin(), from.end()))
        it = std::copy(to.begin(), to.end(), it);
    // The wording belongs to the ZIP reader, so the error code is all that is compared.
    EXPECT_EQ(open_and_read(twice, small).code(), ErrorCode::BackupIntegrityFailed);  // the ZIP reader's own refusal

    // A deflate bomb of 64 MiB is refused after one byte past the limit, not after inflating it all.
    Bytes bomb = zip_of({{"manifest.json", Bytes(64u << 20, 0), true}, {"payload.qfenc", fits}});
    // With 10 bytes recorded, the entry's own header gives no hint of its real size.
    record_size(bomb, "manifest.json", 10);
    EXPECT_LT(bomb.size(), 1u << 20);
    EXPECT_EQ(open_and_read(bomb, backup::Limits{}).message(), "backup integrity check failed: manifest.json too large");

    // Bytes that are no archive at all get the same prefix as a false directory; what follows it
    // is left open.
    EXPECT_EQ(open_and_read(Bytes(100, 'x'), small).message().rfind("backup integrity check failed: not a backup archive: ", 0), 0u);
}

TEST(ArchiveWriter, WritesOwnerOnlyEntriesOfTheFormat) {
    TempDir dir;
    const auto path = dir.path() / "backup.qfbackup";
    ASSERT_TRUE(files::write_whole(dir.path() / "blob", Bytes{9, 8, 7}));
    auto w = backup::ArchiveWriter::create(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add_bytes("manifest.json", Bytes(500, 'm'), true));
    ASSERT_TRUE(w->add_bytes("payload.qfenc", SecretBytes(Bytes{1, 2, 3}), false));
    ASSERT_TRUE(w->add_file("blobs/" + kRef1, dir.path() / "blob"));
    // The refused entry leaves the writer usable: finish succeeds below, and the payload reads
    // back as the first three bytes added.
    ASSERT_FALSE(w->add_bytes("payload.qfenc", Bytes{4}, false));  // one entry per name
    ASSERT_TRUE(w->finish());
    // The archive must be readable and writable by its owner and nobody else; the mask drops bits
    // other than permissions.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto r = backup::ArchiveReader::open_file(path);
    ASSERT_TRUE(r);
    // Limits are inclusive: 500 bytes are read under a limit of 500, and 3 under a limit of 3.
    EXPECT_EQ(*r->read_entry("manifest.json", 500), Bytes(500, 'm'));
    EXPECT_EQ(*r->read_entry("payload.qfenc", 3), (Bytes{1, 2, 3}));
    Bytes blob;
    auto blobs = r->stream_blobs([](const auto&) -> VaultResult<std::uint64_t> { return 3; },
                                 [&](const auto&, ByteView piece) -> VaultResult<void> {
                                     blob.insert(blob.end(), piece.begin(), piece.end());
                                     return {};
                                 });
    ASSERT_TRUE(blobs);
    ASSERT_EQ(blobs->size(), 1u);
    // The reference is the name without its prefix, which is the form the vault's own check
    // accepts, while name keeps the entry as written.
    EXPECT_EQ((*blobs)[0].ref, kRef1);
    EXPECT_EQ((*blobs)[0].name, "blobs/" + kRef1);
    EXPECT_EQ(blob, (Bytes{9, 8, 7}));

    // The link leads to the archive that has just been read successfully, so the refusal is about
    // the link itself.
    std::filesystem::create_symlink(path, dir.path() / "link");
    EXPECT_FALSE(backup::ArchiveReader::open_file(dir.path() / "link"));
}

// --- a whole vault -------------------------------------------------------------------------------

TEST(BackupFormat, AWholeVaultRoundTripsThroughDumpArchiveAndRestore) {
    TestVault tv;
    const std::string folder = must(records::create_folder(tv.v(), "Work", std::nullopt, std::nullopt), "folder").id;
    const std::string tag = must(records::create_tag(tv.v(), "home"), "tag").id;
    // Forty records that share a folder and a tag, each with a plain and a secret field, so the
    // tables linked to records have rows to carry over.
    for (int i = 0; i < 40; ++i)
        create(tv, draft("Site " + std::to_string(i), {field("username", "User", "ann" + std::to_string(i)),
                                                       field("password", "Password", "pw-" + std::to_string(i), true)},
                         folder, {tag}));
    const std::string rid = create(tv, draft("Edited"));
    // The update leaves an earlier version behind, so the revisions table is not empty when it is
    // dumped.
    must(records::update_record(tv.v(), rid, draft("Edited again"), records::ChangeType::Update), "update");
    const std::string aid = uuid::new_v4_string();
    // Inserted directly so that the devices table has a row as well, with two blob columns that
    // must survive the trip through JSON.
    tv.exec("INSERT INTO devices (id, vault_id, public_signing_key, public_exchange_key, created_at, trust_state, is_self)"
            " VALUES (?1, ?2, x'0102', x'0304', '2026-01-01T00:00:00Z', 'trusted', 1)",
            {aid, tv.id()});

    // Dump every table, seal, write; then read, check and restore into a new database.
    const Key32 backup_key = Key32::random();
    backup::Bundle bundle;
    for (const auto& listed : rows::TABLES) {
        // This table stays empty in the bundle. The comparison at the end includes it, so the
        // restored database must have no rows there.
        if (listed.name == "security_findings") continue;
        *bundle.table(listed.name) = must(rows::dump_table(tv.db(), listed.name), "dump");
    }
    // The vault's master key is sealed under the backup key and travels inside the payload, so
    // whoever can open the payload can also recover the key to the restored data.
    auto envelope = KeyEnvelope::seal_with_kek(tv.id(), EnvelopeType::Recovery, tv.master(), backup_key);
    ASSERT_TRUE(envelope);
    bundle.backup_envelope = envelope->to_bytes();
    const SecretString bundle_text = backup::bundle_to_json(bundle);

    backup::Manifest m = sample_manifest();
    m.vault_id = tv.id();
    auto payload = backup::seal_payload(backup_key, m.backup_id, bundle_text.bytes());
    ASSERT_TRUE(payload);
    m.payload_chunks = payload->chunks;
    m.payload_hash = payload->hash;
    m.counts.records = static_cast<std::uint32_t>(bundle.records.size());
    // Computed last, because it covers the vault id, the chunk count, the payload hash and the
    // record count set above. A later change to any of them would invalidate it.
    m.mac = backup::manifest_mac(backup_key, m);

    TempDir out;
    const auto path = out.path() / "vault.qfbackup";
    {
        auto w = backup::ArchiveWriter::create(path);
        ASSERT_TRUE(w);
        const std::string manifest = backup::manifest_to_json(m);
        ASSERT_TRUE(w->add_bytes(backup::manifest_entry, Bytes(manifest.begin(), manifest.end()), true));
        // The frames are moved into the archive, so the payload must not be used afterwards; its
        // count and hash were copied into the manifest earlier.
        ASSERT_TRUE(w->add_bytes(backup::payload_entry, std::move(payload->frames), false));
        ASSERT_TRUE(w->finish());
    }

    auto reader = backup::ArchiveReader::open_file(path);
    ASSERT_TRUE(reader);
    // The manifest is read first because its chunk count determines how large the payload entry
    // may be.
    auto manifest_bytes = reader->read_entry(backup::manifest_entry, reader->limits().manifest_bytes);
    ASSERT_TRUE(manifest_bytes);
    auto read_m = backup::read_manifest(*manifest_bytes);
    ASSERT_TRUE(read_m);
    EXPECT_EQ(*read_m, m);
    // Recomputing over the manifest as read shows that no covered field changed on its way through
    // JSON.
    EXPECT_EQ(backup::manifest_mac(backup_key, *read_m), read_m->mac);
    auto frames =
        reader->read_entry(backup::payload_entry, backup::payload_entry_limit(read_m->payload_chunks, reader->limits()));
    ASSERT_TRUE(frames);
    auto plain = backup::open_payload(backup_key, *read_m, *frames);
    ASSERT_TRUE(plain) << plain.error().detail();
    auto read_bundle = backup::read_bundle(*plain);
    ASSERT_TRUE(read_bundle) << read_bundle.error().detail();
    EXPECT_EQ(*read_bundle, bundle);
    auto opened_envelope = KeyEnvelope::from_bytes(*read_bundle->backup_envelope);
    ASSERT_TRUE(opened_envelope);
    // The envelope needs the same vault id and key it was sealed with, and must give back the
    // original master key.
    EXPECT_TRUE(opened_envelope->open_with_kek(tv.id(), backup_key)->ct_eq(tv.master()));

    TempDir fresh;
    auto db = database::open(fresh.path() / "vault.db");
    ASSERT_TRUE(db && database::migrate(*db));
    {
        // All tables are restored in one transaction, so a failure part of the way leaves the new
        // database without any of them.
        auto tx = database::Transaction::begin(*db);
        ASSERT_TRUE(tx);
        for (const auto& listed : rows::TABLES) {
            auto restored =
                rows::restore_table(*db, listed.name, listed.blob_columns, *read_bundle->table(listed.name));
            ASSERT_TRUE(restored) << listed.name << ": " << restored.error().detail();
        }
        ASSERT_TRUE(tx->commit());
    }
    for (const auto& listed : rows::TABLES) {
        SCOPED_TRACE(listed.name);
        // Dumping the new database again and comparing it with the original dump catches any value
        // that changed type or content during the restore.
        EXPECT_EQ(must(rows::dump_table(*db, listed.name), "dump again"), *bundle.table(listed.name));
    }
    // Forty numbered records and the edited one. The audit bound is a minimum: at least one event
    // per record created, while other operations may add their own.
    EXPECT_EQ(bundle.records.size(), 41u);
    EXPECT_GE(bundle.record_revisions.size(), 1u);
    EXPECT_GE(bundle.audit_events.size(), 41u);
}

}  // namespace
}  // namespace qf::testing
