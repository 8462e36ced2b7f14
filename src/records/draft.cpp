/*
 * Decides whether a draft is acceptable and derives two values from it, the title to store and
 * whether a field is sensitive. validate_draft leaves the draft untouched, so stored_title trims
 * again; both must trim alike, or the length checked is not the length stored.
 */
#include "src/records/draft.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace qf::records {
namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view text) noexcept {
    return std::find(words.begin(), words.end(), text) != words.end();
}

}  // namespace

bool is_record_type(std::string_view text) noexcept { return one_of(record_types, text); }
bool is_field_type(std::string_view text) noexcept { return one_of(field_types, text); }

bool is_sensitive(const FieldDraft& field) noexcept {
    // The draft's flag can add sensitivity but not remove it: a "pin" field with isSensitive false
    // still gives true.
    return field.isSensitive || one_of(always_sensitive_field_types, field.fieldType);
}

std::string stored_title(const RecordDraft& draft) { return std::string(unicode::trim(draft.title)); }

VaultResult<void> validate_draft(const RecordDraft& draft) {
    if (!is_record_type(draft.recordType)) {
        return tl::unexpected(VaultError::invalid_input("unknown record type: " + draft.recordType));
    }
    // A title of spaces alone trims to nothing, counts 0 and is refused.
    const std::size_t title_chars = unicode::scalar_count(unicode::trim(draft.title));
    if (title_chars < 1 || title_chars > max_title_chars) {
        return tl::unexpected(VaultError::invalid_input("title must be 1-500 characters"));
    }
    if (draft.fields.size() > max_fields) return tl::unexpected(VaultError::invalid_input("too many fields"));
    for (const FieldDraft& field : draft.fields) {
        if (!is_field_type(field.fieldType)) {
            return tl::unexpected(VaultError::invalid_input("unknown field type: " + field.fieldType));
        }
        // Bytes here, Unicode scalars for the label below: a label of 200 two-byte letters takes
        // 400 bytes and still passes.
        if (field.value.size() > max_value_bytes) {
            return tl::unexpected(VaultError::invalid_input("field value too large"));
        }
        if (unicode::scalar_count(field.label) > max_label_chars) {
            return tl::unexpected(VaultError::invalid_input("field label too long"));
        }
    }
    return {};
}

}  // namespace qf::records
