/*
 * Turns the generated word lists and key graphs into the lookup tables that tables() hands out.
 * The words are sorted first, then laid out as a trie breadth first, so a node's children get
 * consecutive indexes and WordTrie::child can scan them from first_child. nodes_ and chars_ grow
 * in step, one entry per node. Index 0 stands for "none" throughout, which is why the root and an
 * empty ranks entry take that place before any word is added.
 */
#include "passwords/strength/tables.hpp"

#include <algorithm>
#include <deque>
#include <tuple>

namespace qf::strength::detail {

WordTrie::WordTrie(const data::WordList* lists, std::size_t count) {
    struct Entry {
        std::string_view word;
        std::size_t list;
        std::uint16_t rank;
    };
    std::vector<Entry> entries;
    for (std::size_t l = 0; l < count; ++l) {
        std::string_view all(lists[l].words);
        std::uint16_t rank = 0;
        while (!all.empty()) {
            // Words end in a newline, the last one included: without it end + 1 would wrap to 0
            // and the loop would not advance.
            const std::size_t end = all.find('\n');
            // The rank is the word's position in its list, counted from 1 because 0 means absent.
            entries.push_back({all.substr(0, end), l, ++rank});
            all.remove_prefix(end + 1);
        }
    }
    // Puts a word ahead of its extensions and its copies from several lists side by side; the
    // loops below rely on both.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.word, a.list) < std::tie(b.word, b.list);
    });

    // Breadth first over ranges of the sorted words that share a prefix, so that the children of
    // each node lie next to each other.
    struct Pending {
        std::uint32_t node;
        std::size_t lo, hi, depth;
    };
    nodes_.emplace_back();
    chars_.push_back(0);
    ranks_.emplace_back();
    std::deque<Pending> queue{{0, 0, entries.size(), 0}};
    while (!queue.empty()) {
        const Pending p = queue.front();
        queue.pop_front();
        std::size_t k = p.lo;
        // Words exactly as long as the depth are the prefix itself and lead the range. Their ranks
        // merge into one entry, and k then stands at the first longer word.
        if (p.depth > 0 && k < p.hi && entries[k].word.size() == p.depth) {
            Ranks ranks{};
            for (; k < p.hi && entries[k].word.size() == p.depth; ++k) ranks[entries[k].list] = entries[k].rank;
            nodes_[p.node].ranks = static_cast<std::uint32_t>(ranks_.size());
            ranks_.push_back(ranks);
        }
        nodes_[p.node].first_child = static_cast<std::uint32_t>(nodes_.size());
        while (k < p.hi) {
            const char c = entries[k].word[p.depth];
            // One child per distinct next character. With "a", "ab", "ac", "b" the root gets nodes
            // 1 (a) and 2 (b); node 1 later gets 3 and 4.
            std::size_t e = k;
            while (e < p.hi && entries[e].word[p.depth] == c) ++e;
            const auto child = static_cast<std::uint32_t>(nodes_.size());
            nodes_.emplace_back();
            chars_.push_back(c);
            ++nodes_[p.node].child_count;
            if (p.node == 0) root_[static_cast<unsigned char>(c)] = child;
            if (p.depth == 1) second_[static_cast<unsigned char>(entries[k].word[0]) * 128 + static_cast<unsigned char>(c)] = child;
            queue.push_back({child, k, e, p.depth + 1});
            k = e;
        }
    }
}

namespace {

KeyGraph make_graph(const data::Graph& graph) {
    KeyGraph g;
    g.name = graph.name;
    g.directions = graph.directions;
    g.starting_positions = graph.key_count;
    g.keyboard = g.name == "qwerty" || g.name == "dvorak";
    std::size_t neighbours = 0;
    for (std::size_t k = 0; k < graph.key_count; ++k) {
        const data::GraphKey& key = graph.keys[k];
        g.keys[static_cast<unsigned char>(key.key)] = &key;
        for (std::size_t d = 0; d < graph.directions; ++d) neighbours += key.adjacent[d] != nullptr;
    }
    // Missing neighbours are null and not counted, so keys at the edge lower the average.
    g.average_degree = static_cast<double>(neighbours) / static_cast<double>(graph.key_count);
    return g;
}

}  // namespace

const Tables& tables() {
    static const Tables built{
        WordTrie(data::kWordLists, data::kWordListCount),
        {make_graph(data::kGraphs[0]), make_graph(data::kGraphs[1]), make_graph(data::kGraphs[2]),
         make_graph(data::kGraphs[3])},
    };
    return built;
}

}  // namespace qf::strength::detail
