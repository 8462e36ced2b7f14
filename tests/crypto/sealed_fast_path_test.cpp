// The quick reading of the stored form must agree with the general reader on every input: the same
// blob where both accept, the same error text where the general reader refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/aead.hpp"

namespace qf {
namespace {

void expect_same_as_general_reader(const std::string& text) {
    SCOPED_TRACE(text);
    const auto general = SealedBlob::deserialize().read_document(as_bytes(text));
    const auto read = aead::sealed_from_bytes(as_bytes(text));
    ASSERT_EQ(read.has_value(), general.has_value());
    if (general) {
        EXPECT_EQ(*read, *general);
    } else {
        EXPECT_EQ(read.error(), CryptoError::malformed("sealed blob parse: " + general.error()));
    }
}

TEST(SealedFastPath, AgreesWithTheGeneralReader) {
    const std::string n = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX";  // 24 bytes
    const std::string ct = "q83vASNFZ4mrze8BI0VniQ==";          // 16 bytes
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

TEST(SealedFastPath, ReadsWhatSealingWrites) {
    const Key32 key = Key32::random();
    const Bytes aad = to_bytes("context");
    for (const std::string_view text : {"", "x", "Service 1234 \xC3\xA9"}) {
        auto stored = aead::seal_str(key, aad, text);
        ASSERT_TRUE(stored);
        expect_same_as_general_reader(std::string(as_text(*stored)));
        auto opened = aead::open_str(key, aad, *stored);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->view(), text);
    }
}

}  // namespace
}  // namespace qf
