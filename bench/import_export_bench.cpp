// Import of 10,000 CSV rows (preview, then commit in batched transactions) against creating the
// same records one by one in the same run, and the plaintext export of 10,000 records.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "src/import_export/import_export.hpp"
#include "src/records/storage.hpp"
#include "tests/records/test_vault.hpp"

namespace {

using qf::testing::TestVault;
using Clock = std::chrono::steady_clock;

constexpr int rows = 10'000;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string csv_file(const qf::testing::TempDir& dir) {
    const std::string path = (dir.path() / "in.csv").string();
    std::ofstream out(path, std::ios::binary);
    out << "name,username,password,url\n";
    for (int i = 0; i < rows; ++i) {
        const std::string n = std::to_string(i);
        out << "Service " << n << ",user" << n << "@example.org,pw-" << n << ",https://service" << n << ".example\n";
    }
    return path;
}

void BM_ImportTenThousandRows(benchmark::State& state) {
    qf::testing::TempDir dir;
    const std::string path = csv_file(dir);
    for (auto _ : state) {
        // The reference: the same drafts created one at a time, each in its own transaction.
        TestVault one_by_one;
        auto parsed = qf::import_export::preview(one_by_one.v(), "generic_csv", path);
        if (!parsed) {
            state.SkipWithError("preview failed");
            break;
        }
        auto t = Clock::now();
        for (const auto& d : parsed->second.drafts) {
            if (!qf::records::create_record(one_by_one.v(), d, qf::records::CreationEvent::Unaudited)) {
                state.SkipWithError("create failed");
                return;
            }
        }
        const double single = seconds_since(t);

        TestVault tv;
        t = Clock::now();
        auto made = qf::import_export::preview(tv.v(), "generic_csv", path);
        const double preview = seconds_since(t);
        t = Clock::now();
        auto result = qf::import_export::commit(tv.v(), std::move(made->second), qf::import_export::DedupeAction::Skip,
                                                std::nullopt);
        const double commit = seconds_since(t);
        if (!result || result->imported != rows) {
            state.SkipWithError("commit failed");
            break;
        }
        state.counters["one_by_one_s"] = single;
        state.counters["preview_s"] = preview;
        state.counters["commit_s"] = commit;
        state.counters["import_over_one_by_one"] = (preview + commit) / single;
        state.counters["commit_over_one_by_one"] = commit / single;
    }
}
BENCHMARK(BM_ImportTenThousandRows)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ExportTenThousandRecords(benchmark::State& state) {
    static TestVault tv;
    static const bool filled = [] {
        qf::testing::TempDir dir;
        auto made = qf::import_export::preview(tv.v(), "generic_csv", csv_file(dir));
        return made && qf::import_export::commit(tv.v(), std::move(made->second),
                                                 qf::import_export::DedupeAction::Import, std::nullopt);
    }();
    if (!filled) {
        state.SkipWithError("fill failed");
        return;
    }
    qf::testing::TempDir out;
    const int format = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const std::string path = (out.path() / "export").string();
        auto n = format == 0   ? qf::import_export::export_csv_logins(tv.v(), path, false)
                 : format == 1 ? qf::import_export::export_json(tv.v(), path, false)
                               : qf::import_export::export_markdown(tv.v(), path, false);
        if (!n || *n != rows) state.SkipWithError("export failed");
    }
    state.SetLabel(format == 0 ? "csv" : format == 1 ? "json" : "markdown");
}
BENCHMARK(BM_ExportTenThousandRecords)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
