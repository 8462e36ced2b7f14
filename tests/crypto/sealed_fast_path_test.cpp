// The quick reading of the stored form must agree with the general reader on every input: the same
// blob where both accept, the same error text where the general reader refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/keys.hpp"

namespace qf {
namespace {

// Takes the general reader as the reference and holds the quick one to it. A failed ASSERT here
// leaves only this helper, so the caller's loop goes on to the next text, and the trace names the
// text that failed.
void expect_same_as_general_reader(const std::string& text) {
    SCOPED_TRACE(text);
    const auto general = contracts::read_document<SealedBlob>(as_bytes(text));
    const auto read = aead::sealed_from_bytes(as_bytes(text));
    // Acceptance is compared first because the lines below read a value or an error from both
    // results, which is valid only when the two agree.
    ASSERT_EQ(read.has_value(), general.has_value());
    if (general) {
        EXPECT_EQ(*read, *general);
    } else {
        // The error is the general reader's own text behind a fixed prefix, so position and
        // wording must survive the quick path unchanged.
        EXPECT_EQ(read.error(), CryptoError::malformed("sealed blob parse: " + general.error()));
    }
}

TEST(SealedFastPath, AgreesWithTheGeneralReader) {
    const std::string n = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX";  // 24 bytes
    const std::string ct = "q83vASNFZ4mrze8BI0VniQ==";          // 16 bytes
    // The group headings are not checked themselves: the helper tests only that both readers
    // agree, whatever the outcome. Several rows sit right at a limit, such as 255 and 256 for v,
    // or differ from the canonical form by a single space, escape or reordered key. The last row
    // passes its length, 23, because the string would otherwise end at the zero byte inside it.
    const std::vector<std::string> cases = {
        // canonical, as written
        R"({"v":1,"n":")" + n + R"(","ct":")" + ct + R"("})",
        R"({"v":0,"n":"","ct":""})",
        R"({"v":255,"n":")" + n + R"(","ct":")" + ct + R"("})",
        // other forms the general reader accepts
        R"({"n":")" + n + R"(","v":1,"ct":")" + ct + R"("})",
        R"({"v":1,"n":")" + n + R"(","ct":")" + ct + R"(","x":true})",
        R"( {"v": 1, "n":")" + n + R"(", "ct":")" + ct + R"("} )",
        R"({"v":1,"n":")" + n + R"(","ct":")" + ct + R"("}
)",
        R"({"v":1,"n":"\u0041AECAwQFBgcICQoLDA0ODxAREhMUFRYX","ct":")" + ct + R"("})",
        R"({"v":1,"n":")" + n + R"(","ct":"q83vASNFZ4mrze8BI0Vni\/=="})",
        R"([1,")" + n + R"(",")" + ct + R"("])",
        // refused ones
        R"({"v":256,"n":")" + n + R"(","ct":")" + ct + R"("})",
        R"({"v":1000,"n":"","ct":""})",
        R"({"v":01,"n":"","ct":""})",
        R"({"v":-1,"n":"","ct":""})",
        R"({"v":1.0,"n":"","ct":""})",
        R"({"v":"1","n":"","ct":""})",
        R"({"v":1,"n":"AAE","ct":""})",
        R"({"v":1,"n":"AA!=","ct":""})",
        R"({"v":1,"n":"AB==","ct":""})",
        R"({"v":1,"n":"","ct":"AAE\"})",
        R"({"v":1,"n":"","ct":"AA=="}})",
        R"({"v":1,"n":"","ct":"AA=="}x)",
        R"({"v":1,"n":"","ct":"AA==")",
        R"({"v":1,"n":"","v":1,"ct":""})",
        R"({"v":1,"ct":""})",
        R"({"v":1,"n":"","ct":""}{})",
        R"({"v":)",
        "",
        "null",
        std::string("{\"v\":1,\"n\":\"\",\"ct\":\"\0\"}", 23),
    };
    for (const std::string& text : cases) expect_same_as_general_reader(text);
}

// Uses real sealing output, whose nonce and ciphertext change from run to run, so the readers are
// compared on more than the fixed blobs above.
TEST(SealedFastPath, ReadsWhatSealingWrites) {
    const Key32 key = Key32::random();
    const Bytes aad = to_bytes("context");
    // The empty text matters because its ciphertext holds nothing but the authentication tag; the
    // last text contains a two-byte UTF-8 character.
    for (const std::string_view text : {"", "x", "Service 1234 \xC3\xA9"}) {
        auto stored = aead::seal_str(key, aad, text);
        ASSERT_TRUE(stored);
        // seal_str already returns the stored form, so its bytes go to both readers unchanged.
        expect_same_as_general_reader(std::string(as_text(*stored)));
        auto opened = aead::open_str(key, aad, *stored);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->view(), text);
    }
}

