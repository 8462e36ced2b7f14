// The in-memory search index of an unlocked vault: one summary and one lower-cased search text per
// record, filtered and ranked for the record list without touching the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "contracts/record_types.hpp"

namespace qf::search {


// One index entry: the summary and the search text, lower-cased when the entry was stored.
struct Doc {
    RecordSummary summary{};
    std::string text{};
};


namespace detail {

// What a query reads of each entry besides the texts themselves (see search.cpp).
struct SortKey {
    std::uint64_t updated[3];  // leading bytes of `updatedAt`, big-endian
    std::uint64_t title[2];    // leading bytes of the title, big-endian
    std::uint8_t updatedLength, titleLength;  // capped at 255
};
struct Row {
    std::string titleLower{};  // lower-cased once, when stored
    std::uint64_t textBytes;  // which bytes (modulo 64) occur in the search text
    SortKey key;
    bool archived, trashed, favourite;
};

// A kept entry: its score (as 4 - score / 100, so that smaller sorts first) above its place in the
// order, and its position. Hits are made in position order and sorted stably.
struct Hit {
    std::uint64_t rank;
    std::uint32_t position;
};

}  // namespace detail

// Hashes owned and borrowed texts alike, so that look-ups by a string_view make no copy.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// A map from record id to `Doc`. The entries are kept side by side (in no particular order) with a
// compact row of what the filters and the ranking read, so that a query, which visits every entry,
// walks memory in sequence. Not for concurrent use, not even of its const members (a query may
// refresh a cached order): callers hold the vault lock, as for every use of the open vault.
class SearchIndex {
public:
    // Stores the entry under the summary's id, replacing one with the same id; lower-cases the text.
    void upsert(RecordSummary summary, std::string_view text);
    // upsert in two steps: the entry made ready apart from any index (the text lower-cased, the
    // row the queries read computed), so that a build makes its entries on several threads, then
    // stored.
    struct Prepared {
        Doc doc;
        detail::Row row;
    };
    static Prepared prepare(RecordSummary summary, std::string_view text);
    void store(Prepared entry);
    // An index of these entries, stored at once (a full build), with the count of records left out.
    static SearchIndex from_entries(std::vector<Prepared> entries, std::size_t skipped);
    // The same from entries made in parts (one per thread), each part freed once stored.
    static SearchIndex from_parts(std::vector<std::vector<Prepared>> parts, std::size_t skipped);
    // Drops the entry of that id, if there is one.
    void remove(std::string_view id);

    // The summaries of the matching entries, ranked: score (higher first), then `updatedAt` (later
    // first, byte-wise), then title (byte-wise, ascending).
    std::vector<RecordSummary> query(const ListFilter& filter) const;
    // The same ranking without copies: pointers into the index, valid until it next changes.
    std::vector<const RecordSummary*> query_refs(const ListFilter& filter) const;
    // Entries `offset` to `offset + count - 1` of that ranking (pointers as above), the number of
    // all matches, and the place of `anchor_id` in the ranking when it matches. Only the entries up
    // to the window's end are put in order.
    RecordWindow query_window(const ListFilter& filter, std::size_t offset, std::size_t count,
                              std::optional<std::string_view> anchor_id = std::nullopt) const;

    const Doc* find(std::string_view id) const;
    // Every entry, in no particular order.
    const std::vector<Doc>& docs() const noexcept { return docs_; }
    std::size_t size() const noexcept { return docs_.size(); }
    bool empty() const noexcept { return docs_.empty(); }

    // Records that a full build had to leave out (for example a title that would not open), so that
    // the vault still opens and the loss is visible rather than silent.
    std::size_t skipped() const noexcept { return skipped_; }
    void count_skipped() noexcept { ++skipped_; }

private:
    std::vector<Doc> docs_;
    std::vector<detail::Row> rows_;  // rows_[i] belongs to docs_[i]
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> positions_;
    std::size_t skipped_ = 0;

    // The entries in the order of `updatedAt` (later first) and then title, which ranks every query
    // after the score, so that a query sorts its hits by two integers only. The order is sorted in
    // full by the first query after a bulk change (a build) and kept up to date entry by entry
    // after a few single changes. Queries and changes never overlap (the vault lock serialises every
    // command), so this cache needs no lock of its own.
    void unlink(std::uint32_t position);
    void link(std::uint32_t position);
    std::size_t locate(std::uint32_t position) const;
    bool track_edit();
    void refresh_order() const;
    mutable std::vector<std::uint32_t> sorted_;  // positions in order
    mutable std::vector<std::uint8_t> tied_;     // tied_[k]: sorted_[k] ranks equal with sorted_[k - 1]
    mutable std::vector<std::uint32_t> rank_;    // by position: the index in sorted_ of its first equal
    mutable bool sorted_valid_ = false, rank_valid_ = false;
    mutable std::size_t edits_ = 0;  // single changes since the last query

    // What the last window query kept, for the next one: typing one more letter narrows the
    // matches, so a query that extends the last one (same filter otherwise, no change since) looks
    // only at the entries the last one could not rule out (see `candidates_`) instead of every
    // entry.
    std::vector<detail::Hit> kept_for_window(const ListFilter& filter) const;
    std::size_t generation_ = 0;  // counts changes, so that a cached query from before one is not reused
    // Positions, in order, of the entries that the last query or any query extending it can match:
    // its hits and, for a query of one or two bytes, the entries that hold it as a subsequence
    // (which a longer query may match by its subsequence rule).
    mutable std::vector<std::uint32_t> candidates_, next_candidates_;  // the second one is reused for the next query
    mutable std::optional<ListFilter> last_filter_;  // with the query as compared: trimmed, lower-cased
    mutable std::size_t last_generation_ = 0;
};

}  // namespace qf::search

// The window of the ranked list, which builds on the declarations above.
#include "src/search/window.hpp"
