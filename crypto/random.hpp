// The operating system's random source: bytes, and uniform draws without modulo bias.
#pragma once

#include <cstdint>
#include <span>

namespace qf::random {

void fill(std::span<std::uint8_t> out);
// A uniform value in [0, upper_bound); upper_bound must be at least 1.
std::uint32_t uniform(std::uint32_t upper_bound);

}  // namespace qf::random
