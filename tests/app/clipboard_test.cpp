/*
 * Checks how a copied secret reaches the clipboard and leaves it again, either after a delay or
 * because the vault is locked. FakeBoard stands for the clipboard, and a clock moved by hand runs
 * the timed clearings, so nothing sleeps. The fixture installs both before each test and removes
 * the board afterwards, because the functions under test are free functions that work on whatever
 * was installed last. copy_with_clear is tested for the timed path; copy_and_remember and LastCopy
 * for the path a lock takes.
 */
#include "src/app/clipboard.hpp"

#include "tests/app/fake_pasteboard.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qf::clipboard {
namespace {

// Timed clearings wait on a driven clock instead of sleeping.
class DrivenScheduler {
  public:
    // The returned function points back to this object, so the object must live as long as the
    // function may be called. A task is filed under its due time: arranged at 10 with a delay of
    // 30, it is due at 40. With `refuse` set it is dropped and the caller gets false.
    Scheduler scheduler() {
        return [this](std::uint32_t seconds, std::function<void()> task) {
            if (refuse) return false;
            pending.emplace(now + seconds, std::move(task));
            return true;
        };
    }
    // Runs due tasks in order of their deadlines, with `now` set to each task's own deadline, so a
    // task that arranges another counts from there.
    void advance_to(std::uint64_t time) {
        while (!pending.empty() && pending.begin()->first <= time) {
            // The task is moved out and its entry erased before it runs, so the task itself may
            // change `pending`.
            auto task = std::move(pending.begin()->second);
            now = pending.begin()->first;
            pending.erase(pending.begin());
            task();
        }
        now = time;
    }
    std::uint64_t now = 0;
    bool refuse = false;
    // A multimap, because two clearings can be due in the same second.
    std::multimap<std::uint64_t, std::function<void()>> pending;
};

class ClipboardTest : public ::testing::Test {
  protected:
    void SetUp() override { install(board, clock.scheduler()); }
    void TearDown() override { install(nullptr); }
    std::shared_ptr<FakeBoard> board = std::make_shared<FakeBoard>();
    DrivenScheduler clock;
};

// One step of a sequence: at a time, the program copies, the user copies, or the clipboard is checked.
struct Step {
    // Seconds on the driven clock. They must not go down within a sequence, since the clock is set
    // to them.
    std::uint64_t at;
    enum { Copy, UserCopies, Expect } what;
    std::string text;  // for Expect: "" means an empty clipboard
    std::uint32_t delay = 0;
};
struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

// In the first sequence the copies at 0 and 10 arrange clearings for 30 and 40. At 30 the first
// one finds its own text on the clipboard and still leaves it, because a newer copy was made; the
// second one clears at 40. Equal text alone is therefore not enough for a clearing to act.
const Sequence kSequences[] = {
    {"same secret twice: only the second copy clears, at its own deadline",
     {{0, Step::Copy, "hunter2", 30},
      {10, Step::Copy, "hunter2", 30},
      {30, Step::Expect, "hunter2"},
      {39, Step::Expect, "hunter2"},
      {40, Step::Expect, ""}}},
    {"a newer copy with a longer delay outlives the first deadline",
     {{0, Step::Copy, "first", 10},
      {5, Step::Copy, "second", 30},
      {10, Step::Expect, "second"},
      {34, Step::Expect, "second"},
      {35, Step::Expect, ""}}},
    {"the user copied something else: left alone",
     {{0, Step::Copy, "hunter2", 10},
      {3, Step::UserCopies, "my own note"},
      {60, Step::Expect, "my own note"}}},
    {"the user copied exactly the same text: it cannot be told apart and is cleared",
     {{0, Step::Copy, "hunter2", 10}, {3, Step::UserCopies, "hunter2"}, {10, Step::Expect, ""}}},
    {"a trailing newline makes another text",
     {{0, Step::Copy, "hunter2", 10}, {3, Step::UserCopies, "hunter2\n"}, {10, Step::Expect, "hunter2\n"}}},
    {"delay 0 keeps the secret", {{0, Step::Copy, "hunter2", 0}, {1000, Step::Expect, "hunter2"}}},
    {"a copy with delay 0 disarms the clearing of the copy before it",
     {{0, Step::Copy, "first", 10}, {2, Step::Copy, "second", 0}, {10, Step::Expect, "second"}}},
    {"a copy with delay 0 of the same text still disarms the earlier clearing",
     {{0, Step::Copy, "hunter2", 10}, {2, Step::Copy, "hunter2", 0}, {1000, Step::Expect, "hunter2"}}},
};

TEST_F(ClipboardTest, Sequences) {
    for (const Sequence& sequence : kSequences) {
        SCOPED_TRACE(sequence.name);
        // The sequences share one fixture, so text and clearings left by the one before must go
        // before the clock returns to 0.
        board->contents.reset();
        clock.pending.clear();
        clock.now = 0;
        for (const Step& step : sequence.steps) {
            // Time moves before the step is carried out, so a clearing due at exactly that second
            // has already run: an Expect at 40 sees the result of the deadline at 40.
            clock.advance_to(step.at);
            switch (step.what) {
                case Step::Copy: {
                    const std::uint64_t before = copy_generation();
                    ASSERT_TRUE(copy_with_clear(SecretString(step.text), step.delay));
                    // The generation goes up by exactly one per copy, also for the same text again
                    // and for delay 0.
                    EXPECT_EQ(copy_generation(), before + 1);
                    EXPECT_EQ(board->now(), step.text);
                    break;
                }
                case Step::UserCopies:
                    board->user_copies(step.text);
                    break;
                case Step::Expect:
                    EXPECT_EQ(board->now().value_or(""), step.text) << "at " << step.at;
                    break;
            }
        }
    }
}

TEST_F(ClipboardTest, FailuresLeaveTheGenerationAndStartNoClearing) {
    const std::uint64_t before = copy_generation();

    // No clipboard, but a scheduler that would accept a task: the empty `pending` at the end then
    // shows that none was offered.
    install(nullptr, clock.scheduler());
    auto none = copy_with_clear(SecretString("hunter2"), 30);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), ErrorCode::ClipboardUnavailable);
    EXPECT_EQ(none.error().message(),
              "clipboard unavailable: The selected clipboard is not supported with the current system "
              "configuration.");

    install(board, clock.scheduler());
    // FakeBoard drops its contents when it refuses a text, so the board is empty after this
    // failure.
    board->refuse_writes = true;
    auto refused = copy_with_clear(SecretString("hunter2"), 30);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::ClipboardUnavailable);
    EXPECT_EQ(refused.error().detail(),
              "Unknown error while interacting with the clipboard: the clipboard refused the text");
    EXPECT_FALSE(board->now());

    EXPECT_EQ(copy_generation(), before);
    EXPECT_TRUE(clock.pending.empty());
}

