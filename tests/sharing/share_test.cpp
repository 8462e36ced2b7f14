// Record share packages: export from an open vault, open with the recipient's identity alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "contracts/stored.hpp"
#include "src/sharing/exchange_file.hpp"
#include "src/sharing/share.hpp"
#include "tests/sharing/sharing_fixture.hpp"

namespace qf::sharing {
namespace {

namespace fs = std::filesystem;
using test::Recipient;

class ShareTest : public ::testing::Test {
  protected:
    ShareTest() {
        record = tv.add_record(
            {.title = "Bank",
             .fields = {
                 {.type = "password", .label = "Password", .value = "s3cret!", .sensitive = true, .sort = 1},
                 {.type = "username", .label = "User", .value = "ann", .sort = 0},
                 {.type = "totp_secret",
                  .label = "2FA",
                  .value = "JBSWY3DPEHPK3PXP",
                  .sensitive = true,
                  .sort = 2}}});
    }
    fs::path out(const std::string& name) const { return tv.dir() / name; }
    VaultResult<void> share(const std::string& key, const fs::path& dest) {
        return export_record_package(tv.v(), record, key, dest);
    }

    clock::ManualClock fake{{1'800'000'000, 250'000'000}};
    clock::ScopedClock use{fake};
    testing::TestVault tv;
    std::string record;
    Recipient alice, bob;
};

TEST_F(ShareTest, OpensWithTheRecipientIdentityToEveryValueInViewOrder) {
    ASSERT_TRUE(share("  " + alice.key() + "\n", out("p.json")));
    EXPECT_EQ(test::mode_of(out("p.json")), 0600u);
    const Bytes file = test::read_file(out("p.json"));
    EXPECT_NE(file.back(), '\n');
    const auto box = nlohmann::json::parse(file);
    EXPECT_EQ(box.size(), 2u);
    EXPECT_EQ(box["sealed"]["v"], 1);

    auto opened = open_record_package(out("p.json"), alice.file());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->view(),
              "{\n  \"v\": 1,\n  \"shared_at\": \"2027-01-15T08:00:00.25Z\",\n  \"title\": \"Bank\",\n"
              "  \"record_type\": \"login\",\n  \"fields\": [\n"
              "    {\n      \"field_type\": \"username\",\n      \"label\": \"User\",\n      \"value\": "
              "\"ann\"\n    },\n"
              "    {\n      \"field_type\": \"password\",\n      \"label\": \"Password\",\n      \"value\": "
              "\"s3cret!\"\n    },\n"
              "    {\n      \"field_type\": \"totp_secret\",\n      \"label\": \"2FA\",\n      \"value\": "
              "\"JBSWY3DPEHPK3PXP\"\n    }\n"
              "  ]\n}");

    // Only the export left a trace: its event names the record in the details, not the column.
    EXPECT_EQ(test::events(tv, 1),
              std::vector<std::string>{"share_package_created warning One-time encrypted share "
                                       "package written {\"recordId\":\"" +
                                       record + "\"}"});

    // A second export to the same key is another file that opens to the same record.
    fake.advance(5);
    ASSERT_TRUE(share(alice.key(), out("q.json")));
    EXPECT_NE(test::read_file(out("q.json")), file);
    auto again = nlohmann::json::parse(open_record_package(out("q.json"), alice.file())->view());
    auto first = nlohmann::json::parse(opened->view());
    EXPECT_EQ(again["shared_at"], "2027-01-15T08:00:05.25Z");
    again.erase("shared_at");
    first.erase("shared_at");
    EXPECT_EQ(again, first);
}

TEST_F(ShareTest, AnyOtherIdentityAndAnyChangedByteAreRefused) {
    ASSERT_TRUE(share(alice.key(), out("p.json")));
    const auto denied = [](const VaultResult<SecretString>& r) {
        return !r && r.error().code() == ErrorCode::PermissionDenied &&
               r.error().detail() == "package is not addressed to this identity";
    };
    EXPECT_TRUE(denied(open_record_package(out("p.json"), bob.file())));

    // An identity file whose public key text is another's still opens what its secret opens.
    auto doc = nlohmann::json::parse(alice.file());
    doc["public_exchange_b64"] = bob.key();
    doc["note"] = "extra";
    EXPECT_TRUE(open_record_package(out("p.json"), doc.dump()));

    // Every single changed byte of the file is refused (never a different record).
    const Bytes file = test::read_file(out("p.json"));
    for (std::size_t i = 0; i < file.size(); ++i) {
        Bytes changed = file;
        changed[i] ^= 0x01;
        EXPECT_FALSE(open_share_bytes(changed, alice.identity)) << "byte " << i;
    }
}

TEST_F(ShareTest, ExportFailuresLeaveNoFile) {
    struct Case {
        std::string key;
        std::string record_id;
        ErrorCode code;
        std::string detail;
    } cases[] = {
        {alice.key().substr(0, 43), "", ErrorCode::ImportMalformed, "recipient public key"},
        {"not base64!", "", ErrorCode::ImportMalformed, "recipient public key"},
        {b64::serialize(Bytes(31, 9)), "", ErrorCode::ExportFailed, "could not seal to recipient key"},
        {b64::serialize(Bytes(33, 9)), "", ErrorCode::ExportFailed, "could not seal to recipient key"},
        {b64::serialize(Bytes(32, 0)), "", ErrorCode::ExportFailed,
         "could not seal to recipient key"},  // low order
        {alice.key(), "no-such-record", ErrorCode::RecordNotFound, ""},
    };
    for (const Case& c : cases) {
        auto r =
            export_record_package(tv.v(), c.record_id.empty() ? record : c.record_id, c.key, out("x.json"));
        ASSERT_FALSE(r) << c.key;
        EXPECT_EQ(r.error().code(), c.code) << c.key;
        EXPECT_EQ(r.error().detail(), c.detail) << c.key;
        EXPECT_FALSE(fs::exists(out("x.json"))) << c.key;
    }
    fs::create_directory(out("dir"));
    auto r = share(alice.key(), out("dir"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "destination is a directory");
    EXPECT_TRUE(fs::is_empty(out("dir")));
    // No failed export left an event.
    EXPECT_TRUE(test::events(tv, 1).empty());
}

TEST_F(ShareTest, FilesAreWrittenWholeAndNeverThroughALink) {
    // A link at the destination is replaced by the package; what it pointed to stays as it was.
    test::write_file(out("target"), as_bytes("keep me"));
    fs::create_symlink(out("target"), out("link.json"));
    ASSERT_TRUE(share(alice.key(), out("link.json")));
    EXPECT_FALSE(fs::is_symlink(out("link.json")));
    EXPECT_EQ(test::read_file(out("target")), to_bytes("keep me"));
    EXPECT_TRUE(open_record_package(out("link.json"), alice.file()));
    // No temporary file is left beside it.
    for (const auto& e : fs::directory_iterator(tv.dir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

    // A package that is itself a link is not followed.
    fs::create_symlink(out("link.json"), out("link2.json"));
    auto r = open_record_package(out("link2.json"), alice.file());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput);
}

TEST(ShareOpen, SizeCapFormAndBody) {
    testing::TempDir dir;
    const Recipient alice;
    auto open_bytes = [&](ByteView bytes) {
        test::write_file(dir.path() / "p", bytes);
        return open_record_package(dir.path() / "p", alice.file());
    };
    auto detail_of = [](const VaultResult<SecretString>& r) {
        return r ? std::string("opened") : r.error().detail();
    };

    EXPECT_EQ(detail_of(open_bytes(Bytes(max_package_bytes + 1, ' '))), "package too large");
    EXPECT_EQ(detail_of(open_bytes(Bytes(max_package_bytes, ' '))),
              "share package");  // exactly 4 MiB is read
    EXPECT_EQ(detail_of(open_bytes({})), "share package");
    EXPECT_EQ(open_bytes({}).error().code(), ErrorCode::ImportMalformed);
    // The identity is read first.
    EXPECT_EQ(open_record_package(dir.path() / "missing", "{}").error().detail(), "recipient identity");
    EXPECT_FALSE(open_record_package(dir.path() / "missing", alice.file()));

    // Bodies sealed by hand: a later version with a member this reader does not know opens, as
    // read; a body that lacks a member does not.
    auto sealed = [&](std::string_view body, std::string_view label = share_label) {
        auto box =
            device::seal_to_public(alice.identity.public_keys().exchange, as_bytes(label), as_bytes(body));
        return contracts::to_bytes(*box);
    };
    auto later = open_bytes(sealed(
        R"({"v":2,"shared_at":"t","title":"T","record_type":"secure_note","fields":[],"colour":"red"})"));
    ASSERT_TRUE(later);
    EXPECT_EQ(
        later->view(),
        "{\n  \"v\": 2,\n  \"shared_at\": \"t\",\n  \"title\": \"T\",\n  \"record_type\": \"secure_note\",\n"
        "  \"fields\": []\n}");
    EXPECT_EQ(detail_of(open_bytes(sealed(R"({"v":1,"shared_at":"t","title":"T","fields":[]})"))),
              "share package body");
    EXPECT_EQ(detail_of(open_bytes(sealed(R"({"v":1,"shared_at":"t","title":"T","record_type":"x",)"
                                          R"("fields":[{"field_type":"a","label":"b"}]})"))),
              "share package body");
    // A package of another kind, even for the right identity, does not open as a share package.
    EXPECT_EQ(
        detail_of(open_bytes(sealed(R"({"v":1,"shared_at":"t","title":"T","record_type":"x","fields":[]})",
                                    sharing::emergency_label))),
        "package is not addressed to this identity");
}

}  // namespace
}  // namespace qf::sharing
