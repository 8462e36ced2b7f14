// Copying a secret to the system clipboard, and taking it off again after a delay or when the vault
// locks; only a clipboard that still holds exactly the copied text is ever cleared.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qf::clipboard {

// The clipboard service the copy works on. The shell installs the desktop's clipboard; tests install
// a fake. Every call may come from any thread.
class Pasteboard {
  public:
    virtual ~Pasteboard() = default;
    // Replaces the whole contents with the text as one plain-text item; an error text on refusal
    // (the clipboard is then left empty).
    virtual tl::expected<void, std::string> write_secret(std::string_view text) = 0;
    // The plain-text content, or none when there is none or it cannot be read.
    virtual std::optional<SecretString> read_text() = 0;
    // Empties the whole clipboard, every item and type.
    virtual void clear() = 0;
};

// Runs `task` once, `seconds` from now, off the caller's thread; false when it cannot be arranged.
// The default times it on the process's work pool; a shutdown of the pool drops it.
using Scheduler = std::function<bool(std::uint32_t seconds, std::function<void()> task)>;

// Installs the clipboard (none: the system has no clipboard) and the scheduler of the timed clearing
// (empty: the default). Installed once at start; tests install their fakes.
void install(std::shared_ptr<Pasteboard> board, Scheduler scheduler = {});

// The number of successful copies made by this process; a timed clearing acts only while it still
// equals the value its copy left.
std::uint64_t copy_generation() noexcept;

// Puts the text on the clipboard and, for a delay other than 0, clears it again after that many
// seconds unless a newer copy was made or the clipboard no longer holds exactly this text.
VaultResult<void> copy_with_clear(SecretString text, std::uint32_t delay_seconds);

// Takes every pending timed clearing's copy of its text away, wiped: those clearings then end
// without touching the clipboard. Every lock calls it after taking the remembered copy off the
// clipboard, so that no copy of a secret outlives the lock until a delay runs out.
void drop_pending_clears();

// Clears the clipboard at once if it holds exactly this text; anything else is left alone.
void clear_if_matches(std::string_view text);

// The remembered last copy of a secret: the text lock paths take off the clipboard again.
class LastCopy {
  public:
    void remember(SecretString text);
    // Takes the text out (the slot is left empty) and, while still holding the slot, clears the
    // clipboard if it holds exactly that text. Every lock path calls this.
    void clear_remembered();
    bool holds(std::string_view text) const;
    bool empty() const;

  private:
    mutable std::mutex mutex_;
    std::optional<SecretString> text_;
};

// The copy of a field value. Call it while holding the vault slot: the text is remembered before
// the caller lets go of the vault, so a lock that follows at once still finds it and takes it off
// the clipboard. Lock order: the vault slot, then the last copy; no path takes them the other way.
VaultResult<void> copy_and_remember(SecretString text, std::uint32_t delay_seconds, LastCopy& last);

}  // namespace qf::clipboard
