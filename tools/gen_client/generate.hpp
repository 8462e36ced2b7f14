// The interface's client written from the command table: for every command its name, its
// argument keys and types, and the zod schema of its result.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "src/commands/commands.hpp"

namespace qf::gen_client {

struct File {
    std::string name;  // relative to the output folder
    std::string text;
};

// schemas.ts (the result schemas) and commands.ts (the argument types), in this order.
std::vector<File> generate(const std::vector<commands::Command>& table);

// The names of the files in `dir` that differ from `files` or are missing, and of the files there
// that `files` does not hold.
std::vector<std::string> stale_files(const std::filesystem::path& dir, const std::vector<File>& files);

// Writes each file whole (a temporary beside it, then renamed over it); false with `error` set
// when one cannot be written.
bool write_files(const std::filesystem::path& dir, const std::vector<File>& files, std::string& error);

}  // namespace qf::gen_client
