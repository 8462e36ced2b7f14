// Whole-file reads and writes and file modes for the attachment tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/bytes.hpp"

namespace qf::attachments::test_files {

// A file that cannot be opened gives empty bytes, just like an empty file.
inline Bytes slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Replaces the content of an existing file but keeps its mode.
inline void spit(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// The mask drops the file type and keeps the permission bits.
inline unsigned mode_of(const std::filesystem::path& p) {
    // Zeroed, so a failed stat gives 0.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace qf::attachments::test_files
