// Record writes one at a time: create (with its audit event, revision 1 and index entry) and
// update, in a vault growing to 10,000 records; and the refresh of one index entry in vaults of
// 1,000 and 100,000 records, which should cost the same in both (it reads only that record).
//
// Each write is set against three references timed in the same run: one XChaCha20-Poly1305 seal of
// a short value (a write seals about eight), one committed single-row SQLite insert on a connection
// opened as the vault's is (a write commits once), and one flushed write of as many bytes as a
// write of the benchmark adds to the database's log (one write and one fdatasync of a file: what an
// answer that is on the disk cannot do without; written over blocks the file already has, as the
// log's are once a vault has been written to). The flushed write, whose time swings with the
// machine's other writes, is taken in turn with as many writes of the benchmark after its loop, so
// that over_flushed_write sets the two against each other under the same load. The counters:
// create_us / update_us (the loop's mean), seal_us, insert_us, flushed_write_us, log_bytes (per
// write), and the ratios over_seal, over_insert and over_flushed_write.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "bench/bench_scale.hpp"
#include "base/files.hpp"
#include "base/uuid.hpp"
#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "src/records/records.hpp"
#include "tests/records/test_vault.hpp"

namespace {

using qf::testing::TestVault;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t, std::int64_t n) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count() / static_cast<double>(n);
}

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

// Microseconds of one seal of a short field value under its associated data.
double seal_micros(std::int64_t n) {
    const qf::Key32 key = qf::Key32::random();
    const qf::Bytes aad = qf::aad::context({{"vault", "v"}, {"record", "r"}, {"field", "f"}, {"part", "value"}});
    const auto t = Clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        auto sealed = qf::aead::seal_str(key, aad, "user12345@example.org");
        benchmark::DoNotOptimize(sealed->data());
    }
    return micros_since(t, n);
}

// Microseconds of one committed insert of a row (a random id and 200 bytes) into a table with a
// text primary key, on a connection with the vault's settings.
double insert_micros(std::int64_t n) {
    qf::testing::TempDir dir;
    auto db = qf::database::open(dir.path() / "reference.db");
    qf::testing::require(db, "open");
    qf::testing::require(qf::database::exec_batch(*db, "CREATE TABLE t (id TEXT PRIMARY KEY, body BLOB NOT NULL)"),
                         "create");
    const qf::Bytes body(200, 0x61);
    const auto t = Clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        auto tx = qf::database::Transaction::begin(*db);
        auto insert = qf::database::Statement::prepare(*db, "INSERT INTO t (id, body) VALUES (?1, ?2)");
        insert->bind_text(1, qf::uuid::new_v4_string()).bind_blob(2, body);
        if (!insert->run() || !tx->commit()) std::abort();
    }
    return micros_since(t, n);
}

// The bytes one write adds to the log: the log is emptied, `writes` of them made, and its size
// (less its 32-byte header) shared out. Each of the writes is a write of the benchmark.
template <typename Write>
std::uint64_t log_bytes_per_write(TestVault& tv, int writes, Write write) {
    qf::database::checkpoint(tv.db());
    const auto wal = qf::database::file_name(tv.db()).string() + "-wal";
    for (int i = 0; i < writes; ++i) write();
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(wal, ec);
    return ec || size <= 32 ? 0 : (size - 32) / static_cast<std::uint64_t>(writes);
}

