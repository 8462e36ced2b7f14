// Attachment throughput for a 100 MiB file: adding (read, seal in 1 MiB chunks, write the blob file)
// and exporting (read, open chunk by chunk, write the plain file whole), each next to the raw
// XChaCha20-Poly1305 seal of the same bytes measured in the same run ("vs_raw_seal": the share of
// the raw rate the operation reaches; the target is at least 0.5), and next to writing the same
// bytes to a file and flushing it (as `dd conv=fsync` does: "vs_synced_write", the share of that
// rate, which no operation that makes its file durable can pass). Both report how far their memory
// peak rose above what the process held before them ("peak_mib"), which stays near a few chunks
// whatever the file's size.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <sodium.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/memory.hpp"
#include "crypto/aead.hpp"
#include "src/attachments/blob_file.hpp"
#include "src/attachments/operations.hpp"
#include "tests/records/test_vault.hpp"

namespace {

// The allocator as the program sets it up (src/main.cpp), before any thread is made.
[[maybe_unused]] const bool kAllocatorTuned = [] {
    qf::memory::tune_allocator();
    return true;
}();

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
    double raw_seconds = 0;     // one raw seal of the whole file
    double synced_seconds = 0;  // one write of the file's bytes, flushed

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
    // The primitive alone: each chunk sealed where it lies in a buffer of its own, made beforehand.
    std::vector<qf::SecretBytes> chunks;
    for (std::size_t k = 0; k < kFile / kChunk; ++k) {
        const qf::Bytes b = chunk_of(k);
        qf::SecretBytes& c = chunks.emplace_back(b.begin(), b.end());
        c.resize(kChunk + qf::aead::kTagBytes);
    }
    const qf::Key32 key = qf::Key32::random();
    const qf::Bytes aad = qf::attachments::chunk_aad("vault", "attachment", 0, false);
    std::array<std::uint8_t, qf::aead::kNonceBytes> nonce;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (qf::SecretBytes& c : chunks) {
            randombytes_buf(nonce.data(), nonce.size());
            unsigned long long written = 0;
            crypto_aead_xchacha20poly1305_ietf_encrypt(c.data(), &written, c.data(), kChunk, aad.data(), aad.size(),
                                                       nullptr, nonce.data(), key.data());
        }
        total += seconds_since(start);
    }
    s.raw_seconds = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFile));
}
BENCHMARK(BM_RawSeal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SyncedWrite(benchmark::State& state) {
    Setup& s = setup();
    const qf::Bytes chunk = chunk_of(1);
    const auto dest = s.vault.dir() / "synced.bin";
    double total = 0;
    for (auto _ : state) {
        settle_disk();
        const auto start = std::chrono::steady_clock::now();
        {
            auto out = qf::files::WholeFileWriter::create(dest);
            if (!out) std::abort();
            for (std::size_t k = 0; k < kFile / kChunk; ++k)
                if (!out->write(chunk)) std::abort();
            if (!out->commit()) std::abort();
        }
        total += seconds_since(start);
        std::filesystem::remove(dest);
    }
    s.synced_seconds = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFile));
}
BENCHMARK(BM_SyncedWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_AddAttachment(benchmark::State& state) {
    Setup& s = setup();
    double total = 0;
    long peak_kib = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long base_kib = status_kib("VmRSS");
        settle_disk();
        const auto start = std::chrono::steady_clock::now();
        auto view = qf::attachments::add_attachment(s.vault.v(), s.record, s.source);
        total += seconds_since(start);
        peak_kib = std::max(peak_kib, status_kib("VmHWM") - base_kib);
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
    state.counters["vs_synced_write"] = s.synced_seconds / (total / static_cast<double>(state.iterations()));
    state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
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
    state.counters["vs_synced_write"] = s.synced_seconds / (total / static_cast<double>(state.iterations()));
    state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_ExportAttachment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