TEST_F(ClipboardTest, AClearingThatCannotBeArrangedTakesTheSecretOffAtOnce) {
    // The board would take the text and only the scheduler refuses. The caller must get an error
    // and an empty clipboard, not a secret that no clearing will ever remove.
    clock.refuse = true;
    auto copied = copy_with_clear(SecretString("hunter2"), 30);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().code(), ErrorCode::ClipboardUnavailable);
    EXPECT_FALSE(board->now());
}

TEST_F(ClipboardTest, ClearIfMatchesComparesWholeBytes) {
    // Different case, an added space, a mere prefix and the empty text must all leave the
    // clipboard alone. The board is filled anew on each turn, so one wrong clearing cannot spoil
    // the turns after it.
    for (const char* other : {"Hunter2", "hunter2 ", "hunter", ""}) {
        board->user_copies("hunter2");
        clear_if_matches(other);
        EXPECT_EQ(board->now(), "hunter2") << "'" << other << "'";
    }
    clear_if_matches("hunter2");
    EXPECT_FALSE(board->now());
    clear_if_matches("hunter2");  // an empty clipboard: nothing to do
    install(nullptr);
    clear_if_matches("hunter2");  // no clipboard at all: nothing to do
}

TEST_F(ClipboardTest, LockPathTakesTheRememberedCopyOffOnlyWhileItIsThere) {
    LastCopy last;
    // Delay 0 arranges no timed clearing, so only clear_remembered can take the text off.
    ASSERT_TRUE(copy_and_remember(SecretString("hunter2"), 0, last));
    EXPECT_TRUE(last.holds("hunter2"));
    last.clear_remembered();
    EXPECT_FALSE(board->now());
    EXPECT_TRUE(last.empty());

    ASSERT_TRUE(copy_and_remember(SecretString("hunter2"), 0, last));
    board->user_copies("my own note");
    last.clear_remembered();
    EXPECT_EQ(board->now(), "my own note");
    EXPECT_TRUE(last.empty()) << "the slot is emptied even when the clipboard moved on";

    board->refuse_writes = true;
    last.remember(SecretString("older"));
    EXPECT_FALSE(copy_and_remember(SecretString("hunter2"), 0, last));
    EXPECT_TRUE(last.holds("older")) << "a failed copy keeps the earlier text";
}

