#include "src/search/search.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/parallel.hpp"
#include "base/unicode.hpp"

namespace qf::search {
namespace {

enum class Scope { Active, Archived, Trashed, All };

Scope scope_of(std::string_view text) noexcept {
    if (text == "all") return Scope::All;
    if (text == "trashed") return Scope::Trashed;
    if (text == "archived") return Scope::Archived;
    return Scope::Active;
}

bool in_scope(const detail::Row& row, Scope scope) noexcept {
    switch (scope) {
        case Scope::All: return true;
        case Scope::Trashed: return row.trashed;
        case Scope::Archived: return row.archived && !row.trashed;
        case Scope::Active: return !row.archived && !row.trashed;
    }
    return false;
}

bool passes(const detail::Row& row, const RecordSummary& s, const ListFilter& f, Scope scope) {
    if (!in_scope(row, scope)) return false;
    if (f.recordType && s.recordType != *f.recordType) return false;
    if (f.folderId && s.folderId != *f.folderId) return false;
    if (f.tagId && std::find(s.tagIds.begin(), s.tagIds.end(), *f.tagId) == s.tagIds.end()) return false;
    if (f.favouritesOnly && !row.favourite) return false;
    return true;
}

// Whether `needle` occurs in `haystack`. Candidates are found sixteen positions at a time by
// matching the needle's first and last bytes together (SSE2), and only those are compared in full:
// on ordinary text this is several times faster than a search that stops at every occurrence of
// the first byte, and it needs no set-up per text.
bool contains(std::string_view haystack, std::string_view needle) noexcept {
    const std::size_t n = needle.size();
    if (n == 0) return true;
    if (n > haystack.size()) return false;
    if (n == 1) return std::memchr(haystack.data(), needle[0], haystack.size()) != nullptr;
    const char* h = haystack.data();
    const char* q = needle.data();
    const std::size_t last_start = haystack.size() - n;  // the last position where the needle fits
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(q[0]);
    const __m128i last = _mm_set1_epi8(q[n - 1]);
    for (; i + 16 <= last_start + 1; i += 16) {
        const __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        const __m128i at_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, at_first), _mm_cmpeq_epi8(last, at_last))));
        while (mask != 0) {
            const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(h + i + bit + 1, q + 1, n - 2) == 0) return true;
            mask &= mask - 1;
        }
    }
#endif
    for (; i <= last_start; ++i) {
        if (h[i] == q[0] && h[i + n - 1] == q[n - 1] && std::memcmp(h + i + 1, q + 1, n - 2) == 0) return true;
    }
    return false;
}

std::size_t utf8_length(unsigned char lead) noexcept {
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

// Whether the characters of q occur in x in order, each matched by the next equal character.
// In well-formed UTF-8 a whole character's bytes are found only at a character boundary, so
// searching for each character's bytes in turn matches character by character.
bool is_subsequence(std::string_view q, std::string_view x) noexcept {
    std::size_t at = 0;
    for (std::size_t i = 0; i < q.size();) {
        const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(q[i])), q.size() - i);
        const void* hit = at >= x.size() ? nullptr
                          : n == 1      ? std::memchr(x.data() + at, q[i], x.size() - at)
                                        : ::memmem(x.data() + at, x.size() - at, q.data() + i, n);
        if (hit == nullptr) return false;
        at = static_cast<std::size_t>(static_cast<const char*>(hit) - x.data()) + n;
        i += n;
    }
    return true;
}

// A set of the bytes (modulo 64) that occur in a text. A text can contain q, as a substring or as
// a subsequence, only if it has every byte of q, so most texts are ruled out by one test.
std::uint64_t byte_set(std::string_view text) noexcept {
    std::uint64_t set = 0;
    for (const char c : text) set |= std::uint64_t{1} << (static_cast<unsigned char>(c) & 63U);
    return set;
}

constexpr int no_match = -1;

