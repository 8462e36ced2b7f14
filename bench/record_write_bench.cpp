// Record writes one at a time: create (with its audit event, revision 1 and index entry) and
// update, in a vault growing to 10,000 records; and the refresh of one index entry in vaults of
// 1,000 and 100,000 records, which should cost the same in both (it reads only that record).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "src/records/index_refresh.hpp"
#include "src/records/storage.hpp"
#include "tests/records/test_vault.hpp"

namespace {

using qf::testing::TestVault;

qf::records::RecordDraft draft_of(std::int64_t n) {
    const std::string s = std::to_string(n);
    qf::records::RecordDraft d;
    d.recordType = "login";
    d.title = "Service " + s;
    d.fields = {{std::nullopt, "username", "Username", qf::SecretString("user" + s + "@example.org"), false, 0},
                {std::nullopt, "password", "Password", qf::SecretString("pw-" + s), true, 1},
                {std::nullopt, "url", "Website", qf::SecretString("https://service" + s + ".example"), false, 2}};
    return d;
}

void BM_CreateRecord(benchmark::State& state) {
    TestVault tv;
    std::vector<std::string> ids;
    std::int64_t n = 0;
    for (auto _ : state) {
        auto view = qf::records::create_record(tv.v(), draft_of(n++));
        if (!view) {
            state.SkipWithError("create failed");
            break;
        }
        ids.push_back(view->summary.id);
    }
    state.counters["records"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_CreateRecord)->Iterations(10'000)->Unit(benchmark::kMicrosecond);

void BM_UpdateRecord(benchmark::State& state) {
    static TestVault tv;
    static std::vector<std::string> ids = [] {
        std::vector<std::string> out;
        for (std::int64_t n = 0; n < 10'000; ++n) out.push_back(qf::records::create_record(tv.v(), draft_of(n), qf::records::CreationEvent::Unaudited)->summary.id);
        return out;
    }();
    std::size_t k = 0;
    for (auto _ : state) {
        auto view = qf::records::update_record(tv.v(), ids[(k * 7) % ids.size()], draft_of(static_cast<std::int64_t>(k) + 50'000),
                                               qf::records::ChangeType::Update);
        if (!view) {
            state.SkipWithError("update failed");
            break;
        }
        ++k;
    }
}
BENCHMARK(BM_UpdateRecord)->Iterations(1'000)->Unit(benchmark::kMicrosecond);

TestVault& filled(std::int64_t records) {
    static std::map<std::int64_t, std::unique_ptr<TestVault>> vaults;
    auto& slot = vaults[records];
    if (slot) return *slot;
    slot = std::make_unique<TestVault>();
    const std::string folder = slot->add_folder("Personal");
    const std::string tag = slot->add_tag("work");
    auto tx = qf::database::Transaction::begin(slot->db());
    for (std::int64_t i = 0; i < records; ++i) {
        const std::string n = std::to_string(i);
        const std::string id = slot->add_record(
            {.title = "Service " + n,
             .fields = {{.type = "username", .label = "Username", .value = "user" + n + "@example.org"},
                        {.type = "password", .label = "Password", .value = "pw-" + n, .sensitive = true, .sort = 1}},
             .folder = folder});
        slot->tag(id, tag);
    }
    qf::testing::require(tx->commit(), "commit");
    qf::testing::require(qf::records::rebuild_index(slot->v()), "build");
    return *slot;
}

std::string some_record(TestVault& tv) {
    return tv.v().index.docs()[tv.v().index.size() / 2].summary.id;
}

void BM_RefreshIndexEntry(benchmark::State& state) {
    TestVault& tv = filled(state.range(0));
    const std::string id = some_record(tv);
    for (auto _ : state) {
        if (!qf::records::refresh_index_entry(tv.v(), id)) {
            state.SkipWithError("refresh failed");
            break;
        }
    }
}
BENCHMARK(BM_RefreshIndexEntry)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
