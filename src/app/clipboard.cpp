/*
 * Writes a secret to the clipboard and arranges its removal. A timed clearing holds its own copy
 * of the text and acts only if that copy is still there, no newer copy was made and the clipboard
 * still holds the same text. Locks cut this short by clearing the remembered text and then taking
 * the pending copies away. The installed board, the pending list, each pending copy and the last
 * copy have separate mutexes.
 */
#include "src/app/clipboard.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "src/work/work.hpp"

namespace qf::clipboard {
namespace {

constexpr std::string_view kNoClipboard =
    "The selected clipboard is not supported with the current system configuration.";
constexpr std::string_view kUnknownError = "Unknown error while interacting with the clipboard: ";

std::atomic<std::uint64_t> g_generation{0};

struct Installed {
    std::mutex mutex;
    std::shared_ptr<Pasteboard> board;
    Scheduler scheduler;
};
Installed& installed() {
    static Installed* value = new Installed;  // lives for the process: timed clearings may outlive main
    return *value;
}

// Hands out a shared reference, so the board stays alive and is used without holding the mutex,
// even if another is installed meanwhile.
std::shared_ptr<Pasteboard> current_board() {
    std::lock_guard guard(installed().mutex);
    return installed().board;
}

bool schedule_on_pool(std::uint32_t seconds, std::function<void()> task) {
    // The pool's timer runs on the monotonic clock, as a sleep would: the whole delay passes.
    return work::pool().post_after(std::chrono::seconds(seconds), std::move(task));
}

// The copy a timed clearing keeps of its text until its delay runs out; a lock takes it away
// (wiped), and the clearing then ends without touching the clipboard.
struct PendingCopy {
    std::mutex mutex;
    std::optional<SecretString> text;
    // Empties the slot under its mutex, so of a timed clearing and a lock arriving together just
    // one gets the text.
    std::optional<SecretString> take() {
        std::lock_guard guard(mutex);
        return std::exchange(text, std::nullopt);
    }
};
struct PendingCopies {
    std::mutex mutex;
    std::vector<std::weak_ptr<PendingCopy>> list;
};
PendingCopies& pending_copies() {
    static PendingCopies* value = new PendingCopies;  // lives for the process, as the clearings may
    return *value;
}

// The list keeps weak references: the scheduled task owns the copy, and dropping the task releases
// the text. Entries whose task is gone are swept out here, which keeps the list from growing with
// each copy.
std::shared_ptr<PendingCopy> keep_pending(SecretString text) {
    auto copy = std::make_shared<PendingCopy>();
    copy->text.emplace(std::move(text));
    PendingCopies& all = pending_copies();
    std::lock_guard guard(all.mutex);
    std::erase_if(all.list, [](const std::weak_ptr<PendingCopy>& p) { return p.expired(); });
    all.list.push_back(copy);
    return copy;
}

// Does nothing when the clipboard has no readable text, or when the user has since copied
// something else.
void clear_if_holds(Pasteboard& board, std::string_view text) {
    const std::optional<SecretString> now = board.read_text();
    if (now && now->view() == text) board.clear();
}

}  // namespace

void install(std::shared_ptr<Pasteboard> board, Scheduler scheduler) {
    std::lock_guard guard(installed().mutex);
    installed().board = std::move(board);
    installed().scheduler = scheduler ? std::move(scheduler) : Scheduler(schedule_on_pool);
}

std::uint64_t copy_generation() noexcept {
    return g_generation.load();
}

VaultResult<void> copy_with_clear(SecretString text, std::uint32_t delay_seconds) {
    std::shared_ptr<Pasteboard> board;
    Scheduler scheduler;
    {
        std::lock_guard guard(installed().mutex);
        board = installed().board;
        // Falls back to the pool when nothing was installed. Board and scheduler are copied out so
        // that neither is called under the mutex.
        scheduler = installed().scheduler ? installed().scheduler : Scheduler(schedule_on_pool);
    }
    if (!board) return tl::unexpected(VaultError(ErrorCode::ClipboardUnavailable, std::string(kNoClipboard)));
    if (auto written = board->write_secret(text.view()); !written) {
        return tl::unexpected(
            VaultError(ErrorCode::ClipboardUnavailable, std::string(kUnknownError) + written.error()));
    }
    // Counted only after a successful write: a refused copy leaves earlier clearings in force. It
    // also comes before the delay test, so a copy without a clearing still overrides older timers.
    const std::uint64_t generation = ++g_generation;
    if (delay_seconds == 0) return {};

    std::shared_ptr<PendingCopy> pending = keep_pending(std::move(text));
    const bool started = scheduler(delay_seconds, [pending, generation] {
        // The text is taken first, so it is released when the task ends, whichever test stops it.
        const std::optional<SecretString> copied = pending->take();
        if (!copied) return;                              // a lock took it away
        // Copying the same text twice shows the need: the first timer, at generation 1, would
        // match the text but finds 2 and leaves the full delay to the second.
        if (g_generation.load() != generation) return;  // a newer copy owns the clipboard now
        if (auto board_now = current_board()) clear_if_holds(*board_now, copied->view());
    });
    if (!started) {
        // Without its clearing the secret must not stay behind.
        if (const auto copied = pending->take()) clear_if_holds(*board, copied->view());
        return tl::unexpected(
            VaultError(ErrorCode::ClipboardUnavailable,
                       std::string(kUnknownError) + "the clearing thread could not be started"));
    }
    return {};
}

// Collects the live copies under the list mutex and empties them after releasing it, so the two
// kinds of mutex are not held together. A clearing that has already taken its text is not stopped.
void drop_pending_clears() {
    std::vector<std::shared_ptr<PendingCopy>> held;
    {
        PendingCopies& all = pending_copies();
        std::lock_guard guard(all.mutex);
        for (const auto& p : all.list)
            if (auto copy = p.lock()) held.push_back(std::move(copy));
        all.list.clear();
    }
    for (const auto& copy : held) copy->take();
}

void clear_if_matches(std::string_view text) {
    if (auto board = current_board()) clear_if_holds(*board, text);
}

void LastCopy::remember(SecretString text) {
    std::lock_guard guard(mutex_);
    text_ = std::move(text);
}

// The slot stays locked during the clipboard call, so a remember() from another thread waits until
// the old text has been dealt with. A second call finds the slot empty and does nothing.
void LastCopy::clear_remembered() {
    std::lock_guard guard(mutex_);
    std::optional<SecretString> taken = std::exchange(text_, std::nullopt);
    if (taken) clear_if_matches(taken->view());
}

bool LastCopy::holds(std::string_view text) const {
    std::lock_guard guard(mutex_);
    return text_ && text_->view() == text;
}

bool LastCopy::empty() const {
    std::lock_guard guard(mutex_);
    return !text_;
}

VaultResult<void> copy_and_remember(SecretString text, std::uint32_t delay_seconds, LastCopy& last) {
    // The text is moved into the timed copy below, so a second one is made first. If copying fails
    // it is dropped, and the previously remembered text stays in place.
    SecretString kept(text.view());
    if (auto copied = copy_with_clear(std::move(text), delay_seconds); !copied) return copied;
    last.remember(std::move(kept));
    return {};
}

}  // namespace qf::clipboard
