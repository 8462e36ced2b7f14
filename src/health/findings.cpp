/*
 * Turns health check results into rows of security_findings and back. A finding is built by
 * make_finding, its record ids and summary are sealed, and the row is inserted with the remaining
 * columns in plain text; store_finding runs the last two steps. Loading reverses the sealing for
 * the record ids alone. The breached_password type splits the rows in two groups with a delete for
 * each, so analysis and breach check can replace their findings separately. Failures come back as
 * values, with crypto errors converted to vault errors on the way.
 */
#include "src/health/findings.hpp"
#include "base/clock.hpp"

#include "contracts/contract.hpp"
#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "crypto/hashes.hpp"
#include "base/json/document.hpp"
#include "base/uuid.hpp"
#include "src/vault/vault.hpp"

namespace qf::health {
namespace {

// Both sealed columns use this one key, so the associated data is what tells them apart.
const Key32& audit_key(const vault::UnlockedVault& vault) {
    return vault.keys.domain(vault::Domain::Audit);
}

VaultResult<Bytes> seal_text(const Key32& key, const Bytes& aad, std::string_view text) {
    auto sealed = aead::seal_str(key, aad, text);
    if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
    return std::move(*sealed);
}

// Runs a delete over the vault's findings: ?1 the vault id, ?2 the breach check's finding type.
VaultResult<void> delete_findings(vault::UnlockedVault& vault, std::string_view sql) {
    auto del = database::Statement::prepare(vault.conn, sql);
    if (!del) return tl::unexpected(del.error());
    // One caller compares ?2 with <> and the other with =, so the same two bindings serve both
    // statements.
    del->bind_text(1, vault.vault_id).bind_text(2, kinds::breached_password.type);
    return del->run();
}

}  // namespace

std::optional<HealthFinding> make_finding(const FindingKind& kind, std::uint64_t count,
                                          const std::vector<std::string>& record_ids,
                                          std::string_view detected_at) {
    // The ids decide here, not the count: weak_password with no ids gives none even for a count of
    // 3, while backup_overdue is built without ids.
    if (record_ids.empty() && !kind.vault_level) return std::nullopt;
    return HealthFinding{uuid::new_v4_string(),
                         std::string(kind.type),
                         std::string(kind.severity),
                         finding_summary(kind, count),
                         record_ids,
                         std::string(detected_at),
                         std::nullopt};
}

VaultResult<Bytes> seal_record_ids(const vault::UnlockedVault& vault,
                                   const std::vector<std::string>& record_ids) {
    const std::string ids = contracts::to_json(record_ids);
    // load_open_breach_finding builds this same context to open the value. Changing it on one
    // side, or on both with rows already stored, makes opening fail.
    return seal_text(audit_key(vault), aad::context({{"vault", vault.vault_id}, {"finding", "record_ids"}}),
                     ids);
}

VaultResult<SealedFinding> seal_finding(const vault::UnlockedVault& vault, const HealthFinding& finding) {
    auto ids = seal_record_ids(vault, finding.recordIds);
    if (!ids) return tl::unexpected(ids.error());
    // The finding's id is part of this context, so it must be final before sealing: the summary
    // does not open under another id.
    auto summary = seal_text(audit_key(vault),
                             aad::context({{"vault", vault.vault_id}, {"finding_summary", finding.id}}),
                             finding.summary);
    if (!summary) return tl::unexpected(summary.error());
    return SealedFinding{std::move(*ids), std::move(*summary)};
}

// `sealed` must come from this same finding, as its summary is bound to the id written beside it.
VaultResult<void> insert_finding(vault::UnlockedVault& vault, const HealthFinding& finding,
                                 const SealedFinding& sealed) {
    auto insert = database::Statement::prepare(
        vault.conn,
        "INSERT INTO security_findings (id, vault_id, finding_type, severity, record_ids_enc, summary_enc, "
        "detected_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!insert) return tl::unexpected(insert.error());
    insert->bind_text(1, finding.id)
        .bind_text(2, vault.vault_id)
        .bind_text(3, finding.findingType)
        .bind_text(4, finding.severity)
        .bind_blob(5, sealed.record_ids)
        .bind_blob(6, sealed.summary)
        .bind_text(7, finding.detectedAt);
    return insert->run();
}

VaultResult<void> store_finding(vault::UnlockedVault& vault, const HealthFinding& finding) {
    auto sealed = seal_finding(vault, finding);
    if (!sealed) return tl::unexpected(sealed.error());
    return insert_finding(vault, finding, *sealed);
}

VaultResult<std::optional<HealthFinding>> load_open_breach_finding(vault::UnlockedVault& vault) {
    // Among findings with equal detected_at, the higher rowid wins, so the choice stays definite.
    auto select = database::Statement::prepare(
        vault.conn,
        "SELECT id, severity, record_ids_enc, detected_at FROM security_findings WHERE vault_id = ?1 AND "
        "finding_type = ?2 AND resolved_at IS NULL AND dismissed_at IS NULL ORDER BY detected_at DESC, rowid DESC "
        "LIMIT 1");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, vault.vault_id).bind_text(2, kinds::breached_password.type);
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    // No matching row is a success with an empty optional, distinct from the failed step above.
    if (!*row) return std::optional<HealthFinding>();
    HealthFinding finding;
    // Column numbers follow the SELECT list: 0 id, 1 severity, 2 record_ids_enc, 3 detected_at.
    // The type is not selected because the WHERE clause fixes it.
    finding.id = select->text(0);
    finding.findingType = std::string(kinds::breached_password.type);
    finding.severity = select->text(1);
    finding.detectedAt = select->text(3);
    auto ids = aead::open_str(audit_key(vault), aad::context({{"vault", vault.vault_id}, {"finding", "record_ids"}}),
                              select->blob(2));
    if (!ids) return tl::unexpected(errors::from_crypto(ids.error()));
    auto doc = json::parse(ids->view());
    // Text that is not JSON and JSON that is not a list of strings give the same error; no partial
    // list is returned.
    if (!doc) return tl::unexpected(VaultError::internal("stored finding record ids"));
    auto list = contracts::read<std::vector<std::string>>(doc->root());
    if (!list) return tl::unexpected(VaultError::internal("stored finding record ids"));
    finding.recordIds = std::move(*list);
    return std::optional<HealthFinding>(std::move(finding));
}

// For weak_password, 1 gives "1 weak password" and 3 gives "3 weak passwords". A kind without a
// singular text, such as backup_overdue, falls through to its summary, which has no "{}" and stays
// unchanged. Just the first "{}" is replaced.
std::string finding_summary(const FindingKind& kind, std::uint64_t count) {
    if (count == 1 && !kind.summary_one.empty()) return std::string(kind.summary_one);
    std::string text(kind.summary);
    if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, std::to_string(count));
    return text;
}

