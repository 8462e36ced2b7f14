// Attachment throughput for a 100 MiB file: adding (read, seal in 1 MiB chunks, write the blob file)
// and exporting (read, open chunk by chunk, write the plain file whole), each called directly and
// as the page calls it ("BM_AddCommand", "BM_ExportCommand": attachment_add / attachment_export
// through the dispatcher, which runs the command on its worker pool and answers in JSON). Each is
// set next to the raw XChaCha20-Poly1305 seal of the same bytes measured in the same run
// ("vs_raw_seal": the share of the raw rate the operation reaches; the target is at least 0.5), and
// next to writing the same bytes to a file and flushing it once at the end (as `dd conv=fsync`
// does: "vs_synced_write", the share of that rate; an operation that flushes its file while it
// still works on it, as adding and exporting do, can pass it). Each reports how far its memory peak rose above what the process held before it
// ("peak_mib"), which stays near a few chunks whatever the file's size.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <climits>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <sodium.h>
#include <unistd.h>

#include "base/files.hpp"
#include "bench/bench_scale.hpp"
#include "base/memory.hpp"
#include "crypto/aead.hpp"
#include "src/attachments/attachments.hpp"
#include "src/app/app.hpp"
#include "src/commands/commands.hpp"
#include "src/vault/vault.hpp"
#include "tests/records/test_vault.hpp"

namespace {

// The allocator as the program sets it up (src/main.cpp), before any thread is made.
[[maybe_unused]] const bool kAllocatorTuned = [] {
    qf::memory::tune_allocator();
    return true;
}();

constexpr std::size_t kChunk = qf::attachments::chunk_plain_bytes;
// 100 MiB, whole chunks (a single one in a smoke run).
const std::size_t kFile = static_cast<std::size_t>(qf::bench::scaled(100)) * kChunk;
const std::int64_t kIterations = qf::bench::iterations(5);

qf::Bytes chunk_of(std::size_t k) {
    qf::Bytes b(kChunk);
    for (std::size_t i = 0; i < kChunk; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + k);
    return b;
}

struct Setup {
    qf::testing::TestVault vault;
    std::string record = vault.add_record({.title = "Scans"});
    std::filesystem::path dir = vault.dir();
    std::filesystem::path source = dir / "source.bin";
    // The open vault as the program holds it, for the calls direct and through the dispatcher.
    qf::AppState state{dir};
    qf::commands::Dispatcher dispatcher{state};
    std::string exported_id;
    double raw_seconds = 0;     // one raw seal of the whole file
    double synced_seconds = 0;  // one write of the file's bytes, flushed

