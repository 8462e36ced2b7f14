// Costs of the primitives everything else is measured against: one Argon2id derivation with the
// default parameters (lanes on threads, as the system runs it, and on one thread), and sealing and
// opening of 1 MiB values.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "crypto/kdf.hpp"

namespace {

// Both Argon2id benchmarks take this salt, the passphrase below and the parameters of
// default_params(), so their times differ only by how the derivation is run.
const qf::Bytes kSalt(32, 0x42);
constexpr std::string_view kPassphrase = "correct horse battery staple";

void BM_Argon2idDefaultParallelLanes(benchmark::State& state) {
    const qf::KdfParams params = qf::kdf::default_params();
    for (auto _ : state) {
        auto key = qf::kdf::derive_key(qf::as_bytes(kPassphrase), kSalt, params);
        if (!key) state.SkipWithError("derivation failed");
        benchmark::DoNotOptimize(key->data());
    }
}
// Wall time is needed here: by default the library reports the CPU time of the benchmark's own
// thread, which leaves out work done on the lanes' threads.
BENCHMARK(BM_Argon2idDefaultParallelLanes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Argon2idDefaultSequentialLanes(benchmark::State& state) {
    const qf::KdfParams params = qf::kdf::default_params();
    qf::Bytes out(32);
    for (auto _ : state) {
        // The braces zero the fields not set below: no secret, no associated data, no allocation
        // callbacks (Argon2 then uses its own allocation) and no flags.
        argon2_context ctx{};
        ctx.out = out.data();
        ctx.outlen = 32;
        // The context wants non-const pointers. Argon2 wipes the password only under a flag, and
        // flags stays 0, so the constant passphrase is not written to.
        ctx.pwd = const_cast<std::uint8_t*>(qf::as_bytes(kPassphrase).data());
        ctx.pwdlen = static_cast<std::uint32_t>(kPassphrase.size());
        ctx.salt = const_cast<std::uint8_t*>(kSalt.data());
        ctx.saltlen = static_cast<std::uint32_t>(kSalt.size());
        ctx.t_cost = params.t_cost;
        ctx.m_cost = params.m_cost_kib;
        ctx.lanes = params.parallelism;
        // Only the thread count changes. The lanes are an input of the hash and must stay at
        // params.parallelism, while the number of threads affects the time and not the key.
        ctx.threads = 1;
        ctx.version = ARGON2_VERSION_13;
        if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) state.SkipWithError("derivation failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Argon2idDefaultSequentialLanes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Seal1MiB(benchmark::State& state) {
    const qf::Key32 key = qf::Key32::random();
    const qf::Bytes aad = qf::aad::context({{"vault", "v"}, {"attachment", "a"}});
    const qf::Bytes value(1 << 20, 0x61);
    for (auto _ : state) {
        auto blob = qf::aead::seal(key, aad, value);
        benchmark::DoNotOptimize(blob->ct.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Seal1MiB)->Unit(benchmark::kMicrosecond);

void BM_Open1MiB(benchmark::State& state) {
    const qf::Key32 key = qf::Key32::random();
    const qf::Bytes aad = qf::aad::context({{"vault", "v"}, {"attachment", "a"}});
    // Sealed once, before the loop, so only opening is timed. The opening must use the same key
    // and associated data, or authentication fails.
    const auto blob = qf::aead::seal(key, aad, qf::Bytes(1 << 20, 0x61));
    for (auto _ : state) {
        auto plain = qf::aead::open(key, aad, *blob);
        benchmark::DoNotOptimize(plain->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Open1MiB)->Unit(benchmark::kMicrosecond);

// The stored form: Base64 JSON written and read back.
void BM_SealStrOpenStr1MiB(benchmark::State& state) {
    const qf::Key32 key = qf::Key32::random();
    const qf::Bytes aad = qf::aad::context({{"vault", "v"}});
    const std::string value(1 << 20, 'a');
    for (auto _ : state) {
        auto stored = qf::aead::seal_str(key, aad, value);
        auto text = qf::aead::open_str(key, aad, *stored);
        benchmark::DoNotOptimize(text->data());
    }
    // Counts 1 MiB of plain text per round trip, not per direction, and not the longer stored
    // text: Base64 alone turns 1,048,576 bytes into 1,398,104 characters.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_SealStrOpenStr1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
