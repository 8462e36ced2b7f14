// The test host: the real application state, dispatcher and command handlers behind an HTTP
// bridge bound to 127.0.0.1, without a window. A development tool only.
//
//   quillfern-test-host --data-dir DIR [--port N] [--ui DIR]
//
//   POST /invoke          {"cmd": NAME, "args": {...}} -> 200 {"ok": RESULT} or {"err": ERROR}
//   GET  /events          server-sent events of the core ("vault:locked", data null)
//   GET  /test/clipboard  {"text": the clipboard's text or null}
//   PUT  /test/clipboard  {"text": TEXT or null}: another program copies TEXT (null empties it)
//   POST /test/dialog     {"answer": PATH or null}: the answer of the next open or save dialog
//   GET  /test/opener     [{"cmd": "plugin:opener|...", "args": {...}}, ...]: what the page opened
//   POST /test/clock      {"advanceSeconds": N}: the core's clock moves N (0 or more) seconds forward;
//                         answers {"now": RFC 3339 text of the new time}
//   GET  /...             the built interface from --ui
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <pthread.h>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/memory.hpp"
#include "base/json/document.hpp"
#include "contracts/json_text.hpp"
#include "src/app/app.hpp"
#include "src/commands/commands.hpp"
#include "src/platform/credential_store.hpp"
#include "src/work/work.hpp"
#include "tools/test_host/bounded_server.hpp"

