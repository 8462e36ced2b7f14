// Shared helpers of the vault lifecycle tests: vaults made at the Argon2id policy floor, a driven
// clock, and small queries on a vault's database.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "crypto/kdf.hpp"
#include "src/database/database.hpp"
#include "src/session/create.hpp"
#include "src/vault/vault.hpp"
#include "tests/base/fs_fixtures.hpp"

namespace qf::vault::test {

// The cheapest parameters the policy admits; tests that are not about key derivation use them.
inline KdfParams floor_params() {
    return KdfParams{"argon2id", 1, 8192, 1, 1};
}

inline constexpr const char* kPassphrase = "correct horse battery";
inline constexpr std::int64_t kStart = 1'800'000'000;

class LifecycleTest : public ::testing::Test {
  protected:
    std::filesystem::path vault_dir() const { return dir_ / "vault"; }

    UnlockedVault create(const std::string& passphrase = kPassphrase) {
        auto v = session::create_vault(vault_dir(), "Personal", passphrase, floor_params());
        EXPECT_TRUE(v) << (v ? "" : v.error().message());
        return std::move(*v);
    }

    // A second, read-only look at the vault's database.
    database::Connection peek() {
        auto db = database::open(database_path(vault_dir()));
        EXPECT_TRUE(db);
        return std::move(*db);
    }
    std::optional<std::string> text(const std::string& sql) {
        auto db = peek();
        auto st = database::Statement::prepare(db, sql);
        EXPECT_TRUE(st);
        auto row = st->step();
        EXPECT_TRUE(row);
        if (!*row || st->is_null(0)) return std::nullopt;
        return st->text(0);
    }
    std::int64_t number(const std::string& sql) {
        auto db = peek();
        auto st = database::Statement::prepare(db, sql);
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->step().value_or(false));
        return st->int64(0);
    }
    std::vector<std::string> column(const std::string& sql) {
        auto db = peek();
        auto st = database::Statement::prepare(db, sql);
        EXPECT_TRUE(st);
        std::vector<std::string> out;
        while (st->step().value_or(false)) out.push_back(st->is_null(0) ? "NULL" : st->text(0));
        return out;
    }
    std::vector<std::string> events() { return column("SELECT event_type FROM audit_events ORDER BY seq"); }

    clock::ManualClock clock_{{kStart, 0}};
    clock::ScopedClock use_clock_{clock_};
    testing::TempDir dir_;
};

}  // namespace qf::vault::test
