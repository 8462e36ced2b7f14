// The single entry of the page's commands into the native core.
//
// The shell (and the test host) hands every command call to `Dispatcher::dispatch_command`, on any
// thread, typically the main thread. The dispatcher matches the name against the command names of the table
// (exact bytes), starts the command's handler as a task on the process-wide worker pool and
// returns at once; it never runs a handler itself and never waits for one. The task answers
// through `Invoke::reply` exactly once, on a worker thread: a shell that must answer on its main
// loop hands the reply over itself (g_main_context_invoke).
//
//   qf::AppState state(data_dir);
//   qf::commands::Dispatcher dispatcher(state);
//   dispatcher.dispatch("vault_status", "{}", [](qf::commands::Reply r) { ... });
//
// A reply is one of three forms, all carried as JSON text in `Reply::json`:
//   Kind::Ok     resolve the page's call with this JSON text (the command's result; "null" when none)
//   Kind::Error  reject with this JSON value: the error object
//                {"action":..,"code":..,"correlationId":..,"message":..,"retryable":..,"severity":..,"technical":..}
//   Kind::Text   reject with this JSON value: a plain JSON string, e.g. an argument decode error
//                "invalid args `recordId` for command `record_get`: command record_get missing required key
//                recordId" or "Command NAME not found" for a name that is no command (from `dispatch`).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/document.hpp"
#include "src/app/app.hpp"

namespace qf::commands {

struct Reply {
    enum class Kind { Ok, Error, Text };
    Kind kind = Kind::Ok;
    std::string json;

    static Reply ok(std::string json_text);
    static Reply error(const VaultError& error);
    static Reply text(std::string_view plain);
    bool resolved() const noexcept { return kind == Kind::Ok; }
};

struct Invoke {
    std::string command;
    std::string body = "{}";     // the JSON text of the argument object
    bool bytes_payload = false;  // the call carried raw bytes instead of JSON
    std::function<void(Reply)> reply;
};

// The largest argument body taken: room for the largest valid record (200 fields of 100 KiB, each
// byte escaped) with its labels. A larger body is refused unread with "INVALID_INPUT".
inline constexpr std::size_t max_argument_body_bytes = 128u << 20;
// The most JSON values one argument body may hold: the cap on every document from outside.
inline constexpr std::size_t max_argument_values = json::max_outside_values;

// Whether the name is one of the commands, compared byte for byte.
bool is_command(std::string_view name) noexcept;
// The command names, in table order.
std::span<const std::string_view> command_names() noexcept;

class Dispatcher {
  public:
    explicit Dispatcher(AppState& state) : state_(state) {}

    // True: the command's task has started and will reply. False: the name is no command; nothing
    // has started and the reply channel is dropped unanswered.
    bool dispatch_command(Invoke invoke);

    // dispatch_command that answers an unknown name itself with Kind::Text
    // "Command NAME not found" (on the calling thread; a long name is shown cut short).
    void dispatch(std::string_view name, std::string args_json, std::function<void(Reply)> done);

  private:
    AppState& state_;
};

}  // namespace qf::commands