// A lock takes the pending clearings' copies of the secret away: the clearing then has nothing to
// compare and leaves the clipboard alone, even holding the same text again (the user copied it).
TEST_F(ClipboardTest, ALockEndsThePendingClearingsCopies) {
    ASSERT_TRUE(copy_with_clear(SecretString("hunter2"), 30));
    // The second copy supersedes the clearing at 30, yet that task stays queued with its own copy
    // of the secret, so the lock has to reach both.
    ASSERT_TRUE(copy_with_clear(SecretString("hunter2"), 60));
    clock.advance_to(5);
    board->user_copies("hunter2");
    // The tasks stay queued and still run at 30 and 60, but without a text. Without this call the
    // one at 60 would find "hunter2" and clear what the user copied.
    drop_pending_clears();
    clock.advance_to(100);
    EXPECT_TRUE(clock.pending.empty());
    EXPECT_EQ(board->now(), "hunter2");

    ASSERT_TRUE(copy_with_clear(SecretString("later"), 10));
    clock.advance_to(110);
    EXPECT_FALSE(board->now()) << "a copy after the lock is cleared as before";
}

// A lock that starts while the copy is being written (here: from inside the write) waits for the
// vault slot; when it gets the slot the copy must already be remembered, or the secret would stay on
// the clipboard after the lock.
TEST_F(ClipboardTest, ALockRightAfterTheCopyStillFindsTheSecret) {
    std::mutex vault_slot;
    bool vault_open = true;
    LastCopy last;
    std::thread lock_path;
    // The hook runs inside write_secret, while the board's mutex is held. The new thread touches
    // the board only after it has had the vault slot, which is after the write has returned, so
    // the two cannot block each other. The test may copy only once: a second write would assign
    // over a thread not yet joined, which ends the process.
    board->on_write = [&] {
        lock_path = std::thread([&] {
            bool taken = false;
            {
                std::lock_guard vault(vault_slot);  // take the vault out, then let the slot go
                taken = std::exchange(vault_open, false);
            }
            if (taken) last.clear_remembered();
        });
    };
    {
        std::lock_guard vault(vault_slot);  // the field copy holds the vault slot for its whole call
        ASSERT_TRUE(copy_and_remember(SecretString("hunter2"), 0, last));
    }
    // Joined only after the block above has released the slot; inside it, the join would wait for
    // a thread that waits for the slot.
    lock_path.join();
    EXPECT_FALSE(vault_open);
    EXPECT_FALSE(board->now()) << "the secret escaped the lock";
    EXPECT_TRUE(last.empty());
}

}  // namespace
}  // namespace qf::clipboard
