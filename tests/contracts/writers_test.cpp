// View writers, compared byte for byte with the text the interface receives.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "contracts/views.hpp"

namespace qf::contracts {
namespace {

// Fixes the member order, the escaping and the treatment of empty values in one nested view. A
// change to any of these alters the text and fails the comparison, even if the JSON would still
// mean the same.
TEST(ViewWriters, RecordViewWithAwkwardValues) {
    RecordView v;
    // Values are given by position, so this list depends on the member order of the summary type.
    // Neighbouring booleans would swap without a compile error, which is why archived, trashed and
    // hasTotp alternate between false and true.
    v.summary = {"r1",
                 "login",
                 "Line\nbreak \"quoted\" caf\xc3\xa9 a/b \x7f\x01\x1f\t",
                 std::nullopt,
                 true,
                 "f1",
                 {"t1", "t2"},
                 false,
                 true,
                 false,
                 3,
                 "2024-01-01T00:00:00Z",
                 "2024-01-02T00:00:00Z"};
    // The first field has no value and must be written as null, while the second holds one
    // backslash and must come out as two. The negative sort order checks that the sign is kept.
    v.fields = {{"f", "password", "Password", std::nullopt, true, -2}, {"g", "text", "Note", "\\", false, 0}};
    v.revision = 7;
    EXPECT_EQ(
        to_json(v),
        R"({"summary":{"id":"r1","recordType":"login","title":"Line\nbreak \"quoted\" café a/b )"
        "\x7f"
        R"(\u0001\u001f\t","subtitle":null,"favourite":true,"folderId":"f1","tagIds":["t1","t2"],)"
        R"("archived":false,"trashed":true,"hasTotp":false,"attachmentCount":3,"createdAt":"2024-01-01T00:00:00Z",)"
        R"("updatedAt":"2024-01-02T00:00:00Z"},"fields":[{"id":"f","fieldType":"password","label":"Password",)"
        R"("value":null,"isSensitive":true,"sortOrder":-2},{"id":"g","fieldType":"text","label":"Note","value":"\\",)"
        R"("isSensitive":false,"sortOrder":0}],"attachments":[],"revision":7,"accessedAt":null})");
}

// Whole doubles keep a trailing ".0", so 40.0 is not shortened to 40, and 19.931568569324174 keeps
// its full digits. Large values take an exponent with an explicit sign. JSON has no form for NaN
// or infinity, so both are written as null.
TEST(ViewWriters, FloatsAndSmallIntegers) {
    const std::pair<double, const char*> cases[] = {
        {40.0, R"({"value":"x","entropyBits":40.0,"strengthScore":4})"},
        {19.931568569324174, R"({"value":"x","entropyBits":19.931568569324174,"strengthScore":4})"},
        {0.1, R"({"value":"x","entropyBits":0.1,"strengthScore":4})"},
        {1e300, R"({"value":"x","entropyBits":1e+300,"strengthScore":4})"},
        {std::nan(""), R"({"value":"x","entropyBits":null,"strengthScore":4})"},
        {std::numeric_limits<double>::infinity(), R"({"value":"x","entropyBits":null,"strengthScore":4})"},
    };
    // The score stays 4 throughout and must appear as a digit, not as the character with code 4.
    for (const auto& [bits, text] : cases) {
        EXPECT_EQ(to_json(GeneratedValue{SecretString("x"), bits, 4}), text);
    }
    // A zero double still reads 0.0 next to the integer 0 of `score`, and an empty list is written
    // as [] instead of being left out.
    EXPECT_EQ(
        to_json(strength::StrengthReport{0, 0.0, "instant", "Empty password", {}}),
        R"({"score":0,"guessesLog10":0.0,"crackTimeDisplay":"instant","warning":"Empty password","suggestions":[]})");
}

// Sets nothing but the state, so the expected text that uses it also pins the default of every
// other member, such as 300 and 30 seconds, `kdfCurrent` true and "idle". Changing a default in
// the type will fail that comparison.
VaultStatus none_status() {
    VaultStatus s;
    s.state = "none";
    return s;
}

// Besides views, to_json accepts pairs, lists, optionals, null and ready-made JSON as the
// outermost value; those results have no enclosing object.
TEST(ViewWriters, NullsWidthsAndBareResults) {
    EXPECT_EQ(to_json(AuditVerification{true, 3, std::nullopt}),
              R"({"ok":true,"eventsChecked":3,"firstBrokenSeq":null})");
    // The same member as above, now filled: a present optional is written as its bare value, with
    // no wrapper.
    EXPECT_EQ(to_json(AuditVerification{false, 2, 3}),
              R"({"ok":false,"eventsChecked":2,"firstBrokenSeq":3})");
    // 5000000000 is above the 32-bit limit of 4294967295, so a size narrowed on the way would show
    // up here.
    EXPECT_EQ(to_json(BackupResult{"/b.zip", "t", 1, 0, 5000000000ULL}),
              R"({"path":"/b.zip","createdAt":"t","records":1,"attachments":0,"sizeBytes":5000000000})");
    // The counts run 1 to 6 so that two swapped members would be noticed. The score of 255 must be
    // written as digits, even if it is held in a character-sized integer.
    EXPECT_EQ(
        to_json(
            HealthReport{"t", 1, 2, 3, 4, 5, 6, 255, {{"h", "weak", "warning", "s", {}, "d", std::nullopt}}}),
        R"({"generatedAt":"t","totalLogins":1,"weak":2,"reused":3,"duplicates":4,"old":5,"breached":6,"score":255,)"
        R"("findings":[{"id":"h","findingType":"weak","severity":"warning","summary":"s","recordIds":[],)"
        R"("detectedAt":"d","dismissedAt":null}]})");
    // A pair becomes a two-element array, and its empty list stays in place as [] so that the
    // status keeps the second position.
    EXPECT_EQ(
        to_json(std::pair{std::vector<KnownVaultView>{}, none_status()}),
        R"([[],{"state":"none","vaultId":null,"displayName":null,"lastUnlockedAt":null,"lastBackupAt":null,)"
        R"("failedUnlockAttempts":0,"unlockDelaySeconds":0,"lockTimeoutSeconds":300,"clipboardClearSeconds":30,)"
        R"("recoveryEnabled":false,"syncEnabled":false,"osUnlockEnabled":false,"kdfCurrent":true,)"
        R"("keyRotationStatus":"idle","deviceCount":0,"unresolvedConflicts":0,"vaultPath":null}])");
    EXPECT_EQ(to_json(std::pair<std::string, std::optional<std::string>>{"QUJD", std::nullopt}),
              R"(["QUJD",null])");
    // The first number is the largest unsigned 32-bit value; treated as signed it would print as
    // -1.
    EXPECT_EQ(to_json(std::pair<std::uint32_t, std::uint32_t>{4294967295u, 0}), "[4294967295,0]");
    EXPECT_EQ(to_json(nullptr), "null");
    EXPECT_EQ(to_json(std::optional<RawJson>{}), "null");
    // The text is copied in as it stands. Handled as an ordinary string it would be quoted and its
    // inner quotes escaped.
    EXPECT_EQ(to_json(RawJson{R"({"task":"record_keys"})"}), R"({"task":"record_keys"})");
    EXPECT_EQ(to_json(std::vector<std::string>{"AB12-CD34-EF56"}), R"(["AB12-CD34-EF56"])");
}

// An empty name is written as "" and not as null, which is reserved for an absent optional.
TEST(ViewWriters, ListsOfViews) {
    EXPECT_EQ(to_json(std::vector<TagView>{{"a", "Work", 2}, {"b", "", 0}}),
              R"([{"id":"a","name":"Work","recordCount":2},{"id":"b","name":"","recordCount":0}])");
    // Filled by position. The remote title and time are absent and the local field list is empty,
    // while the remote list has one entry, so exchanging the local and remote sides changes the
    // text.
    ConflictView c{"c",          "record", "r",          "d", "L",
                   std::nullopt, "lu",     std::nullopt, {},  {{"f", "t", "l", "v", false, 1}},
                   "Laptop"};
    EXPECT_EQ(
        to_json(c),
        R"({"id":"c","objectType":"record","objectId":"r","detectedAt":"d","localTitle":"L","remoteTitle":null,)"
        R"("localUpdatedAt":"lu","remoteUpdatedAt":null,"localFields":[],"remoteFields":[{"id":"f","fieldType":"t",)"
        R"("label":"l","value":"v","isSensitive":false,"sortOrder":1}],"remoteDeviceName":"Laptop"})");
}

}  // namespace
}  // namespace qf::contracts
