/*
 * Exercises folders and tags against a temporary vault, through the database and the in-memory
 * search index together. Names are tried at their length limits, then one scenario creates,
 * renames and deletes a folder and a tag around three records in different states. After each step
 * it checks the lists, the index entries or the stored rows, because a change may reach them at
 * different times. The last test damages a stored name and expects listing to fail.
 */
#include <gtest/gtest.h>

#include "src/records/folders.hpp"
#include "src/records/index_refresh.hpp"
#include "src/records/lifecycle.hpp"
#include "src/records/tags.hpp"
#include "base/unicode.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::records {
namespace {

using namespace qf::testing;

TEST(FoldersAndTags, NamesAreTrimmedAndCountedInCharacters) {
    // 120 characters in 240 bytes: accepted as a folder name and refused as a tag only for passing
    // 60 characters, so a limit counted in bytes would fail here.
    std::string two_byte;
    for (int k = 0; k < 120; ++k) two_byte += "\xc3\xa9";  // é
    struct Case {
        std::string name;
        bool folder_ok, tag_ok;
    };
    const std::vector<Case> cases{{"  Work \t", true, true},         {" \t\n ", false, false},
                                  {std::string(60, 'a'), true, true}, {std::string(61, 'a'), true, false},
                                  {std::string(120, 'a'), true, false}, {std::string(121, 'a'), false, false},
                                  {two_byte, true, false}};
    TestVault tv;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = create_folder(tv.v(), c.name, std::nullopt, std::nullopt);
        auto tag = create_tag(tv.v(), c.name);
        // Asserted rather than expected, because the lines below read the value or the error
        // depending on this outcome.
        ASSERT_EQ(bool(folder), c.folder_ok);
        ASSERT_EQ(bool(tag), c.tag_ok);
        if (folder) {
            EXPECT_EQ(folder->name, std::string(unicode::trim(c.name)));
        } else {
            EXPECT_EQ(folder.error().detail(), "folder name must be 1-120 characters");
        }
        if (!tag) {
            EXPECT_EQ(tag.error().detail(), "tag name must be 1-60 characters");
        }
    }
    auto listed = must(list_folders(tv.v()));
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0].name, "Work");
    EXPECT_EQ(must(list_tags(tv.v()))[0].name, "Work");
}

TEST(FoldersAndTags, CountsRenamesAndDeletionEffects) {
    TestVault tv;
    auto parent = must(create_folder(tv.v(), "Parent", std::nullopt, std::nullopt));
    auto child = must(create_folder(tv.v(), "Child", parent.id, std::string("key")));
    auto tag = must(create_tag(tv.v(), "shared"));
    std::vector<std::string> ids;
    // The three records share the folder and the tag and differ only in state, so any difference
    // in the counts comes from archiving or trashing.
    for (const char* title : {"Active", "Archived", "Trashed"}) ids.push_back(create(tv, draft(title, {}, parent.id, {tag.id})));
    must(set_timestamp_flag(tv.v(), ids[1], TimestampFlag::Archived, true));
    must(set_timestamp_flag(tv.v(), ids[2], TimestampFlag::Trashed, true));

    auto folders = must(list_folders(tv.v()));
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].recordCount, 2u);  // the trashed record does not count
    EXPECT_EQ(folders[1].parentFolderId, parent.id);
    EXPECT_EQ(folders[1].icon, "key");
    // Unlike the folder count, the tag count includes the trashed record.
    EXPECT_EQ(must(list_tags(tv.v()))[0].recordCount, 3u);
    EXPECT_EQ(found(tv, "shared").size(), 3u);

    // A rename shows in the list at once, in the search text only after a full build.
    ASSERT_TRUE(rename_folder(tv.v(), parent.id, "  Renamed "));
    EXPECT_EQ(must(list_folders(tv.v()))[0].name, "Renamed");
    EXPECT_TRUE(found(tv, "renamed").empty());
    must(rebuild_index(tv.v()));
    EXPECT_EQ(found(tv, "renamed").size(), 3u);

    // Saved to show that deleting the folder detaches the record without marking it as edited.
    const std::string updated_before = text_of(tv, "SELECT updated_at FROM records WHERE id = ?1", ids[0]);
    ASSERT_TRUE(delete_folder(tv.v(), parent.id));
    folders = must(list_folders(tv.v()));
    ASSERT_EQ(folders.size(), 1u);
    // The child folder outlives its parent and moves to the top level.
    EXPECT_EQ(folders[0].parentFolderId, std::nullopt);
    EXPECT_EQ(text_of(tv, "SELECT updated_at FROM records WHERE id = ?1", ids[0]), updated_before);
    search::ListFilter in_folder;
    in_folder.folderId = parent.id;
    // Scope "all" keeps an empty result from being explained by the archived or trashed state.
    in_folder.scope = "all";
    EXPECT_TRUE(tv.v().index.query(in_folder).empty());
    EXPECT_EQ(tv.v().index.find(ids[0])->summary.folderId, std::nullopt);

    ASSERT_TRUE(delete_tag(tv.v(), tag.id));
    // No rebuild happens in between: deleting a tag updates the entry's ids and its search text at
    // once, while a folder rename left the text stale.
    EXPECT_TRUE(tv.v().index.find(ids[0])->summary.tagIds.empty());
    EXPECT_TRUE(found(tv, "shared").empty());

    // Both ids were deleted above, so the calls must report that nothing was found instead of
    // succeeding with no effect.
    for (auto r : {rename_folder(tv.v(), parent.id, "x"), delete_folder(tv.v(), parent.id), delete_tag(tv.v(), tag.id)})
        EXPECT_EQ(r.error().code(), ErrorCode::RecordNotFound);
    // The unknown parent is caught by the database's foreign key, so its message comes through.
    // The count below shows that no row was left behind: only the child folder remains.
    auto orphan = create_folder(tv.v(), "Orphan", std::string("no-such-folder"), std::nullopt);
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().detail(), "database: FOREIGN KEY constraint failed");
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM folders"), 1);
}

TEST(FoldersAndTags, ANameThatDoesNotOpenFailsTheWholeList) {
    TestVault tv;
    auto a = must(create_folder(tv.v(), "A", std::nullopt, std::nullopt));
    auto b = must(create_folder(tv.v(), "B", std::nullopt, std::nullopt));
    // Puts B's sealed name into A's row. It is well formed and opens for B, yet not for A, so a
    // sealed name is tied to its own folder. Listing then returns an error instead of leaving A
    // out.
    tv.exec("UPDATE folders SET name_enc = (SELECT name_enc FROM folders WHERE id = ?2) WHERE id = ?1", {a.id, b.id});
    EXPECT_EQ(list_folders(tv.v()).error().code(), ErrorCode::RecordDecryptFailed);
}

}  // namespace
}  // namespace qf::records
