// A backup is read in bounded memory whatever its size: a vault whose payload is many times the
// bound is backed up, opened and restored while the heap this program holds stays within a few
// chunks and rows (counting_heap.hpp measures it exactly).
#include <gtest/gtest.h>

#include <string>

#include "base/files.hpp"
#include "src/attachments/attachments.hpp"
#include "src/backup/archive.hpp"
#include "src/backup/backup.hpp"
#include "src/rows/rows.hpp"
#include "tests/memory_bounds/counting_heap.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::testing {
namespace {

const KdfParams kLight{"argon2id", 1, 8192, 1, 1};
const SecretString kPass("correct horse battery");

// The attachments' files are copied into the archive one after another, each through a buffer
// that goes with its file, whatever libzip keeps of the entries already written.
TEST(BackupMemory, ManyAttachmentsAreCopiedInBoundedMemory) {
    TestVault tv;
    const std::string record = create(tv, draft("With files"));
    TempDir out;
    const auto source = out.path() / "file.bin";
    Bytes content(64 * 1024);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13);
    require(files::write_whole(source, content), "source");
    for (int i = 0; i < 16; ++i) must(attachments::add_attachment(tv.v(), record, source), "attach");
    HeapWatch heap;
    auto made = backup::create_backup(tv.v(), out.path() / "files.qfbackup", kPass, kLight);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_LT(heap.peak_above(), std::size_t{6} << 20);
}

TEST(BackupMemory, ALargeBackupIsWrittenOpenedAndRestoredInBoundedMemory) {
    TestVault tv;
    // 50 records of two fields at 100 KiB, the largest value a field holds: 10 MiB of values, and
    // about 30 MiB of payload with their revisions, sealed and in Base64 (twice, for the
    // revisions), in rows of at most about half a MiB.
    std::string value(records::max_value_bytes, 'a');
    for (int r = 0; r < 50; ++r) {
        std::vector<records::FieldDraft> fields;
        for (int k = 0; k < 2; ++k) {
            for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + (i * 7 + r * 2 + k) % 26);
            fields.push_back(field("text", "Part " + std::to_string(k), value));
        }
        create(tv, draft("Large " + std::to_string(r), std::move(fields)));
    }
    TempDir out;
    const auto path = out.path() / "large.qfbackup";
    const std::size_t bound = 6u << 20;

    {
        HeapWatch heap;
        auto made = backup::create_backup(tv.v(), path, kPass, kLight);
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_LT(heap.peak_above(), bound) << "while writing";
    }
    std::uint64_t payload_bytes = 0;
    {
        auto archive = backup::ArchiveReader::open_file(path);
        ASSERT_TRUE(archive);
        auto streamed = archive->stream_entry(backup::payload_entry, std::uint64_t{1} << 40,
                                              [](ByteView) -> VaultResult<void> { return {}; });
        ASSERT_TRUE(streamed);
        payload_bytes = *streamed;
    }
    EXPECT_GT(payload_bytes, 4 * bound);

    std::optional<backup::OpenedBackup> opened;
    {
        HeapWatch heap;
        auto read = backup::open_backup(path, kPass);
        ASSERT_TRUE(read) << read.error().message();
        opened.emplace(std::move(*read));
        EXPECT_LT(heap.peak_above(), bound) << "while opening";
    }
    const auto dest = out.path() / "vaults" / "restored-0000abcd";
    {
        HeapWatch heap;
        auto restored = backup::restore_to_new_vault(*opened, dest);
        ASSERT_TRUE(restored) << restored.error().message();
        EXPECT_LT(heap.peak_above(), bound) << "while restoring";
    }

    auto db = database::open(dest / "vault.db");
    ASSERT_TRUE(db);
    for (const std::string_view table : {"records", "record_fields", "record_revisions", "domain_keys"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(must(rows::dump_table(*db, table), "restored"), must(rows::dump_table(tv.db(), table), "source"));
    }
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_fields"), 50 * 2);
}

}  // namespace
}  // namespace qf::testing
