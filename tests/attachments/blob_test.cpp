/*
 * Exercises blob files from both ends: written and read back, or assembled by hand so that one
 * fault at a time can be put in. A blob is a JSON header ended by a line feed, then chunks of a
 * four-byte length and a sealed body. The associated data of each body names the vault, the
 * attachment, the chunk number and whether it is the last. The row tests add the layer above,
 * where a database row ties the blob to a record through a wrapped key.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "crypto/aead.hpp"
#include "base/b64.hpp"
#include "crypto/hashes.hpp"
#include "src/attachments/blob_file.hpp"
#include "src/attachments/content.hpp"
#include "tests/attachments/file_helpers.hpp"
#include "tests/records/test_vault.hpp"

namespace qf::attachments {
namespace {

using testing::TestVault;
using test_files::mode_of;
using test_files::slurp;
using test_files::spit;

// The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, while byte 256 is 1792 +
// 1, which is 1 after the cast. Blocks put back in the wrong place would therefore show up in a
// comparison.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}
// Lowest byte first, as the length prefix is stored: 3'145'729 is 0x300001 and becomes 01 00 30
// 00.
Bytes le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

constexpr std::string_view kVault = "vault-1";
constexpr std::string_view kAttachment = "11111111-2222-4333-8444-555555555555";

// One chunk as stored: length prefix and sealed body.
Bytes chunk(const Key32& key, std::string_view text, std::uint32_t number, bool last,
            std::string_view attachment = kAttachment) {
    // The number and the last flag enter only the associated data. They are not spelled out in the
    // stored bytes, so a chunk opens only when the reader arrives at the same values from its
    // place in the file.
    Bytes body = aead::sealed_to_bytes(*aead::seal(key, chunk_aad(kVault, attachment, number, last), as_bytes(text)));
    return cat({le32(static_cast<std::uint32_t>(body.size())), body});
}
// The line feed ends the header and is not part of the JSON, so the default header takes 55 bytes
// with it.
Bytes header_line(std::string_view header = header_text) { return cat({to_bytes(header), to_bytes("\n")}); }

TEST(BlobFile, WritesChunkedOwnerOnlyFilesThatReadBack) {
    struct Case {
        std::size_t size;
        std::uint32_t chunks;
    };
    // The sizes sit on the chunk boundary of 1'048'576 bytes: an exact fit stays in one chunk and
    // one byte more starts a second. An empty source still gets one chunk, so even an empty
    // attachment has something to authenticate.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{1'048'576, 1}, Case{1'048'577, 2}}) {
        SCOPED_TRACE(c.size);
        testing::TempDir dir;
        const Bytes source = pattern(c.size);
        spit(dir / "source", source);
        const auto path = vault::blob_path(dir.path(), vault::blob_ref_for(kAttachment));
        auto written = write_blob_file(path, kVault, kAttachment, dir / "source", c.size);
        ASSERT_TRUE(written) << written.error().detail();
        EXPECT_EQ(written->chunks, c.chunks);
        // 36 characters of the attachment id plus the four of ".qfb".
        EXPECT_EQ(path.filename().string().size(), 40u);
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(mode_of(path.parent_path()), 0700u);

        const Bytes file = slurp(path);
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 55), header_line());
        // The cipher hash covers the whole file, header and length prefixes included, while the
        // plain hash covers the source alone.
        EXPECT_EQ(written->cipher_hash, hashes::blake3_hex(file));
        EXPECT_EQ(written->plain_hash, hashes::blake3_hex(source));
        auto read = read_blob_file(path, written->key, kVault, kAttachment);
        ASSERT_TRUE(read) << read.error().detail();
        EXPECT_TRUE(std::equal(read->begin(), read->end(), source.begin(), source.end()));
        // A single entry means that the write left no temporary file beside the blob.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
    }
}

TEST(BlobFile, FailedWritesLeaveNothingBehind) {
    testing::TempDir dir;
    spit(dir / "source", pattern(3000));
    const auto path = vault::blob_path(dir.path(), vault::blob_ref_for(kAttachment));
    // The source is shorter than the size measured before writing.
    auto shrunk = write_blob_file(path, kVault, kAttachment, dir / "source", 2'000'000);
    // Only 3000 of the announced 2'000'000 bytes exist, and a short read must be an error, not a
    // shorter attachment.
    ASSERT_FALSE(shrunk);
    EXPECT_EQ(shrunk.error().detail(), "io: attachment source ended early");
    {
        testing::FileSizeLimit full(1000);  // the disk fills up mid-file
        EXPECT_FALSE(write_blob_file(path, kVault, kAttachment, dir / "source", 3000));
    }
    EXPECT_FALSE(write_blob_file(path, kVault, kAttachment, dir / "missing", 10));
    // One check covers all three failures above. The folder itself has to exist by now, since
    // is_empty throws for a path that is missing.
    EXPECT_TRUE(std::filesystem::is_empty(path.parent_path()));
}

TEST(BlobFile, TamperedFilesFailWithTheirOwnError) {
    const Key32 key = Key32::random();
    const Bytes c0 = chunk(key, "first", 0, false), c1 = chunk(key, "second", 1, true);
    // The reference file that most cases alter: chunk 0 is sealed as not last and chunk 1 as last.
    const Bytes good = cat({header_line(), c0, c1});
    struct Case {
        const char* name;
        Bytes file;
        ErrorCode code;
        // Compared in full, so an empty string here demands an empty detail.
        std::string detail;
    };
    // Three kinds of outcome are kept apart. Chunks that parse but do not authenticate give
    // AttachmentDecryptFailed without detail, a file that ends too soon gives an io error, and
    // malformed structure gives VaultCorrupt with a message. Removing the last chunk or adding one
    // byte counts as the first kind: c0 was sealed as not last but now ends the file, and c1 was
    // sealed as last but now has a byte after it.
    const std::vector<Case> cases{
        {"last chunk removed", cat({header_line(), c0}), ErrorCode::AttachmentDecryptFailed, ""},
        {"one stray byte appended", cat({good, Bytes{0}}), ErrorCode::AttachmentDecryptFailed, ""},
        {"chunks swapped", cat({header_line(), c1, c0}), ErrorCode::AttachmentDecryptFailed, ""},
        {"chunk of another attachment",
         cat({header_line(), chunk(key, "first", 0, false, "99999999-2222-4333-8444-555555555555"), c1}),
         ErrorCode::AttachmentDecryptFailed, ""},
        {"last flag flipped", cat({header_line(), c0, chunk(key, "second", 1, false)}),
         ErrorCode::AttachmentDecryptFailed, ""},
        {"one body byte changed",
         [&] {
             // Another Base64 symbol inside the first chunk's ciphertext, so the file still
             // parses and only authentication can notice.
             Bytes b = good;
             const std::string_view text = as_text(b);
             // The marker is six characters long, so adding 8 lands on the third Base64 symbol,
             // well away from the end of the text. The search starts behind the header.
             const std::size_t at = text.find("\"ct\":\"", header_line().size()) + 8;
             // An 'A' becomes 'B' and everything else becomes 'A', so the symbol differs whatever
             // the random key and nonce produced.
             b[at] = b[at] == 'A' ? 'B' : 'A';
             return b;
         }(),
         ErrorCode::AttachmentDecryptFailed, ""},
        {"cut inside a body", Bytes(good.begin(), good.end() - 5), ErrorCode::Internal, "io: failed to fill whole buffer"},
        // Chunks are opened while later ones are read: the first fault in the file still decides.
        {"a changed chunk before a cut",
         [&] {
             Bytes b = good;
             const std::size_t at = as_text(b).find("\"ct\":\"", header_line().size()) + 8;
             b[at] = b[at] == 'A' ? 'B' : 'A';
             // The cut alone would give the io error of the case above. The changed chunk comes
             // earlier in the file, so its error has to win.
             return Bytes(b.begin(), b.end() - 5);
         }(),
         ErrorCode::AttachmentDecryptFailed, ""},
        {"ciphertext not Base64",
         [&] {
             Bytes b = good;
             // '!' is outside the Base64 alphabet, so the body fails while it is parsed, before
             // any key is used.
             b[as_text(b).find("\"ct\":\"", header_line().size()) + 8] = '!';
             return b;
         }(),
         ErrorCode::VaultCorrupt, "attachment chunk parse"},
        {"cut inside a length prefix", Bytes(good.begin(), good.begin() + header_line().size() + c0.size() + 2),
         ErrorCode::Internal, "io: failed to fill whole buffer"},
        {"empty file", {}, ErrorCode::Internal, "io: failed to fill whole buffer"},
        {"header only", header_line(), ErrorCode::VaultCorrupt, "attachment has no chunks"},
        {"no line feed in 4097 bytes", Bytes(4097, 'x'), ErrorCode::VaultCorrupt, "attachment header too large"},
        {"header not json", cat({header_line("{\"v\":1,"), c0, c1}), ErrorCode::VaultCorrupt, "attachment header parse"},
        {"header key twice", cat({header_line(R"({"v":1,"v":1,"alg":"xchacha20poly1305","chunk_size":1})"), c0, c1}),
         ErrorCode::VaultCorrupt, "attachment header parse"},
        {"version 2", cat({header_line(R"({"v":2,"alg":"xchacha20poly1305","chunk_size":1048576})"), c0, c1}),
         ErrorCode::VaultCorrupt, "unsupported attachment format"},
        {"algorithm in upper case",
         cat({header_line(R"({"v":1,"alg":"XCHACHA20POLY1305","chunk_size":1048576})"), c0, c1}),
         ErrorCode::VaultCorrupt, "unsupported attachment format"},
        {"oversize length", cat({header_line(), le32(3'145'729)}), ErrorCode::VaultCorrupt, "attachment chunk oversize"},
        {"body not a sealed blob", cat({header_line(), le32(2), to_bytes("{}")}), ErrorCode::VaultCorrupt,
         "attachment chunk parse"},
    };
    testing::TempDir dir;
    // Every case overwrites the same path; spit truncates, so no bytes of a longer earlier file
    // remain behind a shorter one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(dir / "blob", c.file);
        auto read = read_blob_file(dir / "blob", key, kVault, kAttachment);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code(), c.code);
        EXPECT_EQ(read.error().detail(), c.detail);
    }

    // Accepted: the good file; a header with keys in another order, an unknown key, another
    // chunk size and trailing blanks; a header of exactly 4,096 bytes.
    const std::string relaxed = R"({"chunk_size":7,"extra":[1],"alg":"xchacha20poly1305","v":1}  )";
    std::string padded = R"({"v":1,"alg":"xchacha20poly1305","chunk_size":1048576})";
    // Blanks after the closing brace are legal JSON. The limit counts the bytes before the line
    // feed: 4096 pass here, although the line then takes 4097 bytes in the file, while 4097 bytes
    // without a line feed are refused above.
    padded.append(4096 - padded.size(), ' ');
    // A chunk in another JSON form the general reader accepts.
    const Bytes c0_body(c0.begin() + 4, c0.end());
    // Nonce and ciphertext are taken over unchanged and only the JSON around them is respelled.
    // Authentication covers the values, not their spelling, so the chunk must still open.
    const SealedBlob blob0 = *aead::sealed_from_bytes(c0_body);
    const Bytes spaced = to_bytes(R"({ "ct": ")" + b64::serialize(blob0.ct) + R"(", "n": ")" + b64::serialize(blob0.n) +
                                  R"(", "v": 1 })");
    // The added blanks make the body longer, so the length prefix has to be computed anew.
    const Bytes c0_spaced = cat({le32(static_cast<std::uint32_t>(spaced.size())), spaced});
    for (const Bytes& file : {good, cat({header_line(relaxed), c0, c1}), cat({header_line(padded), c0, c1}),
                              cat({header_line(), c0_spaced, c1})}) {
        spit(dir / "blob", file);
        auto read = read_blob_file(dir / "blob", key, kVault, kAttachment);
        ASSERT_TRUE(read) << read.error().detail();
        // The plaintext is the chunk texts joined in file order, with nothing between them.
        EXPECT_EQ(as_text(*read), "firstsecond");
    }
}

// Attachments as the vault stores them: a blob file and a row with the wrapped key.
struct Stored {
    // Both are ids, by which the tests later find the rows and the blob file.
    std::string record, attachment;
};
// Both ids are made first because the later steps bind to them: the blob's chunks to the
// attachment, and the wrapped key to the record and the attachment. The steps follow the path that
// read_blob takes in reverse, from content to blob, then to key and row.
Stored store(TestVault& tv, const std::string& content, const std::string& name = "scan.pdf") {
    Stored s{tv.add_record({.title = "Passport"}), uuid::new_v4_string()};
    spit(tv.dir() / "source", to_bytes(content));
    auto written = write_blob_file(vault::blob_path(tv.dir(), vault::blob_ref_for(s.attachment)), tv.id(), s.attachment,
                                   tv.dir() / "source", content.size());
    EXPECT_TRUE(written);
    // write_blob_file returns the key it sealed the chunks with. Only its wrapped form, under the
    // vault's key for attachments, goes into the row.
    auto wrapped = keys::wrap_key(tv.key(vault::Domain::Attachments), written->key,
                                  records::attachment_key_aad(tv.id(), s.record, s.attachment));
    // The row must carry the same attachment id that the blob and the key were bound to, hence the
    // explicit last argument.
    tv.add_attachment_row(s.record, name, "application/pdf", "2026-01-01T00:00:00Z", keys::wrapped_to_bytes(*wrapped),
                          s.attachment);
    return s;
}

TEST(AttachmentRows, ReadBlobFindsChecksAndOpens) {
    TestVault tv;
    const Stored s = store(tv, "attachment body");
    auto read = read_blob(tv.v(), s.attachment);
    ASSERT_TRUE(read) << read.error().detail();
    EXPECT_EQ(as_text(read->plaintext), "attachment body");
    EXPECT_EQ(read->record_id, s.record);

    struct Case {
        const char* name;
        // Runs after a valid attachment has been stored and spoils one thing about it.
        std::function<void(TestVault&, const Stored&)> tamper;
        ErrorCode code;
        // Only the start is compared, because the rest of an io message comes from the system. An
        // empty prefix matches any detail, so those cases check the code alone.
        std::string detail_prefix;
        // When true, the lookup uses a new random id and the stored attachment stays untouched.
        bool other_id = false;
    };
    const std::vector<Case> cases{
        {"unknown id", [](TestVault&, const Stored&) {}, ErrorCode::RecordNotFound, "", true},
        {"marked deleted",
         [](TestVault& t, const Stored& x) { t.exec("UPDATE attachments SET deleted_at = 'x' WHERE id = ?1", {x.attachment}); },
         ErrorCode::RecordNotFound, ""},
        {"record of another vault",
         [](TestVault& t, const Stored& x) { t.exec("UPDATE records SET vault_id = 'other' WHERE id = ?1", {x.record}); },
         ErrorCode::RecordNotFound, ""},
        {"key not a wrapped key",
         [](TestVault& t, const Stored& x) {
             // Valid JSON of the wrong shape. The cast makes SQLite store the two characters as a
             // blob rather than as text.
             t.exec("UPDATE attachments SET wrapped_key = CAST('[]' AS BLOB) WHERE id = ?1", {x.attachment});
         },
         ErrorCode::VaultCorrupt, "attachment key parse"},
        {"key bound to another record",
         [](TestVault& t, const Stored& x) {
             // The new owner is a real record, so the row is still found. What fails is unwrapping
             // the key, whose associated data names the first record.
             const std::string other = t.add_record({.title = "Other"});
             t.exec("UPDATE attachments SET record_id = ?2 WHERE id = ?1", {x.attachment, other});
         },
         ErrorCode::AttachmentDecryptFailed, ""},
        {"reference outside blobs",
         [](TestVault& t, const Stored& x) {
             // The ending is right but the path climbs out of the folder. VaultCorrupt, not an io
             // error, shows that the reference was refused and not merely found to be missing on
             // disk.
             t.exec("UPDATE attachments SET blob_ref = '../../../../../../etc/passwd.qfb' WHERE id = ?1", {x.attachment});
         },
         ErrorCode::VaultCorrupt, ""},
        {"file missing",
         [](TestVault& t, const Stored& x) { std::filesystem::remove(vault::blob_path(t.dir(), vault::blob_ref_for(x.attachment))); },
         ErrorCode::Internal, "io: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A vault for each case, so that the damage done by one cannot decide the result of the
        // next.
        TestVault fresh;
        const Stored x = store(fresh, "attachment body");
        c.tamper(fresh, x);
        auto failed = read_blob(fresh.v(), c.other_id ? uuid::new_v4_string() : x.attachment);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code(), c.code);
        EXPECT_TRUE(failed.error().detail().starts_with(c.detail_prefix)) << failed.error().detail();
    }
}

TEST(AttachmentRows, ListsLiveAttachmentsOldestFirstWithUnreadablePartsShown) {
    TestVault tv;
    const std::string rid = tv.add_record({.title = "Car"});
    // Added before the older one, so that insertion order and date order differ and the list can
    // only pass by sorting on the date.
    const std::string later = tv.add_attachment_row(rid, "b.png", std::nullopt, "2026-02-01T00:00:00Z");
    const std::string first = tv.add_attachment_row(rid, "a.pdf", "application/pdf", "2026-01-01T00:00:00Z");
    const std::string gone = tv.add_attachment_row(rid, "gone", std::nullopt, "2026-01-15T00:00:00Z");
    tv.exec("UPDATE attachments SET deleted_at = 'x' WHERE id = ?1", {gone});
    // A name sealed for another attachment, a type sealed for another attachment.
    const std::string odd = tv.add_attachment_row(rid, "c", "text/plain", "2026-03-01T00:00:00Z");
    // Both sealed values are genuine and come from this vault, but each was sealed for a different
    // attachment id and so does not open in this row.
    tv.exec("UPDATE attachments SET display_name_enc = (SELECT display_name_enc FROM attachments WHERE id = ?2), "
            "mime_type_enc = (SELECT mime_type_enc FROM attachments WHERE id = ?3) WHERE id = ?1",
            {odd, later, first});

    auto views = records::list_views(tv.v(), rid);
    ASSERT_TRUE(views);
    // Three of the four rows: the one marked deleted is left out, the one with unreadable parts is
    // kept.
    ASSERT_EQ(views->size(), 3u);
    EXPECT_EQ((*views)[0].id, first);
    EXPECT_EQ((*views)[0].displayName, "a.pdf");
    EXPECT_EQ((*views)[0].mimeType, "application/pdf");
    EXPECT_EQ((*views)[0].recordId, rid);
    EXPECT_EQ((*views)[0].createdAt, "2026-01-01T00:00:00Z");
    EXPECT_EQ((*views)[1].displayName, "b.png");
    EXPECT_EQ((*views)[1].mimeType, std::nullopt);
    EXPECT_EQ((*views)[2].id, odd);
    EXPECT_EQ((*views)[2].displayName, "(unreadable)");
    // An unreadable type looks the same as a type that was never stored, as in the entry before.
    // Only the name gets a visible placeholder.
    EXPECT_EQ((*views)[2].mimeType, std::nullopt);
}

TEST(AttachmentRows, BlobReferencesNameOnlyFilesInsideBlobs) {
    EXPECT_TRUE(vault::is_valid_blob_ref(vault::blob_ref_for(kAttachment)));
    // The second and fourth have the right length of 40 characters, so the ending and the slash in
    // place of the first hyphen must each be noticed. The third is one digit short.
    for (std::string_view bad : {"../11111111-2222-4333-8444-5555555555.qfb", "11111111-2222-4333-8444-555555555555.qfx",
                                 "11111111-2222-4333-8444-55555555555.qfb", "11111111/2222-4333-8444-555555555555.qfb", ""})
        EXPECT_FALSE(vault::is_valid_blob_ref(bad)) << bad;
}

}  // namespace
}  // namespace qf::attachments
