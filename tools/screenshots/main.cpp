// Drives the real window through the screens the README shows, on a fresh data directory with a
// demo vault of invented data, and writes a picture of each into the folder it is given.
// Usage (under a private session bus and a virtual display, as scripts/screenshots runs it):
//   quillfern-screenshots OUT_DIR
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

using namespace std::chrono_literals;
namespace fs = std::filesystem;


// Runs `body` (with the controls above) until it returns true, for up to a minute.
void step(const std::string& what, const std::string& body) {
    if (page_until(std::string(kPageControls) + body, "true") == "true") return;
    std::fprintf(stderr, "screenshots: no way to %s; the window shows:\n%s\n", what.c_str(),
                 page("return document.body.innerText").c_str());
    save_snapshot("/tmp/quillfern-screenshots-failed.png");
    std::_Exit(1);
}

// Answers the open file chooser with `path`: a file to open, a folder to choose or a file to save.
// The chooser selects a path only once it has read the folder it is in, so the answer waits for it.
void answer_chooser(const fs::path& path) {
    enum class Seen { None, Choosing, Answered };
    bool asked = false;
    for (int attempt = 0; attempt < 1200; ++attempt) {  // up to a minute
        const Seen seen = on_main([&path, &asked] {
            GList* windows = gtk_window_list_toplevels();
            Seen result = Seen::None;
            for (GList* item = windows; item && result == Seen::None; item = item->next) {
                GtkWidget* window = GTK_WIDGET(item->data);
                if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || !gtk_widget_get_visible(window)) continue;
                GtkFileChooser* chooser = GTK_FILE_CHOOSER(window);
                const bool save = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
                if (!asked) {
                    if (save) {
                        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
                        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
                    } else {
                        gtk_file_chooser_set_filename(chooser, path.c_str());
                    }
                    asked = true;
                }
                gchar* chosen = gtk_file_chooser_get_filename(chooser);
                const bool ready = chosen && path == chosen;
                g_free(chosen);
                if (ready) gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_ACCEPT);
                result = ready ? Seen::Answered : Seen::Choosing;
            }
            g_list_free(windows);
            return result;
        }).value_or(Seen::None);
        if (seen == Seen::Answered) return;
        std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "screenshots: no file chooser took %s\n", path.c_str());
    std::_Exit(1);
}

// Pictures are taken once the page has settled: the notices of earlier steps dismissed (unless the
// picture is of one), the element `into_view` gives (a JavaScript expression; none for the top of
// the page) scrolled into view, the focus ring gone.
void shoot(const fs::path& out, const std::string& name, const std::string& into_view = "",
           bool keep_notices = false) {
    if (!keep_notices)
        step("dismiss the notices",
             "document.querySelectorAll('.toasts .toast').forEach((t) => t.click());"
             "return document.querySelector('.toasts .toast') === null");
    page(std::string(kPageControls) + "document.activeElement?.blur();"
         "const target = " + (into_view.empty() ? std::string("null") : into_view) + ";"
         "if (target) target.scrollIntoView({block: 'start'});"
         "else document.querySelector('main')?.scrollTo(0, 0);"
         "return 0");
    std::this_thread::sleep_for(400ms);  // lets a transition finish before the picture
    const auto png = out / (name + ".png");
    if (!save_snapshot(png)) {
        std::fprintf(stderr, "screenshots: the window gave no picture for %s\n", name.c_str());
        std::_Exit(1);
    }
    std::printf("%s\n", png.c_str());
}