int score(const detail::Row& row, std::string_view x, std::string_view q, std::uint64_t q_bytes) noexcept {
    const std::string_view t = row.titleLower;
    // The first byte is compared in line: most titles differ there, and a call per entry adds up.
    if (!t.empty() && t[0] == q[0] && t.starts_with(q)) return 400;
    if (contains(t, q)) return 300;
    if ((row.textBytes & q_bytes) != q_bytes) return no_match;
    if (contains(x, q)) return 200;
    if (q.size() >= 3 && is_subsequence(q, x)) return 100;
    return no_match;
}

// Eight bytes of `text` from `offset`, big-endian, zero-padded past the end.
std::uint64_t key_at(std::string_view text, std::size_t offset) noexcept {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t at = offset + i;
        key = (key << 8) | (at < text.size() ? static_cast<unsigned char>(text[at]) : 0U);
    }
    return key;
}

std::uint8_t capped_length(std::string_view text) noexcept {
    return static_cast<std::uint8_t>(std::min<std::size_t>(text.size(), 255));
}

// Packed keys compare as the leading bytes do, except that a real zero byte and the end of a text
// look alike. Equal keys therefore decide only when both texts are of the same length and fit
// wholly in the key; otherwise the texts themselves are compared.
template <std::size_t Words>
int compare_packed(const std::uint64_t (&a)[Words], std::uint8_t a_length, const std::uint64_t (&b)[Words],
                   std::uint8_t b_length, const std::string& a_text, const std::string& b_text) noexcept {
    for (std::size_t k = 0; k < Words; ++k) {
        if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
    }
    if (a_length == b_length && a_length <= Words * 8) return 0;
    return a_text.compare(b_text);
}

// The ranking after the score: `updatedAt` later first, then title ascending, both byte-wise.
int compare_entries(const detail::Row& ra, const RecordSummary& sa, const detail::Row& rb,
                    const RecordSummary& sb) noexcept {
    if (const int c = compare_packed(ra.key.updated, ra.key.updatedLength, rb.key.updated, rb.key.updatedLength,
                                     sa.updatedAt, sb.updatedAt);
        c != 0) {
        return -c;
    }
    return compare_packed(ra.key.title, ra.key.titleLength, rb.key.title, rb.key.titleLength, sa.title, sb.title);
}

using detail::Hit;

}  // namespace

namespace {
// Beyond this many single changes between two queries, re-sorting once is cheaper than keeping the
// order up to date change by change.
constexpr std::size_t max_tracked_edits = 256;
}  // namespace

bool SearchIndex::track_edit() {
    ++generation_;
    if (sorted_valid_ && ++edits_ > max_tracked_edits) sorted_valid_ = false;
    rank_valid_ = false;
    return sorted_valid_;
}

std::size_t SearchIndex::locate(std::uint32_t position) const {
    auto at = std::lower_bound(sorted_.begin(), sorted_.end(), position, [this](std::uint32_t x, std::uint32_t p) {
        return compare_entries(rows_[x], docs_[x].summary, rows_[p], docs_[p].summary) < 0;
    });
    while (at != sorted_.end() && *at != position) ++at;  // among its equals
    return static_cast<std::size_t>(at - sorted_.begin());
}

void SearchIndex::unlink(std::uint32_t position) {
    const std::size_t k = locate(position);
    if (k == sorted_.size()) {  // cannot happen while the order is consistent; re-sort rather than guess
        sorted_valid_ = false;
        return;
    }
    // An equal of the removed entry that followed it is equal to what preceded it only if the removed
    // entry was.
    const bool next_tied = k + 1 < sorted_.size() && tied_[k] != 0 && tied_[k + 1] != 0;
    sorted_.erase(sorted_.begin() + static_cast<std::ptrdiff_t>(k));
    tied_.erase(tied_.begin() + static_cast<std::ptrdiff_t>(k));
    if (k < tied_.size()) tied_[k] = next_tied ? 1 : 0;
}

