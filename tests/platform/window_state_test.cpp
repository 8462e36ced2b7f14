// The window-state change that counts as minimising, read from GDK's masks without a display.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "src/platform/shell.hpp"

namespace qf::shell {
namespace {

// A row counts as minimising just where the iconified bit is set in both masks. Restoring has it
// in changed alone, and a focus change while iconified has it in now alone, so a test of either
// mask by itself would report a minimise that didn't happen.
TEST(WindowState, OnlyBecomingIconifiedIsMinimising) {
    constexpr unsigned iconified = GDK_WINDOW_STATE_ICONIFIED, focused = GDK_WINDOW_STATE_FOCUSED,
                       maximized = GDK_WINDOW_STATE_MAXIMIZED;
    const struct {
        const char* name;
        unsigned changed, now;
        bool minimised;
    } cases[] = {
        {"iconified", iconified, iconified, true},
        {"iconified while losing focus", iconified | focused, iconified, true},
        {"restored from the task bar", iconified, 0, false},
        {"focus lost while iconified", focused, iconified, false},
        {"maximised", maximized, maximized | focused, false},
        {"nothing changed", 0, iconified, false},
    };
    for (const auto& c : cases) EXPECT_EQ(just_minimised(c.changed, c.now), c.minimised) << c.name;
}

}  // namespace
}  // namespace qf::shell
