// A first synchronisation of a vault of 1,000 and of 10,000 records (three fields each) between two
// devices through a local folder: the push of every record on the first device, then the pull of
// every record on the second. Reported: the seconds of each, and the time per record at 10,000
// over that at 1,000 for each ("push_ratio", "pull_ratio"; 1 is linear growth, anything that reads
// the whole vault or the whole folder per record makes it about 10).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "src/rows/table_dump.hpp"
#include "src/devices/registry.hpp"
#include "src/sync/config.hpp"
#include "src/sync/run.hpp"
#include "tests/records/test_vault.hpp"

namespace {

using qf::testing::require;

void register_device(qf::vault::UnlockedVault& in, const qf::vault::UnlockedVault& device) {
    const qf::DevicePublic pub = device.identity.public_keys();
    auto insert = qf::database::Statement::prepare(
        in.conn, "INSERT INTO devices (id, vault_id, public_signing_key, public_exchange_key, created_at, "
                 "trust_state, is_self) VALUES (?1, ?2, ?3, ?4, '2026-01-01T00:00:00Z', 'trusted', ?5)");
    require(insert, "devices");
    insert->bind_text(1, device.device_id)
        .bind_text(2, in.vault_id)
        .bind_blob(3, pub.signing)
        .bind_blob(4, pub.exchange)
        .bind_int(5, &in == &device ? 1 : 0);
    require(insert->run(), "devices");
}

// The second device: the first's vault row and domain keys, an identity of its own, no records.
struct Peer {
    qf::testing::TempDir dir;
    std::unique_ptr<qf::vault::UnlockedVault> open;

    explicit Peer(qf::testing::TestVault& first) {
        auto db = qf::database::open(dir.path() / "vault.db");
        require(db && qf::database::migrate(*db), "open and migrate");
        for (std::string_view table : {"vault_meta", "domain_keys"}) {
            auto rows = qf::rows::dump_table(first.db(), table);
            require(rows, "dump");
            require(qf::rows::restore_table(*db, table, qf::rows::table_spec(table)->blob_columns, *rows),
                    "restore");
        }
        auto domains = qf::vault::load_domain_keys(*db, first.id(), first.master());
        require(domains, "domain keys");
        open = std::make_unique<qf::vault::UnlockedVault>(
            std::move(*db), first.id(), dir.path(), qf::vault::VaultKeys{first.master().clone(), std::move(*domains)},
            qf::search::SearchIndex{}, qf::uuid::new_v4_string(), qf::DeviceIdentity::generate(), 0);
    }
};

struct Timing {
    double push = 0, pull = 0;
};

Timing first_sync(int records) {
    qf::testing::TestVault a;
    for (int i = 0; i < records; ++i) {
        const std::string n = std::to_string(i);
        a.add_record({.title = "Account " + n,
                      .fields = {{.type = "username", .label = "User", .value = "user" + n + "@example.com"},
                                 {.type = "password", .label = "Password", .value = "pw-" + n + "-Xq9!", .sensitive = true},
                                 {.type = "url", .label = "Web", .value = "https://site" + n + ".example.com/login"}}});
    }
    Peer b(a);
    for (qf::vault::UnlockedVault* in : {&a.v(), b.open.get()}) {
        register_device(*in, a.v());
        register_device(*in, *b.open);
    }
    qf::testing::TempDir folder;
    require(qf::sync::configure_local_folder(a.v(), folder.path().string()), "configure a");
    require(qf::sync::configure_local_folder(*b.open, folder.path().string()), "configure b");

    Timing t;
    auto start = std::chrono::steady_clock::now();
    qf::sync::LastRun last_a, last_b;
    auto pushed = qf::sync::sync_now(a.v(), last_a);
    t.push = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    require(pushed && pushed->pushed == static_cast<std::uint32_t>(records), "push");
    start = std::chrono::steady_clock::now();
    auto pulled = qf::sync::sync_now(*b.open, last_b);
    t.pull = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    require(pulled && pulled->pulled == static_cast<std::uint32_t>(records), "pull");
    return t;
}

void BM_FirstSync(benchmark::State& state) {
    Timing small, large;
    for (auto _ : state) {
        small = first_sync(1'000);
        large = first_sync(10'000);
    }
    state.counters["push_s_1k"] = small.push;
    state.counters["pull_s_1k"] = small.pull;
    state.counters["push_s_10k"] = large.push;
    state.counters["pull_s_10k"] = large.pull;
    state.counters["push_ratio"] = (large.push / 10'000) / (small.push / 1'000);
    state.counters["pull_ratio"] = (large.pull / 10'000) / (small.pull / 1'000);
}
BENCHMARK(BM_FirstSync)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