void SearchIndex::link(std::uint32_t position) {
    const auto compare = [this](std::uint32_t a, std::uint32_t b) {
        return compare_entries(rows_[a], docs_[a].summary, rows_[b], docs_[b].summary);
    };
    const auto at = std::upper_bound(sorted_.begin(), sorted_.end(), position,
                                     [&](std::uint32_t p, std::uint32_t x) { return compare(p, x) < 0; });
    const std::size_t k = static_cast<std::size_t>(at - sorted_.begin());
    sorted_.insert(at, position);
    tied_.insert(tied_.begin() + static_cast<std::ptrdiff_t>(k), k > 0 && compare(sorted_[k - 1], position) == 0);
    if (k + 1 < sorted_.size()) tied_[k + 1] = compare(position, sorted_[k + 1]) == 0 ? 1 : 0;
}

SearchIndex::Prepared SearchIndex::prepare(RecordSummary summary, std::string_view text) {
    detail::Row row{
        .titleLower = unicode::to_lower(summary.title),
        .textBytes = 0,
        .key = {.updated = {key_at(summary.updatedAt, 0), key_at(summary.updatedAt, 8),
                            key_at(summary.updatedAt, 16)},
                .title = {key_at(summary.title, 0), key_at(summary.title, 8)},
                .updatedLength = capped_length(summary.updatedAt),
                .titleLength = capped_length(summary.title)},
        .archived = summary.archived,
        .trashed = summary.trashed,
        .favourite = summary.favourite};
    Doc doc{.summary = std::move(summary), .text = unicode::to_lower(text)};
    row.textBytes = byte_set(doc.text);
    return {std::move(doc), std::move(row)};
}

void SearchIndex::upsert(RecordSummary summary, std::string_view text) {
    store(prepare(std::move(summary), text));
}

void SearchIndex::store(Prepared entry) {
    Doc& doc = entry.doc;
    detail::Row& row = entry.row;
    const bool tracked = track_edit();
    std::uint32_t position;
    if (const auto it = positions_.find(doc.summary.id); it != positions_.end()) {
        position = static_cast<std::uint32_t>(it->second);
        if (tracked) unlink(position);
        docs_[position] = std::move(doc);
        rows_[position] = std::move(row);
    } else {
        position = static_cast<std::uint32_t>(docs_.size());
        positions_.emplace(doc.summary.id, docs_.size());
        docs_.push_back(std::move(doc));
        rows_.push_back(std::move(row));
    }
    if (tracked && sorted_valid_) link(position);
}

void SearchIndex::remove(std::string_view id) {
    const auto it = positions_.find(id);
    if (it == positions_.end()) return;
    const auto at = static_cast<std::uint32_t>(it->second);
    const auto last = static_cast<std::uint32_t>(docs_.size() - 1);
    positions_.erase(it);
    if (track_edit()) {
        unlink(at);
        if (at != last && sorted_valid_) {
            // The last entry is about to move into the freed place.
            const std::size_t k = locate(last);
            if (k < sorted_.size()) {
                sorted_[k] = at;
            } else {
                sorted_valid_ = false;
            }
        }
    }
    // Move the last entry into the freed place; the order of entries carries no meaning.
    if (at != last) {
        docs_[at] = std::move(docs_.back());
        rows_[at] = std::move(rows_.back());
        positions_.find(docs_[at].summary.id)->second = at;
    }
    docs_.pop_back();
    rows_.pop_back();
}

const Doc* SearchIndex::find(std::string_view id) const {
    const auto it = positions_.find(id);
    return it == positions_.end() ? nullptr : &docs_[it->second];
}

void SearchIndex::refresh_order() const {
    edits_ = 0;
    if (!sorted_valid_) {
        const auto compare = [this](std::uint32_t a, std::uint32_t b) {
            return compare_entries(rows_[a], docs_[a].summary, rows_[b], docs_[b].summary);
        };
        sorted_.resize(docs_.size());
        std::iota(sorted_.begin(), sorted_.end(), 0U);
        std::sort(sorted_.begin(), sorted_.end(), [&](std::uint32_t a, std::uint32_t b) { return compare(a, b) < 0; });
        tied_.assign(sorted_.size(), 0);
        for (std::size_t k = 1; k < sorted_.size(); ++k) tied_[k] = compare(sorted_[k - 1], sorted_[k]) == 0 ? 1 : 0;
        sorted_valid_ = true;
        rank_valid_ = false;
    }
    if (!rank_valid_) {
        rank_.resize(sorted_.size());
        std::uint32_t first = 0;
        for (std::size_t k = 0; k < sorted_.size(); ++k) {
            if (tied_[k] == 0) first = static_cast<std::uint32_t>(k);
            rank_[sorted_[k]] = first;
        }
        rank_valid_ = true;
    }
}

