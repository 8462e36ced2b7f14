// An import's preview, and the import it leaves waiting for its commit, hold little more than the
// file, whatever its shape: a file of many tiny values would otherwise take many times its size
// as drafts (each value with its type, label and order); one row of too many columns is refused
// before it is held whole (counting_heap.hpp measures the heap exactly).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/files.hpp"
#include "src/import_export/import_export.hpp"
#include "tests/memory_bounds/counting_heap.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::testing {
namespace {

// A header and `rows` rows of `columns` one-letter values.
std::string tiny_values(std::size_t columns, std::size_t rows) {
    std::string header = "name,password", row = "t,p";
    for (std::size_t k = 2; k < columns; ++k) {
        header += ",c" + std::to_string(k);
        row += ",v";
    }
    std::string out = header + "\n";
    for (std::size_t r = 0; r < rows; ++r) out += row + "\n";
    return out;
}

TEST(ImportMemory, APreviewHoldsLittleMoreThanItsFile) {
    TestVault tv;
    TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    const Case cases[] = {
        // 2,000 rows of 200 values, about 800 KB: some 400,000 values.
        {"many tiny values", tiny_values(200, 2'000), false},
        // Rows far wider than a row may be.
        {"rows of 200,000 columns", tiny_values(200'000, 4), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / "in.csv";
        ASSERT_TRUE(files::write_whole_text(path, c.text));
        std::optional<import_export::PendingImport> waiting;
        HeapWatch heap;
        {
            auto made = import_export::preview(tv.v(), "generic_csv", path.string());
            ASSERT_EQ(made.has_value(), !c.refused);
            if (made) {
                EXPECT_EQ(made->first.rows.size(), 2'000u);
                waiting.emplace(std::move(made->second));
            }
        }
        EXPECT_LT(heap.peak_above(), 3 * c.text.size());
    }
}

}  // namespace
}  // namespace qf::testing
