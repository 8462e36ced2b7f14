#include "src/platform/program.hpp"

#include <utility>

#include "src/commands/commands.hpp"
#include "src/platform/fatal.hpp"
#include "src/work/work.hpp"

namespace qf::shell {
namespace {

// Made by the setup step on the main thread before any command arrives; never freed.
struct Core {
    AppState* state = nullptr;
    commands::Dispatcher* dispatcher = nullptr;
    startup::VaultAccess access;
    EventSink emit;
};
Core* g_core = nullptr;

}  // namespace

Program core_program(startup::VaultAccess access, std::function<void(AppState&, EventSink)> on_state) {
    g_core = new Core{nullptr, nullptr, std::move(access), {}};
    Program program;
    program.setup = [on_state = std::move(on_state)](const std::filesystem::path& data_dir,
                                                     EventSink shell_emit) -> tl::expected<void, std::string> {
        // A lock the core makes on its own starts the page afresh, and the fresh page hears of it:
        // it shows the unlock screen, and nothing of the old page stays readable.
        EventSink emit = [shell_emit](std::string_view event, std::string payload) {
            if (event == startup::locked_event) {
                restart_page(event, std::move(payload));
                return;
            }
            shell_emit(event, std::move(payload));
        };
        g_core->emit = emit;
        auto state = startup::setup_app(data_dir, g_core->access, emit);
        if (!state) fatal(state.error());
        g_core->state = *state;
        g_core->dispatcher = new commands::Dispatcher(**state);
        if (on_state) on_state(**state, std::move(emit));
        return {};
    };
    program.dispatch = [](std::string name, std::string args, ReplyFn reply) {
        // The lock command's page is started afresh once it has its answer, as after any lock.
        const bool locks = std::string_view(name) == std::string_view("vault_lock");
        return g_core->dispatcher->dispatch_command(
            {std::move(name), std::move(args), false, [reply = std::move(reply), locks](commands::Reply answer) {
                 reply({answer.resolved(), std::move(answer.json)});
                 if (locks) restart_page();
             }});
    };
    program.lock_on_window_destroyed = [] {
        if (g_core->state) startup::lock_on_window_destroyed(*g_core->state, g_core->access);
    };
    program.on_minimised = [] {
        if (!g_core->state) return;
        // The vault slot may be held by a long command: the lock waits for it on the pool.
        (void)work::pool().post([] { startup::lock_on_minimise(*g_core->state, g_core->access, g_core->emit); });
    };
    return program;
}

}  // namespace qf::shell
