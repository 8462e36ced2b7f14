// The frame every command handler shares: argument decoding, the activity stamp, the vault slot
// and its gates, and the reply forms. Commands are registered in one table (table.cpp), one line
// each, with their argument keys, their frame policy and their body:
//
//   R.vault("record_get", {"recordId"}, [](vault::UnlockedVault& v, std::string id) { ... });
//   R.state("vault_status", {}, Stamp::Never, [](AppState& s) { ... });
//   R.stateless("generate_pin", {"length"}, [](std::uint32_t n) { ... });
//
// The argument types come from the body's parameter types; a body returns VaultResult<R> where R
// has a contract writer (std::nullptr_t answers null).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "contracts/contract.hpp"
#include "contracts/describe.hpp"
#include "contracts/error_payload.hpp"
#include "src/commands/dispatcher.hpp"
#include "base/error.hpp"
#include "src/app/app.hpp"

namespace qf::commands {

// When a command stores the time of user activity.
enum class Stamp {
    Before,        // before it takes the vault slot, whatever the outcome
    AfterSuccess,  // once the vault it opened is in the slot
    Never,
};
// How much of the frame a command uses.
enum class Policy {
    Stateless,  // takes no state at all
    Vault,      // the standard body: stamp, the vault slot held for the whole call
    State,      // the handler itself works on the state (sessions, selection, opening vaults)
};
// The re-authentication gates applied after the vault slot was found filled.
enum class Gate {
    None,
    ReauthForExport,  // when the setting reauthForExport is on
    Always,
};

// The argument as a command receives it before decoding.
struct Call {
    std::string_view command;
    const json::Value* body = nullptr;  // null when the body did not parse
    std::string_view parse_error;       // why it did not
    bool bytes_payload = false;
};

// The plain texts of argument failures.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);

// Reads argument `key` of type T from the call; the error is the complete plain text.
template <class T>
tl::expected<T, std::string> decode_arg(const Call& call, std::string_view key) {
    auto fail = [&](std::string_view reason) {
        return tl::unexpected(invalid_args(key, call.command, reason));
    };
    if (call.bytes_payload) return fail(bytes_payload(call.command, key));
    if (call.body == nullptr) return fail(call.parse_error);
    const json::Value* member = call.body->is_object() ? contracts::find_last(*call.body, key) : nullptr;
    if (member == nullptr) {
        if constexpr (contracts::is_optional<T>::value) {
            return T{};
        } else {
            return fail(missing_key(call.command, key));
        }
    }
    auto r = contracts::read<T>(*member);
    if (!r) return fail(r.error());
    return std::move(*r);
}

// Decodes the arguments in their order; the first failure ends the decoding.
template <class... A>
tl::expected<std::tuple<A...>, std::string> decode_args(const Call& call,
                                                        const std::vector<std::string_view>& keys) {
    std::tuple<std::optional<A>...> parts;
    std::optional<std::string> error;
    std::size_t i = 0;
    std::apply(
        [&](auto&... part) {
            (([&] {
                 const std::size_t index = i++;
                 if (error) return;
                 using T = typename std::remove_cvref_t<decltype(part)>::value_type;
                 auto r = decode_arg<T>(call, keys[index]);
                 if (r) {
                     part.emplace(std::move(*r));
                 } else {
                     error = std::move(r.error());
                 }
             }()),
             ...);
        },
        parts);
    if (error) return tl::unexpected(std::move(*error));
    return std::apply([](auto&... part) { return std::tuple<A...>(std::move(*part)...); }, parts);
}

template <class R>
Reply reply_of(VaultResult<R>&& result) {
    if (!result) return Reply::error(result.error());
    if constexpr (std::is_void_v<R>) {
        return Reply::ok("null");
    } else if constexpr (std::is_base_of_v<contracts::RawJson, R>) {
        // Already JSON (a list can be tens of megabytes): handed on, not written again.
        return Reply::ok(std::move(result->text));
    } else {
        return Reply::ok(contracts::to_json(*result));
    }
}

// The frame's own steps, for handlers that work on the state themselves.
// Stamps the activity time, takes the vault slot and runs `f(vault)` while holding it; VAULT_LOCKED
// when the slot is empty. The time is stamped again when the work ends, before the slot is let go:
// a command that outlasts the idle timeout (a synchronisation run, a backup, an import) does not
// leave the vault to be locked the moment it returns.
template <class F>
auto with_open_vault(AppState& state, F&& f) -> decltype(f(std::declval<vault::UnlockedVault&>())) {
    state.touch();
    return state.vault.with([&](Owned<vault::UnlockedVault>& slot) -> decltype(f(*slot)) {
        if (!slot) return tl::unexpected(VaultError(ErrorCode::VaultLocked));
        auto result = f(*slot);
        state.touch();
        return result;
    });
}

// The re-authentication gate on the open vault at time `now`; `flag` makes a ReauthForExport gate
// apply whatever the setting (export_plaintext's includeHighRisk).
VaultResult<void> check_gate(Gate gate, vault::UnlockedVault& open, std::int64_t now, bool flag = false);
// Whether a gate applies, given the setting reauthForExport.
bool gate_applies(Gate gate, bool reauth_for_export, bool flag) noexcept;
// The window is closed once the current second is later than its end; the end itself passes.
constexpr bool reauth_window_closed(std::int64_t now, std::int64_t reauth_until) noexcept {
    return now > reauth_until;
}

namespace detail {
template <class F>
struct fn_traits : fn_traits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
    using result = R;
    using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (C::*)(A...) const> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <class Tuple>
struct drop_first;
template <class H, class... T>
struct drop_first<std::tuple<H, T...>> {
    using type = std::tuple<T...>;
};
template <class Tuple>
struct decayed;
template <class... T>
struct decayed<std::tuple<T...>> {
    using type = std::tuple<std::decay_t<T>...>;
};
template <class Tuple>
struct Decoder;
template <class... A>
struct Decoder<std::tuple<A...>> {
    static auto decode(const Call& call, const std::vector<std::string_view>& keys) {
        return decode_args<A...>(call, keys);
    }
};
}  // namespace detail

// A command's argument types (in key order) and result type, for the interface's client.
struct Signature {
    std::vector<contracts::TypeInfo> args;
    contracts::TypeInfo result;
};

namespace detail {
template <class Args, class Result>
struct Describer;
template <class... A, class Result>
struct Describer<std::tuple<A...>, Result> {
    static Signature describe(contracts::Catalog& catalog) {
        Signature s;
        (s.args.push_back(catalog.type<A>()), ...);
        s.result = catalog.type<typename Result::value_type>();
        return s;
    }
};
}  // namespace detail

// One command of the table.
struct Command {
    std::string_view name;
    std::vector<std::string_view> keys;
    Policy policy = Policy::Vault;
    Stamp stamp = Stamp::Before;
    Gate gate = Gate::None;
    std::function<Reply(AppState&, const Call&)> run;
    Signature (*describe)(contracts::Catalog&) = nullptr;
};

class Registry {
  public:
    // The standard body: decode, stamp, take the vault slot (VAULT_LOCKED when empty), the gate,
    // then `body(vault, args...)` with the slot held for the whole call.
    template <class F>
    void vault(std::string_view name, std::initializer_list<std::string_view> keys, F body,
               Gate gate = Gate::None) {
        using Args = typename detail::decayed<
            typename detail::drop_first<typename detail::fn_traits<F>::args>::type>::type;
        using Result = typename detail::fn_traits<F>::result;
        check_arity(name, keys.size(), std::tuple_size_v<Args>);
        add({name, keys, Policy::Vault, Stamp::Before, gate,
             [body, gate, keys = std::vector<std::string_view>(keys)](AppState& state,
                                                                      const Call& call) -> Reply {
                 auto args = detail::Decoder<Args>::decode(call, keys);
                 if (!args) return Reply::text(args.error());
                 return reply_of(with_open_vault(state, [&](vault::UnlockedVault& open) {
                     using R = decltype(std::apply(
                         body, std::tuple_cat(std::forward_as_tuple(open), std::move(*args))));
                     if (gate != Gate::None) {
                         if (auto g = check_gate(gate, open, state.now()); !g)
                             return R(tl::unexpected(g.error()));
                     }
                     return std::apply(body, std::tuple_cat(std::forward_as_tuple(open), std::move(*args)));
                 }));
             },
             &detail::Describer<Args, Result>::describe});
    }

