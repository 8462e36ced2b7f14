// The local folder adapter on a folder tree another machine wrote: each input line plants one
// entry under the vault's objects folder ("f path" a file, "d path" a folder, "l path" a link out
// of the root, "p path" a FIFO, "b path" a file of the cap plus one byte), then the tree is listed,
// every listed object fetched and a new object put beside it. What the adapter lists must be
// fetchable, and nothing outside the root may change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "src/sync/sync.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVault = "0123456789abcdef01234567";
constexpr std::string_view kSentinel = "outside the root";

const fs::path& base() {
    static const fs::path path = fs::temp_directory_path() / ("qf-fuzz-sync-" + std::to_string(::getpid()));
    return path;
}

// A relative path of at most three names, none of them "." or ".."; anything else is dropped.
bool safe_relative(std::string_view path) {
    if (path.empty() || path.size() > 200 || path.front() == '/') return false;
    int depth = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        if (++depth > 3) return false;
        start = end + 1;
    }
    return true;
}

void plant(const fs::path& objects, const fs::path& outside, char kind, std::string_view rel) {
    const fs::path p = objects / std::string(rel);
    std::error_code ec;
    // The harness plants through no link of its own making: only the adapter is under test.
    fs::path prefix = objects;
    for (const auto& part : fs::path(std::string(rel)).parent_path()) {
        prefix /= part;
        if (fs::is_symlink(prefix, ec)) return;
    }
    fs::create_directories(p.parent_path(), ec);
    // Each path is planted once: writing a file where a FIFO was planted would wait for a reader.
    if (fs::exists(fs::symlink_status(p, ec))) return;
    switch (kind) {
        case 'f': std::ofstream(p, std::ios::binary) << rel; break;
        case 'd': fs::create_directories(p, ec); break;
        case 'l': fs::create_symlink(outside, p, ec); break;
        case 'p': ::mkfifo(p.c_str(), 0600); break;
        case 'b': {
            std::ofstream(p).close();
            fs::resize_file(p, qf::sync::kMaxObjectBytes + 1, ec);
            break;
        }
        default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::error_code ec;
    fs::remove_all(base(), ec);
    const fs::path root = base() / "root", outside = base() / "outside";
    const fs::path objects = root / std::string(kVault) / "objects";
    fs::create_directories(objects, ec);
    fs::create_directories(outside, ec);
    std::ofstream(outside / "sentinel") << kSentinel;

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Every name seen is also a candidate object file name: what parses must be written back alike.
        if (auto seq = qf::sync::adapter::parse_object_file_name(line);
            seq && qf::sync::adapter::object_file_name(*seq) != line)
            __builtin_trap();
        if (line.size() >= 3 && line[1] == ' ' && safe_relative(line.substr(2))) plant(objects, outside, line[0], line.substr(2));
    }

    qf::sync::LocalFolderAdapter adapter(root);
    auto listing = adapter.list_objects(kVault);
    if (listing) {
        for (const auto& head : listing->heads) {
            if (head.seq < 1 || !qf::sync::adapter::check_path_component(head.object_id)) __builtin_trap();
            // Every number listed is in range, newest first, the head being the first.
            if (head.seqs.empty() || head.seqs.front() != head.seq ||
                !std::is_sorted(head.seqs.begin(), head.seqs.end(), std::greater<>()) ||
                head.seqs.back() < 1 || head.seq > qf::sync::kMaxRevision)
                __builtin_trap();
            // Only regular files of the written form are listed, so each one can be fetched.
            auto got = adapter.get_object(kVault, head.object_id, head.seq);
            if (!got && got.error().detail() != "object too large") __builtin_trap();
            if (head.seq < qf::sync::kMaxRevision)
                (void)adapter.put_object(kVault, head.object_id, head.seq + 1,
                                         qf::as_bytes(std::string_view("new")));
        }
    }
    // The link targets stay as they were: nothing was written through a planted link.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(outside, ec)) {
        (void)e;
        ++entries;
    }
    std::ifstream in(outside / "sentinel");
    const std::string sentinel{std::istreambuf_iterator<char>(in), {}};
    if (entries != 1 || sentinel != kSentinel) __builtin_trap();
    return 0;
}
