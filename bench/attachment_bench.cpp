// Attachment throughput for a 100 MiB file: adding (read, seal in 1 MiB chunks, write the blob file)
// and exporting (read, open chunk by chunk, write the plain file whole), each next to the raw
// XChaCha20-Poly1305 seal of the same bytes measured in the same run ("vs_raw_seal": the share of
// the raw rate the operation reaches). The export also reports how far its memory peak rose above
// what the process held before it ("peak_mib"), which stays near one chunk whatever the file's size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "crypto/aead.hpp"
#include "src/attachments/blob_file.hpp"
#include "src/attachments/operations.hpp"
#include "tests/records/test_vault.hpp"

namespace {

constexpr std::size_t kChunk = qf::attachments::chunk_plain_bytes;
constexpr std::size_t kFile = 100 * kChunk;

qf::Bytes chunk_of(std::size_t k) {
    qf::Bytes b(kChunk);
    for (std::size_t i = 0; i < kChunk; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + k);
    return b;
}

struct Setup {
    qf::testing::TestVault vault;
    std::string record = vault.add_record({.title = "Scans"});
    std::filesystem::path source = vault.dir() / "source.bin";
    std::string exported_id;
    double raw_seconds = 0;  // one raw seal of the whole file

    Setup() {
        std::ofstream out(source, std::ios::binary);
        for (std::size_t k = 0; k < kFile / kChunk; ++k) {
            const qf::Bytes b = chunk_of(k);
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        }
    }
};
Setup& setup() {
    static Setup s;
    return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

// Each timed run starts with no earlier run's writes still going to the disk, which would otherwise
// be charged to it.
void settle_disk() {
    ::sync();
}

void BM_RawSeal(benchmark::State& state) {
    Setup& s = setup();
    std::vector<qf::Bytes> chunks;
    for (std::size_t k = 0; k < kFile / kChunk; ++k) chunks.push_back(chunk_of(k));
    const qf::Key32 key = qf::Key32::random();
    const qf::Bytes aad = qf::attachments::chunk_aad("vault", "attachment", 0, false);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const qf::Bytes& c : chunks) benchmark::DoNotOptimize(qf::aead::seal(key, aad, c));
        total += seconds_since(start);
    }
    s.raw_seconds = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFile));
}
BENCHMARK(BM_RawSeal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_AddAttachment(benchmark::State& state) {
    Setup& s = setup();
    double total = 0;
    for (auto _ : state) {
        settle_disk();
        const auto start = std::chrono::steady_clock::now();
        auto view = qf::attachments::add_attachment(s.vault.v(), s.record, s.source);
        total += seconds_since(start);
        if (!view) {
            state.SkipWithError("add failed");
            return;
        }
        state.PauseTiming();
        if (s.exported_id.empty()) {
            s.exported_id = view->id;
        } else if (!qf::attachments::delete_attachment(s.vault.v(), view->id)) {
            state.SkipWithError("delete failed");
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFile));
    state.counters["vs_raw_seal"] = s.raw_seconds / (total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AddAttachment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ExportAttachment(benchmark::State& state) {
    Setup& s = setup();
    const auto dest = s.vault.dir() / "exported.bin";
    double total = 0;
    long peak_kib = 0;
    for (auto _ : state) {
        // Reset the high-water mark to what the process holds now.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long base_kib = status_kib("VmRSS");
        settle_disk();
        const auto start = std::chrono::steady_clock::now();
        auto done = qf::attachments::export_attachment(s.vault.v(), s.exported_id, dest);
        total += seconds_since(start);
        peak_kib = std::max(peak_kib, status_kib("VmHWM") - base_kib);
        if (!done) state.SkipWithError("export failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFile));
    state.counters["vs_raw_seal"] = s.raw_seconds / (total / static_cast<double>(state.iterations()));
    state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_ExportAttachment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
