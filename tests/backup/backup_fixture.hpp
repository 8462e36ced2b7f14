// A small vault with folders, tags, revisions and one attachment, and helpers to back it up.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "src/attachments/attachments.hpp"
#include "src/backup/create.hpp"
#include "src/backup/open.hpp"
#include "src/records/records.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::testing {

// The policy's lowest cost keeps the tests quick; the program passes the default parameters.
inline const KdfParams kLight{"argon2id", 1, 8192, 1, 1};
// Vaults are backed up and reopened with this one passphrase, and earlier_form derives its MAC key
// from it too, so a test that needs a refusal has to pass another.
inline const SecretString kPass("correct horse battery");

// Reads through the stream buffer, so no byte is skipped as whitespace. A file that cannot be
// opened gives empty Bytes, not an error.
inline Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Directory iteration has no fixed order, so the names are sorted to let tests compare whole
// vectors.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Tests rely on its exact contents: six records, of which five have the folder and tag and the
// sixth has the attachment.
struct BackupVault {
    TestVault tv;
    TempDir out;
    std::string record;
    std::string attachment_ref;
    std::string folder, tag;

    BackupVault() {
        folder = must(records::create_folder(tv.v(), "Work", std::nullopt, std::nullopt), "folder").id;
        tag = must(records::create_tag(tv.v(), "home"), "tag").id;
        for (int i = 0; i < 5; ++i)
            create(tv, draft("Site " + std::to_string(i), {field("password", "Password", "pw" + std::to_string(i), true)},
                             folder, {tag}));
        record = create(tv, draft("With file"));
        must(records::update_record(tv.v(), record, draft("With a file"), records::ChangeType::Update), "update");
        const auto source = out.path() / "scan.pdf";
        // Larger than the 64 KiB file limit one test sets. Values wrap at 256: i = 37 gives 259,
        // stored as 3.
        Bytes content(300'000);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
        must(files::write_whole(source, content), "source");
        const auto added = must(attachments::add_attachment(tv.v(), record, source), "attach");
        attachment_ref = text_of(tv, "SELECT blob_ref FROM attachments WHERE id = ?1", added.id);
        // Leaves `out` empty, so a later listing shows just what a backup put there.
        std::filesystem::remove(source);
    }

    std::filesystem::path backup(const std::string& name = "vault.qfbackup") {
        const auto path = out.path() / name;
        auto made = backup::create_backup(tv.v(), path, kPass, kLight);
        require(made, "backup");
        return path;
    }
};

// The rows of an opened backup, read again from its archive.
inline backup::Bundle bundle_of(const backup::OpenedBackup& opened) {
    // Collects rows table by table; a refused read fails the test through require, so no partial
    // bundle is returned.
    backup::Bundle out;
    require(backup::read_rows(opened,
                              [&](std::string_view table, rows::RowObject&& row) -> VaultResult<void> {
                                  out.table(table)->push_back(std::move(row));
                                  return {};
                              }),
            "rows");
    return out;
}

}  // namespace qf::testing