namespace {

using qf::commands::Reply;

// The events the core emitted, for every /events stream.
class EventHub {
  public:
    void emit(std::string name, std::string payload_json) {
        {
            std::lock_guard g(mutex_);
            log_.push_back(Event{std::move(name), std::move(payload_json)});
        }
        changed_.notify_all();
    }
    void close() {
        {
            std::lock_guard g(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    std::size_t size() {
        std::lock_guard g(mutex_);
        return log_.size();
    }
    // Waits for the event after `seen`; none once the hub closed (or after a quiet second, so a
    // stream whose client went away is noticed).
    std::optional<std::string> next(std::size_t seen) {
        std::unique_lock g(mutex_);
        changed_.wait_for(g, std::chrono::seconds(1), [&] { return closed_ || log_.size() > seen; });
        if (closed_ || log_.size() <= seen) return std::nullopt;
        return "event: " + log_[seen].name + "\ndata: " + log_[seen].payload + "\n\n";
    }
    bool closed() {
        std::lock_guard g(mutex_);
        return closed_;
    }

  private:
    struct Event {
        std::string name;
        std::string payload;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> log_;
    bool closed_ = false;
};

// The clipboard of the host: a text that tests read and overwrite.
class FakePasteboard : public qf::clipboard::Pasteboard {
  public:
    tl::expected<void, std::string> write_secret(std::string_view text) override {
        std::lock_guard g(mutex_);
        text_ = qf::SecretString(text);
        return {};
    }
    std::optional<qf::SecretString> read_text() override {
        std::lock_guard g(mutex_);
        return text_;
    }
    void clear() override {
        std::lock_guard g(mutex_);
        text_.reset();
    }
    void set(std::optional<std::string> text) {
        std::lock_guard g(mutex_);
        if (text) {
            text_ = qf::SecretString(*text);
        } else {
            text_.reset();
        }
    }

  private:
    std::mutex mutex_;
    std::optional<qf::SecretString> text_;
};

// Answers of the native dialogs, queued by tests; a dialog with no queued answer is cancelled.
class DialogScript {
  public:
    void push(nlohmann::json answer) {
        std::lock_guard g(mutex_);
        answers_.push_back(std::move(answer));
    }
    nlohmann::json next() {
        std::lock_guard g(mutex_);
        if (answers_.empty()) return nullptr;
        auto a = std::move(answers_.front());
        answers_.pop_front();
        return a;
    }

  private:
    std::mutex mutex_;
    std::deque<nlohmann::json> answers_;
};

// The opener's calls (links, files shown in the file manager), in order.
class OpenerLog {
  public:
    void add(nlohmann::json call) {
        std::lock_guard g(mutex_);
        calls_.push_back(std::move(call));
    }
    std::string dump() {
        std::lock_guard g(mutex_);
        return calls_.dump();
    }

  private:
    std::mutex mutex_;
    nlohmann::json calls_ = nlohmann::json::array();
};

// The host's clock: the system clock plus an offset that tests move forward, so that waiting
// periods (emergency access, the re-authentication window, the idle lock) can be passed at once.
class OffsetClock final : public qf::clock::Clock {
  public:
    qf::clock::Reading now() const override {
        qf::clock::Reading r = system_.now();
        r.seconds += offset_.load(std::memory_order_relaxed);
        return r;
    }
    void advance(std::int64_t seconds) { offset_.fetch_add(seconds, std::memory_order_relaxed); }

  private:
    qf::clock::SystemClock system_;
    std::atomic<std::int64_t> offset_{0};
};

// At most a century per step.
constexpr std::int64_t kMaxClockStep = 100LL * 366 * 86'400;

int usage() {
    std::cerr << "usage: quillfern-test-host --data-dir DIR [--port N] [--ui DIR]\n";
    return 2;
}

bool from_loopback(const httplib::Request& req) {
    return req.remote_addr == "127.0.0.1";
}

// Whether a request is one of this host's own: addressed to it by name (a page elsewhere that
// points a name of its own at 127.0.0.1 is refused), sent by no page or by the host's own page,
// and, when it has a body, one of JSON. Any web page the user visits could otherwise drive the
// vault through the browser.
int refusal(const httplib::Request& req, int port) {
    const std::string where = ":" + std::to_string(port);
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1" + where && host != "localhost" + where) return 403;
    if (req.has_header("Origin")) {
        const std::string origin = req.get_header_value("Origin");
        if (origin != "http://127.0.0.1" + where && origin != "http://localhost" + where) return 403;
    }
    if (req.method == "POST" || req.method == "PUT") {
        const std::string type = req.get_header_value("Content-Type");
        const std::string_view media = std::string_view(type).substr(0, type.find(';'));
        if (media != "application/json") return 415;
    }
    return 0;
}

// Requests are outside input: read with the cap on values the program's own bridge applies. The
// envelope of a command holds its argument body and two values of its own (the object and the
// command's name), so it refuses only bodies the dispatcher would refuse too.
qf::json::ParseOptions capped(std::size_t envelope_values = 0) {
    qf::json::ParseOptions options;
    options.max_values = qf::json::max_outside_values + envelope_values;
    return options;
}

// A request body read with the strict reader first (its nesting and value caps keep a hostile body
// from exhausting the stack or the memory); only text that passed it goes on to the general library.
std::optional<nlohmann::json> read_body(const std::string& text) {
    if (!qf::json::parse(text, capped())) return std::nullopt;
    auto body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded()) return std::nullopt;
    return body;
}

// With the charset named, cpp-httplib leaves the answer uncompressed: it would otherwise apply
// Brotli at its highest quality to every answer a browser asks for, which takes seconds for a
// list of thousands of records, a cost the program's own bridge does not have.
void answer_json(httplib::Response& res, const std::string& body) {
    res.set_content(body, "application/json; charset=utf-8");
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> ui_dir;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--data-dir") {
            data_dir = value;
        } else if (arg == "--ui") {
            ui_dir = value;
        } else if (arg == "--port") {
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (end == value.c_str() || *end != '\0' || n < 0 || n > 65535) return usage();
            port = static_cast<int>(n);
        } else {
            return usage();
        }
    }
    if (!data_dir) return usage();
    qf::memory::tune_allocator();

    // SIGTERM and SIGINT are taken by sigwait below, on the main thread only.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::error_code ec;
    std::filesystem::create_directories(*data_dir, ec);
    std::filesystem::permissions(*data_dir, std::filesystem::perms::owner_all, ec);

    // In place before anything reads the time, for the life of the process.
    static OffsetClock host_clock;
    static qf::clock::ScopedClock use_host_clock(host_clock);

    auto pasteboard = std::make_shared<FakePasteboard>();
    qf::clipboard::install(pasteboard);
    qf::commands::install_credential_store(qf::platform::make_secret_service_store());
    EventHub events;
    DialogScript dialogs;
    OpenerLog opener;
    // The setup step of the program: the state and the auto-lock's ticks, whose events go to /events.
    auto setup = qf::startup::setup_app(*data_dir, qf::startup::default_vault_access(),
                                        [&events](std::string_view name, std::string payload) {
                                            events.emit(std::string(name), std::move(payload));
                                        });
    if (!setup) {
        std::cerr << setup.error() << "\n";
        return 1;
    }
    // Released when main returns, after the pool has stopped and nothing can reach it any more.
    const std::unique_ptr<qf::AppState> owned_state(*setup);
    qf::AppState& state = *owned_state;
    qf::commands::Dispatcher dispatcher(state);

    // Bounded in what a client can make it hold: connections, slow requests, large bodies.
    test_host::BoundedServer server;
    // Answers go out at once: without it, a small answer on a kept-alive connection waits for the
    // previous one's acknowledgement (Nagle's algorithm against delayed ACKs, about 40 ms).
    server.set_tcp_nodelay(true);
    int bound = 0;  // set once listening, before the first request is served
    // A body past the command layer's own limit is refused before it is read.
    server.set_payload_max_length(qf::commands::max_argument_body_bytes + 4096);
    server.set_pre_routing_handler([&bound, &server](const httplib::Request& req, httplib::Response& res) {
        // Nothing is compressed: over loopback it saves no time, and the library would compress
        // every answer again at Brotli's highest quality (most of a second for the script, and the
        // charset trick of answer_json cannot keep it off text/html and text/css). The request is
        // the library's own object, handed over as const only by the handler's signature.
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        if (!from_loopback(req)) {
            res.status = 403;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (const int status = refusal(req, bound); status != 0) {
            res.status = status;
            return httplib::Server::HandlerResponse::Handled;
        }
        server.admit_body(req);
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Each answered request leaves its handler's frames (arguments and replies among them) below
    // the library's: the logger runs once the answer is written, on the same thread.
    server.set_logger([](const httplib::Request&, const httplib::Response&) { qf::memory::scrub_stack(); });

    server.Post("/invoke", [&](const httplib::Request& req, httplib::Response& res) {
        // The strict reader keeps the arguments as their own text: they reach the command layer as
        // sent, and are parsed once, there.
        auto parsed = qf::json::parse(req.body, capped(2));
        const qf::json::Value* cmd = parsed && parsed->root().is_object() ? parsed->root().find("cmd") : nullptr;
        if (cmd == nullptr || !cmd->is_string()) {
            res.status = 400;
            res.set_content("expected {\"cmd\": NAME, \"args\": {...}}", "text/plain");
            return;
        }
        const qf::json::Value* args_value = parsed->root().find("args");
        const std::string name(cmd->text());
        std::string args = args_value != nullptr
                               ? req.body.substr(args_value->begin(), args_value->end() - args_value->begin())
                               : std::string("{}");
        // The shell's own commands, answered by the doubles.
        if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
            answer_json(res, "{\"ok\":" + dialogs.next().dump() + "}");
            return;
        }
        if (name == "plugin:dialog|message") {
            answer_json(res, "{\"ok\":null}");
            return;
        }
        if (name == "plugin:opener|open_url" || name == "plugin:opener|reveal_item_in_dir") {
            opener.add({{"cmd", name}, {"args", read_body(args).value_or(nlohmann::json::object())}});
            answer_json(res, "{\"ok\":null}");
            return;
        }
        std::promise<Reply> done;
        auto answer = done.get_future();
        dispatcher.dispatch(name, std::move(args), [&done](Reply r) { done.set_value(std::move(r)); });
        // The reply's text becomes the answer's body in place: a long list is never held twice.
        Reply reply = answer.get();
        reply.json.insert(0, reply.resolved() ? "{\"ok\":" : "{\"err\":");
        reply.json += '}';
        res.body = std::move(reply.json);
        res.set_header("Content-Type", "application/json; charset=utf-8");
    });

    server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
        const std::size_t start = events.size();
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream", [&events, seen = start](std::size_t, httplib::DataSink& sink) mutable {
                while (!events.closed()) {
                    if (!sink.is_writable()) return false;
                    if (auto text = events.next(seen)) {
                        ++seen;
                        if (!sink.write(text->data(), text->size())) return false;
                        return true;
                    }
                }
                sink.done();
                return true;
            });
    });

