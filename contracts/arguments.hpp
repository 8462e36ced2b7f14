// The structured argument types that commands read from the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/contract.hpp"
#include "crypto/bytes.hpp"
#include "crypto/passgen.hpp"  // PasswordOptions, PassphraseOptions

namespace qf {

struct CreateVaultRequest {
    std::string displayName;
    SecretString passphrase;
    std::optional<std::string> parentDir;
};

struct UnlockRequest {
    SecretString passphrase;
};

struct FieldDraft {
    std::optional<std::string> id;
    std::string fieldType;
    std::string label;
    SecretString value;
    bool isSensitive = false;
    std::int64_t sortOrder = 0;
};

struct RecordDraft {
    std::string recordType;
    std::string title;
    std::optional<std::string> folderId;
    bool favourite = false;
    std::vector<FieldDraft> fields;
    std::vector<std::string> tagIds;
};

struct ListFilter {
    std::optional<std::string> query;
    std::optional<std::string> recordType;
    std::optional<std::string> folderId;
    std::optional<std::string> tagId;
    bool favouritesOnly = false;
    std::string scope;
};

}  // namespace qf

namespace qf::contracts {

template <>
inline constexpr auto contract<CreateVaultRequest> =
    Contract{"CreateVaultRequest", F("displayName", &CreateVaultRequest::displayName),
             F("passphrase", &CreateVaultRequest::passphrase), F("parentDir", &CreateVaultRequest::parentDir)};

template <>
inline constexpr auto contract<UnlockRequest> = Contract{"UnlockRequest", F("passphrase", &UnlockRequest::passphrase)};

template <>
inline constexpr auto contract<FieldDraft> =
    Contract{"FieldDraft",           F("id", &FieldDraft::id),
             F("fieldType", &FieldDraft::fieldType), F("label", &FieldDraft::label),
             F("value", &FieldDraft::value),         F("isSensitive", &FieldDraft::isSensitive),
             F("sortOrder", &FieldDraft::sortOrder)};

template <>
inline constexpr auto contract<RecordDraft> =
    Contract{"RecordDraft",          F("recordType", &RecordDraft::recordType),
             F("title", &RecordDraft::title), F("folderId", &RecordDraft::folderId),
             F("favourite", &RecordDraft::favourite), F("fields", &RecordDraft::fields),
             F("tagIds", &RecordDraft::tagIds)};

template <>
inline constexpr auto contract<ListFilter> =
    Contract{"ListFilter",           F("query", &ListFilter::query),
             F("recordType", &ListFilter::recordType), F("folderId", &ListFilter::folderId),
             F("tagId", &ListFilter::tagId),         F("favouritesOnly", &ListFilter::favouritesOnly),
             F("scope", &ListFilter::scope)};

template <>
inline constexpr auto contract<PassphraseOptions> =
    Contract{"PassphraseOptions", Unknown::Ignore,
             F("wordCount", &PassphraseOptions::wordCount), F("separator", &PassphraseOptions::separator),
             F("capitalize", &PassphraseOptions::capitalize), F("includeNumber", &PassphraseOptions::includeNumber),
             F("includeSymbol", &PassphraseOptions::includeSymbol)};

template <>
inline constexpr auto contract<PasswordOptions> =
    Contract{"PasswordOptions", Unknown::Ignore,
             F("length", &PasswordOptions::length), F("upper", &PasswordOptions::upper),
             F("lower", &PasswordOptions::lower), F("digits", &PasswordOptions::digits),
             F("symbols", &PasswordOptions::symbols), F("excludeAmbiguous", &PasswordOptions::excludeAmbiguous),
             F("requireEach", &PasswordOptions::requireEach), F("avoidRepeats", &PasswordOptions::avoidRepeats)};

}  // namespace qf::contracts
