// Argument bodies from outside: a size limit before anything is read, a bound on the values one
// body may hold, and no parsing for commands that take no arguments.
#include <gtest/gtest.h>

#include "tests/commands/command_fixture.hpp"

namespace qf::commands::test {
namespace {

class BridgeBodies : public CommandTest {};

TEST_F(BridgeBodies, OversizedAndValueHeavyBodiesAreRefusedCheaply) {
    open_cheap_vault();
    // Past the size limit: refused before it is parsed.
    std::string huge = R"({"recordId":")" + std::string(max_argument_body_bytes, 'a') + R"("})";
    Answer big = call_text("record_get", std::move(huge));
    EXPECT_EQ(big.code(), "INVALID_INPUT");
    EXPECT_EQ(big.technical(), "the argument body is larger than " + std::to_string(max_argument_body_bytes) + " bytes");

    // Small values by the million: each would cost far more memory parsed than as text.
    std::string many = R"({"recordId":"r","pad":[)";
    for (std::size_t i = 0; i < max_argument_values; ++i) many += "1,";
    many += "1]}";
    Answer heavy = call_text("record_get", many);
    EXPECT_EQ(heavy.code(), "<" + heavy.reply.json + ">");
    EXPECT_NE(heavy.reply.json.find("too many values"), std::string::npos) << heavy.reply.json;

    // A command without arguments does not read its body at all.
    Answer status = call_text("vault_status", std::string(1'000'000, '['));
    EXPECT_TRUE(status.ok()) << status.reply.json;
}

}  // namespace
}  // namespace qf::commands::test