// Works like expect_same_as_general_reader, for wrapped keys. A fault in the nested blob is also
// reported under the wrapped key prefix alone.
void expect_same_wrapped_key(const std::string& text) {
    SCOPED_TRACE(text);
    const auto general = contracts::read_document<WrappedKey>(as_bytes(text));
    const auto read = keys::wrapped_from_bytes(as_bytes(text));
    ASSERT_EQ(read.has_value(), general.has_value());
    if (general) {
        EXPECT_EQ(*read, *general);
    } else {
        EXPECT_EQ(read.error(), CryptoError::malformed("wrapped key parse: " + general.error()));
    }
}

TEST(SealedFastPath, WrappedKeysAgreeWithTheGeneralReader) {
    const std::string sealed = R"({"v":1,"n":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX","ct":"q83vASNFZ4mrze8BI0VniQ=="})";
    // Builds the text with the keys in their written order. The arguments are pasted in without
    // escaping, which lets a row plant escapes, broken UTF-8 or a whole different inner object.
    const auto wrapped = [&](const std::string& v, const std::string& alg, const std::string& inner,
                             const std::string& at) {
        return R"({"v":)" + v + R"(,"alg":")" + alg + R"(","sealed":)" + inner + R"(,"created_at":")" + at + R"("})";
    };
    // Some rows look alike but differ in the bytes: "tab\there" holds a real tab, while the raw
    // string holds a backslash and a t. "bad \xC3" ends in the middle of a UTF-8 character. Other
    // rows vary the inner object, so a quick path that copes with the outer form still has to
    // handle an unusual blob within it. As above, only agreement is tested.
    const std::vector<std::string> cases = {
        wrapped("1", "xchacha20poly1305", sealed, "2026-01-01T00:00:00Z"),  // as written
        wrapped("1", "", sealed, ""),
        wrapped("2", "xchacha20poly1305", sealed, "2026-01-01T00:00:00Z"),
        wrapped("1", R"(x\u0063hacha)", sealed, "t"),
        wrapped("1", "xchacha20poly1305", sealed, R"(\"quoted\")"),
        wrapped("1", "xchacha20poly1305", sealed, "2026-01-01 \xC3\xA9"),
        wrapped("1", "xchacha20poly1305", sealed, "bad \xC3"),
        wrapped("1", "xchacha20poly1305", sealed, "tab\there"),  // a raw control character
        wrapped("1", "xchacha20poly1305", sealed, R"(tab\there)"),
        wrapped("1", "xchacha20poly1305", R"({ "ct":"q83vASNFZ4mrze8BI0VniQ==", "n":"", "v":1 })", "t"),
        wrapped("1", "xchacha20poly1305", R"({"v":1,"n":"AAE","ct":""})", "t"),
        wrapped("1", "xchacha20poly1305", R"({"v":1,"n":""})", "t"),
        wrapped("256", "xchacha20poly1305", sealed, "t"),
        wrapped("1", "xchacha20poly1305", sealed, "t") + " ",
        wrapped("1", "xchacha20poly1305", sealed, "t") + "}",
        R"({"v":1,"alg":"a","sealed":)" + sealed + R"(,"created_at":"t","x":0})",
        R"({"v":1,"alg":"a","sealed":)" + sealed + "}",
        R"({"v":1,"alg":"a","sealed":)" + sealed + R"(,"created_at":"t")",
        R"({"v":1,"alg":"a","alg":"b","sealed":)" + sealed + R"(,"created_at":"t"})",
    };
    for (const std::string& text : cases) expect_same_wrapped_key(text);
}

}  // namespace
}  // namespace qf
