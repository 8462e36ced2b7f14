// Recipient identities: the key text, the identity file's layout and its reader.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/b64.hpp"
#include "src/sharing/recipient.hpp"

namespace qf::sharing {
namespace {

// These tests fix the rules for recipient identities, both the short public key text and the JSON
// file that holds the secret keys. One test generates an identity, checks its exact layout and
// reads it back. The other two feed tables of small variations to decode_recipient_key and
// read_recipient_identity and check which are accepted and, for the file, which error comes back.
// bytes_json builds the number arrays used as keys in the file, counting up from its first value
// and wrapping at 256.
nlohmann::json bytes_json(int first, std::size_t count = 32) {
    nlohmann::json a = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) a.push_back((first + static_cast<int>(i)) % 256);
    return a;
}

TEST(RecipientKey, TrimmedThenStrictBase64) {
    const std::string key = b64::serialize(Bytes(32, 0x41));
    // 32 bytes are ten groups of three with two left over, so the text has 43 data characters and
    // one padding sign at index 43. The cases below cut and replace at those places. With bytes of
    // 0x41 the last data character is E, value 4, whose two low bits are zero; the B put in its
    // place has value 1 and sets one of them.
    ASSERT_EQ(key.size(), 44u);
    struct Case {
        std::string text;
        bool decodes;
    } cases[] = {
        {key, true},
        {"  " + key + "\n", true},
        {"\xe2\x80\x83" + key + "\t", true},  // an em space is White_Space too
        {key.substr(0, 43), false},           // the padding left off
        {key.substr(0, 20) + " " + key.substr(20), false},
        {key.substr(0, 42) + "B=", false},  // trailing bits that carry no data are not zero
        {key.substr(0, 43) + "-", false},   // the URL-safe alphabet is not accepted
        {"", true},                         // empty decodes to nothing; the length is the caller's
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_recipient_key(c.text).has_value(), c.decodes) << c.text;
    }
    EXPECT_EQ(decode_recipient_key(" " + key)->size(), 32u);
}

TEST(RecipientIdentityFile, GeneratedFileReadsBackToTheSameKeys) {
    const auto made = sharing::generate_recipient_identity();
    // The parsed document keeps its members sorted by name, so their order in the file has to be
    // checked on the text below.
    const auto doc = nlohmann::json::parse(made.identity_file.view());
    EXPECT_EQ(made.public_key.size(), 44u);
    EXPECT_EQ(doc["v"], 1);
    EXPECT_EQ(doc["public_exchange_b64"], made.public_key);
    // Each secret is an array of 32 numbers; a Base64 string would report a size of 1 here.
    EXPECT_EQ(doc["secret"]["signing"].size(), 32u);
    EXPECT_EQ(doc["secret"]["exchange"].size(), 32u);
    // Pretty-printed with two spaces, one array element per line, no line break at the end.
    const std::string text(made.identity_file.view());
    // A backward search from position 0 can match only at the very start, so this pins how the
    // file opens.
    EXPECT_EQ(text.rfind("{\n  \"v\": 1,\n  \"public_exchange_b64\": \"", 0), 0u) << text;
    EXPECT_NE(text.find("\"signing\": [\n      "), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    // Members in their order.
    EXPECT_LT(text.find("\"v\""), text.find("\"public_exchange_b64\""));
    EXPECT_LT(text.find("\"public_exchange_b64\""), text.find("\"secret\""));
    EXPECT_LT(text.find("\"signing\""), text.find("\"exchange\""));

    auto identity = read_recipient_identity(made.identity_file.view());
    ASSERT_TRUE(identity);
    // The reader accepts any text as the public key, so the match is checked here on the key that
    // the identity itself gives.
    EXPECT_EQ(b64::serialize(identity->public_keys().exchange), made.public_key);
    // Two identities never share a key.
    EXPECT_NE(sharing::generate_recipient_identity().public_key, made.public_key);
}

TEST(RecipientIdentityFile, ReaderRules) {
    // The public key text is not Base64, and the file must still read: the reader requires the
    // member but does not check its content.
    const nlohmann::json good = {{"v", 1},
                                 {"public_exchange_b64", "not checked"},
                                 {"secret", {{"signing", bytes_json(1)}, {"exchange", bytes_json(7)}}}};
    // Each change works on its own copy of good, so one case cannot affect the next.
    auto with = [&](auto change) {
        nlohmann::json j = good;
        change(j);
        return j.dump();
    };
    // The version has to fit one byte, so 255 reads and 256 does not; key elements are held to 0
    // to 255 in the same way. The doubled key is written as raw text because a JSON object in
    // memory cannot hold one name twice.
    struct Case {
        std::string name, text;
        bool reads;
    } cases[] = {
        {"good", good.dump(), true},
        {"extra key", with([](auto& j) { j["comment"] = "x"; }), true},
        {"v 255", with([](auto& j) { j["v"] = 255; }), true},
        {"white space after", good.dump(2) + "\n\t ", true},
        {"v 256", with([](auto& j) { j["v"] = 256; }), false},
        {"v missing", with([](auto& j) { j.erase("v"); }), false},
        {"public key missing", with([](auto& j) { j.erase("public_exchange_b64"); }), false},
        {"secret missing", with([](auto& j) { j.erase("secret"); }), false},
        {"exchange missing", with([](auto& j) { j["secret"].erase("exchange"); }), false},
        {"31 signing bytes", with([](auto& j) { j["secret"]["signing"] = bytes_json(1, 31); }), false},
        {"33 exchange bytes", with([](auto& j) { j["secret"]["exchange"] = bytes_json(1, 33); }), false},
        {"byte 256", with([](auto& j) { j["secret"]["exchange"][3] = 256; }), false},
        {"byte -1", with([](auto& j) { j["secret"]["exchange"][3] = -1; }), false},
        {"secret as Base64", with([](auto& j) { j["secret"]["signing"] = b64::serialize(Bytes(32, 1)); }),
         false},
        {"key given twice",
         R"({"v":1,"v":1,"public_exchange_b64":"","secret":)" + good["secret"].dump() + "}", false},
        {"trailing text", good.dump() + "x", false},
        {"two documents", good.dump() + good.dump(), false},
        {"empty", "", false},
        {"array", "[]", false},
    };
    for (const Case& c : cases) {
        auto r = read_recipient_identity(c.text);
        EXPECT_EQ(r.has_value(), c.reads) << c.name;
        // Whichever rule is broken, the caller gets the same code and detail, so only the case
        // name tells failures apart in the output.
        if (!r) {
            EXPECT_EQ(r.error().code(), ErrorCode::ImportMalformed) << c.name;
            EXPECT_EQ(r.error().detail(), "recipient identity") << c.name;
        }
    }
}

}  // namespace
}  // namespace qf::sharing
