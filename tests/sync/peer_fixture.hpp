// Two devices of one vault, each with a vault directory of its own: the second gets the first's
// vault row and domain keys as a joining device does, a device identity of its own, and both
// registries list both devices as trusted.
#pragma once

#include <memory>
#include <string>

#include "base/uuid.hpp"
#include "src/rows/rows.hpp"
#include "src/records/records.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::testing {

class PeerVault {
public:
    explicit PeerVault(TestVault& first) {
        auto db = database::open(dir_.path() / "vault.db");
        require(db && database::migrate(*db), "open and migrate");
        for (std::string_view table : {"vault_meta", "domain_keys"}) {
            auto rows = rows::dump_table(first.db(), table);
            require(rows, "dump");
            require(rows::restore_table(*db, table, rows::table_spec(table)->blob_columns, *rows), "restore");
        }
        auto domains = vault::load_domain_keys(*db, first.id(), first.master());
        require(domains, "domain keys");
        open_ = std::make_unique<vault::UnlockedVault>(std::move(*db), first.id(), dir_.path(),
                                                       vault::VaultKeys{first.master().clone(), std::move(*domains)},
                                                       search::SearchIndex{}, uuid::new_v4_string(),
                                                       DeviceIdentity::generate(), 0);
    }
    vault::UnlockedVault& v() { return *open_; }
    database::Connection& db() { return open_->conn; }
    void exec_on(const std::string& sql, const std::string& param) {
        auto stmt = database::Statement::prepare(db(), sql);
        require(stmt, sql);
        stmt->bind_text(1, param);
        require(stmt->run(), sql);
    }

private:
    TempDir dir_;
    std::unique_ptr<vault::UnlockedVault> open_;
};

// Registers the device as trusted in that vault's registry.
inline void register_device(vault::UnlockedVault& in, const vault::UnlockedVault& device) {
    const DevicePublic pub = device.identity.public_keys();
    auto insert = database::Statement::prepare(
        in.conn, "INSERT INTO devices (id, vault_id, public_signing_key, public_exchange_key, created_at, "
                 "trust_state, is_self) VALUES (?1, ?2, ?3, ?4, '2026-01-01T00:00:00Z', 'trusted', ?5)");
    require(insert, "devices");
    insert->bind_text(1, device.device_id)
        .bind_text(2, in.vault_id)
        .bind_blob(3, pub.signing)
        .bind_blob(4, pub.exchange)
        .bind_int(5, &in == &device ? 1 : 0);
    require(insert->run(), "devices");
}

// Every row of a table, for comparing what a refused write left.
inline std::vector<rows::RowObject> rows_of(database::Connection& db, std::string_view table) {
    auto rows = rows::dump_table(db, table);
    require(rows, "dump");
    return std::move(*rows);
}

}  // namespace qf::testing
