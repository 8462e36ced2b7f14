// This program's own JSON export read back: every record with its type, fields (and their
// sensitivity), favourite mark, archive and trash state, folder path, tag names and times. An
// export written before the record properties were carried still reads, as records without them.
#include <string>
#include <utility>

#include "base/unicode.hpp"
#include "src/import_export/json_import.hpp"

namespace qf::import_export {
namespace {

using namespace json_import;

// Only the value is kept as a SecretString; type and label are plain strings. An absent
// "sensitive" stays unset and becomes false when the field is pushed.
struct QfField {
    std::string fieldType, label;
    SecretString value;
    std::optional<bool> sensitive;
};
// The optional members keep "not written" apart from a written value until the conversion below
// settles them.
struct QfRecord {
    std::optional<std::string> createdAt, updatedAt;
    std::optional<bool> favourite, archived, trashed;
    std::vector<QfField> fields;
    std::vector<std::string> folder, tags;
    std::string title, type;
};

// Built on the first call and shared from then on. Both tables list their members in alphabetical
// order of the JSON names.
const json::Struct<QfField>& field_table() {
    static const json::Struct<QfField> t{
        "QfField",
        {json::field("fieldType", &QfField::fieldType, json::ReadFn<std::string>(read_plain)),
         json::field("label", &QfField::label, json::ReadFn<std::string>(read_plain)),
         json::optional_field("sensitive", &QfField::sensitive, json::ReadFn<bool>(read_flag)),
         json::field("value", &QfField::value, json::ReadFn<SecretString>(read_secret))}};
    return t;
}
const json::Struct<QfRecord>& record_table() {
    const json::ReadFn<std::string> name(read_plain);
    static const json::Struct<QfRecord> t{
        "QfRecord",
        {json::optional_field("archived", &QfRecord::archived, json::ReadFn<bool>(read_flag)),
         plain_text("createdAt", &QfRecord::createdAt),
         json::optional_field("favourite", &QfRecord::favourite, json::ReadFn<bool>(read_flag)),
         json::field("fields", &QfRecord::fields, list_of(object_of(field_table()))),
         list_field("folder", &QfRecord::folder, name), list_field("tags", &QfRecord::tags, name),
         json::field("title", &QfRecord::title, name),
         json::optional_field("trashed", &QfRecord::trashed, json::ReadFn<bool>(read_flag)),
         json::field("type", &QfRecord::type, name),
         plain_text("updatedAt", &QfRecord::updatedAt)}};
    return t;
}

}  // namespace

VaultResult<RowsRead> read_quillfern_json_rows(ByteView content, const RowSink& sink) {
    const std::string_view text = as_text(content);
    std::vector<QfRecord> file;
    // The root's items are counted on the raw text, before the reader is called, so an oversized
    // list is known before any record is built.
    if (auto r = read_import(text, "quillfern json", ItemCount(text).root_exceeds(max_items),
                             list_of(object_of(record_table())), file);
        !r)
        return tl::unexpected(r.error());
    // Exactly max_items records pass; one more is refused before the sink has been given anything.
    if (file.size() > max_items) return tl::unexpected(too_many_items());

    RowsRead out;
    // Strings are moved out of each record, so `file` must not be read again after this loop.
    for (QfRecord& r : file) {
        records::RecordDraft d;
        d.recordType = std::move(r.type);
        d.title = std::move(r.title);
        d.favourite = r.favourite.value_or(false);
        for (const QfField& f : r.fields) push_field(d, f.fieldType, f.label, f.value.view(), f.sensitive.value_or(false));
        RowProperties props;
        // Names of white space alone, which no folder or tag can have, are left out as a path's are.
        for (std::string& name : r.folder) {
            // The trim only tests the name, and what is kept goes on unaltered: {"Work", "  ", "
            // Bank"} gives the path "Work", " Bank", one level shorter.
            if (!unicode::trim(name).empty()) props.folder.push_back(std::move(name));
        }
        for (std::string& tag : r.tags) {
            if (!unicode::trim(tag).empty()) props.tags.push_back(std::move(tag));
        }
        // A time is converted only if the export wrote one; otherwise the property keeps its
        // default.
        if (r.createdAt) props.createdAt = imported_time(*r.createdAt);
        if (r.updatedAt) props.updatedAt = imported_time(*r.updatedAt);
        props.archived = r.archived.value_or(false);
        props.trashed = r.trashed.value_or(false);
        // A refusal by the sink ends the read with the sink's own error. Records handed over
        // earlier stay with the sink, and their count is not returned.
        if (auto handed = sink(std::move(d), std::move(props)); !handed) return tl::unexpected(handed.error());
        ++out.rows;
    }
    return out;
}

}  // namespace qf::import_export