namespace {

std::string query_text(const ListFilter& filter) {
    return unicode::to_lower(unicode::trim(filter.query ? std::string_view(*filter.query) : ""));
}

// A scan over this many entries or more is split over a few threads: at 100,000 records it is
// most of a keystroke's time in the core, and below it a thread costs more than it saves.
constexpr std::size_t scan_part_at_least = 16'384, scan_parts_at_most = 4;

// Appends the kept entries among `among` (every entry when null) to `hits`, in position order (not
// ranked yet); with `candidates`, also appends the positions that a query extending this one could
// still match. A large scan runs in parts on a few threads, each into lists of its own that are
// joined in order, so the result is the same as one thread's.
void keep(const std::vector<Doc>& docs, const std::vector<detail::Row>& rows, const std::vector<std::uint32_t>& order,
          const ListFilter& filter, std::string_view q, const std::vector<std::uint32_t>* among,
          std::vector<Hit>& hits, std::vector<std::uint32_t>* candidates) {
    const std::uint64_t q_bytes = byte_set(q);
    const Scope scope = scope_of(filter.scope);
    const auto scan = [&](std::size_t begin, std::size_t end, std::vector<Hit>& into,
                          std::vector<std::uint32_t>* could) {
        for (std::size_t k = begin; k < end; ++k) {
            const std::uint32_t i = among != nullptr ? (*among)[k] : static_cast<std::uint32_t>(k);
            const detail::Row& row = rows[i];
            if (!passes(row, docs[i].summary, filter, scope)) continue;
            const int points = q.empty() ? 0 : score(row, docs[i].text, q, q_bytes);
            if (points == no_match) {
                // A longer query may match by its subsequence rule where this one is too short for it.
                if (could != nullptr && q.size() < 3 && (row.textBytes & q_bytes) == q_bytes &&
                    is_subsequence(q, docs[i].text)) {
                    could->push_back(i);
                }
                continue;
            }
            if (could != nullptr) could->push_back(i);
            const auto band = static_cast<std::uint64_t>(4 - points / 100);
            into.push_back({(band << 32) | order[i], i});
        }
    };
    const std::size_t n = among != nullptr ? among->size() : docs.size();
    const std::size_t parts = parallel::parts_for(n, scan_part_at_least, scan_parts_at_most);
    const std::size_t chunk = (n + parts - 1) / parts;
    // The first part appends straight to the caller's lists; the others are joined after it.
    std::vector<std::vector<Hit>> part_hits(parts - 1);
    std::vector<std::vector<std::uint32_t>> part_candidates(candidates != nullptr ? parts - 1 : 0);
    parallel::run_parts(parts, [&](std::size_t t) {
        const std::size_t begin = std::min(n, t * chunk), end = std::min(n, begin + chunk);
        if (t == 0) return scan(begin, end, hits, candidates);
        part_hits[t - 1].reserve(end - begin);
        if (candidates != nullptr) part_candidates[t - 1].reserve(end - begin);
        scan(begin, end, part_hits[t - 1], candidates != nullptr ? &part_candidates[t - 1] : nullptr);
    });
    for (const auto& part : part_hits) hits.insert(hits.end(), part.begin(), part.end());
    for (const auto& part : part_candidates) candidates->insert(candidates->end(), part.begin(), part.end());
}

// The positions of the kept entries, in position order (not ranked yet).
std::vector<Hit> kept(const std::vector<Doc>& docs, const std::vector<detail::Row>& rows,
                      const std::vector<std::uint32_t>& order, const ListFilter& filter) {
    std::vector<Hit> hits;
    hits.reserve(docs.size());
    keep(docs, rows, order, filter, query_text(filter), nullptr, hits, nullptr);
    return hits;
}

// Whether a query of `filter` can only match entries that the query of `last` could match: the
// same filter apart from a query that begins with the last one.
bool narrows(const ListFilter& filter, std::string_view q, const ListFilter& last) {
    return q.starts_with(last.query.value_or("")) && filter.recordType == last.recordType &&
           filter.folderId == last.folderId && filter.tagId == last.tagId &&
           filter.favouritesOnly == last.favouritesOnly && scope_of(filter.scope) == scope_of(last.scope);
}

// The hits come in position order, so a stable sort by rank is a sort by (rank, position): a strict
// order, which lets a window pick its part without ordering every hit.
bool before(const Hit& a, const Hit& b) noexcept {
    return a.rank != b.rank ? a.rank < b.rank : a.position < b.position;
}

// The positions of the kept entries, ranked.
std::vector<Hit> ranked(const std::vector<Doc>& docs, const std::vector<detail::Row>& rows,
                        const std::vector<std::uint32_t>& order, const ListFilter& filter) {
    std::vector<Hit> hits = kept(docs, rows, order, filter);
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.rank < b.rank; });
    return hits;
}

}  // namespace