// An export in KeePassXC's CSV layout; every name, address and password in it is made up.
constexpr char kDemoExport[] =
    "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\",\"Icon\",\"Last Modified\",\"Created\"\n"
    "\"Root/Personal\",\"Example Mail\",\"robin@example.org\",\"plum-Harbor-58-kite\",\"https://mail.example.org/\","
    "\"\",\"\",\"0\",\"2026-03-02T10:00:00Z\",\"2026-03-02T10:00:00Z\"\n"
    "\"Root/Personal\",\"Example Bank\",\"robin.q\",\"Tulip&Ledger#2049\",\"https://bank.example.net/\","
    "\"Card PIN is not stored here.\",\"\",\"0\",\"2026-03-02T10:00:00Z\",\"2026-03-02T10:00:00Z\"\n"
    "\"Root/Personal\",\"Video Club\",\"robin\",\"letmein\",\"https://video.example.com/\",\"\",\"\",\"0\","
    "\"2026-03-02T10:00:00Z\",\"2026-03-02T10:00:00Z\"\n"
    "\"Root/Work\",\"Team Wiki\",\"r.quill\",\"Granite-Orbit-1177\",\"https://wiki.example.com/\",\"\","
    "\"otpauth://totp/Wiki:r.quill?secret=JBSWY3DPEHPK3PXP&issuer=Wiki\",\"0\",\"2026-03-02T10:00:00Z\","
    "\"2026-03-02T10:00:00Z\"\n"
    "\"Root/Work\",\"Build Server\",\"deploy\",\"copper+Meadow+93\",\"https://ci.example.com/\",\"\",\"\",\"0\","
    "\"2026-03-02T10:00:00Z\",\"2026-03-02T10:00:00Z\"\n"
    "\"Root\",\"Home Router\",\"admin\",\"letmein\",\"http://192.168.0.1/\",\"\",\"\",\"0\","
    "\"2026-03-02T10:00:00Z\",\"2026-03-02T10:00:00Z\"\n";

constexpr char kPassphrase[] = "demo lantern copper meadow";
constexpr char kBackupPassphrase[] = "demo backup walnut river";

void drive(const fs::path& out, const fs::path& work, const fs::path& sync_folder) {
    const auto demo_export = work / "keepassxc-export.csv";
    std::ofstream(demo_export) << kDemoExport;

    // First run.
    step("see the first-run screen", "return button('Create a vault') !== null");
    shoot(out, "first-run");
    step("start a vault", "return click(button('Create a vault'))");
    step("name the vault", "return fill(byLabel('Vault name'), 'Home')");
    step("go on", "return click(button('Continue'))");
    step("type the passphrase", "return fill(byLabel('Passphrase'), " + js(kPassphrase) +
                                    ") && fill(byLabel('Confirm passphrase'), " + js(kPassphrase) + ")");
    step("confirm the warning",
         "const box = byLabel('I understand that losing this passphrase means losing access to the vault.');"
         "if (box && !box.checked) box.click(); return box?.checked ?? false");
    shoot(out, "create-passphrase");
    step("go on", "return click(button('Continue'))");
    step("create the vault", "return click(button('Create vault'))");
    step("pass the recovery step", "return heading('Recovery') && click(button('Continue'))");
    step("pass the privacy step", "return heading('Privacy defaults') && click(button('Continue'))");
    step("open the vault", "return heading('Bring in existing passwords') && click(button('Open the vault'))");
    step("see the open vault", "return unlocked()");

    // Moving in from KeePassXC.
    step("open Settings", "return click(button('Settings'))");
    step("open Import & export", "return click(tab('Import & export'))");
    step("open the format list", "return click(byLabel('Import format'))");
    step("choose KeePass", "return click(button('KeePass (CSV)'))");
    step("choose a file", "return click(button('Choose a file'))");
    answer_chooser(demo_export);
    step("see the preview", "return shows('items found') && matching(/^Import \\d+ items?$/) !== null");
    shoot(out, "import");
    step("import", "return click(matching(/^Import \\d+ items?$/))");
    step("see the import done", "return document.querySelector('.result-line') !== null");

    // The items.
    step("open All items", "return click(button('All items'))");
    step("select an item", "return click(listed('Example Mail'))");
    step("see the item", "return document.querySelector('.records-detail-pane')?.textContent.includes('robin@example.org')");
    shoot(out, "items", "", true);

    // A backup.
    step("open Settings", "return click(button('Settings'))");
    step("open Backup", "return click(tab('Backup'))");
    step("type the backup passphrase", "return fill(byLabel('Backup passphrase'), " + js(kBackupPassphrase) +
                                           ") && fill(byLabel('Confirm backup passphrase'), " +
                                           js(kBackupPassphrase) + ")");
    step("back up", "return click(button('Choose location and back up'))");
    answer_chooser(work / "home.qfvbackup");
    step("see the backup written", "return shows('Last backup: ') && !shows('Last backup: never')");
    shoot(out, "backup");
    const std::string restore_card =
        "const card = [...document.querySelectorAll('section.card')]"
        ".find((c) => c.querySelector('h2')?.textContent.includes('Restore a backup'));";
    step("choose the backup to restore", restore_card + "return click(button('Choose', card))");
    answer_chooser(work / "home.qfvbackup");
    step("type its passphrase", restore_card + "return fill(byLabel('Backup passphrase', card), " +
                                    js(kBackupPassphrase) + ")");
    step("check the backup", restore_card + "return click(button('Check this backup', card))");
    step("see the backup checked", restore_card + "return button('Restore into a new vault', card) !== null");
    shoot(out, "restore", "(() => { " + restore_card + "return card; })()");

    // Sync through a folder.
    step("open Sync & devices", "return click(button('Sync & devices'))");
    step("choose a sync folder", "return click(button('Choose a sync folder'))");
    answer_chooser(sync_folder);
    step("sync", "return click(button('Sync now'))");
    step("see the sync done", "return !shows('Last sync\\nNever') && document.querySelector('.sync-path') !== null");
    shoot(out, "sync");

    // A second device.
    step("add a device", "return click(button('Add a device'))");
    step("create an invite", "return click(button('Create an invite'))");
    step("see the invite code", "return document.querySelector('.sync-code')?.textContent.length > 0");
    shoot(out, "add-device");
    step("close the dialog", "return click(button('Close'))");

    // Recovery and emergency access.
    step("open Settings", "return click(button('Settings'))");
    step("open Recovery", "return click(tab('Recovery'))");
    step("see Recovery", "return button('Create recovery package') !== null || shows('Recovery passphrase')");
    shoot(out, "recovery");
    step("open Emergency access", "return click(tab('Emergency access'))");
    step("see Emergency access", "return shows('Set up emergency access')");
    step("create a recipient identity", "return click(button('Create a recipient identity'))");
    answer_chooser(work / "sam-identity.json");
    step("see the recipient's key", "return byLabel('Recipient public key')?.value.length > 0");
    step("name the recipient", "return fill(byLabel('Who is this?'), 'Sam')");
    step("set up emergency access", "return click(button('Set up emergency access'))");
    step("see the grant", "return button('Record a request') !== null");
    shoot(out, "emergency", "document.querySelector('.grant-row')?.closest('section.card')");

    // The unlock screen: a locked vault named by its folder, and the way to begin another vault.
    step("lock", "return click(matching(/^Lock/))");
    step("see the unlock screen", "return shows('Vault: ') && shows('Another vault')");
    shoot(out, "unlock");
}

}  // namespace
}  // namespace qf::shell

int main(int argc, char** argv) {
    using namespace qf::shell;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    const fs::path out = fs::absolute(argv[1]);
    fs::create_directories(out);
    char data_home[] = "/tmp/qf-screenshots-XXXXXX";
    if (!mkdtemp(data_home)) return 2;
    setenv("XDG_DATA_HOME", data_home, 1);
    const fs::path work = fs::path(data_home) / "files";
    fs::create_directories(work);

    // The sync screen shows its folder's path: a folder a user would choose, in their home. It is
    // made for the pictures and removed after, unless it was there before.
    const char* home = std::getenv("HOME");
    const fs::path sync_parent = fs::path(home != nullptr && *home != '\0' ? home : data_home) / "Sync";
    const fs::path sync_folder = sync_parent / "Vault sync";
    if (fs::exists(sync_folder)) {
        std::fprintf(stderr, "screenshots: %s is there already; move it away first\n", sync_folder.c_str());
        return 2;
    }
    const bool made_parent = !fs::exists(sync_parent);
    fs::create_directories(sync_folder);

    run_driven_window("screenshots", 480, [out, work, sync_folder] { drive(out, work, sync_folder); });
    fs::remove_all(made_parent ? sync_parent : sync_folder);
    fs::remove_all(data_home);
    return 0;
}
