// Commands through the dispatcher over a real application state in a temporary data directory:
// JSON in, the reply out, with a credential-store double and a clipboard double installed.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/kdf.hpp"
#include "src/app/app.hpp"
#include "src/commands/credential_store.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/commands/status.hpp"
#include "tests/commands/dispatch_fixture.hpp"
#include "src/database/database.hpp"
#include "src/session/session.hpp"
#include "tests/base/fs_fixtures.hpp"

namespace qf::commands::test {

inline constexpr const char* kPassphrase = "correct horse battery";

// The store as a map; `fail_with` makes every call fail with that description.
class FakeCredentialStore : public CredentialStore {
  public:
    tl::expected<void, std::string> set(const CredentialItem& item, std::string_view secret) override {
        std::lock_guard g(mutex_);
        if (fail_with) return tl::unexpected(*fail_with);
        items[key(item)] = std::string(secret);
        return {};
    }
    tl::expected<SecretString, std::string> get(const CredentialItem& item) override {
        std::lock_guard g(mutex_);
        if (fail_with) return tl::unexpected(*fail_with);
        auto it = items.find(key(item));
        if (it == items.end()) return tl::unexpected(std::string("no such item"));
        return SecretString(it->second);
    }
    // Removing an absent item succeeds, whereas `get` on one is an error.
    tl::expected<void, std::string> remove(const CredentialItem& item) override {
        std::lock_guard g(mutex_);
        if (fail_with) return tl::unexpected(*fail_with);
        items.erase(key(item));
        return {};
    }
    tl::expected<bool, std::string> holds(const CredentialItem& item) override {
        std::lock_guard g(mutex_);
        if (fail_with) return tl::unexpected(*fail_with);
        return items.count(key(item)) > 0;
    }
    // The line break keeps service and account apart: without it, `ab` with `c` and `a` with `bc`
    // would share one key.
    static std::string key(const CredentialItem& item) { return item.service + "\n" + item.account; }

    std::map<std::string, std::string> items;
    std::optional<std::string> fail_with;

  private:
    std::mutex mutex_;
};

// A clipboard that holds one text; timed clearings are kept to be run by the test.
class FakeClipboard : public clipboard::Pasteboard {
  public:
    // A refused write leaves the earlier text in place. `refuse` affects only this call; reading
    // and clearing go on working.
    tl::expected<void, std::string> write_secret(std::string_view text) override {
        std::lock_guard g(mutex_);
        if (refuse) return tl::unexpected(std::string("refused"));
        text_ = std::string(text);
        return {};
    }
    std::optional<SecretString> read_text() override {
        std::lock_guard g(mutex_);
        if (!text_) return std::nullopt;
        return SecretString(*text_);
    }
    void clear() override {
        std::lock_guard g(mutex_);
        text_.reset();
    }
    std::optional<std::string> text() {
        std::lock_guard g(mutex_);
        return text_;
    }
    void set(std::string text) {
        std::lock_guard g(mutex_);
        text_ = std::move(text);
    }
    bool refuse = false;

  private:
    std::mutex mutex_;
    // No value means an empty clipboard, which differs from holding an empty text.
    std::optional<std::string> text_;
};

// A command as the bridge hands it over, answered on `d`.
inline Answer invoke_on(Dispatcher& d, std::string_view name, std::string body) {
    // Waits for the reply, so callers can treat a command as a plain function. The callback refers
    // to the local `done`, which stays alive while `get` waits. If the dispatcher does not take
    // the command, the function returns at once, as no reply would arrive to end the wait.
    std::promise<Reply> done;
    auto answer = done.get_future();
    Invoke invoke{std::string(name), std::move(body), false, [&](Reply r) { done.set_value(std::move(r)); }};
    if (!d.dispatch_command(std::move(invoke))) return {Reply::text("<not dispatched>")};
    return {answer.get()};
}

class CommandTest : public ::testing::Test {
  protected:
    // `store` and `board` are declared further down but are already built when this body runs.
    // Timed tasks are only recorded with their delay, so no test has to wait for one.
    CommandTest() {
        install_credential_store(store);
        clipboard::install(board, [this](std::uint32_t seconds, std::function<void()> task) {
            std::lock_guard g(timers_mutex);
            timers.push_back({seconds, std::move(task)});
            return true;
        });
    }
    // Uninstalls both doubles before the members go, because the scheduling callback holds `this`.
    ~CommandTest() override {
        install_credential_store(nullptr);
        clipboard::install(nullptr);
    }

    Answer call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        return call_text(name, args.dump());
    }
    // Takes the body as raw text, so a test can also send something that is not valid JSON.
    Answer call_text(std::string_view name, std::string body) { return invoke_on(dispatcher, name, std::move(body)); }
    // The result, failing the test on an error.
    nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        Answer a = call(name, args);
        EXPECT_TRUE(a.ok()) << name << " " << args.dump() << " -> " << a.reply.json;
        // After a failure the test goes on with a null JSON value.
        return a.ok() ? a.value() : nlohmann::json();
    }

    // A vault made at the derivation policy's floor and put into the slot as an unlock would.
    std::filesystem::path open_cheap_vault(const std::string& name = "vault") {
        const auto dir = data.path() / name;
        auto v = session::create_vault(dir, "Personal", kPassphrase, KdfParams{"argon2id", 1, 8192, 1, 1});
        EXPECT_TRUE(v) << (v ? "" : v.error().message());
        state.selected_vault_dir.with([&](std::optional<std::filesystem::path>& d) { d = dir; });
        install_open_vault(state, std::move(*v));
        return dir;
    }
    // A single integer answer of a query on the open vault's connection.
    std::int64_t number(const std::string& sql) {
        return state.vault.with([&](Owned<vault::UnlockedVault>& v) -> std::int64_t {
            // Negative answers mark failures: -1 when no vault is open, -2 when the query cannot
            // be prepared or gives no row. A count compared with them fails plainly instead of
            // crashing.
            if (!v) return -1;
            auto st = database::Statement::prepare(v->conn, sql);
            if (!st || !st->step().value_or(false)) return -2;
            return st->int64(0);
        });
    }
    bool is_open() {
        return state.vault.with([](Owned<vault::UnlockedVault>& v) { return v != nullptr; });
    }
    void run_timers() {
        std::vector<std::pair<std::uint32_t, std::function<void()>>> due;
        {
            std::lock_guard g(timers_mutex);
            // The list is taken under the lock but run outside it. A task that schedules another
            // would take `timers_mutex` again, which a plain mutex does not allow; what it adds
            // waits for the next call. Delays are ignored and tasks run in the order they were
            // added.
            due.swap(timers);
        }
        for (auto& t : due) t.second();
    }

    // The directory is declared before the state that lives in it, and the state before the
    // dispatcher built on it, so they are destroyed in the opposite order.
    testing::TempDir data;
    AppState state{data.path()};
    Dispatcher dispatcher{state};
    std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
    std::shared_ptr<FakeClipboard> board = std::make_shared<FakeClipboard>();
    std::mutex timers_mutex;
    std::vector<std::pair<std::uint32_t, std::function<void()>>> timers;
};

}  // namespace qf::commands::test
