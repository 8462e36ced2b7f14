// Whole-file reads and writes for tests that plant or inspect files the program reads or writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qf::test {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the folders on the way, as a peer or an attacker writing into a shared folder would.
inline void write_text(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace qf::test
