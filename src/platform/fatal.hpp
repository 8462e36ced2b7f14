// The end of the process on an error the program cannot go on from: its message on standard error,
// exit status 101.
#pragma once

#include <string_view>

namespace qf::shell {

[[noreturn]] void fatal(std::string_view message);

}  // namespace qf::shell
