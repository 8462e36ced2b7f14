#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "src/search/search.hpp"
#include "base/unicode.hpp"

namespace qf::search {
namespace {

struct Entry {
    std::string id{}, title{}, updatedAt{}, text{};
    bool archived = false, trashed = false, favourite = false;
    std::string recordType = "login";
    std::optional<std::string> folderId{};
    std::vector<std::string> tagIds{};
};

void put(SearchIndex& index, const Entry& e) {
    RecordSummary s;
    s.id = e.id;
    s.recordType = e.recordType;
    s.title = e.title;
    s.favourite = e.favourite;
    s.folderId = e.folderId;
    s.tagIds = e.tagIds;
    s.archived = e.archived;
    s.trashed = e.trashed;
    s.createdAt = "2026-01-01T00:00:00Z";
    s.updatedAt = e.updatedAt;
    index.upsert(std::move(s), e.text.empty() ? e.title : e.text);
}

std::vector<std::string> ids(const SearchIndex& index, ListFilter filter) {
    std::vector<std::string> out;
    for (const RecordSummary& s : index.query(filter)) out.push_back(s.id);
    return out;
}

std::vector<std::string> ids(const SearchIndex& index, std::string query, std::string scope = "active") {
    return ids(index, ListFilter{.query = std::move(query), .scope = std::move(scope)});
}

using Ids = std::vector<std::string>;

TEST(SearchQuery, ScoresTitlePrefixThenTitleThenTextWhateverTheTimes) {
    SearchIndex index;
    put(index, {.id = "text", .title = "Savings", .updatedAt = "2026-03-03T00:00:00Z",
                .text = "Savings Bank account 1234"});
    put(index, {.id = "inner", .title = "My bank", .updatedAt = "2026-02-02T00:00:00Z"});
    put(index, {.id = "prefix", .title = "Bank", .updatedAt = "2026-01-01T00:00:00Z"});
    put(index, {.id = "none", .title = "Mail", .updatedAt = "2026-04-04T00:00:00Z"});
    EXPECT_EQ(ids(index, "BANK "), (Ids{"prefix", "inner", "text"}));
    // Absent and blank queries keep every active entry, latest first.
    EXPECT_EQ(ids(index, ListFilter{}), (Ids{"none", "text", "inner", "prefix"}));
    EXPECT_EQ(ids(index, " \t\u3000"), (Ids{"none", "text", "inner", "prefix"}));
}

TEST(SearchQuery, SubsequenceNeedsThreeBytesAndWholeCharacters) {
    SearchIndex index;
    put(index, {.id = "gmail", .title = "Mail", .updatedAt = "t", .text = "Mail g-mail.com"});
    put(index, {.id = "accents", .title = "Notes", .updatedAt = "t", .text = "notes \u00E4 x \u00F6 y \u00FC"});
    // The bytes of "é" (C3 A9) occur in order across "ã" (C3 A3) and "©" (C2 A9), the character not.
    put(index, {.id = "bytes", .title = "Other", .updatedAt = "t", .text = "other \u00E3\u00A9ab"});
    EXPECT_EQ(ids(index, "gml"), (Ids{"gmail"}));
    EXPECT_EQ(ids(index, "gm"), Ids{});
    EXPECT_EQ(ids(index, "g-m"), (Ids{"gmail"}));
    EXPECT_EQ(ids(index, "\u00C4\u00D6\u00DC"), (Ids{"accents"}));  // lower-cased, matched as characters
    EXPECT_EQ(ids(index, "\u00E9ab"), Ids{});
    // A subsequence ranks below a substring of the text.
    put(index, {.id = "substring", .title = "Zed", .updatedAt = "a", .text = "zed gml"});
    EXPECT_EQ(ids(index, "gml"), (Ids{"substring", "gmail"}));
}

TEST(SearchQuery, LowerCasesWithFullUnicodeMapping) {
    EXPECT_EQ(unicode::to_lower("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");  // final sigma
    EXPECT_EQ(unicode::to_lower("\u0130"), "i\u0307");                                   // one becomes two
    EXPECT_EQ(unicode::to_lower("\u65E5\u672C ABC"), "\u65E5\u672C abc");                // no case: unchanged
    SearchIndex index;
    // "İstanbul" lower-cases to "i̇stanbul": "ist" is then no substring of it, only a subsequence.
    put(index, {.id = "istanbul", .title = "\u0130stanbul", .updatedAt = "b"});
    put(index, {.id = "list", .title = "Zz", .updatedAt = "a", .text = "zz list"});
    EXPECT_EQ(ids(index, "ist"), (Ids{"list", "istanbul"}));
    EXPECT_EQ(ids(index, "\u0130ST"), (Ids{"istanbul"}));
    put(index, {.id = "greek", .title = "\u039F\u0394\u039F\u03A3", .updatedAt = "c"});
    EXPECT_EQ(ids(index, "\u03BF\u03B4\u03BF\u03C3"), Ids{});  // medial sigma does not meet the final one
    EXPECT_EQ(ids(index, "\u039F\u0394\u039F\u03A3"), (Ids{"greek"}));
}

TEST(SearchQuery, Scopes) {
    SearchIndex index;
    put(index, {.id = "active", .title = "a", .updatedAt = "4"});
    put(index, {.id = "archived", .title = "b", .updatedAt = "3", .archived = true});
    put(index, {.id = "trashed", .title = "c", .updatedAt = "2", .trashed = true});
    put(index, {.id = "both", .title = "d", .updatedAt = "1", .archived = true, .trashed = true});
    const struct {
        const char* scope;
        Ids expected;
    } cases[] = {{"active", {"active"}},
                 {"archived", {"archived"}},
                 {"trashed", {"trashed", "both"}},
                 {"all", {"active", "archived", "trashed", "both"}},
                 {"Trashed", {"active"}},
                 {"ALL", {"active"}},
                 {"", {"active"}},
                 {"deleted", {"active"}}};
    for (const auto& c : cases) EXPECT_EQ(ids(index, "", c.scope), c.expected) << c.scope;
}

TEST(SearchQuery, Filters) {
    SearchIndex index;
    put(index, {.id = "a", .title = "a", .updatedAt = "5", .favourite = true, .folderId = "f1",
                .tagIds = {"t1", "t2"}});
    put(index, {.id = "b", .title = "b", .updatedAt = "4", .recordType = "secure_note", .folderId = "f1",
                .tagIds = {"t2"}});
    put(index, {.id = "c", .title = "c", .updatedAt = "3", .favourite = true, .folderId = "f1-sub"});
    put(index, {.id = "d", .title = "d", .updatedAt = "2"});
    const auto with = [](auto set) {
        ListFilter f;
        set(f);
        return f;
    };
    EXPECT_EQ(ids(index, with([](ListFilter& f) { f.recordType = "login"; })), (Ids{"a", "c", "d"}));
    EXPECT_EQ(ids(index, with([](ListFilter& f) { f.recordType = "Login"; })), Ids{});
    // Exactly the folder: the record of a sub-folder and the record without one stay out.
    EXPECT_EQ(ids(index, with([](ListFilter& f) { f.folderId = "f1"; })), (Ids{"a", "b"}));
    EXPECT_EQ(ids(index, with([](ListFilter& f) { f.tagId = "t2"; })), (Ids{"a", "b"}));
    EXPECT_EQ(ids(index, with([](ListFilter& f) { f.tagId = "t1"; })), (Ids{"a"}));
    EXPECT_EQ(ids(index, with([](ListFilter& f) { f.favouritesOnly = true; })), (Ids{"a", "c"}));
    EXPECT_EQ(ids(index, with([](ListFilter& f) {
                  f.favouritesOnly = true;
                  f.folderId = "f1";
                  f.tagId = "t1";
                  f.recordType = "login";
                  f.query = "A";
              })),
              (Ids{"a"}));
}

TEST(SearchQuery, TiesBreakByUpdateTimeThenTitleByteWise) {
    SearchIndex index;
    put(index, {.id = "small-a", .title = "apple", .updatedAt = "2026-05-01T10:00:00Z"});
    put(index, {.id = "capital-z", .title = "Zebra", .updatedAt = "2026-05-01T10:00:00Z"});
    put(index, {.id = "older", .title = "Aardvark", .updatedAt = "2026-04-30T10:00:00Z"});
    // Byte-wise, "...00Z" comes after "...00.5Z" ('Z' > '.'), so it counts as later.
    put(index, {.id = "fraction", .title = "Aardvark", .updatedAt = "2026-05-01T10:00:00.5Z"});
    put(index, {.id = "whole", .title = "Aardvark", .updatedAt = "2026-05-01T10:00:00Z"});
    // Titles equal in their first sixteen bytes still order by the rest.
    put(index, {.id = "work-10", .title = "Account for work 10", .updatedAt = "2026-06-01T00:00:00Z"});
    put(index, {.id = "work-2", .title = "Account for work 2", .updatedAt = "2026-06-01T00:00:00Z"});
    put(index, {.id = "work", .title = "Account for work", .updatedAt = "2026-06-01T00:00:00Z"});
    EXPECT_EQ(ids(index, ""), (Ids{"work", "work-10", "work-2", "whole", "capital-z", "small-a", "fraction", "older"}));
    EXPECT_EQ(ids(index, "a"), (Ids{"work", "work-10", "work-2", "whole", "small-a", "fraction", "older", "capital-z"}));
}

// A window orders only the hits up to its end; it must still be the same part of the same ranking,
// with full ties (same score, time and title) in the same order, after edits as after a build.
TEST(SearchQuery, AWindowIsThatPartOfTheWholeRanking) {
    SearchIndex index;
    std::mt19937 rng(7);
    const char* titles[] = {"Bank", "bank", "My bank", "Mail", "Banking app", "Cab"};
    const char* times[] = {"2026-05-01T10:00:00Z", "2026-05-02T10:00:00Z", "2026-05-03T10:00:00Z"};
    for (int i = 0; i < 300; ++i) {
        put(index, {.id = "r" + std::to_string(i), .title = titles[rng() % 6], .updatedAt = times[rng() % 3],
                    .text = (rng() % 2) ? "account at the bank" : "", .trashed = rng() % 10 == 0});
    }
    for (int i = 0; i < 40; ++i) index.remove("r" + std::to_string(rng() % 300));
    for (const char* query : {"", "bank", "bnk", "b", "nothing at all"}) {
        const ListFilter filter{.query = std::string(query)};
        const auto whole = index.query_refs(filter);
        for (const auto& [offset, count] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {0, 0}, {0, 1}, {0, 25}, {13, 40}, {whole.size() - std::min<std::size_t>(whole.size(), 5), 10},
                 {whole.size(), 3}, {whole.size() + 100, 3}}) {
            const RecordWindow w = index.query_window(filter, offset, count);
            EXPECT_EQ(w.total, whole.size()) << query;
            const std::size_t from = std::min(offset, whole.size());
            const std::size_t to = std::min(whole.size(), offset + count);
            EXPECT_EQ(w.items, std::vector<const RecordSummary*>(whole.begin() + from, whole.begin() + to))
                << query << " " << offset << "+" << count;
        }
        // Every match's anchor index is its place in the whole ranking.
        for (std::size_t k = 0; k < whole.size(); k += 7) {
            EXPECT_EQ(index.query_window(filter, 0, 0, whole[k]->id).anchorIndex, k) << query;
        }
    }
    EXPECT_FALSE(index.query_window(ListFilter{}, 0, 1, "r-none").anchorIndex);
}

// Typing a word letter by letter narrows each window query to what the previous one could match.
// Whatever the steps (a longer word, one that only a subsequence matches, another filter, a change
// of the index between two keys), each window is the one a fresh query gives.
TEST(SearchQuery, AWindowAfterTheLastQueryIsTheSameAsAFreshOne) {
    SearchIndex index;
    put(index, {.id = "bank", .title = "Bank", .updatedAt = "3", .text = "Bank savings"});
    put(index, {.id = "subseq", .title = "Other", .updatedAt = "2", .text = "other b-a-n-k"});  // "ban" only as a subsequence
    put(index, {.id = "trashed", .title = "Bank old", .updatedAt = "1", .trashed = true});
    put(index, {.id = "mail", .title = "Mail", .updatedAt = "4", .text = "Mail bn"});
    const auto window_ids = [&](const ListFilter& f) {
        Ids out;
        for (const RecordSummary* s : index.query_window(f, 0, 50).items) out.push_back(s->id);
        return out;
    };
    const auto fresh_ids = [&](const ListFilter& f) {
        Ids out;
        for (const RecordSummary* s : index.query_refs(f)) out.push_back(s->id);
        return out;
    };
    struct Step {
        std::string query;
        std::string scope = "active";
        bool change_first = false;  // an entry that matches the query is added just before it
    };
    const std::vector<Step> steps = {
        {"b"}, {"ba"}, {"ban"}, {"bank"}, {"bank", "all"}, {"bank s", "all"}, {"b"}, {"bn"}, {"bnk"},
        {"ban"}, {"bank", "active", true}, {"bank s", "active", true}, {" BANK SA"}, {""}, {"z"}, {"zq"},
    };
    int added = 0;
    for (const Step& step : steps) {
        if (step.change_first) {
            const std::string id = "new" + std::to_string(++added);
            put(index, {.id = id, .title = "Bank savings " + id, .updatedAt = "9"});
        }
        const ListFilter filter{.query = step.query, .scope = step.scope};
        EXPECT_EQ(window_ids(filter), fresh_ids(filter)) << "'" << step.query << "' " << step.scope;
        EXPECT_EQ(index.query_window(filter, 0, 0).total, fresh_ids(filter).size()) << step.query;
    }
    // The fixture holds what the steps rely on: "ban" (typed after "b" and "ba", which it does not
    // match) matches one entry only as a subsequence, and "bnk" (after "bn") two.
    EXPECT_EQ(fresh_ids(ListFilter{.query = "ban"}), (Ids{"new1", "new2", "bank", "subseq"}));
    EXPECT_EQ(fresh_ids(ListFilter{.query = "bnk"}), (Ids{"new1", "new2", "bank", "subseq"}));
}

TEST(SearchIndex, UpsertReplacesAndRemoveDrops) {
    SearchIndex index;
    put(index, {.id = "r1", .title = "Old name", .updatedAt = "1", .text = "Old name secret-free NOTE"});
    put(index, {.id = "r2", .title = "Other", .updatedAt = "2"});
    EXPECT_EQ(ids(index, "note"), (Ids{"r1"}));  // the text was lower-cased when stored
    put(index, {.id = "r1", .title = "New name", .updatedAt = "3"});
    EXPECT_EQ(index.size(), 2U);
    EXPECT_EQ(ids(index, "old"), Ids{});
    EXPECT_EQ(ids(index, ""), (Ids{"r1", "r2"}));
    ASSERT_NE(index.find("r1"), nullptr);
    EXPECT_EQ(index.find("r1")->summary.title, "New name");
    EXPECT_EQ(index.find("r1")->text, "new name");
    index.remove("absent");
    EXPECT_EQ(index.size(), 2U);
    index.remove("r1");
    EXPECT_EQ(index.find("r1"), nullptr);
    EXPECT_EQ(ids(index, ""), (Ids{"r2"}));
    EXPECT_EQ(index.skipped(), 0U);
    index.count_skipped();
    EXPECT_EQ(index.skipped(), 1U);  // left-out records are counted, the entries untouched
    EXPECT_EQ(index.size(), 1U);
}

// The ranking exactly as stated, with none of the index's shortcuts, to check those shortcuts on
// many mixed changes and queries.
int literal_score(const Entry& e, const std::string& q) {
    if (q.empty()) return 0;
    const std::string t = unicode::to_lower(e.title);
    const std::string x = unicode::to_lower(e.text.empty() ? e.title : e.text);
    if (t.rfind(q, 0) == 0) return 400;
    if (t.find(q) != std::string::npos) return 300;
    if (x.find(q) != std::string::npos) return 200;
    if (q.size() >= 3) {
        std::size_t at = 0;
        bool all = true;
        for (std::size_t i = 0; i < q.size() && all;) {
            const auto lead = static_cast<unsigned char>(q[i]);
            const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            const std::size_t hit = x.find(q.substr(i, n), at);
            all = hit != std::string::npos;
            at = hit + n;
            i += n;
        }
        if (all) return 100;
    }
    return -1;
}

TEST(SearchIndex, RanksLikeTheLiteralRulesThroughManyChanges) {
    std::mt19937 rng(7);
    const auto pick = [&](std::initializer_list<const char*> options) {
        return std::string(*(options.begin() + std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)));
    };
    const auto title = [&] {
        return pick({"Account for work", "Account for work ", "Account for workshop", "account", "Bank", "bank",
                     "Bänk", "", "A", "Zeta", "\u0130stanbul", "Account for work 2"}) +
               pick({"", "", "1", " 2", "x"});
    };
    const auto time = [&] {
        return pick({"2026-01-01T00:00:00Z", "2026-01-01T00:00:00.5Z", "2026-01-01T00:00:01Z",
                     "2026-01-01T00:00:00.123456789Z", "2025-12-31T23:59:59Z", "2026-01-01T00:00:00.12345678Z"});
    };
    std::map<std::string, Entry> model;
    SearchIndex index;
    for (int round = 0; round < 60; ++round) {
        // Rounds alternate between a few changes (kept up to date one by one) and many (re-sorted).
        const int changes = round % 5 == 4 ? 300 : round % 3;
        for (int c = 0; c < changes; ++c) {
            const std::string id = "r" + std::to_string(std::uniform_int_distribution<int>(0, 79)(rng));
            if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) {
                model.erase(id);
                index.remove(id);
                continue;
            }
            Entry e{.id = id, .title = title(), .updatedAt = time(), .text = ""};
            e.text = e.title + " " + pick({"GitHub", "mail", "bank note", "äöü", "work"});
            e.archived = std::uniform_int_distribution<int>(0, 5)(rng) == 0;
            e.trashed = std::uniform_int_distribution<int>(0, 6)(rng) == 0;
            model[id] = e;
            put(index, e);
        }
        ASSERT_EQ(index.size(), model.size());
        for (const char* raw : {"", "a", "ACCOUNT FOR WORK", "bank", "bnk", "or", "wrk", "ä", "ist", "zz"}) {
            for (const char* scope : {"active", "all"}) {
                ListFilter filter;
                filter.query = raw;
                filter.scope = scope;
                const std::string q = unicode::to_lower(raw);
                std::vector<std::pair<int, const Entry*>> expected;
                for (const auto& [id, e] : model) {
                    const bool kept = std::string(scope) == "all" || (!e.archived && !e.trashed);
                    const int s = literal_score(e, q);
                    if (kept && s >= 0) expected.emplace_back(s, &e);
                }
                std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
                    if (a.first != b.first) return a.first > b.first;
                    if (a.second->updatedAt != b.second->updatedAt) return a.second->updatedAt > b.second->updatedAt;
                    return a.second->title < b.second->title;
                });
                const std::vector<RecordSummary> got = index.query(filter);
                ASSERT_EQ(got.size(), expected.size()) << "query " << raw << " round " << round;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    // Entries equal in all three keys may come in any order, so compare the keys.
                    const Entry& g = model.at(got[i].id);
                    EXPECT_EQ(literal_score(g, q), expected[i].first) << raw << " #" << i;
                    EXPECT_EQ(g.updatedAt, expected[i].second->updatedAt) << raw << " #" << i;
                    EXPECT_EQ(g.title, expected[i].second->title) << raw << " #" << i;
                }
            }
        }
    }
}

