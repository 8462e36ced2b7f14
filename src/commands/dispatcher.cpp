#include "src/commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <openssl/crypto.h>

#include "base/memory.hpp"
#include "contracts/error_payload.hpp"
#include "src/commands/frame.hpp"
#include "src/work/work.hpp"

namespace qf::commands {

Reply Reply::ok(std::string json_text) {
    return {Kind::Ok, std::move(json_text)};
}
Reply Reply::error(const VaultError& error) {
    return {Kind::Error, contracts::to_json(error.to_payload())};
}
Reply Reply::text(std::string_view plain) {
    return {Kind::Text, contracts::quote(plain)};
}

namespace {

// The names of the table grouped by length, so that a name is compared only with the names of
// its own length.
struct NameIndex {
    static constexpr std::size_t max_len = 32;
    std::array<std::vector<const Command*>, max_len + 1> by_length;
    std::vector<std::string_view> names;

    NameIndex() {
        for (const Command& c : command_table()) {
            if (c.name.size() > max_len) std::terminate();
            by_length[c.name.size()].push_back(&c);
            names.push_back(c.name);
        }
    }
    const Command* find(std::string_view name) const noexcept {
        if (name.size() > max_len) return nullptr;
        for (const Command* c : by_length[name.size()]) {
            if (std::memcmp(c->name.data(), name.data(), name.size()) == 0) return c;
        }
        return nullptr;
    }
};

const NameIndex& name_index() {
    static const NameIndex index;
    return index;
}

Reply run_command(const Command& command, AppState& state, Invoke& invoke) {
    Call call{command.name, nullptr, {}, invoke.bytes_payload};
    if (invoke.body.size() > max_argument_body_bytes) {
        secure_wipe(invoke.body.data(), invoke.body.size());
        return Reply::error(VaultError::invalid_input("the argument body is larger than " +
                                                      std::to_string(max_argument_body_bytes) + " bytes"));
    }
    // The parsed body keeps its strings in self-wiping buffers; the text is wiped here. A command
    // without arguments reads nothing of it, so it is not parsed at all.
    std::optional<json::Document> body;
    std::string parse_error;
    if (!command.keys.empty()) {
        json::ParseOptions options;
        options.max_values = max_argument_values;
        auto parsed = json::parse(invoke.body, options);
        if (parsed) {
            body.emplace(std::move(*parsed));
            call.body = &body->root();
        } else {
            parse_error = "the argument body is not valid JSON: " + parsed.error().to_string();
            call.parse_error = parse_error;
        }
    }
    secure_wipe(invoke.body.data(), invoke.body.size());
    Reply reply = [&] {
        try {
            return command.run(state, call);
        } catch (const std::exception&) {
            return Reply::error(VaultError::internal("command failed unexpectedly"));
        }
    }();
    return reply;
}

}  // namespace

const std::vector<Command>& command_table() {
    static const std::vector<Command> table = [] {
        Registry r;
        register_commands(r);
        return r.commands();
    }();
    return table;
}

const Command* find_command(std::string_view name) noexcept {
    return name_index().find(name);
}

bool is_command(std::string_view name) noexcept {
    return find_command(name) != nullptr;
}

std::span<const std::string_view> command_names() noexcept {
    return name_index().names;
}

bool Dispatcher::dispatch_command(Invoke invoke) {
    const Command* command = find_command(invoke.command);
    if (command == nullptr) return false;
    AppState* state = &state_;
    // After the pool's shutdown the task is dropped unrun and the reply channel with it.
    work::pool().post([command, state, invoke = std::move(invoke)]() mutable {
        Reply reply = run_command(*command, *state, invoke);
        const bool large = reply.json.size() >= memory::large_block_bytes;
        // The workers outlive OpenSSL's clean-up at exit, so each task hands back the per-thread
        // state it may have made (error queue, hash contexts) before it answers: once the caller
        // has its reply, nothing of the command is left on this thread.
        OPENSSL_thread_stop();
        // What the command's frames left on this thread's stack is gone before the caller has its
        // answer (the pool scrubs again after the task, for what the answer's delivery left).
        memory::scrub_stack();
        if (invoke.reply) invoke.reply(std::move(reply));
        // Writing a large answer leaves many freed pieces in this thread's heap.
        if (large) memory::return_free_memory();
    });
    return true;
}

void Dispatcher::dispatch(std::string_view name, std::string args_json, std::function<void(Reply)> done) {
    Invoke invoke{std::string(name), std::move(args_json), false, done};
    if (!dispatch_command(std::move(invoke))) {
        // The name is the caller's text: only a short prefix of it is echoed.
        std::size_t shown = std::min<std::size_t>(name.size(), 64);
        while (shown < name.size() && shown > 0 && (static_cast<unsigned char>(name[shown]) & 0xC0) == 0x80) --shown;
        const std::string named = std::string(name.substr(0, shown)) + (shown < name.size() ? "..." : "");
        if (done) done(Reply::text("Command " + named + " not found"));
    }
}

// --- frame ----------------------------------------------------------------------------------

void Registry::add(Command command) {
    if (find_if(commands_.begin(), commands_.end(),
                [&](const Command& c) { return c.name == command.name; }) != commands_.end()) {
        std::terminate();  // a name registered twice is a programming error
    }
    commands_.push_back(std::move(command));
}

void Registry::check_arity(std::string_view, std::size_t keys, std::size_t args) {
    if (keys != args) std::terminate();
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += reason;
    return out;
}

std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
}

bool gate_applies(Gate gate, bool reauth_for_export, bool flag) noexcept {
    switch (gate) {
        case Gate::None:
            return false;
        case Gate::Always:
            return true;
        case Gate::ReauthForExport:
            return reauth_for_export || flag;
    }
    return true;
}

}  // namespace qf::commands