std::vector<const RecordSummary*> SearchIndex::query_refs(const ListFilter& filter) const {
    refresh_order();
    const std::vector<Hit> hits = ranked(docs_, rows_, rank_, filter);
    std::vector<const RecordSummary*> out;
    out.reserve(hits.size());
    for (const Hit& hit : hits) out.push_back(&docs_[hit.position].summary);
    return out;
}

std::vector<RecordSummary> SearchIndex::query(const ListFilter& filter) const {
    refresh_order();
    const std::vector<Hit> hits = ranked(docs_, rows_, rank_, filter);
    std::vector<RecordSummary> out;
    out.reserve(hits.size());
    for (const Hit& hit : hits) out.push_back(docs_[hit.position].summary);
    return out;
}

std::vector<Hit> SearchIndex::kept_for_window(const ListFilter& filter) const {
    const std::string q = query_text(filter);
    const bool narrowed = last_filter_ && last_generation_ == generation_ && narrows(filter, q, *last_filter_);
    const std::size_t most = narrowed ? candidates_.size() : docs_.size();
    // Sized once for the most it can hold, so that it is never grown step by step.
    std::vector<Hit> hits;
    hits.reserve(most);
    next_candidates_.clear();
    next_candidates_.reserve(docs_.size());
    keep(docs_, rows_, rank_, filter, q, narrowed ? &candidates_ : nullptr, hits, &next_candidates_);
    candidates_.swap(next_candidates_);
    last_filter_ = filter;
    last_filter_->query = q;
    last_generation_ = generation_;
    return hits;
}

RecordWindow SearchIndex::query_window(const ListFilter& filter, std::size_t offset, std::size_t count,
                                       std::optional<std::string_view> anchor_id) const {
    refresh_order();
    std::vector<Hit> hits = kept_for_window(filter);
    RecordWindow out;
    out.total = static_cast<std::uint32_t>(hits.size());
    out.offset = static_cast<std::uint32_t>(offset);
    if (anchor_id) {
        // Its place is the number of hits ranked before it.
        const auto found = positions_.find(*anchor_id);
        if (found != positions_.end()) {
            const auto at = std::find_if(hits.begin(), hits.end(),
                                         [&](const Hit& h) { return h.position == found->second; });
            if (at != hits.end()) {
                out.anchorIndex = static_cast<std::uint32_t>(
                    std::count_if(hits.begin(), hits.end(), [&](const Hit& h) { return before(h, *at); }));
            }
        }
    }
    if (offset >= hits.size() || count == 0) return out;
    const std::size_t end = std::min(hits.size(), offset + count);
    // Only the first `end` hits are put in order; the rest stay as they are.
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(end), hits.end(), before);
    out.items.reserve(end - offset);
    for (std::size_t k = offset; k < end; ++k) out.items.push_back(&docs_[hits[k].position].summary);
    return out;
}

}  // namespace qf::search
