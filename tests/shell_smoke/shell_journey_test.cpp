// The real window with the real command layer and real vaults on a fresh data directory, driven
// through the page's own controls as a user drives it: first run, a new login, search, copy,
// Settings, lock and unlock. The main thread runs the shell; the test runs on a thread of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/app/app.hpp"
#include "src/platform/main_thread.hpp"
#include "src/platform/program.hpp"
#include "src/platform/shell.hpp"
#include "tests/shell_smoke/window_driver.hpp"

namespace qf::shell {
namespace {

using nlohmann::json;

constexpr char kPassphrase[] = "correct horse battery staple";
constexpr char kTitle[] = "Mail account";
constexpr char kPassword[] = "smoke-Pa55word-7Qx";

TEST(ShellJourney, ANewUserCreatesAVaultFindsCopiesLocksAndUnlocks) {
    ASSERT_TRUE(until_done("return document.getElementById('status') !== null || button('Create a vault') !== null"))
        << "the first-run screen";
    if (page("return document.getElementById('status') !== null") == "true")
        GTEST_SKIP() << "the interface is not built: the window shows the placeholder page";

    // First run: welcome, name, passphrase, unlock method (the credential store stays off), then
    // the steps after the vault exists.
    ASSERT_NO_FATAL_FAILURE(create_vault_in_first_run(js("Home"), js(kPassphrase)));

    // A new login with a user name and a password.
    ASSERT_NO_FATAL_FAILURE(add_login(js(kTitle), js("alice"), js(kPassword)));

    // Search narrows the list to what matches, and finds the login.
    ASSERT_TRUE(until_done("return fill(byLabel('Search items'), 'no such thing')"));
    ASSERT_TRUE(until_done("return shows('Nothing matched that search.') && listed(" + js(kTitle) + ") === null"));
    ASSERT_TRUE(until_done("return fill(byLabel('Search items'), 'mail acc')"));
    ASSERT_TRUE(until_done("return click(listed(" + js(kTitle) + "))")) << "the search found the login";

    // Copy beside the password puts it on the desktop's clipboard.
    ASSERT_TRUE(until_done(
        "const row = [...document.querySelectorAll('.records-detail-pane .field-row')]"
        ".find((r) => r.querySelector('.field-row-label')?.textContent === 'Password');"
        "return click(row ? button('Copy', row) : null)"));
    ASSERT_TRUE(until_done("return shows('Copied.')"));
    EXPECT_EQ(xclip_until(std::string(kPassword)), std::optional<std::string>(kPassword));

    ASSERT_TRUE(until_done("return click(button('Settings'))"));
    ASSERT_TRUE(until_done("return heading('Settings') && document.querySelector('[role=tab]') !== null"))
        << "the settings screen";

    // The lock ends the page that ran the click, so its answer may never come: the unlock screen
    // shown is as good a sign that the click was made.
    ASSERT_TRUE(until_done("return heading('Vault locked') || click([...document.querySelectorAll('header button')]"
                           ".find((b) => b.textContent.startsWith('Lock')))"));
    ASSERT_TRUE(until_done("return heading('Vault locked') && !unlocked()")) << "the lock screen";

    ASSERT_TRUE(until_done("return fill(byLabel('Passphrase'), " + js(kPassphrase) + ")"));
    ASSERT_TRUE(until_done("return click(button('Unlock'))"));
    ASSERT_TRUE(until_done("return unlocked()")) << "the passphrase unlocked the vault again";

    ASSERT_TRUE(until_done("return fill(byLabel('Search items'), 'mail')"));
    ASSERT_TRUE(until_done("return click(listed(" + js(kTitle) + "))")) << "the login is still there";
    EXPECT_TRUE(until_done("return document.querySelector('.records-detail-pane')?.textContent.includes('alice')"));
}

}  // namespace
}  // namespace qf::shell

int main(int argc, char** argv) {
    using namespace qf::shell;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SnapshotOnFailure(QF_SNAPSHOT_DIR));
    char data_home[] = "/tmp/qf-shell-journey-XXXXXX";
    if (!mkdtemp(data_home)) return 2;
    setenv("XDG_DATA_HOME", data_home, 1);

    int result = 1;
    run_driven_window("shell journey test", 480, [&result] { result = RUN_ALL_TESTS(); });
    std::filesystem::remove_all(data_home);
    return result;
}
