// The operating system's random source: bytes, and uniform draws without modulo bias.
#pragma once

#include <cstdint>
#include <span>

namespace qf::random {

void fill(std::span<std::uint8_t> out);
// Makes libsodium ready (once, thread-safe); code that calls libsodium directly calls this first.
void ensure_sodium();
// A uniform value in [0, upper_bound); upper_bound must be at least 1.
std::uint32_t uniform(std::uint32_t upper_bound);

}  // namespace qf::random
