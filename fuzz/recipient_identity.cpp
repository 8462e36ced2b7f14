// The recipient identity file reader: a text the recipient keeps and hands back to the program.
// Whatever the text, it reads to an identity or is refused with the one error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/sharing/sharing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto identity = qf::sharing::read_recipient_identity(text);
    if (!identity && identity.error().detail() != "recipient identity") __builtin_trap();
    return 0;
}