VaultResult<void> delete_open_analysis_findings(vault::UnlockedVault& vault) {
    auto tx = database::Transaction::begin(vault.conn);
    if (!tx) return tl::unexpected(tx.error());
    auto deleted =
        delete_findings(vault,
                        "DELETE FROM security_findings WHERE vault_id = ?1 AND resolved_at IS NULL AND "
                        "dismissed_at IS NULL AND finding_type <> ?2");
    // A failed delete returns before the commit is reached.
    if (!deleted) return deleted;
    return tx->commit();
}

// resolved_at is not tested, so resolved breach findings go too, unlike in
// delete_open_analysis_findings.
VaultResult<void> delete_undismissed_breach_findings(vault::UnlockedVault& vault) {
    return delete_findings(
        vault,
        "DELETE FROM security_findings WHERE vault_id = ?1 AND finding_type = ?2 AND dismissed_at IS NULL");
}

VaultResult<void> dismiss_finding(vault::UnlockedVault& vault, std::string_view finding_id) {
    auto update = database::Statement::prepare(
        vault.conn, "UPDATE security_findings SET dismissed_at = ?1 WHERE id = ?2 AND vault_id = ?3");
    if (!update) return tl::unexpected(update.error());
    update->bind_text(1, clock::now_rfc3339()).bind_text(2, finding_id).bind_text(3, vault.vault_id);
    if (auto done = update->run(); !done) return done;
    // An update that matches no row still succeeds, so the change count is what reveals an unknown
    // id or one of another vault. Read it before another statement runs on the connection.
    if (vault.conn.changes() == 0) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    return {};
}

}  // namespace qf::health
