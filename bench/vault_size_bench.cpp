// What a vault of 10,000 login records takes on the disk while it is open, each record written as
// record_create writes it (its own transaction: the record, its fields, its sync queue row, its
// audit event and its first revision; the last one after the pause in which the program folds the
// log into the file: BM_VaultBytesPerRecord), or the same logins imported into a new vault at once
// from a KeePassXC CSV export (BM_VaultBytesAfterImport, measured after that pause), and where those
// bytes go, from SQLite's page statistics (dbstat).
//
// Counters, all in bytes per record: "folder" (the vault's files: the database and its log),
// "record_tables" (the pages of the records, record_fields and record_tags tables themselves),
// "fields", "records", "revisions", "audit", "sync" (each table's pages), "indexes" (every index's
// pages), "unused" (the bytes no cell uses inside those pages), "free" (free pages) and "wal" (the
// log file); "vs_record_tables" is the folder's size over the record tables' own bytes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/bench_scale.hpp"
#include "crypto/kdf.hpp"
#include "src/database/database.hpp"
#include "src/import_export/import_export.hpp"
#include "src/records/records.hpp"
#include "src/session/session.hpp"
#include "src/vault/vault.hpp"
#include "tests/base/fs_fixtures.hpp"

namespace {

// A login as the interface's template writes it; every tenth with notes.
qf::records::RecordDraft login(std::int64_t n) {
    qf::records::RecordDraft d;
    d.recordType = "login";
    d.title = "Service " + std::to_string(n);
    std::int64_t order = 0;
    d.fields.push_back({std::nullopt, "username", "Username",
                        qf::SecretString("user." + std::to_string(n % 97) + "@example.org"), false, order++});
    d.fields.push_back({std::nullopt, "password", "Password", qf::SecretString("Xq7-vR2!pL9#mT4$wZ8k"), true, order++});
    d.fields.push_back({std::nullopt, "url", "Website",
                        qf::SecretString("https://www.service" + std::to_string(n) + ".example/login"), false, order++});
    if (n % 10 == 0)
        d.fields.push_back({std::nullopt, "multiline", "Notes",
                            qf::SecretString("Security questions are in the paper file."), false, order++});
    return d;
}

std::uintmax_t size_or_zero(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

// The vault's bytes per record, and where they go, as counters of `state`.
bool count_bytes(benchmark::State& state, qf::vault::UnlockedVault& vault, const std::filesystem::path& vault_dir,
                 std::int64_t records) {
    // Pages by table or index, the bytes no cell uses, and the free pages.
    std::map<std::string, double> pages;
    double unused = 0, indexes = 0;
    {
        auto st = qf::database::Statement::prepare(
            vault.conn, "SELECT d.name, SUM(d.pgsize), SUM(d.unused), m.type FROM dbstat AS d "
                        "LEFT JOIN sqlite_schema AS m ON m.name = d.name GROUP BY d.name");
        if (!st) {
            state.SkipWithError("dbstat is not available");
            return false;
        }
        while (st->step().value_or(false)) {
            pages[st->text(0)] = static_cast<double>(st->int64(1));
            unused += static_cast<double>(st->int64(2));
            if (st->opt_text(3).value_or("") == "index" || st->text(0).starts_with("sqlite_autoindex"))
                indexes += static_cast<double>(st->int64(1));
        }
    }
    double free_bytes = 0;
    if (auto st = qf::database::Statement::prepare(vault.conn, "PRAGMA freelist_count"); st && st->step().value_or(false))
        free_bytes = static_cast<double>(st->int64(0)) * 4096;
    const double wal = static_cast<double>(size_or_zero(vault_dir / "vault.db-wal"));
    double folder = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(vault_dir))
        if (entry.is_regular_file()) folder += static_cast<double>(entry.file_size());
    const double n = static_cast<double>(records);
    const double record_tables = pages["records"] + pages["record_fields"] + pages["record_tags"];
    state.counters["folder"] = folder / n;
    state.counters["record_tables"] = record_tables / n;
    state.counters["vs_record_tables"] = folder / record_tables;
    state.counters["fields"] = pages["record_fields"] / n;
    state.counters["records"] = pages["records"] / n;
    state.counters["revisions"] = pages["record_revisions"] / n;
    state.counters["audit"] = pages["audit_events"] / n;
    state.counters["sync"] = pages["sync_items"] / n;
    state.counters["indexes"] = indexes / n;
    state.counters["unused"] = unused / n;
    state.counters["free"] = free_bytes / n;
    state.counters["wal"] = wal / n;
    return true;
}

qf::VaultResult<qf::vault::UnlockedVault> new_vault(const std::filesystem::path& vault_dir) {
    return qf::session::create_vault(vault_dir, "Sized", "correct horse battery", qf::KdfParams{"argon2id", 1, 8192, 1, 1});
}

void BM_VaultBytesPerRecord(benchmark::State& state) {
    const std::int64_t records = qf::bench::scaled(10'000);
    for (auto _ : state) {
        qf::testing::TempDir dir;
        const auto vault_dir = dir.path() / "vault";
        auto vault = new_vault(vault_dir);
        if (!vault) {
            state.SkipWithError("create failed");
            return;
        }
        // The last record comes after a pause, in which the program folds the log into the file.
        for (std::int64_t n = 1; n <= records; ++n) {
            if (n == records) qf::database::checkpoint(vault->conn);
            if (!qf::records::create_record(*vault, login(n))) {
                state.SkipWithError("record_create failed");
                return;
            }
        }
        state.PauseTiming();
        const bool counted = count_bytes(state, *vault, vault_dir, records);
        state.ResumeTiming();
        if (!counted) return;
    }
}
BENCHMARK(BM_VaultBytesPerRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qf::bench::iterations(1));

// The same logins imported into a new vault at once, from a KeePassXC CSV export, and measured
// after the pause in which the program folds the log into the file.
void BM_VaultBytesAfterImport(benchmark::State& state) {
    const std::int64_t records = qf::bench::scaled(10'000);
    qf::testing::TempDir dir;
    const std::string csv = (dir.path() / "logins.csv").string();
    {
        std::ofstream out(csv, std::ios::binary);
        out << "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\"\n";
        for (std::int64_t n = 1; n <= records; ++n) {
            const qf::records::RecordDraft d = login(n);
            out << "\"Root\",\"" << d.title << "\"";
            for (std::size_t k = 0; k < 3; ++k) out << ",\"" << d.fields[k].value.view() << "\"";
            out << ",\"" << (d.fields.size() > 3 ? d.fields[3].value.view() : std::string_view()) << "\"\n";
        }
    }
    for (auto _ : state) {
        qf::testing::TempDir vault_parent;
        const auto vault_dir = vault_parent.path() / "vault";
        auto vault = new_vault(vault_dir);
        if (!vault) {
            state.SkipWithError("create failed");
            return;
        }
        auto made = qf::import_export::preview(*vault, "keepass_csv", csv);
        if (!made || !qf::import_export::import_commit(*vault, std::move(made->second),
                                                        qf::import_export::DedupeAction::Import, std::nullopt)) {
            state.SkipWithError("import failed");
            return;
        }
        qf::database::checkpoint(vault->conn);
        state.PauseTiming();
        const bool counted = count_bytes(state, *vault, vault_dir, records);
        state.ResumeTiming();
        if (!counted) return;
    }
}
BENCHMARK(BM_VaultBytesAfterImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qf::bench::iterations(1));

}  // namespace