    Setup() {
        state.vault.replace(qf::own(std::move(vault.v())));
        // Exports pass the re-authentication gate for the whole run.
        state.vault.with([](qf::Owned<qf::vault::UnlockedVault>& v) { v->reauth_until = INT64_MAX; });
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

template <class F>
decltype(auto) with_vault(F&& f) {
    return setup().state.vault.with([&](qf::Owned<qf::vault::UnlockedVault>& v) { return f(*v); });
}

// One command through the dispatcher, waited for; its reply's JSON, or nothing when it failed.
std::optional<std::string> command(std::string_view name, const std::string& args) {
    std::promise<qf::commands::Reply> done;
    auto answer = done.get_future();
    setup().dispatcher.dispatch(name, args, [&](qf::commands::Reply r) { done.set_value(std::move(r)); });
    qf::commands::Reply reply = answer.get();
    if (!reply.resolved()) return std::nullopt;
    return std::move(reply.json);
}

// The id in an attachment view's JSON text ({"id":"...",...}).
std::string id_in(const std::string& json) {
    const std::string key = "\"id\":\"";
    const std::size_t at = json.find(key);
    if (at == std::string::npos) return {};
    const std::size_t start = at + key.size();
    return json.substr(start, json.find('"', start) - start);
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
BENCHMARK(BM_RawSeal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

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
BENCHMARK(BM_SyncedWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

// The counters of an operation on the whole file: its time against the raw seal's and the synced
// write's, and how far its memory peak rose above what the process held before it.
struct Measured {
    double total = 0;
    long peak_kib = 0;

    // Times one run of `run` (false: it failed).
    template <class F>
    bool time(F&& run) {
        // Reset the high-water mark to what the process holds now.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long base_kib = status_kib("VmRSS");
        settle_disk();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = run();
        total += seconds_since(start);
        peak_kib = std::max(peak_kib, status_kib("VmHWM") - base_kib);
        return ok;
    }
    void report(benchmark::State& state) const {
        const Setup& s = setup();
        const double each = total / static_cast<double>(state.iterations());
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFile));
        state.counters["vs_raw_seal"] = s.raw_seconds / each;
        state.counters["vs_synced_write"] = s.synced_seconds / each;
        state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
    }
};

// Deletes an attachment a timed add made (untimed), so that the vault holds one at a time.
void delete_added(benchmark::State& state, const std::string& id) {
    state.PauseTiming();
    if (!with_vault([&](qf::vault::UnlockedVault& v) { return qf::attachments::delete_attachment(v, id).has_value(); }))
        state.SkipWithError("delete failed");
    state.ResumeTiming();
}

// The attachment the exports read, added once.
const std::string& exported_id() {
    Setup& s = setup();
    if (s.exported_id.empty()) {
        auto view = with_vault([&](qf::vault::UnlockedVault& v) { return qf::attachments::add_attachment(v, s.record, s.source); });
        if (!view) std::abort();
        s.exported_id = view->id;
    }
    return s.exported_id;
}

// Each export writes a new file, as one to a fresh name does: replacing the file of the run before
// would add the release of its blocks to the time.
void remove_export(benchmark::State& state, const std::filesystem::path& dest) {
    state.PauseTiming();
    std::filesystem::remove(dest);
    state.ResumeTiming();
}

void BM_AddAttachment(benchmark::State& state) {
    Setup& s = setup();
    Measured m;
    for (auto _ : state) {
        std::string id;
        const bool ok = m.time([&] {
            return with_vault([&](qf::vault::UnlockedVault& v) {
                auto view = qf::attachments::add_attachment(v, s.record, s.source);
                if (view) id = view->id;
                return view.has_value();
            });
        });
        if (!ok) {
            state.SkipWithError("add failed");
            return;
        }
        delete_added(state, id);
    }
    m.report(state);
}
BENCHMARK(BM_AddAttachment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

void BM_AddCommand(benchmark::State& state) {
    Setup& s = setup();
    const std::string args = "{\"recordId\":\"" + s.record + "\",\"sourcePath\":\"" + s.source.string() + "\"}";
    Measured m;
    for (auto _ : state) {
        std::optional<std::string> reply;
        if (!m.time([&] { return (reply = command("attachment_add", args)).has_value(); })) {
            state.SkipWithError("attachment_add failed");
            return;
        }
        delete_added(state, id_in(*reply));
    }
    m.report(state);
}
BENCHMARK(BM_AddCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

void BM_ExportAttachment(benchmark::State& state) {
    Setup& s = setup();
    const auto dest = s.dir / "exported.bin";
    const std::string& id = exported_id();
    Measured m;
    for (auto _ : state) {
        remove_export(state, dest);
        if (!m.time([&] {
                return with_vault([&](qf::vault::UnlockedVault& v) {
                    return qf::attachments::export_attachment(v, id, dest).has_value();
                });
            }))
            state.SkipWithError("export failed");
    }
    m.report(state);
}
BENCHMARK(BM_ExportAttachment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

void BM_ExportCommand(benchmark::State& state) {
    Setup& s = setup();
    const auto dest = s.dir / "exported.bin";
    const std::string args = "{\"attachmentId\":\"" + exported_id() + "\",\"destPath\":\"" + dest.string() + "\"}";
    Measured m;
    for (auto _ : state) {
        remove_export(state, dest);
        if (!m.time([&] { return command("attachment_export", args).has_value(); }))
            state.SkipWithError("attachment_export failed");
    }
    m.report(state);
}
BENCHMARK(BM_ExportCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

}  // namespace
