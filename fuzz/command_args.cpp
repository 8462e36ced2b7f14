// Command argument bodies through the dispatcher's decoding: the input is the argument JSON of every
// command that needs the open vault. No vault is open, so each command decodes its arguments and
// then answers VAULT_LOCKED (or its decode error): nothing past the decoding runs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/document.hpp"
#include "src/commands/commands.hpp"
#include "src/app/app.hpp"

using namespace qf::commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static qf::AppState state("/nonexistent/qf-fuzz");
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // As the dispatcher builds the call from the body.
    qf::json::ParseOptions options;
    options.max_values = max_argument_values;
    auto body = qf::json::parse(text, options);
    std::string parse_error;
    const qf::json::Value* root = nullptr;
    if (body) {
        root = &body->root();
    } else {
        parse_error = "the argument body is not valid JSON: " + body.error().to_string();
    }
    for (const Command& command : command_table()) {
        if (command.policy != Policy::Vault) continue;
        Call call{command.name, root, parse_error, false};
        Reply reply = command.run(state, call);
        // A body that decodes reaches the vault slot, which is empty.
        if (reply.kind == Reply::Kind::Ok) __builtin_trap();
        if (reply.kind == Reply::Kind::Error && reply.json.find("VAULT_LOCKED") == std::string::npos)
            __builtin_trap();
    }
    return 0;
}
