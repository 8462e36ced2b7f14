// Looking for marker texts in the memory of a process: the memory tests put random markers into a
// session through the program's own paths, lock, and read every writable mapping of the processes
// that took part (through /proc/PID/mem) for the markers in UTF-8 and in UTF-16 (little-endian).
//
// The markers and the window the memory is read through live in private mappings outside every
// heap, which the search of the own process leaves out by address; for another process nothing is
// left out.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::memscan {

// A block of memory outside the heap: it holds the markers themselves, the window through which
// memory is read, or the stack of the thread that searches.
class Private {
  public:
    explicit Private(std::size_t size) : size_(size) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        data_ = static_cast<char*>(p);
    }
    ~Private() { ::munmap(data_, size_); }
    Private(const Private&) = delete;
    Private& operator=(const Private&) = delete;
    char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool holds(std::uintptr_t a) const {
        const auto b = reinterpret_cast<std::uintptr_t>(data_);
        return a >= b && a < b + size_;
    }

  private:
    char* data_;
    std::size_t size_;
};

struct Marker {
    std::string_view kind;
    std::string_view utf8;   // in the private block
    std::string_view utf16;  // in the private block, little-endian
};

// The markers: "Qz", a kind of six letters (cut or padded with 'x') and 20 random letters, made in
// the private block so that no other copy exists before the session makes one.
class Markers {
  public:
    static constexpr std::size_t kLength = 28;
    static constexpr std::size_t kNoise = 20;

    // Random markers, one per kind.
    explicit Markers(std::initializer_list<std::string_view> kinds) : block_(1 << 16) {
        for (std::string_view kind : kinds) {
            unsigned char noise[kNoise];
            if (::getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) std::abort();
            char* text = next_slot();
            write_head(text, kind);
            for (std::size_t i = 0; i < kNoise; ++i) text[8 + i] = static_cast<char>('a' + noise[i] % 26);
            finish(kind, text);
        }
    }
    Markers() : block_(1 << 16) {}

    // Adds a marker whose text is `hidden` with every character one above the marker's (the form in
    // which another process hands it over without ever holding the marker itself); false when
    // `hidden` is not a marker's text in that form.
    bool add_hidden(std::string_view kind, std::string_view hidden) {
        if (hidden.size() != kLength) return false;
        char* text = next_slot();
        for (std::size_t i = 0; i < kLength; ++i) text[i] = static_cast<char>(hidden[i] - 1);
        finish(kind, text);
        return std::string_view(text, 2) == "Qz";
    }

    std::string_view operator[](std::string_view kind) const {
        for (const Marker& m : list_)
            if (m.kind == kind) return m.utf8;
        std::abort();
    }
    const std::vector<Marker>& list() const { return list_; }
    const Private& block() const { return block_; }

  private:
    char* next_slot() {
        char* at = block_.data() + list_.size() * (3 * kLength + 8);
        if (at + 3 * kLength + 8 > block_.data() + block_.size()) std::abort();
        return at;
    }
    static void write_head(char* text, std::string_view kind) {
        std::memcpy(text, "Qz", 2);
        for (std::size_t i = 0; i < 6; ++i) text[2 + i] = i < kind.size() ? kind[i] : 'x';
    }
    void finish(std::string_view kind, char* text) {
        char* wide = text + kLength;
        for (std::size_t i = 0; i < kLength; ++i) {
            wide[2 * i] = text[i];
            wide[2 * i + 1] = 0;
        }
        list_.push_back({kind, {text, kLength}, {wide, 2 * kLength}});
    }

    Private block_;
    std::vector<Marker> list_;
};

