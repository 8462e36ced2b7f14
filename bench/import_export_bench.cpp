// Import of 10,000 rows, preview then commit, from a KeePassXC CSV export (its columns, every cell
// quoted, a group path per row) and from a Bitwarden JSON export, each in process and through the
// command dispatcher (the path the test host takes); and the plaintext export of 10,000 records.
//
// The reference, timed in the same run where the program is installed: `keepassxc-cli import` of
// the same rows as KeePass XML, less the same import of one row (which leaves out its key
// derivations and start-up). Counters: preview_s, commit_s, import_s (their sum), reference_s, and
// over_reference = import_s / reference_s (0 when keepassxc-cli is missing).
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "bench/bench_scale.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/status.hpp"
#include "src/import_export/import_export.hpp"
#include "src/records/records.hpp"
#include "src/session/session.hpp"
#include "tests/records/test_vault.hpp"

namespace {

using qf::testing::TestVault;
using Clock = std::chrono::steady_clock;

// Also the default count of write_rows and the number each import and export must report, so the
// files and the checks stay in step at any scale.
std::int64_t rows() { return qf::bench::scaled(10'000); }

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The values index the file names in write_rows and travel as benchmark arguments, so a new format
// needs a name at the same position there.
enum class Format { KeePassCsv, BitwardenJson, KeePassXml };

// Meant for the two imported formats only: KeePassXml is written for the reference program and
// would get the Bitwarden key here.
const char* format_key(Format f) { return f == Format::KeePassCsv ? "keepass_csv" : "bitwarden_json"; }

// Row i: a login in one of ten groups (folders), with user name, password, web address and notes.
std::string write_rows(const qf::testing::TempDir& dir, Format format, std::int64_t count = rows()) {
    const char* names[] = {"in.csv", "in.json", "in.xml"};
    // Each format has its own file name, so the reference's in.xml can go into the same directory
    // as the in.csv or in.json being measured.
    const std::string path = (dir.path() / names[static_cast<int>(format)]).string();
    std::ofstream out(path, std::ios::binary);
    const std::string when = "2026-12-16T02:30:16Z";
    if (format == Format::KeePassCsv) {
        out << "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\",\"Icon\",\"Last Modified\",\"Created\"\n";
        for (std::int64_t i = 0; i < count; ++i) {
            const std::string n = std::to_string(i);
            out << "\"Root/Group " << i % 10 << "\",\"Service " << n << "\",\"user" << n << "@example.org\",\"pw-" << n
                << "\",\"https://service" << n << ".example\",\"note " << n << "\",\"\",\"0\",\"" << when << "\",\""
                << when << "\"\n";
        }
    } else if (format == Format::BitwardenJson) {
        nlohmann::json doc = {{"encrypted", false}, {"folders", nlohmann::json::array()}, {"items", nlohmann::json::array()}};
        // The ids f0 to f9 are what the items' folderId refers to: item 23 goes into f3, named
        // "Group 3".
        for (int g = 0; g < 10; ++g) doc["folders"].push_back({{"id", "f" + std::to_string(g)}, {"name", "Group " + std::to_string(g)}});
        for (std::int64_t i = 0; i < count; ++i) {
            const std::string n = std::to_string(i);
            // The extra braces round the match and uri pairs make uris an array holding one
            // object; with one level fewer, nlohmann::json would make uris that object itself.
            doc["items"].push_back({{"type", 1},
                                    {"name", "Service " + n},
                                    {"notes", "note " + n},
                                    {"folderId", "f" + std::to_string(i % 10)},
                                    {"favorite", false},
                                    {"creationDate", "2026-12-16T02:30:16.000Z"},
                                    {"revisionDate", "2026-12-16T02:30:16.000Z"},
                                    {"login",
                                     {{"uris", {{{"match", nullptr}, {"uri", "https://service" + n + ".example"}}}},
                                      {"username", "user" + n + "@example.org"},
                                      {"password", "pw-" + n},
                                      {"totp", nullptr}}}});
        }
        out << doc.dump(1);
    } else {
        const auto uuid = [](std::int64_t k) {
            // 16 bytes, little-endian k, in Base64: unique per entry and group.
            static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            // Eighteen bytes and not sixteen, so that the loop below takes whole groups of three.
            // The last two stay zero and only supply the padding bits of the 22nd digit.
            std::uint8_t b[18] = {};
            for (int j = 0; j < 8; ++j) b[j] = static_cast<std::uint8_t>(k >> (8 * j));
            std::string s;
            for (int j = 0; j < 18; j += 3) {
                // Three bytes form 24 bits, cut into four digits from the top. For k = 1 the first
                // group is 0x010000, which gives "AQAA"; the rest is all "A".
                const unsigned v = (b[j] << 16) | (b[j + 1] << 8) | b[j + 2];
                for (int q = 3; q >= 0; --q) s.push_back(digits[(v >> (6 * q)) & 63]);
            }
            // Sixteen bytes need 22 digits and two padding signs, so the last two of the 24 digits
            // are replaced.
            return s.substr(0, 22) + "==";
        };
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile><Meta><Generator>bench"
               "</Generator><DatabaseName>bench</DatabaseName></Meta><Root><Group><UUID>"
            << uuid(1) << "</UUID><Name>Root</Name>\n";
        // Values go in unescaped, so they must not contain characters such as & or <. The
        // generated ones do not.
        const auto text = [&out](const char* key, const std::string& value) {
            out << "<String><Key>" << key << "</Key><Value>" << value << "</Value></String>";
        };
        for (int g = 0; g < 10; ++g) {
            // The number ranges keep the ids apart: 1 is the root, 2 to 11 are the groups, and
            // entries start at 100.
            out << "<Group><UUID>" << uuid(2 + g) << "</UUID><Name>Group " << g << "</Name>\n";
            // Entries are nested in their group, so the rows are taken in steps of ten: group 3
            // gets 3, 13, 23 and so on, the same grouping as i % 10 in the other formats. With a
            // count of 1 only group 0 has an entry, but all ten groups are written.
            for (std::int64_t i = g; i < count; i += 10) {
                const std::string n = std::to_string(i);
                out << "<Entry><UUID>" << uuid(100 + i) << "</UUID>";
                text("Title", "Service " + n);
                text("UserName", "user" + n + "@example.org");
                text("Password", "pw-" + n);
                text("URL", "https://service" + n + ".example");
                text("Notes", "note " + n);
                out << "</Entry>\n";
            }
            out << "</Group>\n";
        }
        out << "</Group></Root></KeePassFile>\n";
    }
    // The stream is closed as the function returns, so the file is complete before the caller uses
    // the path.
    return path;
}

// Seconds of `keepassxc-cli import` of the rows as XML less that of one row, the faster of two runs
// of each; nothing when the program is not installed, the import fails, or in a smoke run.
std::optional<double> keepassxc_reference(const qf::testing::TempDir& dir) {
    // Smoke mode is tested first, so such a run does not even start a shell to look for the
    // program.
    if (qf::bench::smoke() || std::system("command -v keepassxc-cli >/dev/null 2>&1") != 0) return std::nullopt;
    // Both files are called in.xml, so the single row needs a directory of its own or it would
    // overwrite the full set.
    qf::testing::TempDir one_dir;
    const std::string many = write_rows(dir, Format::KeePassXml);
    const std::string one = write_rows(one_dir, Format::KeePassXml, 1);
    const auto run = [](const std::string& xml) -> std::optional<double> {
        const std::string db = xml + ".kdbx";
        // Each file is imported twice, and the import creates a new database, so the one left by
        // the run before must go first.
        std::remove(db.c_str());
        // The password is asked for twice, hence two lines on standard input. The shell returns
        // the status of the last command in the pipe, so a failed import shows in status. The
        // paths stand in single quotes and must not contain one.
        const std::string command = "printf 'pw\\npw\\n' | keepassxc-cli import -q -p '" + xml + "' '" + db + "' >/dev/null 2>&1";
        const auto t = Clock::now();
        const int status = std::system(command.c_str());
        const double s = seconds_since(t);
        if (status != 0) return std::nullopt;
        return s;
    };
    const auto faster = [&run](const std::string& xml) -> std::optional<double> {
        // Taking the lower time damps noise from other load and cold caches. Both runs must
        // succeed for either to count.
        auto a = run(xml), b = run(xml);
        if (!a || !b) return std::nullopt;
        return std::min(*a, *b);
    };
    auto whole = faster(many);
    auto single = faster(one);
    if (!whole || !single) return std::nullopt;
    // Start-up and key derivation are in both times and cancel out: 3.0 s for all the rows and 1.2
    // s for one leave 1.8 s.
    return *whole - *single;
}

// The counters are assigned, not added up, so with several iterations the last one's figures
// stand. For 0.3 s of preview, 0.5 s of commit and a reference of 1.6 s, over_reference is 0.5.
void report(benchmark::State& state, double preview, double commit, std::optional<double> reference) {
    state.counters["preview_s"] = preview;
    state.counters["commit_s"] = commit;
    state.counters["import_s"] = preview + commit;
    state.counters["reference_s"] = reference.value_or(0);
    state.counters["over_reference"] = reference ? (preview + commit) / *reference : 0;
}

void BM_ImportTenThousandRows(benchmark::State& state) {
    const auto format = static_cast<Format>(state.range(0));
    qf::testing::TempDir dir;
    const std::string path = write_rows(dir, format);
    const auto reference = keepassxc_reference(dir);
    for (auto _ : state) {
        // A new vault for each iteration: with DedupeAction::Skip, rows left by an earlier import
        // could count as duplicates and the check on imported would fail. Creating it falls within
        // the benchmark's own time, so the import's cost is to be read from the counters.
        TestVault tv;
        auto t = Clock::now();
        auto made = qf::import_export::preview(tv.v(), format_key(format), path);
        const double preview = seconds_since(t);
        if (!made) {
            state.SkipWithError("preview failed");
            return;
        }
        t = Clock::now();
        // The preview's second member is moved into the commit, so one preview serves one commit.
        auto result = qf::import_export::import_commit(tv.v(), std::move(made->second), qf::import_export::DedupeAction::Skip,
                                                std::nullopt);
        const double commit = seconds_since(t);
        // The generated rows all differ, so even with Skip each of them has to be imported.
        if (!result || result->imported != rows()) {
            state.SkipWithError("commit failed");
            return;
        }
        report(state, preview, commit, reference);
    }
    state.SetLabel(format_key(format));
}
BENCHMARK(BM_ImportTenThousandRows)
    ->Arg(static_cast<int>(Format::KeePassCsv))
    ->Arg(static_cast<int>(Format::BitwardenJson))
    ->Iterations(qf::bench::iterations(1))
    ->Unit(benchmark::kMillisecond);

// The reply of one command through the dispatcher; the result's JSON, or nothing on an error.
std::optional<nlohmann::json> call(qf::commands::Dispatcher& d, std::string_view command, const nlohmann::json& args) {
    // Turns the callback into a blocking call: get() waits until the reply is set. The dispatcher
    // must answer exactly once; with no answer this waits for ever, and a second set_value would
    // throw.
    std::promise<qf::commands::Reply> done;
    auto answer = done.get_future();
    d.dispatch(command, args.dump(), [&](qf::commands::Reply r) { done.set_value(std::move(r)); });
    const qf::commands::Reply reply = answer.get();
    if (reply.kind != qf::commands::Reply::Kind::Ok) return std::nullopt;
    // Parsing the reply, like writing out the arguments, happens inside the callers' timed span,
    // so JSON handling is part of preview_s and commit_s on this path.
    return nlohmann::json::parse(reply.json);
}

void BM_ImportTenThousandRowsThroughCommands(benchmark::State& state) {
    const auto format = static_cast<Format>(state.range(0));
    qf::testing::TempDir dir;
    const std::string path = write_rows(dir, format);
    const auto reference = keepassxc_reference(dir);
    for (auto _ : state) {
        // Locals are destroyed in reverse order, so the dispatcher goes before the app it was
        // given, and the directory goes last.
        qf::testing::TempDir data;
        qf::AppState app(data.path());
        qf::commands::Dispatcher dispatcher(app);
        // A vault at the derivation policy's floor: the import derives no key.
        auto v = qf::session::create_vault(data.path() / "vault", "Personal", "correct horse battery",
                                           qf::KdfParams{"argon2id", 1, 8192, 1, 1});
        if (!v) {
            state.SkipWithError("create failed");
            return;
        }
        // The two commands below name no vault in their arguments, so it has to be installed in
        // the app before they are dispatched.
        qf::commands::install_open_vault(app, std::move(*v));
        auto t = Clock::now();
        auto previewed = call(dispatcher, "import_preview", {{"format", format_key(format)}, {"path", path}});
        const double preview = seconds_since(t);
        if (!previewed) {
            state.SkipWithError("preview failed");
            return;
        }
        t = Clock::now();
        // The token from the preview's reply is what ties the commit to the previewed rows; they
        // are not sent again. The other arguments match the direct benchmark: skip duplicates, no
        // target folder.
        auto committed = call(dispatcher, "import_commit",
                              {{"token", (*previewed)["token"]}, {"dedupeAction", "skip"}, {"folderId", nullptr}});
        const double commit = seconds_since(t);
        if (!committed || (*committed)["imported"] != rows()) {
            state.SkipWithError("commit failed");
            return;
        }
        report(state, preview, commit, reference);
    }
    state.SetLabel(format_key(format));
}
BENCHMARK(BM_ImportTenThousandRowsThroughCommands)
    ->Arg(static_cast<int>(Format::KeePassCsv))
    ->Arg(static_cast<int>(Format::BitwardenJson))
    ->Iterations(qf::bench::iterations(1))
    ->Unit(benchmark::kMillisecond);

void BM_ExportTenThousandRecords(benchmark::State& state) {
    // Static, so the three formats export the same records and the vault is filled once. It must
    // be declared before filled, whose initialiser uses it.
    static TestVault tv;
    static const bool filled = [] {
        qf::testing::TempDir dir;
        // The source file lives only as long as this lambda's directory, so preview and commit
        // both run inside it.
        auto made = qf::import_export::preview(tv.v(), "keepass_csv", write_rows(dir, Format::KeePassCsv));
        return made && qf::import_export::import_commit(tv.v(), std::move(made->second),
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
        // The order 0, 1, 2 for CSV, JSON and Markdown is repeated in the label below; change both
        // together.
        auto n = format == 0   ? qf::import_export::export_csv_logins(tv.v(), path, false)
                 : format == 1 ? qf::import_export::export_json(tv.v(), path, false)
                               : qf::import_export::export_markdown(tv.v(), path, false);
        // Each export returns how many records it wrote, and anything but the full number marks
        // the run as failed.
        if (!n || *n != rows()) state.SkipWithError("export failed");
    }
    state.SetLabel(format == 0 ? "csv" : format == 1 ? "json" : "markdown");
}
BENCHMARK(BM_ExportTenThousandRecords)->Arg(0)->Arg(1)->Arg(2)->Iterations(qf::bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace
