// A clipboard in memory for tests of the copy and of the lock paths.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "src/app/clipboard.hpp"

namespace qf::clipboard {

// A clipboard in memory. `on_write` lets a test act in the middle of a copy.
class FakeBoard : public Pasteboard {
  public:
    tl::expected<void, std::string> write_secret(std::string_view text) override {
        std::lock_guard guard(mutex);
        if (refuse_writes) {
            contents.reset();
            return tl::unexpected(std::string("the clipboard refused the text"));
        }
        contents = std::string(text);
        if (on_write) on_write();
        return {};
    }
    std::optional<SecretString> read_text() override {
        std::lock_guard guard(mutex);
        if (!contents) return std::nullopt;
        return SecretString(*contents);
    }
    void clear() override {
        std::lock_guard guard(mutex);
        contents.reset();
        ++clears;
    }
    // Another program puts something on the clipboard.
    void user_copies(std::string text) {
        std::lock_guard guard(mutex);
        contents = std::move(text);
    }
    std::optional<std::string> now() {
        std::lock_guard guard(mutex);
        return contents;
    }

    std::recursive_mutex mutex;
    std::optional<std::string> contents;
    bool refuse_writes = false;
    int clears = 0;
    std::function<void()> on_write;
};

}  // namespace qf::clipboard
