// The emergency-access and sharing commands through the dispatcher, over an open test vault with
// one record and a driven clock: a grant from creation to release, a share package made and
// opened, the gates, and the errors the commands answer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/b64.hpp"
#include "base/clock.hpp"
#include "src/emergency/emergency.hpp"
#include "src/sharing/sharing.hpp"
#include "tests/commands/dispatch_fixture.hpp"
#include "tests/base/fs_fixtures.hpp"
#include "tests/records/test_vault.hpp"

namespace qf::commands::test {
namespace {

using nlohmann::json;

constexpr std::int64_t kStart = 1'900'000'000;

// The clock members come first, so the test vault and its record are already created under the
// driven time. record_id is filled by a member initializer, which runs before the constructor body
// moves the vault out of tv and into the slot.
struct SharingCommands : ::testing::Test {
    clock::ManualClock fake{{kStart, 0}};
    clock::ScopedClock use{fake};
    testing::TestVault tv;
    std::string record_id = tv.add_record(
        {"Router", {{.type = "password", .label = "Admin", .value = "hunter2", .sensitive = true}}, "wifi"});
    AppState state{tv.dir()};
    Dispatcher d{state};
    testing::TempDir files;

    SharingCommands() {
        state.vault.replace(own(std::move(tv.v())));
        reauth_now();
    }
    // Takes the vault out while state and the directories still exist; members are destroyed after
    // this body.
    ~SharingCommands() override { state.vault.take(); }
    // Opens the confirmation window by writing its end directly, 300 seconds from the driven time.
    // This spares the tests a passphrase, but the window still closes when the clock is advanced
    // past it.
    void reauth_now() {
        state.vault.with([&](Owned<vault::UnlockedVault>& v) { v->reauth_until = fake.now().seconds + 300; });
    }
    Answer run(std::string_view command, const json& args = json::object()) { return call(d, command, args); }
    json ok(std::string_view command, const json& args = json::object()) {
        Answer a = run(command, args);
        EXPECT_TRUE(a.ok()) << command << " " << args.dump() << " -> " << a.reply.json;
        // A failed call is reported above and then answered as null, since a function with a
        // return value cannot use ASSERT. The test goes on with that null.
        return a.ok() ? a.value() : json();
    }
    // The error's code and technical text, or "ok".
    std::string error_of(std::string_view command, const json& args) {
        Answer a = run(command, args);
        if (a.ok()) return "ok";
        // Replies that are not error objects, such as refused arguments, are put in angle brackets
        // so that they cannot be mistaken for a code in the expected strings.
        if (a.reply.kind != Reply::Kind::Error) return "<" + a.reply.json + ">";
        return a.code() + (a.technical().empty() ? "" : " " + a.technical());
    }
    std::string path(const std::string& name) const { return (files.path() / name).string(); }
    // Opened in binary mode because packages are compared and opened byte by byte. A file that
    // cannot be opened reads as an empty string.
    static std::string read_file(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(SharingCommands, GrantFromCreationToRelease) {
    // The recipient's tool touches no state: the activity stamp stays as it was.
    state.set_last_activity(7);
    const json key = ok("emergency_generate_recipient", {{"destPath", path("alice.json")}});
    EXPECT_EQ(state.last_activity(), 7);
    ASSERT_TRUE(key.is_string());
    const std::string identity_file = read_file(path("alice.json"));
    // The reply is the public half, and it must match the one in the file, since the grant is made
    // for the former and opened with the latter.
    EXPECT_EQ(json::parse(identity_file)["public_exchange_b64"], key);

    // The key is wrapped in a space and a newline, as a pasted key may be, and must still be
    // accepted.
    const json created = ok("emergency_create", {{"recipientPublicB64", " " + key.get<std::string>() + "\n"},
                                                 {"label", "Sam"},
                                                 {"delaySeconds", 86'400}});
    // The id is generated, so the expected object borrows it from the reply; the other values are
    // fixed by the arguments and the clock.
    EXPECT_EQ(created, json({{"id", created["id"]},
                             {"recipientLabel", "Sam"},
                             {"delaySeconds", 86'400},
                             {"scope", "full"},
                             {"status", "pending"},
                             {"createdAt", "2030-03-17T17:46:40Z"},
                             {"activatedAt", nullptr},
                             {"availableAt", nullptr}}));
    const std::string id = created["id"];
    EXPECT_EQ(ok("emergency_list"), json::array({created}));

    fake.advance(60);
    const json requested = ok("emergency_request", {{"grantId", id}});
    EXPECT_EQ(requested["status"], "requested");
    EXPECT_EQ(requested["activatedAt"], "2030-03-17T17:47:40Z");
    // The delay counts from the request, not from the creation: 17:47:40 plus 86400 seconds is the
    // same time on the next day.
    EXPECT_EQ(requested["availableAt"], "2030-03-18T17:47:40Z");

    const json release = {{"grantId", id}, {"destPath", path("release.pkg")}};
    fake.advance(100);
    reauth_now();
    // 100 of the 86400 seconds have passed since the request, which leaves 86300. The window was
    // just reopened, so the delay is the reason for the refusal.
    EXPECT_EQ(error_of("emergency_export", release),
              "PERMISSION_DENIED delay still running (86300s remaining)");
    // Brings the time since the request to exactly 86400 seconds. The export further down succeeds
    // without another advance, so the delay is over at that very second.
    fake.advance(86'300);
    // The window of the last passphrase confirmation has long closed: the master key is not released.
    EXPECT_EQ(error_of("emergency_export", release), "REAUTH_REQUIRED");
    // A refused release must leave nothing at the destination.
    EXPECT_FALSE(std::filesystem::exists(path("release.pkg")));
    reauth_now();
    EXPECT_TRUE(ok("emergency_export", release).is_null());
    EXPECT_EQ(ok("emergency_list")[0]["status"], "completed");
    // A grant is released once. Completing it takes it out of the requested state, so a repeated
    // export fails even with the window open, and it can no longer be cancelled either.
    EXPECT_EQ(error_of("emergency_export", release), "PERMISSION_DENIED grant is not in the requested state");
    EXPECT_EQ(error_of("emergency_cancel", {{"grantId", id}}), "RECORD_NOT_FOUND");

    const std::string bytes = read_file(path("release.pkg"));
    auto identity = sharing::read_recipient_identity(identity_file);
    ASSERT_TRUE(identity);
    auto opened = emergency::open_emergency_package(as_bytes(bytes), *identity);
    ASSERT_TRUE(opened);
    // What the recipient gets is the vault's master key itself, compared here with the copy the
    // test vault can still give.
    EXPECT_TRUE(opened->master.ct_eq(tv.master()));
}

TEST_F(SharingCommands, SharePackageMadeAndOpened) {
    const std::string key = ok("emergency_generate_recipient", {{"destPath", path("bob.json")}});
    const json share = {
        {"recordId", record_id}, {"recipientPublicKey", key}, {"destPath", path("router.share")}};
    EXPECT_TRUE(ok("share_export_package", share).is_null());

    // Opening needs no vault.
    state.vault.with([](Owned<vault::UnlockedVault>& v) { v->reauth_until = 0; });
    // The vault is held aside, not destroyed, because the last check needs it back in the slot.
    auto held = state.vault.take();
    const json text = ok("share_open_package", {{"packagePath", path("router.share")},
                                                {"recipientIdentityJson", read_file(path("bob.json"))}});
    ASSERT_TRUE(text.is_string());
    // The reply is a string that contains JSON, so it is parsed a second time. Comparing the whole
    // object also shows that the field's sensitive flag is not part of the package.
    EXPECT_EQ(json::parse(text.get<std::string>()),
              json({{"v", 1},
                    {"shared_at", "2030-03-17T17:46:40Z"},
                    {"title", "Router"},
                    {"record_type", "wifi"},
                    {"fields", {{{"field_type", "password"}, {"label", "Admin"}, {"value", "hunter2"}}}}}));
    // The vault returns with its window still at 0, as set above, which is what the refusal below
    // depends on.
    state.vault.replace(std::move(held));

    // Outside the window the share package is refused, whatever the export setting.
    EXPECT_EQ(error_of("share_export_package", share), "REAUTH_REQUIRED");
}

TEST_F(SharingCommands, Errors) {
    const std::string key = ok("emergency_generate_recipient", {{"destPath", path("r.json")}});
    std::filesystem::create_directory(path("dir"));
    // The delay is passed as json and not as an integer, so the table can also send the fraction
    // 3600.5.
    const auto create = [&](const json& k, const json& delay) {
        return json{{"recipientPublicB64", k}, {"label", "L"}, {"delaySeconds", delay}};
    };
    // The delay limits are inclusive: 3600 is one hour and 7776000 is 90 times 86400, while one
    // second outside either is refused. "AAAA" is valid base64 for three bytes, so it fails on its
    // length, and "AAA" fails as base64. The share command sees the same two keys but reports its
    // own errors, the first when sealing and the second when decoding. The rows run in order
    // against one vault.
    struct Case {
        std::string command;
        json args;
        std::string answer;
    } cases[] = {
        {"emergency_create", create(key, 3'600), "ok"},
        {"emergency_create", create(key, 7'776'000), "ok"},
        {"emergency_create", create(key, 3'599), "INVALID_INPUT delay must be between 1 hour and 90 days"},
        {"emergency_create", create(key, 7'776'001),
         "INVALID_INPUT delay must be between 1 hour and 90 days"},
        {"emergency_create", create(key, 3600.5),
         "<\"invalid args `delaySeconds` for command `emergency_create`: invalid type: floating point "
         "`3600.5`, "
         "expected i64\">"},
        {"emergency_create", create("AAAA", 3'600), "INVALID_INPUT recipient key must be 32 bytes"},
        {"emergency_create", create("AAA", 3'600), "INVALID_INPUT recipient key must be base64"},
        {"emergency_request", {{"grantId", "nope"}}, "INVALID_INPUT grant is not in a requestable state"},
        {"emergency_cancel", {{"grantId", "nope"}}, "RECORD_NOT_FOUND"},
        {"emergency_export", {{"grantId", "nope"}, {"destPath", path("x")}}, "RECORD_NOT_FOUND"},
        {"share_export_package",
         {{"recordId", record_id}, {"recipientPublicKey", "AAA"}, {"destPath", path("x")}},
         "IMPORT_MALFORMED recipient public key"},
        {"share_export_package",
         {{"recordId", record_id}, {"recipientPublicKey", "AAAA"}, {"destPath", path("x")}},
         "EXPORT_FAILED could not seal to recipient key"},
        {"share_export_package",
         {{"recordId", "nope"}, {"recipientPublicKey", key}, {"destPath", path("x")}},
         "RECORD_NOT_FOUND"},
        {"emergency_generate_recipient",
         {{"destPath", path("dir")}},
         "INVALID_INPUT destination is a directory"},
        {"share_open_package",
         {{"packagePath", path("x")}, {"recipientIdentityJson", "{}"}},
         "IMPORT_MALFORMED recipient identity"},
        {"share_open_package",
         {{"packagePath", path("r.json")}, {"recipientIdentityJson", read_file(path("r.json"))}},
         "IMPORT_MALFORMED share package"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
    // Several failing rows name this path as their destination. One share_open_package row names
    // it as its source, and since that row answers with the identity error, the identity is judged
    // before the missing package matters.
    EXPECT_FALSE(std::filesystem::exists(path("x")));
    // The refusal of a directory as destination must not leave a partly written file inside it.
    EXPECT_TRUE(std::filesystem::is_empty(path("dir")));
    // Two rows of the table create a grant, so a third entry would mean that a refused one was
    // stored.
    EXPECT_EQ(ok("emergency_list").size(), 2u);

    // A second identity file replaces the first at the same path.
    const std::string first = read_file(path("r.json"));
    // Each call makes a new key pair, so packages sealed to the earlier key cannot be opened with
    // the file that now stands at this path.
    EXPECT_NE(ok("emergency_generate_recipient", {{"destPath", path("r.json")}}), key);
    EXPECT_NE(read_file(path("r.json")), first);
}

TEST_F(SharingCommands, EveryVaultCommandNeedsTheOpenVault) {
    auto held = state.vault.take();
    for (const char* command : {"emergency_create", "emergency_list", "emergency_request", "emergency_cancel",
                                "emergency_export", "share_export_package"}) {
        // One object with the arguments of all six commands, each picking its own. "k" is no
        // usable recipient key, so VAULT_LOCKED also shows that the slot is checked before the
        // key.
        const json args = {
            {"recipientPublicB64", "k"}, {"label", "l"},    {"delaySeconds", 3600},     {"grantId", "g"},
            {"destPath", path("x")},     {"recordId", "r"}, {"recipientPublicKey", "k"}};
        EXPECT_EQ(error_of(command, args), "VAULT_LOCKED") << command;
    }
    state.vault.replace(std::move(held));
}

}  // namespace
}  // namespace qf::commands::test