// An index large enough that a query scans it in parts on several threads ranks and windows exactly
// as the stated rules say, across the parts' joins, whether the query starts afresh or narrows the
// last one.
TEST(SearchIndex, ALargeIndexScannedInPartsRanksLikeTheLiteralRules) {
    constexpr int count = 70'000;
    std::vector<Entry> entries;
    entries.reserve(count);
    SearchIndex index;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        // Every update time differs, so the whole ranking is one strict order.
        const std::string time = std::to_string(1'000'000 + (i * 7919) % count);
        Entry e{.id = "r" + n, .title = (i % 7 == 0 ? "Bank " : i % 3 == 0 ? "Mail " : "Notes ") + n,
                .updatedAt = time, .text = ""};
        e.text = e.title + (i % 5 == 0 ? " b-n-k" : " other");
        e.trashed = i % 11 == 0;
        put(index, e);
        entries.push_back(std::move(e));
    }
    for (const char* q : {"", "b", "ba", "bank", "bank 1", "n", "bn", "bnk", "9"}) {
        std::vector<std::pair<int, const Entry*>> expected;
        for (const Entry& e : entries) {
            const int s = literal_score(e, q);
            if (!e.trashed && s >= 0) expected.emplace_back(s, &e);
        }
        std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second->updatedAt > b.second->updatedAt;
        });
        Ids want;
        for (const auto& [points, e] : expected) want.push_back(e->id);
        ASSERT_EQ(ids(index, q), want) << q;
        const ListFilter filter{.query = std::string(q)};
        for (const std::size_t offset : {std::size_t{0}, want.size() / 4, want.size() / 2, want.size() - 3}) {
            const RecordWindow w = index.query_window(filter, offset, 120);
            ASSERT_EQ(w.total, want.size()) << q;
            Ids got;
            for (const RecordSummary* s : w.items) got.push_back(s->id);
            const auto from = std::min(offset, want.size()), to = std::min(want.size(), offset + 120);
            EXPECT_EQ(got, Ids(want.begin() + static_cast<std::ptrdiff_t>(from), want.begin() + static_cast<std::ptrdiff_t>(to)))
                << q << " at " << offset;
        }
    }
}

}  // namespace
}  // namespace qf::search