// Where each marker was found in process `pid`: "<kind> utf8 at <address> in <mapping>: <context>".
// In the own process, copies inside the markers' block, the search's window and `apart` are not
// counted (the blocks may have been merged with their neighbours into one mapping). A process whose
// memory cannot be read gives one entry that says so.
inline std::vector<std::string> find_markers(pid_t pid, const Markers& markers,
                                             std::initializer_list<const Private*> apart = {}) {
    const bool self = pid == ::getpid();
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> found;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> regions;
    std::vector<std::string> names;
    {
        std::ifstream maps(proc + "/maps");
        std::string line;
        while (std::getline(maps, line)) {
            std::istringstream in(line);
            std::string range, perms, offset, dev, inode, name;
            in >> range >> perms >> offset >> dev >> inode;
            std::getline(in, name);
            if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
            const std::size_t dash = range.find('-');
            regions.emplace_back(std::stoull(range.substr(0, dash), nullptr, 16),
                                 std::stoull(range.substr(dash + 1), nullptr, 16));
            names.push_back(name);
        }
    }
    static constexpr std::size_t kWindow = 1 << 20;
    static constexpr std::size_t kOverlap = 2 * Markers::kLength;
    Private window(kWindow + kOverlap);
    const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return {"cannot open " + proc + "/mem: " + std::strerror(errno)};
    if (regions.empty()) found.push_back("no writable mapping listed in " + proc + "/maps");
    for (std::size_t r = 0; r < regions.size(); ++r) {
        const auto [begin, end] = regions[r];
        for (std::uintptr_t at = begin; at < end; at += kWindow) {
            const std::size_t want = std::min<std::uintptr_t>(end - at, kWindow + kOverlap);
            const ssize_t got = ::pread(mem, window.data(), want, static_cast<off_t>(at));
            if (got <= 0) break;
            const std::string_view seen(window.data(), static_cast<std::size_t>(got));
            for (const Marker& m : markers.list()) {
                for (const auto& [form, needle] : {std::pair{"utf8", m.utf8}, std::pair{"utf16", m.utf16}}) {
                    for (std::size_t p = seen.find(needle); p != std::string_view::npos; p = seen.find(needle, p + 1)) {
                        if (p >= kWindow) break;  // the next window sees it whole
                        const std::uintptr_t a = at + p;
                        if (self && (window.holds(a) || markers.block().holds(a) ||
                                     std::any_of(apart.begin(), apart.end(), [&](const Private* b) { return b->holds(a); })))
                            continue;
                        std::ostringstream where;
                        where << m.kind << " " << form << " at 0x" << std::hex << a << " in 0x" << begin << "-0x" << end
                              << names[r] << ": ";
                        // What surrounds it tells whose copy it is.
                        const std::size_t from = p > 48 ? p - 48 : 0;
                        for (char c : seen.substr(from, std::min<std::size_t>(p - from + needle.size() + 48, seen.size() - from)))
                            where << (c >= 0x20 && c < 0x7f ? c : '.');
                        found.push_back(where.str());
                    }
                }
            }
        }
        // What the window last held is no copy anybody made.
        std::memset(window.data(), 0, window.size());
    }
    ::close(mem);
    return found;
}

// find_markers on a thread whose stack lies in a private block, so that the search's own frames
// are not searched and the calling thread's stack stays as it is while it waits.
inline std::vector<std::string> find_markers_apart(pid_t pid, const Markers& markers) {
    static constexpr std::size_t kStack = 1 << 20;
    Private stack(kStack);
    struct Job {
        pid_t pid;
        const Markers* markers;
        const Private* stack;
        std::vector<std::string> found;
    } job{pid, &markers, &stack, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack.data(), stack.size());
    pthread_t thread;
    const auto run = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->found = find_markers(j->pid, *j->markers, {j->stack});
        return nullptr;
    };
    if (pthread_create(&thread, &attr, run, &job) != 0) return {"cannot start the search"};
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return job.found;
}

// How many entries of `found` name each kind, as "kind: utf8 N, utf16 M" lines.
inline std::string count_by_kind(const Markers& markers, const std::vector<std::string>& found) {
    std::string out;
    for (const Marker& m : markers.list()) {
        int utf8 = 0, utf16 = 0;
        const std::string prefix(m.kind);
        for (const std::string& f : found) {
            if (f.starts_with(prefix + " utf8 ")) ++utf8;
            if (f.starts_with(prefix + " utf16 ")) ++utf16;
        }
        out += "  " + prefix + ": utf8 " + std::to_string(utf8) + ", utf16 " + std::to_string(utf16) + "\n";
    }
    return out;
}

}  // namespace qf::memscan
