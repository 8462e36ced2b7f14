/*
 * Runs adding, previewing, exporting and deleting attachments against a test vault, and compares
 * each result with the places it must agree with: the rows, the blob folder, the record's count in
 * the index and the audit log. The fixture gives each test one indexed record and a folder for
 * source files. The failure tests check mostly what is left behind, such as blobs, older exports
 * and log entries. A table at the end covers the types guessed from file names.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "base/b64.hpp"
#include "crypto/hashes.hpp"
#include "src/attachments/blob_file.hpp"
#include "src/attachments/operations.hpp"
#include "src/attachments/content.hpp"
#include "src/audit/audit.hpp"
#include "src/records/records.hpp"
#include "src/vault/vault.hpp"
#include "tests/attachments/file_helpers.hpp"
#include "tests/records/test_vault.hpp"

namespace qf::attachments {
namespace {

using testing::TestVault;
using test_files::mode_of;
using test_files::slurp;
using test_files::spit;

// One full blob chunk and also a size limit of 1 in the settings, so MiB + 1 is the first size
// past both.
constexpr std::size_t MiB = 1'048'576;

// The i / 4093 term shifts the sequence slowly: byte 0 is 0 and byte 4096 is 1, where i * 13 alone
// would give 0 again.
Bytes content_of_size(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + i / 4093);
    return b;
}
// Sorted, because a directory is listed in no particular order. With the error code passed in, a
// folder that does not exist gives an empty list instead of an exception.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class AttachmentOps : public ::testing::Test {
  protected:
    void SetUp() override {
        record_ = t_.add_record({.title = "Passport", .fields = {{.label = "number", .value = "X123"}}});
        // attachment_count dereferences what it finds in the index, so the record has to be there
        // before a test asks for the count.
        ASSERT_TRUE(records::refresh_index_entry(t_.v(), record_));
        std::filesystem::create_directory(files_);
    }
    std::filesystem::path source(const std::string& name, const Bytes& content) {
        spit(files_ / name, content);
        return files_ / name;
    }
    // The listing is newest first and is walked backwards, so back() of the result is the latest
    // event. An event without detail keeps the blank after its type, which is why the tests
    // compare with "attachment_exported " and its trailing space. At most 500 entries are read.
    std::vector<std::string> events() {
        auto listed = audit::list(t_.db(), t_.id(), &t_.key(vault::Domain::Audit), 500, 0);
        std::vector<std::string> out;
        for (auto it = listed->rbegin(); it != listed->rend(); ++it)
            out.push_back(it->eventType + " " + it->detail.value_or(""));
        return out;
    }
    // Read from the index in memory and not from the table, so it shows whether the operations
    // keep the index up to date.
    std::int64_t attachment_count() { return t_.v().index.find(record_)->summary.attachmentCount; }

    // Declared before files_, whose initialiser calls t_.dir(): members are initialised in the
    // order of declaration.
    TestVault t_;
    std::string record_;
    std::filesystem::path files_ = t_.dir() / "files";
};

TEST_F(AttachmentOps, AddPreviewExportDeleteRoundTrips) {
    struct Case {
        std::size_t size;
        std::uint32_t chunks;
    };
    // The last size is 2'621'440 bytes, two full chunks and a half, which makes three. The first
    // shows that an empty file is a valid attachment.
    for (const Case c : {Case{0, 1}, Case{MiB, 1}, Case{MiB + 1, 2}, Case{5 * MiB / 2, 3}}) {
        SCOPED_TRACE(c.size);
        const Bytes content = content_of_size(c.size);
        const std::int64_t before = attachment_count();
        // The upper-case ending has to survive in the display name and still be recognised as a
        // PDF.
        auto view = add_attachment(t_.v(), record_, source("scan.PDF", content));
        ASSERT_TRUE(view) << view.error().code_str() << " " << view.error().detail();
        EXPECT_EQ(view->recordId, record_);
        EXPECT_EQ(view->displayName, "scan.PDF");
        EXPECT_EQ(view->mimeType, "application/pdf");
        EXPECT_EQ(view->sizeBytes, static_cast<std::int64_t>(c.size));
        EXPECT_EQ(attachment_count(), before + 1);
        auto listed = records::list_views(t_.v(), record_);
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->back().id, view->id);
        EXPECT_EQ(listed->back().displayName, "scan.PDF");

        // The sealed meta names the content's hash and the blob's chunk count.
        const Bytes meta_enc = t_.blob("SELECT meta_enc FROM attachments WHERE id = ?1", view->id);
        // Opening with associated data built from these three ids also proves that the meta is
        // bound to them.
        auto meta = aead::open_str(t_.key(vault::Domain::Attachments), meta_aad(t_.id(), record_, view->id),
                                   meta_enc);
        ASSERT_TRUE(meta);
        // Compared as exact text, so the order of the keys and the absence of blanks are part of
        // what is checked.
        EXPECT_EQ(meta->view(), R"({"plain_hash":")" + hashes::blake3_hex(content) + R"(","chunks":)" +
                                    std::to_string(c.chunks) + R"(,"mime":"application/pdf"})");
        const auto blob = vault::blob_path(t_.dir(), view->id + ".qfb");
        EXPECT_EQ(mode_of(blob), 0600u);

        auto shown = preview(t_.v(), view->id);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->base64.view(), b64::serialize(content));
        EXPECT_EQ(shown->mime_type, "application/pdf");

        const auto dest = t_.dir() / "out" / "scan.pdf";
        std::filesystem::create_directories(dest.parent_path());
        // An existing destination is replaced. It was created with the default mode, so the 0600
        // below shows that the export does not inherit the mode of the older file.
        spit(dest, to_bytes("older content"));
        ASSERT_TRUE(export_attachment(t_.v(), view->id, dest));
        EXPECT_EQ(slurp(dest), content);
        EXPECT_EQ(mode_of(dest), 0600u);
        // The only name left is the destination, so no temporary file stayed beside it.
        EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"scan.pdf"});

        ASSERT_TRUE(delete_attachment(t_.v(), view->id));
        EXPECT_FALSE(std::filesystem::exists(blob));
        EXPECT_EQ(t_.count("SELECT COUNT(*) FROM attachments WHERE id = ?1", {view->id}), 0);
        EXPECT_EQ(attachment_count(), before);
        // The row is gone after the first delete, so a second one reports RecordNotFound and does
        // not pass silently.
        auto again = delete_attachment(t_.v(), view->id);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code(), ErrorCode::RecordNotFound);
        std::filesystem::remove_all(dest.parent_path());
    }
    // The detail holds the size and not the file name. One case has this size, hence one match,
    // while the events without detail below add up over all four cases.
    const std::string added = "attachment_added {\"sizeBytes\":" + std::to_string(MiB + 1) + "}";
    const auto log = events();
    EXPECT_EQ(std::count(log.begin(), log.end(), added), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "attachment_exported "), 4);
    EXPECT_EQ(std::count(log.begin(), log.end(), "attachment_deleted "), 4);
    // The record itself is not changed by its attachments.
    EXPECT_EQ(t_.count("SELECT revision FROM records WHERE id = ?1", {record_}), 1);
    // Neither adding nor deleting attachments may queue anything in this table.
    EXPECT_EQ(t_.count("SELECT COUNT(*) FROM sync_items"), 0);
}

TEST_F(AttachmentOps, SizeLimitHoldsAtTheBound) {
    VaultSettings settings;
    settings.attachmentLimitMb = 1;
    ASSERT_TRUE(vault::save_settings(t_.db(), t_.id(), settings));
    // The bound is inclusive: exactly 1 MiB is accepted, and one byte more is refused below.
    ASSERT_TRUE(add_attachment(t_.v(), record_, source("at-limit.bin", content_of_size(MiB))));
    const auto blobs = names_in(t_.dir() / "blobs");
    auto past = add_attachment(t_.v(), record_, source("past-limit.bin", content_of_size(MiB + 1)));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().code(), ErrorCode::AttachmentTooLarge);
    // The same names as before the refused call, so it left neither a blob nor a temporary file.
    EXPECT_EQ(names_in(t_.dir() / "blobs"), blobs);
    EXPECT_EQ(t_.count("SELECT COUNT(*) FROM attachments"), 1);
}

TEST_F(AttachmentOps, AddRefusesWhatIsNotARecordsFile) {
    const auto file = source("notes.txt", to_bytes("hello"));
    auto missing = add_attachment(t_.v(), "00000000-0000-4000-8000-000000000000", file);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ErrorCode::RecordNotFound);
    // No add has succeeded in this vault yet, so the missing folder shows that the record is
    // checked before anything is written.
    EXPECT_FALSE(std::filesystem::exists(t_.dir() / "blobs"));

    auto folder = add_attachment(t_.v(), record_, files_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), VaultError::invalid_input("not a regular file"));

    auto absent = add_attachment(t_.v(), record_, files_ / "absent.txt");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().code(), ErrorCode::Internal);
    EXPECT_TRUE(absent.error().detail().starts_with("io: "));

    // A link is not followed: what is read is the file that was named and checked.
    std::filesystem::create_symlink(file, files_ / "link.md");
    auto linked = add_attachment(t_.v(), record_, files_ / "link.md");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), VaultError::invalid_input("symbolic links are not followed"));
}

TEST_F(AttachmentOps, ExportNeverLeavesAPartialFile) {
    const Bytes content = content_of_size(5 * MiB / 2);
    auto view = add_attachment(t_.v(), record_, source("archive.bin", content));
    ASSERT_TRUE(view);
    const auto out = t_.dir() / "out";
    std::filesystem::create_directory(out);
    const Bytes older = to_bytes("keep me");
    spit(out / "archive.bin", older);
    // Reads the log anew on each call, so that one helper serves both before and after the
    // successful export.
    const auto exported_events = [&] {
        const auto log = events();
        return std::count(log.begin(), log.end(), "attachment_exported ");
    };

    // A disk that fills up half-way.
    {
        // The content is 2.5 MiB, so the export runs into the limit after it has already written
        // data. The limit ends with the block, and the exports further down can write the full
        // size again.
        testing::FileSizeLimit full(MiB);
        auto failed = export_attachment(t_.v(), view->id, out / "archive.bin");
        ASSERT_FALSE(failed);
    }
    // The older file is intact because the destination is replaced only once the whole content has
    // been written.
    EXPECT_EQ(slurp(out / "archive.bin"), older);
    EXPECT_EQ(names_in(out), std::vector<std::string>{"archive.bin"});

    // A blob whose last chunk was changed: the first two chunks open, the third does not.
    const auto blob = vault::blob_path(t_.dir(), view->id + ".qfb");
    const Bytes good = slurp(blob);
    // One symbol of the last chunk's ciphertext changed to another Base64 symbol: the chunk still
    // parses, and fails to open.
    const std::string text(good.begin(), good.end());
    // Searching from the end finds the last chunk. The marker takes six characters, so adding 16
    // points at the eleventh symbol of its ciphertext.
    const std::size_t at = text.rfind(R"("ct":")") + 16;
    Bytes bad = good;
    bad[at] = bad[at] == 'A' ? 'B' : 'A';
    spit(blob, bad);
    auto tampered = export_attachment(t_.v(), view->id, out / "archive.bin");
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().code(), ErrorCode::AttachmentDecryptFailed);
    EXPECT_EQ(slurp(out / "archive.bin"), older);
    EXPECT_EQ(names_in(out), std::vector<std::string>{"archive.bin"});
    // Puts the working blob back, which the successful export at the end depends on.
    spit(blob, good);

    auto into_folder = export_attachment(t_.v(), view->id, out);
    ASSERT_FALSE(into_folder);
    EXPECT_EQ(into_folder.error(), VaultError::invalid_input("destination is a directory"));
    auto no_parent = export_attachment(t_.v(), view->id, out / "missing" / "archive.bin");
    ASSERT_FALSE(no_parent);
    EXPECT_TRUE(no_parent.error().detail().starts_with("io: "));
    // Four exports have failed by now, and none may be logged as done.
    EXPECT_EQ(exported_events(), 0);

    ASSERT_TRUE(export_attachment(t_.v(), view->id, out / "archive.bin"));
    EXPECT_EQ(slurp(out / "archive.bin"), content);
    EXPECT_EQ(exported_events(), 1);
}

TEST_F(AttachmentOps, PreviewLimitGoesByTheRecordedSize) {
    auto view = add_attachment(t_.v(), record_, source("photo.raw", content_of_size(100)));
    ASSERT_TRUE(view);
    // Exactly 10 MiB by the row, although the blob holds 100 bytes. The preview succeeds, so the
    // limit is inclusive and the recorded size is not held against the real length.
    t_.exec("UPDATE attachments SET size_bytes = 10485760 WHERE id = ?1", {view->id});
    auto at_limit = preview(t_.v(), view->id);
    ASSERT_TRUE(at_limit);
    // The ending .raw has no known type, which does not stop the preview.
    EXPECT_EQ(at_limit->mime_type, std::nullopt);
    // Past the limit the blob is not even read: a missing file makes no difference.
    t_.exec("UPDATE attachments SET size_bytes = 10485761 WHERE id = ?1", {view->id});
    std::filesystem::remove(vault::blob_path(t_.dir(), view->id + ".qfb"));
    auto past = preview(t_.v(), view->id);
    ASSERT_FALSE(past);
    // With the blob gone, reading it would have given an io error, so this message proves that the
    // size was checked first.
    EXPECT_EQ(past.error(), VaultError::invalid_input("attachment too large to preview"));
    // Deleting an attachment whose blob file is already gone still succeeds.
    EXPECT_TRUE(delete_attachment(t_.v(), view->id));
    EXPECT_EQ(events().back(), "attachment_deleted ");
}

TEST(GuessMime, ByTheLastExtension) {
    // Case does not matter and only the part after the last dot counts, so "a.pdf.exe" has no
    // type. A name without a dot is looked up whole, which gives "pdf" and "key" a type, while
    // "name." leaves an empty extension that matches nothing.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"photo.JPG", "image/jpeg"},
        {"photo.jpeg", "image/jpeg"},
        {"a.png", "image/png"},
        {"a.gif", "image/gif"},
        {"a.webp", "image/webp"},
        {"logo.svg", "image/svg+xml"},
        {"pdf", "application/pdf"},
        {"notes.txt", "text/plain"},
        {"run.log", "text/plain"},
        {"README.md", "text/plain"},
        {"a.json", "application/json"},
        {"cert.pem", "application/x-pem-file"},
        {"a.crt", "application/x-pem-file"},
        {"a.cer", "application/x-pem-file"},
        {"key", "application/x-pem-file"},
        {"id.Key", "application/x-pem-file"},
        {"backup.tar.gz", std::nullopt},
        {"name.", std::nullopt},
        {"", std::nullopt},
        {"a.jpegx", std::nullopt},
        {"a.pdf.exe", std::nullopt},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(guess_mime(name), type) << name;
}

}  // namespace
}  // namespace qf::attachments