    // A handler that works on the state itself, with the stamp class it implements.
    template <class F>
    void state(std::string_view name, std::initializer_list<std::string_view> keys, Stamp stamp, F body) {
        using Args = typename detail::decayed<
            typename detail::drop_first<typename detail::fn_traits<F>::args>::type>::type;
        using Result = typename detail::fn_traits<F>::result;
        check_arity(name, keys.size(), std::tuple_size_v<Args>);
        add({name, keys, Policy::State, stamp, Gate::None,
             [body, keys = std::vector<std::string_view>(keys)](AppState& state, const Call& call) -> Reply {
                 auto args = detail::Decoder<Args>::decode(call, keys);
                 if (!args) return Reply::text(args.error());
                 return reply_of(
                     std::apply(body, std::tuple_cat(std::forward_as_tuple(state), std::move(*args))));
             },
             &detail::Describer<Args, Result>::describe});
    }

    // A command that takes no state: it never stamps and never waits for the vault.
    template <class F>
    void stateless(std::string_view name, std::initializer_list<std::string_view> keys, F body) {
        using Args = typename detail::decayed<typename detail::fn_traits<F>::args>::type;
        using Result = typename detail::fn_traits<F>::result;
        check_arity(name, keys.size(), std::tuple_size_v<Args>);
        add({name, keys, Policy::Stateless, Stamp::Never, Gate::None,
             [body, keys = std::vector<std::string_view>(keys)](AppState&, const Call& call) -> Reply {
                 auto args = detail::Decoder<Args>::decode(call, keys);
                 if (!args) return Reply::text(args.error());
                 return reply_of(std::apply(body, std::move(*args)));
             },
             &detail::Describer<Args, Result>::describe});
    }

    const std::vector<Command>& commands() const noexcept { return commands_; }

  private:
    void add(Command command);
    // Every argument has exactly one key; a table line that breaks this stops the program at start.
    static void check_arity(std::string_view name, std::size_t keys, std::size_t args);
    std::vector<Command> commands_;
};

// The table of the commands (table.cpp).
void register_commands(Registry& r);
// The built table, once per process.
const std::vector<Command>& command_table();
// The command of that name, or null.
const Command* find_command(std::string_view name) noexcept;

}  // namespace qf::commands