    server.Get("/test/clipboard", [&](const httplib::Request&, httplib::Response& res) {
        auto text = pasteboard->read_text();
        answer_json(res,
                    std::string("{\"text\":") + (text ? qf::contracts::quote(text->view()) : "null") + "}");
    });
    server.Put("/test/clipboard", [&](const httplib::Request& req, httplib::Response& res) {
        const nlohmann::json body = read_body(req.body).value_or(nullptr);
        if (!body.is_object() || !body.contains("text") ||
            !(body["text"].is_string() || body["text"].is_null())) {
            res.status = 400;
            return;
        }
        pasteboard->set(body["text"].is_string() ? std::optional<std::string>(body["text"].get<std::string>())
                                                 : std::nullopt);
        answer_json(res, "null");
    });
    server.Get("/test/opener",
               [&](const httplib::Request&, httplib::Response& res) { answer_json(res, opener.dump()); });
    server.Post("/test/dialog", [&](const httplib::Request& req, httplib::Response& res) {
        const nlohmann::json body = read_body(req.body).value_or(nullptr);
        if (!body.is_object() || !body.contains("answer")) {
            res.status = 400;
            return;
        }
        dialogs.push(body["answer"]);
        answer_json(res, "null");
    });

    server.Post("/test/clock", [&](const httplib::Request& req, httplib::Response& res) {
        const nlohmann::json body = read_body(req.body).value_or(nullptr);
        if (!body.is_object() || !body.contains("advanceSeconds") || !body["advanceSeconds"].is_number_integer() ||
            body["advanceSeconds"].get<std::int64_t>() < 0 ||
            body["advanceSeconds"].get<std::int64_t>() > kMaxClockStep) {
            res.status = 400;
            res.set_content("expected {\"advanceSeconds\": N} with N a whole number of seconds, 0 or more",
                            "text/plain");
            return;
        }
        host_clock.advance(body["advanceSeconds"].get<std::int64_t>());
        answer_json(res, "{\"now\":" + qf::contracts::quote(qf::clock::now_rfc3339()) + "}");
    });

    if (ui_dir && !server.set_mount_point("/", ui_dir->string())) {
        std::cerr << "no such interface directory: " << ui_dir->string() << "\n";
        return 1;
    }

    bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0 || !server.set_backlog(128)) {
        std::cerr << "cannot listen on 127.0.0.1\n";
        return 1;
    }
    std::thread serving([&] { server.listen_after_bind(); });
    std::cout << "listening on http://127.0.0.1:" << bound << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    events.close();
    server.stop();
    serving.join();
    // The auto-lock's ticks emit into `events`: they stop before it goes.
    qf::work::shutdown();
    return 0;
}
