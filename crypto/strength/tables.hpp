// The estimator's lookup tables, built once per process from the generated data: one trie over all
// frequency lists (each word with its rank in every list that holds it) and the keyboard graphs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/strength/data.hpp"
#include "crypto/strength/text.hpp"

namespace qf::strength::detail {

inline constexpr std::size_t kBuiltinDictionaries = data::kWordListCount;
inline constexpr std::size_t kUserDictionary = kBuiltinDictionaries;  // the caller's context words

enum class DictionaryName { Passwords, EnglishWikipedia, FemaleNames, Surnames, UsTvAndFilm, MaleNames, UserInputs };

// Ranks (1 = most common) of one word in each built-in list; 0 where the list lacks it.
using Ranks = std::array<std::uint16_t, kBuiltinDictionaries>;

class WordTrie {
public:
    explicit WordTrie(const data::WordList* lists, std::size_t count);

    // Calls `found(j, ranks)` for every word equal to text[i..j], j < end, shortest first.
    template <class Found>
    void walk(TextView text, std::size_t i, std::size_t end, Found&& found) const {
        std::uint32_t node = 0;
        for (std::size_t j = i; j < end; ++j) {
            const char32_t c = text[j];
            if (c >= 0x80) return;
            node = child(node, static_cast<char>(c));
            if (node == 0) return;
            if (nodes_[node].ranks != 0) found(j, ranks_[nodes_[node].ranks]);
        }
    }

private:
    struct Node {
        std::uint32_t first_child = 0;
        std::uint32_t ranks = 0;  // index into ranks_, 0 when no word ends here
        std::uint32_t child_count = 0;
    };
    std::uint32_t child(std::uint32_t node, char c) const noexcept {
        if (node == 0) return root_[static_cast<unsigned char>(c)];
        const Node& n = nodes_[node];
        const char* siblings = chars_.data() + n.first_child;
        for (std::uint32_t k = 0; k < n.child_count; ++k) {
            if (siblings[k] == c) return n.first_child + k;
        }
        return 0;
    }

    std::vector<Node> nodes_;  // nodes_[0] is the root
    std::vector<char> chars_;  // the character leading to each node; siblings lie side by side
    std::vector<Ranks> ranks_;
    std::array<std::uint32_t, 128> root_{};
};

// One keyboard or keypad: for each key (ASCII), its neighbour cells in direction order.
struct KeyGraph {
    std::string_view name;
    std::size_t directions = 0;
    std::array<const data::GraphKey*, 128> keys{};
    std::size_t starting_positions = 0;  // number of keys
    double average_degree = 0;           // neighbours per key
    bool keyboard = false;               // has shifted characters (qwerty, dvorak)
};

struct Tables {
    WordTrie words;
    std::array<KeyGraph, data::kGraphCount> graphs;
};

// Built on first use, thread-safe; lives for the process.
const Tables& tables();

}  // namespace qf::strength::detail
