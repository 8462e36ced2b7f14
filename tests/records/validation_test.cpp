/*
 * Fixes the rules for record drafts: which ones validation accepts, what it reports for the rest,
 * how a title is stored and which fields count as sensitive. The main test runs a table in which a
 * row takes a fresh valid draft, changes it and names the exact detail text expected, or none.
 * Rows with two faults at once pin the order of the checks, since the first fault found is the one
 * reported. Drafts are built in memory and no vault is opened.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "src/records/draft.hpp"

namespace qf::records {
namespace {

// `times` counts units, not bytes: repeat(e_acute, 60'000) is 120,000 bytes long but 60,000
// characters. Zero gives an empty string.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// Tells character counting from its lookalikes: 500 of these are 2,000 bytes and 1,000 UTF-16
// units, yet must pass a limit of 500 characters.
const std::string key = "\U0001F511";  // outside the Basic Multilingual Plane: 4 bytes, one character
// Separates the byte limit on values from the character limit on labels: 60,000 of these are few
// enough as characters, but their 120,000 bytes exceed 102,400.
const std::string e_acute = "\u00E9";  // 2 bytes

// Fills the members by position, so a change to their order in FieldDraft must be followed here.
// The defaults let a row name just the part it is about.
FieldDraft field(std::string type, std::string label = "", std::string_view value = "") {
    return {std::nullopt, std::move(type), std::move(label), SecretString(value), false, 0};
}

// Has to pass validation as it stands, or the failing rows would fail for a reason other than
// their own. The first row of the table checks that.
RecordDraft base_draft() {
    RecordDraft d;
    d.recordType = "login";
    d.title = "Bank";
    d.fields = {field("username", "User", "ada"), field("password", "", "pw")};
    return d;
}


struct Case {
    const char* name;
    // Edits the draft in place. Rows that assign `fields` drop the two base fields, which keeps
    // 200 at exactly 200; rows that use push_back test a third field behind two valid ones.
    std::function<void(RecordDraft&)> change;
    std::optional<std::string> detail;  // none: the draft passes
};

TEST(ValidateDraft, LimitsAndOrderOfChecks) {
    // Limits come in pairs on either side of the edge, such as 500 and 501. The title is counted
    // after trimming, so 2 blanks, 500 letters and an ideographic space, 503 characters in the
    // draft, still pass, while a label of 201 blanks fails. The order fixed by the last rows is
    // record type, title, number of fields, then field by field its type, value and label.
    const Case cases[] = {
        {"valid base draft", [](RecordDraft&) {}, std::nullopt},
        {"record type with capital", [](RecordDraft& d) { d.recordType = "Login"; }, "unknown record type: Login"},
        {"record type with trailing blank", [](RecordDraft& d) { d.recordType = "login "; },
         "unknown record type: login "},
        {"empty title", [](RecordDraft& d) { d.title = ""; }, "title must be 1-500 characters"},
        {"title of blanks, tabs and line breaks", [](RecordDraft& d) { d.title = " \t\r\n \v\f"; },
         "title must be 1-500 characters"},
        {"title of Unicode spaces only", [](RecordDraft& d) { d.title = "\u3000\u00A0\u2028\u0085\u2003\u202F"; },
         "title must be 1-500 characters"},
        {"one letter among Unicode spaces", [](RecordDraft& d) { d.title = "\u3000 a\u00A0\u2029"; }, std::nullopt},
        {"zero-width space is not white space", [](RecordDraft& d) { d.title = "\u200B"; }, std::nullopt},
        {"500 letters", [](RecordDraft& d) { d.title = repeat("x", 500); }, std::nullopt},
        {"500 letters within blanks", [](RecordDraft& d) { d.title = "  " + repeat("x", 500) + "\u3000"; },
         std::nullopt},
        {"501 letters", [](RecordDraft& d) { d.title = repeat("x", 501); }, "title must be 1-500 characters"},
        {"500 astral characters (2,000 bytes)", [](RecordDraft& d) { d.title = repeat(key, 500); }, std::nullopt},
        {"501 astral characters", [](RecordDraft& d) { d.title = repeat(key, 501); },
         "title must be 1-500 characters"},
        {"200 fields", [](RecordDraft& d) { d.fields.assign(200, field("text")); }, std::nullopt},
        {"201 empty fields", [](RecordDraft& d) { d.fields.assign(201, field("text")); }, "too many fields"},
        {"field type with capital", [](RecordDraft& d) { d.fields.push_back(field("Text")); },
         "unknown field type: Text"},
        {"value of 102,400 bytes", [](RecordDraft& d) { d.fields.push_back(field("text", "", repeat("v", 102'400))); },
         std::nullopt},
        {"value of 102,401 bytes", [](RecordDraft& d) { d.fields.push_back(field("text", "", repeat("v", 102'401))); },
         "field value too large"},
        {"60,000 two-byte characters",
         [](RecordDraft& d) { d.fields.push_back(field("multiline", "", repeat(e_acute, 60'000))); },
         "field value too large"},
        {"label of 200 characters", [](RecordDraft& d) { d.fields.push_back(field("text", repeat("l", 200))); },
         std::nullopt},
        {"label of 200 astral characters", [](RecordDraft& d) { d.fields.push_back(field("text", repeat(key, 200))); },
         std::nullopt},
        {"label of 201 characters", [](RecordDraft& d) { d.fields.push_back(field("text", repeat("l", 201))); },
         "field label too long"},
        {"label of 201 two-byte characters",
         [](RecordDraft& d) { d.fields.push_back(field("text", repeat(e_acute, 201))); }, "field label too long"},
        {"labels are not trimmed", [](RecordDraft& d) { d.fields.push_back(field("text", repeat(" ", 201))); },
         "field label too long"},
        {"record type before title", [](RecordDraft& d) { d.recordType = "Login"; d.title = ""; },
         "unknown record type: Login"},
        {"title before field count", [](RecordDraft& d) { d.title = ""; d.fields.assign(201, field("bogus")); },
         "title must be 1-500 characters"},
        {"fields in order: first field's value before second field's type",
         [](RecordDraft& d) { d.fields = {field("text", "", repeat("v", 102'401)), field("bogus")}; },
         "field value too large"},
        {"within a field, type before value and label",
         [](RecordDraft& d) { d.fields = {field("bogus", repeat("l", 201), repeat("v", 102'401))}; },
         "unknown field type: bogus"},
        {"within a field, value before label",
         [](RecordDraft& d) { d.fields = {field("text", repeat("l", 201), repeat("v", 102'401))}; },
         "field value too large"},
    };
    for (const Case& c : cases) {
        // The rows share the same assertions, so the name is what tells which one failed.
        SCOPED_TRACE(c.name);
        RecordDraft d = base_draft();
        c.change(d);
        const auto result = validate_draft(d);
        if (!c.detail) {
            // The streamed text is evaluated just when the expectation fails, so error() is not
            // asked of a result that holds none.
            EXPECT_TRUE(result.has_value()) << result.error().detail();
            continue;
        }
        // Ends the whole test rather than this row, because the lines below read an error that
        // would not exist.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), ErrorCode::InvalidInput);
        EXPECT_EQ(result.error().detail(), *c.detail);
        EXPECT_EQ(result.error().message(), "invalid input: " + *c.detail);
    }
}

TEST(ValidateDraft, AcceptsExactlyTheVocabularies) {
    for (const char* type : {"login", "secure_note", "payment_card", "identity", "software_licence", "ssh_key",
                             "api_credential", "database_credential", "wifi_credential", "server_credential", "totp",
                             "recovery_codes", "document", "photo", "generic_secret", "custom", "passkey",
                             "oauth_app", "openpgp_key", "certificate", "crypto_recovery"}) {
        // A new draft for each type, so that a refusal can come from the record type alone.
        RecordDraft d = base_draft();
        d.recordType = type;
        EXPECT_TRUE(validate_draft(d).has_value()) << type;
    }
    RecordDraft d = base_draft();
    // The base fields go, leaving one field of each type to be validated in a single call.
    d.fields.clear();
    for (const char* type : {"text", "concealed", "username", "password", "url", "email", "phone", "date", "number",
                             "multiline", "totp_secret", "key_value", "file_ref", "boolean", "select", "custom",
                             "private_key", "recovery_phrase", "pin", "cvv"}) {
        d.fields.push_back(field(type));
    }
    EXPECT_TRUE(validate_draft(d).has_value());
    // The fields were accepted a line earlier, so the American spelling is the sole cause of the
    // refusal: it is not an alias of software_licence.
    d.recordType = "software_license";
    EXPECT_EQ(validate_draft(d).error().detail(), "unknown record type: software_license");
}

TEST(RecordDraft, StoredTitleIsTrimmedOfUnicodeWhiteSpace) {
    RecordDraft d = base_draft();
    // ASCII and Unicode spaces are mixed at both ends, so trimming one kind and then the other
    // once would not be enough. The blank inside the title stays.
    d.title = "\u3000\t My bank \u00A0\n";
    EXPECT_EQ(stored_title(d), "My bank");
    d.title = " a ";
    EXPECT_EQ(stored_title(d), "a");
}

// Either the type or the request is enough. A sensitive type wins over a request of false, and
// types are matched with their case, so "PIN" and "Password" are not sensitive by themselves.
TEST(RecordDraft, SensitivityFollowsTypeOrRequest) {
    const struct {
        const char* type;
        bool requested;
        bool sensitive;
    } cases[] = {{"password", false, true},  {"concealed", false, true}, {"totp_secret", false, true},
                 {"private_key", false, true}, {"recovery_phrase", false, true}, {"pin", false, true},
                 {"cvv", false, true}, {"PIN", false, false},
                 {"text", true, true},       {"text", false, false},     {"username", false, false},
                 {"Password", false, false}};
    for (const auto& c : cases) {
        FieldDraft f = field(c.type);
        f.isSensitive = c.requested;
        EXPECT_EQ(is_sensitive(f), c.sensitive) << c.type << " " << c.requested;
    }
}

}  // namespace
}  // namespace qf::records
