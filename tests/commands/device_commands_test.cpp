// The device commands through the dispatcher, on a vault made as the program makes one (with its
// own device row) and one more device added as pairing would.
#include <gtest/gtest.h>
#include <unistd.h>

#include "crypto/device.hpp"
#include "base/uuid.hpp"
#include "src/session/session.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qf::commands::test {
namespace {

using nlohmann::json;

// Runs the device commands against a real vault database and checks the JSON that comes back. The
// fixture's helper writes a second device straight into the devices table, since the commands
// tested here only list, rename and revoke. The end-to-end test is one sequence on one vault: the
// refused calls come first, so that the later counts show they changed nothing, and the revocation
// comes last. The host name rule is tested apart, without a vault.
class DeviceCommands : public CommandTest {
protected:
    std::string add_peer() {
        const std::string id = uuid::new_v4_string();
        DevicePublic pub = DeviceIdentity::generate().public_keys();
        state.vault.with([&](Owned<vault::UnlockedVault>& v) {
            auto st = database::Statement::prepare(
                v->conn,
                "INSERT INTO devices (id, vault_id, platform, public_signing_key, public_exchange_key, created_at, "
                "trust_state, is_self) VALUES (?1, ?2, 'linux', ?3, ?4, '2999-01-01T00:00:00Z', 'trusted', 0)");
            // ASSERT_TRUE returns from the lambda only, so after a failure here add_peer still
            // hands back an id that has no row.
            ASSERT_TRUE(st);
            st->bind_text(1, id).bind_text(2, v->vault_id).bind_blob(3, pub.signing).bind_blob(4, pub.exchange);
            ASSERT_TRUE(st->run());
        });
        return id;
    }
};

TEST(DeviceName, TheHostNameWhenItIsOneAndFitsElseThePlatform) {
    // The length limit is 80: 80 letters are kept whole, 81 give the platform text and are not cut
    // short. A space or a byte outside ASCII also rules the name out.
    const struct {
        std::string host, name;
    } cases[] = {{"laptop-b", "laptop-b"},
                 {"build.example.org", "build.example.org"},
                 {"", "This device (linux)"},
                 {"two words", "This device (linux)"},
                 {"caf\xc3\xa9", "This device (linux)"},
                 {std::string(80, 'h'), std::string(80, 'h')},
                 {std::string(81, 'h'), "This device (linux)"}};
    for (const auto& c : cases) EXPECT_EQ(session::device_name_from_host(c.host), c.name) << c.host;
    // The buffer starts as zeros and the call is told one byte less than its size, so the text
    // ends in a zero even if the name is cut.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(session::this_device_name(), session::device_name_from_host(host));
}

TEST_F(DeviceCommands, ListRenameAndRevokeEndToEnd) {
    open_cheap_vault();
    const std::string peer = add_peer();

    json list = ok("devices_list");
    ASSERT_EQ(list.size(), 2u) << list.dump();
    const json self = list[0];
    // Named after this machine, so that two devices of a vault do not share a name.
    EXPECT_EQ(self.at("displayName"), session::this_device_name());
    EXPECT_EQ(self.at("platform"), "linux");
    EXPECT_EQ(self.at("trustState"), "trusted");
    EXPECT_EQ(self.at("isSelf"), true);
    EXPECT_TRUE(self.at("lastSeenAt").is_null());
    EXPECT_TRUE(self.at("revokedAt").is_null());
    EXPECT_EQ(list[1].at("id"), peer);
    EXPECT_EQ(list[1].at("displayName"), "Device");

    // The stored name is the trimmed one, so a name of spaces alone counts as empty and is
    // refused.
    ok("device_rename", {{"deviceId", peer}, {"name", "  Phone  "}});
    EXPECT_EQ(ok("devices_list")[1].at("displayName"), "Phone");
    EXPECT_EQ(call("device_rename", {{"deviceId", peer}, {"name", "   "}}).code(), "INVALID_INPUT");
    EXPECT_EQ(call("device_rename", {{"deviceId", "nope"}, {"name", "x"}}).code(), "DEVICE_NOT_FOUND");

    const Answer own = call("device_revoke", {{"deviceId", self.at("id")}, {"newState", "revoked"}});
    EXPECT_EQ(own.code(), "INVALID_INPUT");
    EXPECT_EQ(own.technical(), "cannot revoke this device from itself");
    // The state is matched by case: "Lost" is refused where "lost" is accepted below.
    EXPECT_EQ(call("device_revoke", {{"deviceId", peer}, {"newState", "Lost"}}).code(), "INVALID_INPUT");
    // Zero here shows that the refused revocations left no audit event.
    const std::int64_t events_before = number("SELECT COUNT(*) FROM audit_events WHERE event_type='device_revoked'");
    EXPECT_EQ(events_before, 0);

    EXPECT_TRUE(ok("device_revoke", {{"deviceId", peer}, {"newState", "lost"}}).is_null());
    const json lost = ok("devices_list")[1];
    EXPECT_EQ(lost.at("trustState"), "lost");
    EXPECT_TRUE(lost.at("revokedAt").is_string());  // the sync screen says since when
    EXPECT_EQ(number("SELECT COUNT(*) FROM audit_events WHERE event_type='device_revoked'"), 1);
    // The status counts trusted devices only.
    EXPECT_EQ(ok("vault_status").at("deviceCount"), 1);
}

}  // namespace
}  // namespace qf::commands::test
