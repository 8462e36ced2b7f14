// The program's version: shown in the window's configuration and written into the files it makes.
#pragma once

#include <string_view>

namespace qf {

inline constexpr std::string_view product_version = "0.1.0";

}  // namespace qf
