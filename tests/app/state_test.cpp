/*
 * Checks the starting values of the application state and the rule that its slots are entered one
 * at a time, through with, replace or take. A manual clock makes the activity stamps exact.
 */
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "src/app/state.hpp"

namespace qf {
namespace {

TEST(AppState, FreshStateIsEmptyAndStampedAtCreation) {
    clock::ManualClock fake({1'700'000'000, 0});
    // Must be installed before the state is built, because the constructor already takes the first
    // stamp.
    clock::ScopedClock use(fake);
    AppState state("/data");
    EXPECT_EQ(state.data_dir, "/data");
    EXPECT_EQ(state.last_activity(), 1'700'000'000);
    EXPECT_FALSE(state.vault.with([](auto& v) { return v != nullptr; }));
    EXPECT_FALSE(state.selected_vault_dir.with([](auto& d) { return d.has_value(); }));
    EXPECT_TRUE(state.import_sessions.with([](auto& m) { return m.empty(); }));
    EXPECT_TRUE(state.restore_sessions.with([](auto& m) { return m.empty(); }));
    EXPECT_FALSE(state.pending_join.with([](auto& p) { return p != nullptr; }));
    EXPECT_TRUE(state.last_clipboard_copy.empty());

    // The 900'000'000 beside the seconds does not round the stamp up: it reads 1'700'000'042.
    fake.set({1'700'000'042, 900'000'000});
    state.touch();
    state.touch();
    EXPECT_EQ(state.last_activity(), 1'700'000'042);
}

TEST(AppState, TakingASlotLeavesItEmpty) {
    AppState state("/data");
    // replace hands back the previous content, so the first call on an empty slot returns nothing.
    EXPECT_FALSE(state.selected_vault_dir.replace(std::filesystem::path("/v")).has_value());
    EXPECT_EQ(state.selected_vault_dir.take(), std::filesystem::path("/v"));
    EXPECT_FALSE(state.selected_vault_dir.take().has_value());
}

TEST(AppStateDeathTest, HoldingTwoSlotsAtOnceStopsTheProgram) {
    AppState state("/data");
    // One after the other is fine.
    state.vault.with([](auto&) {});
    state.selected_vault_dir.with([](auto&) {});
    EXPECT_DEATH(state.vault.with([&](auto&) { state.selected_vault_dir.with([](auto&) {}); }), "");
}

}  // namespace
}  // namespace qf
