// Writes the interface's client from the command table, or checks the committed one.
//
//   quillfern-gen-client --out ui/src/client/generated    write the files
//   quillfern-gen-client --check ui/src/client/generated  exit 1, naming each file that is out of date
#include <cstdio>
#include <string>
#include <string_view>

#include "src/commands/commands.hpp"
#include "tools/gen_client/generate.hpp"

int main(int argc, char** argv) {
    const std::string_view mode = argc == 3 ? argv[1] : "";
    if (mode != "--out" && mode != "--check") {
        std::fprintf(stderr, "usage: %s --out DIR | --check DIR\n", argv[0]);
        return 2;
    }
    const auto files = qf::gen_client::generate(qf::commands::command_table());
    if (mode == "--out") {
        std::string error;
        if (!qf::gen_client::write_files(argv[2], files, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    const auto stale = qf::gen_client::stale_files(argv[2], files);
    for (const auto& name : stale) {
        std::fprintf(stderr, "%s/%s is out of date with the command table\n", argv[2], name.c_str());
    }
    if (!stale.empty()) {
        std::fprintf(stderr, "regenerate it: %s --out %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
