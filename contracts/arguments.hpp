// The structured argument types that commands read from the interface. The types that the core
// itself works with are declared there; their JSON field tables are here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/contract.hpp"
#include "base/bytes.hpp"
#include "contracts/generator_types.hpp"
#include "contracts/record_types.hpp"

namespace qf {

// A request object must carry displayName and passphrase; parentDir may be left out or null, and
// both read as nullopt. For {} the error names displayName, since missing keys are checked in
// table order.
struct CreateVaultRequest {
    std::string displayName;
    SecretString passphrase;
    std::optional<std::string> parentDir;
};

struct UnlockRequest {
    SecretString passphrase;
};

}  // namespace qf

namespace qf::contracts {

// The array form needs an element for every row, optional ones too: two elements fail with
// "invalid length 2, expected struct CreateVaultRequest with 3 elements", so an unset parentDir
// has to be sent as null.
template <>
inline constexpr auto contract<CreateVaultRequest> = Contract{
    "CreateVaultRequest", F("displayName", &CreateVaultRequest::displayName),
    F("passphrase", &CreateVaultRequest::passphrase), F("parentDir", &CreateVaultRequest::parentDir)};

template <>
inline constexpr auto contract<UnlockRequest> =
    Contract{"UnlockRequest", F("passphrase", &UnlockRequest::passphrase)};

// Read once for each element of a RecordDraft's fields; the first element that fails ends the read
// of the whole draft.
template <>
inline constexpr auto contract<records::FieldDraft> =
    Contract{"FieldDraft",
             F("id", &records::FieldDraft::id),
             F("fieldType", &records::FieldDraft::fieldType),
             F("label", &records::FieldDraft::label),
             F("value", &records::FieldDraft::value),
             F("isSensitive", &records::FieldDraft::isSensitive),
             F("sortOrder", &records::FieldDraft::sortOrder)};

// An error inside a nested field draft comes back as its bare text, without the position of that
// draft. Object members are read in ascending key order, so a fault in fields is reported before
// one in title, whatever the table order.
template <>
inline constexpr auto contract<records::RecordDraft> =
    Contract{"RecordDraft",
             F("recordType", &records::RecordDraft::recordType),
             F("title", &records::RecordDraft::title),
             F("folderId", &records::RecordDraft::folderId),
             F("favourite", &records::RecordDraft::favourite),
             F("fields", &records::RecordDraft::fields),
             F("tagIds", &records::RecordDraft::tagIds)};

// With no Unknown argument the table is strict, so a misspelt filter key is refused instead of
// being dropped unnoticed.
template <>
inline constexpr auto contract<search::ListFilter> =
    Contract{"ListFilter",
             F("query", &search::ListFilter::query),
             F("recordType", &search::ListFilter::recordType),
             F("folderId", &search::ListFilter::folderId),
             F("tagId", &search::ListFilter::tagId),
             F("favouritesOnly", &search::ListFilter::favouritesOnly),
             F("scope", &search::ListFilter::scope)};

// Arrays bind by position: [0, 50, ...] puts 0 in offset and 50 in count, so reordering these rows
// changes what array callers mean.
template <>
inline constexpr auto contract<search::ListWindow> =
    Contract{"ListWindow",
             F("offset", &search::ListWindow::offset),
             F("count", &search::ListWindow::count),
             F("anchorId", &search::ListWindow::anchorId)};

// Ignore applies to object keys only: an array of six elements still fails against these five
// rows.
template <>
inline constexpr auto contract<PassphraseOptions> =
    Contract{"PassphraseOptions",
             Unknown::Ignore,
             F("wordCount", &PassphraseOptions::wordCount),
             F("separator", &PassphraseOptions::separator),
             F("capitalize", &PassphraseOptions::capitalize),
             F("includeNumber", &PassphraseOptions::includeNumber),
             F("includeSymbol", &PassphraseOptions::includeSymbol)};

// Ignore forgives extra keys, not missing ones. A misspelt key is skipped, and the read then fails
// on the required field it was meant for.
template <>
inline constexpr auto contract<PasswordOptions> =
    Contract{"PasswordOptions",
             Unknown::Ignore,
             F("length", &PasswordOptions::length),
             F("upper", &PasswordOptions::upper),
             F("lower", &PasswordOptions::lower),
             F("digits", &PasswordOptions::digits),
             F("symbols", &PasswordOptions::symbols),
             F("excludeAmbiguous", &PasswordOptions::excludeAmbiguous),
             F("requireEach", &PasswordOptions::requireEach),
             F("avoidRepeats", &PasswordOptions::avoidRepeats)};

}  // namespace qf::contracts