// Writes of `bytes` bytes to a file, each flushed, as a log is written: in turn over 32 MiB, then
// again from the start, as the log's file is reused. The span is written and flushed once first:
// the log of a vault in use already has its blocks, so its commits overwrite them rather than grow
// the file (which costs a flush more).
class FlushedWrites {
public:
    explicit FlushedWrites(std::uint64_t bytes)
        : fd_(::open((dir_.path() / "reference.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)),
          data_(bytes, 'x'),
          wrap_(std::max<std::uint64_t>(bytes, bytes == 0 ? 0 : (32u << 20) / bytes * bytes)) {
        if (!fd_.valid() || bytes == 0) return;
        for (at_ = 0; at_ < wrap_; at_ += bytes) write_at(at_);
        if (::fdatasync(fd_.get()) != 0) std::abort();
        at_ = 0;
    }
    bool usable() const { return fd_.valid() && !data_.empty(); }
    // Microseconds of one write and its flush.
    double once() {
        const auto t = Clock::now();
        write_at(at_);
        if (::fdatasync(fd_.get()) != 0) std::abort();
        at_ = (at_ + data_.size()) % wrap_;
        return micros_since(t, 1);
    }

private:
    void write_at(std::uint64_t at) {
        if (::pwrite(fd_.get(), data_.data(), data_.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(data_.size()))
            std::abort();
    }
    qf::testing::TempDir dir_;
    qf::files::Fd fd_;
    std::vector<char> data_;
    std::uint64_t wrap_, at_ = 0;
};

// A write of the benchmark and a flushed write of its log bytes, taken in turn `rounds` times so
// that both meet the same load: the mean microseconds of each.
template <typename Write>
std::pair<double, double> in_turn(std::int64_t rounds, std::uint64_t bytes, Write write) {
    FlushedWrites reference(bytes);
    if (!reference.usable()) return {0, 0};
    double written = 0, flushed = 0;
    for (std::int64_t i = 0; i < rounds; ++i) {
        const auto t = Clock::now();
        write();
        written += micros_since(t, 1);
        flushed += reference.once();
    }
    return {written / static_cast<double>(rounds), flushed / static_cast<double>(rounds)};
}

// The references beside `write_us` (the mean of the benchmark's loop); the flushed write is set
// against writes made in turn with it after the loop.
template <typename Write>
void set_references(benchmark::State& state, const char* name, double write_us, std::uint64_t log_bytes, Write write) {
    const double seal = seal_micros(qf::bench::scaled(10'000));
    const double insert = insert_micros(qf::bench::scaled(2'000));
    const auto [turn_write, flushed] = in_turn(qf::bench::scaled(300), log_bytes, write);
    state.counters[name] = write_us;
    state.counters["seal_us"] = seal;
    state.counters["insert_us"] = insert;
    state.counters["flushed_write_us"] = flushed;
    state.counters["log_bytes"] = static_cast<double>(log_bytes);
    state.counters["over_seal"] = write_us / seal;
    state.counters["over_insert"] = write_us / insert;
    state.counters["over_flushed_write"] = flushed > 0 ? turn_write / flushed : 0;
}

void BM_CreateRecord(benchmark::State& state) {
    TestVault tv;
    std::int64_t n = 0;
    const auto t = Clock::now();
    for (auto _ : state) {
        auto view = qf::records::create_record(tv.v(), draft_of(n++));
        if (!view) {
            state.SkipWithError("create failed");
            return;
        }
    }
    const double create = micros_since(t, n);
    state.counters["records"] = static_cast<double>(n);
    const auto write = [&] { (void)qf::records::create_record(tv.v(), draft_of(n++)); };
    const std::uint64_t log_bytes = log_bytes_per_write(tv, 20, write);
    set_references(state, "create_us", create, log_bytes, write);
}
BENCHMARK(BM_CreateRecord)->Iterations(qf::bench::scaled(10'000))->Unit(benchmark::kMicrosecond);

void BM_UpdateRecord(benchmark::State& state) {
    static TestVault tv;
    static std::vector<std::string> ids = [] {
        std::vector<std::string> out;
        for (std::int64_t n = 0; n < qf::bench::scaled(10'000); ++n)
            out.push_back(qf::records::create_record(tv.v(), draft_of(n), qf::records::CreationEvent::Unaudited)
                              ->summary.id);
        return out;
    }();
    std::size_t k = 0;
    const auto t = Clock::now();
    for (auto _ : state) {
        auto view = qf::records::update_record(tv.v(), ids[(k * 7) % ids.size()],
                                               draft_of(static_cast<std::int64_t>(k) + 50'000),
                                               qf::records::ChangeType::Update);
        if (!view) {
            state.SkipWithError("update failed");
            return;
        }
        ++k;
    }
    const double update = micros_since(t, static_cast<std::int64_t>(k));
    const auto write = [&] {
        (void)qf::records::update_record(tv.v(), ids[(k * 7) % ids.size()], draft_of(static_cast<std::int64_t>(k) + 50'000),
                                         qf::records::ChangeType::Update);
        ++k;
    };
    const std::uint64_t log_bytes = log_bytes_per_write(tv, 20, write);
    set_references(state, "update_us", update, log_bytes, write);
}
BENCHMARK(BM_UpdateRecord)->Iterations(qf::bench::scaled(1'000))->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_RefreshIndexEntry)->Arg(qf::bench::scaled(1'000))->Arg(qf::bench::scaled(100'000))->Unit(benchmark::kMicrosecond);

}  // namespace
