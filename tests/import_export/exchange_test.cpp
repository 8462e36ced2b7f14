// Export of an open vault in its three forms, the import preview and commit, and the round trip
// from one to the other.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/clock.hpp"
#include "base/json/write.hpp"
#include "base/unicode.hpp"
#include "crypto/totp.hpp"
#include "src/import_export/import_export.hpp"
#include "src/records/records.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::import_export {
namespace {

using testing::draft;
using testing::field;
using testing::must;

// Binary mode keeps line ends as they are on disk, so exports compare byte for byte. A file that
// cannot be opened gives an empty string, not an error.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is on disk for the import that follows.
void put(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// The path of every folder of the vault ("Work/Mail"), by id.
std::map<std::string, std::string> folder_paths(testing::TestVault& tv) {
    // All folders are gathered before a path is built, because a child may be listed ahead of its
    // parent.
    std::map<std::string, FolderView> by_id;
    for (auto& folder : must(records::list_folders(tv.v()))) by_id[folder.id] = folder;
    std::map<std::string, std::string> out;
    for (const auto& [id, folder] : by_id) {
        std::string p = folder.name;
        // Walks up the parents and puts each name in front: "Mail" inside "Work" starts as "Mail"
        // and becomes "Work/Mail". A parent that the listing lacks makes at() throw. A slash
        // inside a name is not escaped, so "Mail / Post" under "Work" reads "Work/Mail / Post".
        for (auto up = folder.parentFolderId; up; up = by_id.at(*up).parentFolderId) p = by_id.at(*up).name + "/" + p;
        out[id] = p;
    }
    return out;
}

// The members are built in this order on purpose: the clock is installed before the vault, so the
// vault's own first times come from it too. It starts at 2027-01-15T08:00:00Z and moves just when
// a test or add advances it, which is what lets whole exports be compared as text. The exports and
// import files go to a directory apart from the vault.
struct Exchange : ::testing::Test {
    clock::ManualClock fake{{1'800'000'000, 0}};
    clock::ScopedClock use{fake};
    testing::TestVault tv;
    testing::TempDir out;

    std::string add(records::RecordDraft d) {
        // One second per record gives each its own time, so that an order by update time has no
        // ties and the nth record added is created n seconds after the start.
        fake.advance(1);
        return testing::create(tv, d);
    }
    std::string path(const char* name) { return (out.path() / name).string(); }
    std::vector<std::string> events() { return testing::events(tv); }
    std::string last_details() {
        auto listed = must(audit::list(tv.db(), tv.id(), &tv.key(vault::Domain::Audit), 1, 0), "audit");
        // An event without details reads as an empty string; a vault without events makes at()
        // throw, which fails the test.
        return listed.at(0).detail.value_or("");
    }
};

// Two logins (one trashed, one archived) and a card, created oldest first.
struct SmallVault : Exchange {
    std::string mail, bank, card;
    // With the clock's steps the times come out as Mail 08:00:01, Bank 08:00:02 and Card 08:00:03
    // for creation, then 08:00:04 for trashing Mail and 08:00:05 for archiving Bank. The expected
    // exports below spell out these times and the order that follows from them, so a step added
    // here changes them.
    SmallVault() {
        // The first password has a space at each end, a comma and quotes, which each text format
        // has to protect in its own way. The second one tests what a format with a single password
        // column does, and the seed is a high-risk value with an empty label.
        mail = add(draft("Mail", {field("username", "Username", "ann"), field("password", "Password", " pw, \"x\" ", true, 1),
                                  field("password", "Password 2", "second", true, 2),
                                  field("totp_secret", "", "JBFHX9CSUMMI2IFV", true, 3)}));
        // The note of two lines needs quoting in CSV and a fenced block in Markdown.
        bank = add(draft("Bank", {field("url", "Website", "https://bank.example"),
                                  field("multiline", "Notes", "line 1\nline 2", false, 1)}));
        // The text field has no label: JSON keeps the empty string, while Markdown falls back to
        // the field's type and prints "text".
        records::RecordDraft c = draft("Card", {field("concealed", "Code", "123", true), field("text", "", "Visa", false, 1)});
        // A draft is a login unless the type is set, and the CSV export, which takes logins alone,
        // leaves this card out.
        c.recordType = "payment_card";
        card = add(c);
        fake.advance(1);
        must(records::set_timestamp_flag(tv.v(), mail, records::TimestampFlag::Trashed, true));
        fake.advance(1);
        must(records::set_timestamp_flag(tv.v(), bank, records::TimestampFlag::Archived, true));
    }
};

// Trashed and archived records are exported as well and carry a flag that says so. Without
// high-risk values the seed and the card's code are missing as whole fields, not written with an
// empty value; an ordinary password stays, marked sensitive. Changing a flag also moved updatedAt,
// which puts Mail and Bank ahead of Card.
TEST_F(SmallVault, JsonExport) {
    EXPECT_EQ(must(export_json(tv.v(), path("v.json"), false)), 3u);
    // Most recently updated first: Bank (archived last), Mail (trashed), Card.
    EXPECT_EQ(slurp(path("v.json")), R"([
  {
    "archived": true,
    "createdAt": "2027-01-15T08:00:02Z",
    "favourite": false,
    "fields": [
      {
        "fieldType": "url",
        "label": "Website",
        "sensitive": false,
        "value": "https://bank.example"
      },
      {
        "fieldType": "multiline",
        "label": "Notes",
        "sensitive": false,
        "value": "line 1\nline 2"
      }
    ],
    "folder": [],
    "tags": [],
    "title": "Bank",
    "trashed": false,
    "type": "login",
    "updatedAt": "2027-01-15T08:00:05Z"
  },
  {
    "archived": false,
    "createdAt": "2027-01-15T08:00:01Z",
    "favourite": false,
    "fields": [
      {
        "fieldType": "username",
        "label": "Username",
        "sensitive": false,
        "value": "ann"
      },
      {
        "fieldType": "password",
        "label": "Password",
        "sensitive": true,
        "value": " pw, \"x\" "
      },
      {
        "fieldType": "password",
        "label": "Password 2",
        "sensitive": true,
        "value": "second"
      }
    ],
    "folder": [],
    "tags": [],
    "title": "Mail",
    "trashed": true,
    "type": "login",
    "updatedAt": "2027-01-15T08:00:04Z"
  },
  {
    "archived": false,
    "createdAt": "2027-01-15T08:00:03Z",
    "favourite": false,
    "fields": [
      {
        "fieldType": "text",
        "label": "",
        "sensitive": false,
        "value": "Visa"
      }
    ],
    "folder": [],
    "tags": [],
    "title": "Card",
    "trashed": false,
    "type": "payment_card",
    "updatedAt": "2027-01-15T08:00:03Z"
  }
])");
    // The card's concealed code is high-risk like the TOTP seed.
    EXPECT_EQ(last_details(), R"({"format":"json","high_risk_fields_excluded":2,"high_risk_included":false,"records":3})");
    EXPECT_EQ(events().back(), "plaintext_export");
    // The second export goes over the same file, now with high-risk values: the record count stays
    // at 3 while the excluded count in the event falls from 2 to 0.
    EXPECT_EQ(must(export_json(tv.v(), path("v.json"), true)), 3u);
    const std::string all = slurp(path("v.json"));
    EXPECT_NE(all.find("\"value\": \"123\""), std::string::npos);
    EXPECT_NE(all.find("JBFHX9CSUMMI2IFV"), std::string::npos);
    EXPECT_EQ(last_details(), R"({"format":"json","high_risk_fields_excluded":0,"high_risk_included":true,"records":3})");
}

TEST_F(SmallVault, MarkdownExport) {
    EXPECT_EQ(must(export_markdown(tv.v(), path("v.md"), false)), 3u);
    // The order is that of the JSON export. In the password's block three spaces stand before
    // "pw": two indent the block under its list item and the third belongs to the value. "second"
    // has no white space at its ends and stays on the item's line.
    EXPECT_EQ(slurp(path("v.md")),
              "# Quillfern Vault export\n\n> Plaintext export \xE2\x80\x94 delete after use.\n\n"
              // A value of several lines, or with white space at an end, is a fenced block inside
              // its item, which a reader shows as it stands.
              "## Bank (login)\n\n- **Website**: https://bank.example\n- **Notes**:\n  ```\n  line 1\n  line 2\n  ```\n\n"
              "## Mail (login)\n\n- **Username**: ann\n- **Password**:\n  ```\n   pw, \"x\" \n  ```\n"
              "- **Password 2**: second\n\n"
              "## Card (payment_card)\n\n- **text**: Visa\n\n");
    EXPECT_EQ(last_details(),
              R"({"format":"markdown","high_risk_fields_excluded":2,"high_risk_included":false,"records":3})");
}

TEST_F(SmallVault, CsvExport) {
    // Two rows and not three, since the card is no login. Mail's second password has no column and
    // is dropped: the first one fills the password cell.
    EXPECT_EQ(must(export_csv_logins(tv.v(), path("v.csv"), false)), 2u);
    // Cells are quoted where they hold a comma, a quote, a line break or outer spaces, and a quote
    // inside is doubled, so the password "x" part becomes ""x"". The totp cell stays empty
    // although Mail has a seed, and the columns keep their places.
    EXPECT_EQ(slurp(path("v.csv")),
              "title,url,username,password,totp,notes\n"
              "Bank,https://bank.example,,,,\"line 1\nline 2\"\n"
              "Mail,,ann,\" pw, \"\"x\"\" \",,\n");
    // One excluded field here against two in the other formats: the card's code is not counted,
    // because its record is not part of this export at all.
    EXPECT_EQ(last_details(), R"({"format":"csv","high_risk_fields_excluded":1,"high_risk_included":false,"records":2})");
    EXPECT_EQ(must(export_csv_logins(tv.v(), path("v.csv"), true)), 2u);
    EXPECT_NE(slurp(path("v.csv")).find(",JBFHX9CSUMMI2IFV,"), std::string::npos);
}

TEST_F(Exchange, EmptyVaultExports) {
    EXPECT_EQ(must(export_json(tv.v(), path("e.json"), false)), 0u);
    // No records still make a valid document: an empty array here, the heading alone in Markdown,
    // the header row alone in CSV.
    EXPECT_EQ(slurp(path("e.json")), "[]");
    EXPECT_EQ(must(export_markdown(tv.v(), path("e.md"), false)), 0u);
    EXPECT_EQ(slurp(path("e.md")).size(), 68u);
    EXPECT_EQ(must(export_csv_logins(tv.v(), path("e.csv"), false)), 0u);
    EXPECT_EQ(slurp(path("e.csv")), "title,url,username,password,totp,notes\n");
    // An export of nothing is still recorded, one event for each file written.
    EXPECT_EQ(events(), (std::vector<std::string>{"plaintext_export", "plaintext_export", "plaintext_export"}));
}

TEST_F(SmallVault, ExportsAreWrittenWholeAndNeverThroughALink) {
    // A link planted at the destination is replaced by the export; its target stays untouched.
    const auto target = out.path() / "target.txt";
    put(target, "keep me");
    ASSERT_EQ(::symlink(target.c_str(), path("link.csv").c_str()), 0);
    EXPECT_EQ(must(export_csv_logins(tv.v(), path("link.csv"), false)), 2u);
    EXPECT_EQ(slurp(target), "keep me");
    struct stat st{};
    // lstat looks at the directory entry itself. With stat a link left in place would pass as the
    // regular file it points to.
    ASSERT_EQ(::lstat(path("link.csv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The file holds plain passwords, so its owner alone may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Exporting again replaces the file; no temporary file stays behind.
    EXPECT_EQ(must(export_json(tv.v(), path("link.csv"), false)), 3u);
    // The first byte tells which export is there: a JSON array starts with a bracket, the CSV
    // written before it with the word "title".
    EXPECT_EQ(slurp(path("link.csv")).front(), '[');
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out.path())) ++entries;
    // The two entries are target.txt and link.csv. A temporary file left by either export would
    // make it three.
    EXPECT_EQ(entries, 2u);
    // A folder that does not exist: the file-system error, and no audit event.
    const auto before = events().size();
    // The export does not create the folders of its destination path.
    auto missing = export_markdown(tv.v(), path("no/such/dir.md"), false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(events().size(), before);
}

TEST_F(SmallVault, UndecryptableRecordStopsTheExportBeforeAnyFile) {
    // Bank's title sealed for another record does not open.
    tv.exec("UPDATE records SET title_enc = (SELECT title_enc FROM records WHERE id = ?2) WHERE id = ?1", {bank, card});
    // The copied title is intact but was sealed for Card, so opening it as Bank's has to fail. The
    // export then gives up as a whole and does not write the two records that still open.
    auto r = export_json(tv.v(), path("x.json"), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::RecordDecryptFailed);
    // The destination is checked because a half-written plaintext file would remain after the
    // error. No file appears, so the failure comes before the destination is created.
    EXPECT_FALSE(std::filesystem::exists(path("x.json")));
}

// ---- Preview and commit ----

TEST_F(Exchange, PreviewMarksDuplicatesByTitleAndUserName) {
    // The spaces and capitals are there to be ignored: title and user name are compared trimmed
    // and in one case, so "  MAIL " with "Ann " matches the rows "mail,ann" and "mail, ANN ".
    const std::string ann = add(draft("  MAIL ", {field("username", "Username", "Ann ")}));
    const std::string older = add(draft("Shop", {field("username", "Username", "bo")}));
    // Makes the same key as the record above, but one second later. The preview has to choose
    // between the two, and the expected answer is the older one.
    const std::string newer = add(draft("shop", {field("username", "Username", "BO")}));
    const std::string site_only = add(draft("Forum", {field("url", "Website", "https://f.example")}));
    const std::string bare = add(draft("Router"));
    // Trashing does not take a record out of the comparison. This one has neither a user name nor
    // a web address, so its title alone has to match.
    must(records::set_timestamp_flag(tv.v(), bare, records::TimestampFlag::Trashed, true));
    (void)older;
    put(path("in.csv"),
        "name,username,password,url,totp\n"
        "mail,ann,p,,\n"
        "Shop,bo,,,\n"
        "Forum,,,https://f.example,\n"
        "Router,,,,\n"
        "New,x,,,JBFHX9CSUMMI2IFV\n"
        "mail, ANN ,,,\n");
    auto made = preview(tv.v(), "chrome_csv", path("in.csv"));
    ASSERT_TRUE(made) << made.error().detail();
    // The preview comes in two parts: the view describes the rows for the user and the pending
    // import is what import_commit later takes over.
    const auto& [view, pending] = *made;
    EXPECT_EQ(view.format, "chrome_csv");
    EXPECT_EQ(view.token.size(), 36u);
    ASSERT_EQ(view.rows.size(), 6u);
    // One entry for each row in file order, empty where nothing matches; here "New" is the only
    // such row.
    std::vector<std::optional<std::string>> dups;
    for (const auto& r : view.rows) dups.push_back(r.duplicateOf);
    // The two "shop|bo" records: the least recently updated is named. A row without a user name is
    // keyed by its web address, as the record it matches is; the trashed record still counts.
    EXPECT_EQ(dups, (std::vector<std::optional<std::string>>{ann, older, site_only, bare, std::nullopt, ann}));
    EXPECT_EQ(view.rows[0].username, "ann");
    // The view says whether a row has a password or a one-time password, through flags, so these
    // checks need no secret value.
    EXPECT_TRUE(view.rows[0].hasPassword);
    EXPECT_FALSE(view.rows[1].hasPassword);
    EXPECT_EQ(view.rows[2].url, "https://f.example");
    EXPECT_FALSE(view.rows[2].username.has_value());
    EXPECT_TRUE(view.rows[4].hasTotp);
    // Counted from zero here, whereas the warnings of a commit number the rows from one.
    EXPECT_EQ(view.rows[4].index, 4u);
    // Five of the six rows match. The first and the last match the same record and count
    // separately, as duplicates are kept by row and not by record.
    EXPECT_EQ(pending.duplicates.size(), 5u);
    EXPECT_TRUE(view.warnings.empty());
    (void)newer;
}

TEST_F(Exchange, PreviewReadsOnlyRegularFilesUpToTheCap) {
    put(path("empty.csv"), "name,password\n");
    auto empty = preview(tv.v(), "generic_csv", path("empty.csv"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->first.rows.empty());
    // A file with a header and no rows is not an error. The warning tells the user why the list is
    // empty.
    EXPECT_EQ(empty->first.warnings, std::vector<std::string>{"No importable rows were found in this file."});
    // Committing nothing is allowed as well and leaves its import_completed event with zero
    // counts.
    auto nothing = import_commit(tv.v(), std::move(empty->second), DedupeAction::Replace, std::nullopt);
    ASSERT_TRUE(nothing);
    // The counts are unsigned, so a sum of zero stands for zero in each.
    EXPECT_EQ(nothing->imported + nothing->skipped + nothing->replaced + nothing->failed, 0u);
    EXPECT_EQ(last_details(), R"({"failed":0,"format":"generic_csv","imported":0,"replaced":0,"skipped":0})");

    // Exactly 50 MiB is read (and parsed); one byte more is refused before it is read.
    {
        // The stream is closed at the end of this block. Without the block, buffered bytes could
        // still be missing from the file when the preview looks at its size.
        std::ofstream big(path("big.csv"), std::ios::binary);
        std::string head = "name,password\n";
        // The header takes 14 bytes and line breaks fill the rest, so the file ends exactly at the
        // cap. Blank lines make no rows, which keeps the parse cheap although the whole file is
        // read.
        big << head << std::string(max_import_bytes - head.size(), '\n');
    }
    auto at_cap = preview(tv.v(), "generic_csv", path("big.csv"));
    ASSERT_TRUE(at_cap) << at_cap.error().detail();
    // Appending a single byte moves the same file just past the cap, so the size is the one thing
    // that differs between the accepted and the refused preview.
    std::ofstream(path("big.csv"), std::ios::binary | std::ios::app) << '\n';
    auto over = preview(tv.v(), "generic_csv", path("big.csv"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), ErrorCode::ImportMalformed);
    EXPECT_EQ(over.error().detail(), "file exceeds 50 MB");

    // The link leads to a file that was previewed without trouble above, so the refusal can only
    // be about the link.
    ASSERT_EQ(::symlink(path("empty.csv").c_str(), path("link.csv").c_str()), 0);
    // Opening a FIFO for reading normally waits for a writer, and none comes here. The preview has
    // to turn it away without waiting, or the test would hang.
    ASSERT_EQ(::mkfifo(path("fifo.csv").c_str(), 0600), 0);
    for (const char* name : {"link.csv", "fifo.csv"}) {
        auto r = preview(tv.v(), "generic_csv", path(name));
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput) << name;
    }
    auto missing = preview(tv.v(), "generic_csv", path("missing.csv"));
    ASSERT_FALSE(missing);
    // A path that does not exist is reported with another code than one that names the wrong kind
    // of file.
    EXPECT_EQ(missing.error().code(), ErrorCode::Internal);
    // The file itself is readable CSV, so the error concerns the format name.
    auto format = preview(tv.v(), "quillfern_backup", path("empty.csv"));
    ASSERT_FALSE(format);
    EXPECT_EQ(format.error().code(), ErrorCode::ImportFormatUnsupported);
}

TEST_F(Exchange, CommitSkipImportReplace) {
    const std::string folder = must(records::create_folder(tv.v(), "Imported", std::nullopt, std::nullopt)).id;
    // The existing record has a user name and a favourite mark but no password, so what Replace
    // changes can be seen: a field is gained and the mark is lost.
    records::RecordDraft fav = draft("Mail", {field("username", "Username", "ann")});
    fav.favourite = true;
    const std::string existing = add(fav);
    // Two rows share the key of the existing record and one is new. With "skip" this gives two
    // skipped and one imported; with "import" all three are created.
    put(path("in.csv"), "name,username,password\nMail,ann,new-pw\nMail,ann,newer-pw\nOther,bob,x\n");

    // The expected counts of one round. The rounds run in this order on one vault, so a case moved
    // or added changes what the later ones find.
    struct Case {
        const char* action;
        std::uint32_t imported, skipped, replaced;
    };
    // Each round also sees the rows of the rounds before: the "Other" of the first round makes the
    // later "Other" rows duplicates, and Replace names the least recently updated match.
    for (const Case& c : {Case{"skip", 1, 2, 0}, Case{"import", 3, 0, 0}, Case{"replace", 0, 0, 3}}) {
        SCOPED_TRACE(c.action);
        // Records of this round get a later time than those before, which keeps the least recently
        // updated match well defined.
        fake.advance(1);
        // A new preview is needed in each round: the commit consumes the pending import, and its
        // duplicates are those found when the preview was made.
        auto made = preview(tv.v(), "generic_csv", path("in.csv"));
        ASSERT_TRUE(made);
        const auto before = tv.count("SELECT COUNT(*) FROM records");
        auto result = import_commit(tv.v(), std::move(made->second), must(parse_dedupe_action(c.action)), folder);
        ASSERT_TRUE(result) << result.error().detail();
        EXPECT_EQ(result->imported, c.imported);
        EXPECT_EQ(result->skipped, c.skipped);
        EXPECT_EQ(result->replaced, c.replaced);
        EXPECT_EQ(result->failed, 0u);
        // Imported rows alone add records. Skipped and replaced ones leave the count as it was.
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records"), before + c.imported);
        EXPECT_EQ(events().back(), "import_completed");
        // The details are compared as text, so the keys must appear in alphabetical order.
        EXPECT_EQ(last_details(), "{\"failed\":0,\"format\":\"generic_csv\",\"imported\":" + std::to_string(c.imported) +
                                      ",\"replaced\":" + std::to_string(c.replaced) + ",\"skipped\":" +
                                      std::to_string(c.skipped) + "}");
    }
    // Replace wrote both rows over the record in turn: the last one holds, in the commit's folder,
    // without its favourite mark.
    const RecordView v = must(records::load_record_view(tv.v(), existing, true));
    EXPECT_EQ(v.summary.folderId, folder);
    EXPECT_FALSE(v.summary.favourite);
    // Username comes first and password second. "newer-pw" is from the file's second row, which
    // shows that the rows are applied in file order.
    EXPECT_EQ(v.fields.at(1).value, "newer-pw");
    // Creation gives revision 1, and each of the two Mail rows replaced in the last round adds
    // one.
    EXPECT_EQ(v.revision, 3);
    // Created rows leave no event of their own.
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'record_created'"), 1);
    // Replacing does write an event for each row: two for Mail and one for Other.
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'record_updated'"), 3);
    // Action names are matched exactly, capitals included.
    EXPECT_FALSE(parse_dedupe_action("Skip"));
    EXPECT_EQ(parse_dedupe_action("Skip").error().detail(), "unknown dedupe action: Skip");
}

TEST_F(Exchange, DuplicateOfARecordThisVaultDoesNotHoldIsImportedAsNew) {
    // The preview is made against this second vault and committed into the first, so the id it
    // names as the duplicate does not exist where the rows are written.
    testing::TestVault other;
    const std::string theirs = must(records::create_record(other.v(), draft("Mail", {field("username", "Username", "ann")}))).summary.id;
    put(path("in.csv"), "name,username\nMail,ann\n");
    for (const char* action : {"replace", "skip"}) {
        SCOPED_TRACE(action);
        auto made = preview(other.v(), "generic_csv", path("in.csv"));
        ASSERT_TRUE(made);
        ASSERT_EQ(made->first.rows.at(0).duplicateOf, theirs);
        // In the second round tv already holds the Mail of the first, yet "skip" imports the row
        // again. The commit goes by the ids recorded in the preview and does not look for matches
        // itself.
        auto result = import_commit(tv.v(), std::move(made->second), must(parse_dedupe_action(action)), std::nullopt);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->imported, 1u);
        EXPECT_EQ(result->failed, 0u);
        EXPECT_TRUE(result->warnings.empty());
    }
    // One record from each of the two rounds.
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records"), 2);
}

TEST_F(Exchange, FailingRowsAreCountedAndTheRestWritten) {
    std::string text = "name,password\n";
    // The preview accepts a title of 501 characters and the commit refuses it, so these 25 rows
    // fail one by one while the row after them is still to come.
    for (int i = 0; i < 25; ++i) text += std::string(501, 'x') + ",p\n";
    text += "Fine,p\n";
    put(path("in.csv"), text);
    auto made = preview(tv.v(), "generic_csv", path("in.csv"));
    ASSERT_TRUE(made);
    auto result = import_commit(tv.v(), std::move(made->second), DedupeAction::Skip, std::nullopt);
    ASSERT_TRUE(result);
    // The failure counter has no cap, but the warnings stop at 20: the list runs from row 1 to row
    // 20 and rows 21 to 25 show up in the count alone.
    EXPECT_EQ(result->failed, 25u);
    // The row after the 25 failures is written, so a row refused for its own content does not undo
    // the import.
    EXPECT_EQ(result->imported, 1u);
    ASSERT_EQ(result->warnings.size(), 20u);
    EXPECT_EQ(result->warnings.front(), "row 1: INVALID_INPUT");
    EXPECT_EQ(result->warnings.back(), "row 20: INVALID_INPUT");

}

// A commit is one transaction: a failure that is not a row's own (the database, the disk, the
// audit log) leaves nothing of the import, however far it had come; the rows' folders go too.
TEST_F(Exchange, CommitIsAllOrNothing) {
    // The one record that is there before the import. The counts of 1 after each failure stand for
    // it.
    const std::string kept = add(draft("Kept", {field("username", "Username", "me")}));
    std::string text = "group,name,username,password\n";
    // The remainder by 3 spreads the 700 rows over "Team 0", "Team 1" and "Team 2". "Root" is the
    // file's top group and gets no folder, which is why three folders are expected at the end and
    // not four.
    for (int i = 0; i < 700; ++i)
        text += "Root/Team " + std::to_string(i % 3) + ",Site " + std::to_string(i) + ",u" + std::to_string(i) +
                ",pw\n";
    put(path("in.csv"), text);
    struct Case {
        const char* name;
        const char* fault;  // SQL that plants it
        std::optional<std::string> folder;
        ErrorCode code;
    };
    // In the first case the trigger counts the records already there: Kept and 300 imported rows
    // make 301, so the insert of the 301st row is aborted. The second case lets all the rows
    // through and fails at the very last write. The third needs no SQL fault, as its folder id
    // does not exist.
    const std::vector<Case> cases = {
        {"the 301st record insert fails, past the rows of earlier batches",
         "CREATE TEMP TRIGGER fault BEFORE INSERT ON records WHEN (SELECT COUNT(*) FROM records) >= 301 "
         "BEGIN SELECT RAISE(ABORT, 'injected'); END",
         std::nullopt, ErrorCode::Internal},
        {"the closing event cannot be written",
         "CREATE TEMP TRIGGER fault BEFORE INSERT ON audit_events WHEN NEW.event_type = 'import_completed' "
         "BEGIN SELECT RAISE(ABORT, 'injected'); END",
         std::nullopt, ErrorCode::Internal},
        {"a folder that names none", "SELECT 1", std::string("no-such-folder"), ErrorCode::Internal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto events_before = events().size();
        auto made = preview(tv.v(), "keepass_csv", path("in.csv"));
        ASSERT_TRUE(made);
        // The fault is planted after the preview, so that it is the commit that meets it.
        tv.exec(c.fault);
        auto result = import_commit(tv.v(), std::move(made->second), DedupeAction::Skip, c.folder);
        // Removed before anything is checked, because the next case creates a trigger of the same
        // name. IF EXISTS covers the case that plants none.
        tv.exec("DROP TRIGGER IF EXISTS temp.fault");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records"), 1);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_revisions"), 1);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM folders"), 0);
        // Pending sync items have to be rolled back with the records, or the sync would be told of
        // records that do not exist.
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM sync_items"), 1);
        EXPECT_EQ(events().size(), events_before);
        // The index lives in memory, where a database rollback does not reach. It must still hold
        // Kept alone, or searches would list records that were never stored.
        ASSERT_EQ(tv.v().index.size(), 1u);
        EXPECT_NE(tv.v().index.find(kept), nullptr);
    }
    // The same import then goes through whole.
    auto made = preview(tv.v(), "keepass_csv", path("in.csv"));
    ASSERT_TRUE(made);
    // Three failed attempts have left nothing that stands in the way: no row counts as a duplicate
    // and no folder is there twice.
    EXPECT_EQ(must(import_commit(tv.v(), std::move(made->second), DedupeAction::Skip, std::nullopt)).imported, 700u);
    // The 700 imported rows and Kept.
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records"), 701);
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM folders"), 3);
}

TEST_F(Exchange, ManyRowsCommitTogether) {
    std::string text = "name,username,password\n";
    for (int i = 0; i < 700; ++i) text += "Site " + std::to_string(i) + ",user" + std::to_string(i) + ",pw\n";
    put(path("in.csv"), text);
    auto made = preview(tv.v(), "generic_csv", path("in.csv"));
    ASSERT_TRUE(made);
    auto result = import_commit(tv.v(), std::move(made->second), DedupeAction::Skip, std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->imported, 700u);
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records"), 700);
    // The commit itself has to bring the open vault's index up to date; nothing in this test
    // rebuilds it.
    EXPECT_EQ(tv.v().index.size(), 700u);
    // A second index, built from the database, shows that the rows are really stored and can be
    // decrypted, apart from what the commit put in memory.
    auto index = records::build_index(tv.db(), tv.v().keys);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), 700u);
    // Previewing the same file again finds every row.
    auto second = preview(tv.v(), "generic_csv", path("in.csv"));
    ASSERT_TRUE(second);
    // The number covers the whole import, so a row missing from the index would show here as one
    // that is not a duplicate.
    EXPECT_EQ(second->second.duplicates.size(), 700u);
}

// The reference exports import whole: every value byte for byte, the folders their paths name
// (made once), favourite marks and times as the records' own, one-time passwords that give codes;
// importing the same file again with "skip" finds every row, those without a user name too.
TEST_F(Exchange, ReferenceExportsImportWhole) {
    // Items without times of their own are expected to carry the time of the import, and the clock
    // does not move in this test, so one value serves for all of them.
    const std::string now = clock::now_rfc3339();
    const std::string kp_time = "2026-12-16T02:30:16Z";
    // The folder name contains a comma, quotes and an ampersand, so it shows whether the path's
    // cell is unquoted correctly before it is split at the slash.
    const std::string games = "Personal/Games, \"Fun\" & more";
    // One export file with all it should produce. A record is written as a single line of text,
    // which makes a mismatch easy to read in the test's output.
    struct Fixture {
        const char* format;
        const char* file;
        std::size_t folders;
        // folder path :: type title (* when a favourite) created/updated | type:label=value...
        std::vector<std::string> records;
    };
    const std::vector<Fixture> fixtures = {
        {"keepass_csv",
         "keepassxc-2.7.4-export.csv",
         2,
         {
             " :: login Bank of Examples " + kp_time + "/" + kp_time +
                 " | username:Username=carol.smith | password:Password=Tr0ub4dor&3 \"quoted\", comma"
                 " | url:Website=https://bank.example.net/signin?lang=en&x=1"
                 " | multiline:Notes=Security questions:\npet = \"Rex\"\nschool = St. Mary's, London",
             " :: login Router admin " + kp_time + "/" + kp_time +
                 " | username:Username=admin | password:Password=   three leading spaces and two trailing  "
                 " | url:Website=http://192.168.1.1/",
             " :: login 日本語のサイト 🔑 " + kp_time + "/" + kp_time +
                 " | username:Username=ユーザー | password:Password=пароль-密码-🙂 | url:Website=https://例え.テスト/"
                 " | multiline:Notes=Unicode everywhere",
             " :: login URL only " + kp_time + "/" + kp_time +
                 " | password:Password=no-user-here | url:Website=https://no-user.example.org",
             " :: login Mail with code " + kp_time + "/" + kp_time +
                 " | username:Username=dave@example.org | password:Password=p,a;s|s\ttab"
                 " | url:Website=https://mail.example.org | totp_secret:One-time password=JBFHX9CSUMMI2IFV"
                 " | multiline:Notes=windows line\nending note",
             "Personal :: login Bank of Examples " + kp_time + "/" + kp_time +
                 " | username:Username=carol.smith | password:Password=older-password"
                 " | url:Website=https://bank.example.net/ | multiline:Notes=same title and user as another entry",
             games + " :: login =SUM(1+1) " + kp_time + "/" + kp_time +
                 " | username:Username=+player | password:Password=-@minus-start",
             games + " :: login Imported login 8 " + kp_time + "/" + kp_time +
                 " | username:Username=untitled-user | password:Password=x",
         }},
        {"bitwarden_json",
         "bitwarden.json",
         3,
         {
             "Work/Mail :: login Example mail * 2024-03-01T09:30:00Z/2025-06-30T18:45:12Z"
             " | username:Username=alice@example.com | password:Password=  s3cret, \"quoted\"  "
             " | url:Website=https://mail.example.com/login | totp_secret:One-time password=JBFHX9CSUMMI2IFV"
             " | multiline:Notes= keep the spaces  | url:Website=https://second.example.com"
             " | text:Recovery email=backup@example.com | concealed:Security answer=blue whale"
             " | text:Field=nameless | text:Remember me=true",
             "Home :: secure_note Wi-Fi notes " + now + "/" + now +
                 " | multiline:Notes=Router in the hall | text:SSID=home-net | concealed:Key=wpa-passphrase",
             " :: secure_note Visa " + now + "/" + now +
                 " | text:Cardholder name=Alice Example | text:Brand=Visa | concealed:Number=4111111111111111"
                 " | text:Expiry month=12 | text:Expiry year=2030 | concealed:Security code=123",
             " :: secure_note Passport " + now + "/" + now +
                 " | text:Title=Ms | text:First name=Alice | text:Last name=Example | email:Email=alice@example.com"
                 " | phone:Phone=+44 20 7946 0000 | text:City=London | concealed:Social security number=078-05-1120"
                 " | concealed:Passport number=P1234567",
             " :: secure_note Imported item " + now + "/" + now,
         }},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.file);
        // A vault of its own for each file, so that the records of one do not become duplicates of
        // the other's.
        testing::TestVault fresh;
        const std::string file = std::string(QF_REPO_TESTDATA_DIR) + "/import/" + f.file;
        auto made = preview(fresh.v(), f.format, file);
        ASSERT_TRUE(made) << made.error().detail();
        const std::size_t rows = f.records.size();
        // Stops here when the number of rows is wrong, since the lists compared below would then
        // differ throughout.
        ASSERT_EQ(made->first.rows.size(), rows);
        auto result = import_commit(fresh.v(), std::move(made->second), DedupeAction::Skip, std::nullopt);
        ASSERT_TRUE(result) << result.error().detail();
        EXPECT_EQ(result->imported, rows);
        EXPECT_EQ(result->failed, 0u);

        const auto paths = folder_paths(fresh);
        EXPECT_EQ(paths.size(), f.folders);
        std::vector<std::string> stored;
        // The expected lists cover the whole file, so the query must not be narrowed to one part
        // of the vault.
        search::ListFilter all;
        all.scope = "all";
        for (const auto& summary : fresh.v().index.query(all)) {
            const RecordView view = must(records::load_record_view(fresh.v(), summary.id, true));
            const auto& sum = view.summary;
            std::string line = (sum.folderId ? paths.at(*sum.folderId) : "") + " :: " + sum.recordType + " " +
                               sum.title + (sum.favourite ? " *" : "") + " " + sum.createdAt + "/" + sum.updatedAt;
            for (const auto& fv : view.fields) {
                line += " | " + fv.fieldType + ":" + fv.label + "=" + fv.value.value_or("<none>");
                // Every one-time-password field gives the code of its secret.
                if (fv.fieldType != "totp_secret") continue;
                // The stored seed goes through the vault's own path to a code and is compared with
                // a code computed directly from the known secret. A seed damaged on import could
                // still look right as text, but would fail here.
                auto code = records::totp_code(fresh.v(), sum.id, fv.id);
                ASSERT_TRUE(code) << code.error().detail();
                EXPECT_EQ(code->code, totp::totp_at("JBFHX9CSUMMI2IFV", 6, 30, 0, clock::now_unix())->code);
            }
            stored.push_back(line);
        }
        std::vector<std::string> expected = f.records;
        // Both lists are sorted, as the query's order depends on times that many of these records
        // share.
        std::sort(stored.begin(), stored.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(stored, expected);

        auto again = preview(fresh.v(), f.format, file);
        ASSERT_TRUE(again);
        // This takes in rows without a user name, which are matched by web address or, for items
        // that have neither, by title.
        EXPECT_EQ(again->second.duplicates.size(), rows);
        auto second = import_commit(fresh.v(), std::move(again->second), DedupeAction::Skip, std::nullopt);
        ASSERT_TRUE(second);
        // Nothing is new the second time, so a repeated import with "skip" leaves the records as
        // they are.
        EXPECT_EQ(second->imported, 0u);
        EXPECT_EQ(second->skipped, rows);
        // The skipped rows still name folders, and the count shows that those are not created
        // again.
        EXPECT_EQ(fresh.count("SELECT COUNT(*) FROM folders"), static_cast<std::int64_t>(f.folders));
    }
}

// Folders the vault has already are used again, under the commit's folder when it names one; a
// name too long for a folder leaves its rows in the folder above it.
TEST_F(Exchange, FoldersAreMadeOnceAndReused) {
    // Five rows with the top group "R": a goes to Work, b and d to Work/Mail, and e sits in "R"
    // itself and so outside any folder. The group name of 121 characters is too long, which leaves
    // c in Work.
    put(path("in.csv"), "group,title,password\nR/Work,a,p\nR/Work/Mail,b,p\nR/Work/" + std::string(121, 'x') +
                            ",c,p\nR/Work/Mail,d,p\nR,e,p\n");
    struct Case {
        const char* name;
        bool into_base;  // the commit names the folder "Base"
        std::map<std::string, std::string> placed;
        std::size_t folders;  // afterwards, "Work" and "Base" included
    };
    // Work and Base exist from the start. In the first case just Mail is added, which makes 3
    // folders. In the second a new Work and its Mail are made under Base, which makes 4, since the
    // Work at the top level is not the one the path means there.
    const std::vector<Case> cases = {
        {"the vault's own Work is used", false,
         {{"a", "Work"}, {"b", "Work/Mail"}, {"c", "Work"}, {"d", "Work/Mail"}, {"e", ""}}, 3},
        {"under the commit's folder", true,
         {{"a", "Base/Work"}, {"b", "Base/Work/Mail"}, {"c", "Base/Work"}, {"d", "Base/Work/Mail"}, {"e", "Base"}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestVault fresh;
        const std::string work = must(records::create_folder(fresh.v(), "Work", std::nullopt, std::nullopt)).id;
        // Created in both cases, so the first one also shows that a folder the commit does not
        // name is left alone.
        const std::string base = must(records::create_folder(fresh.v(), "Base", std::nullopt, std::nullopt)).id;
        auto made = preview(fresh.v(), "keepass_csv", path("in.csv"));
        ASSERT_TRUE(made);
        const std::optional<std::string> target = c.into_base ? std::optional(base) : std::nullopt;
        // The action "import" creates each row whatever it matches, so the five records depend on
        // the folders alone.
        EXPECT_EQ(must(import_commit(fresh.v(), std::move(made->second), DedupeAction::Import, target)).imported, 5u);
        const auto paths = folder_paths(fresh);
        std::map<std::string, std::string> placed;
        search::ListFilter all;
        all.scope = "all";
        // The titles are single letters and differ from one another, so a title can serve as the
        // key. A record in no folder maps to an empty string.
        for (const auto& s : fresh.v().index.query(all)) placed[s.title] = s.folderId ? paths.at(*s.folderId) : "";
        EXPECT_EQ(placed, c.placed);
        EXPECT_EQ(paths.size(), c.folders);
        // The vault's own Work has kept its name and its place at the top level in both cases.
        EXPECT_EQ(paths.at(work), "Work");
    }
}

// ---- Round trip ----

TEST_F(Exchange, CsvExportImportsBackUnchanged) {
    // title, then user name, password, web address, TOTP seed and notes
    const std::vector<std::array<std::string, 6>> logins = {
        {"  Spaced title  ", " bob ", " secret ", "https://a.example", "JBFHX9CSUMMI2IFV", " note with spaces "},
        {"Comma, \"quote\"", "al,ice", "p\"w,\n\r\nx", "https://b.example/?a=1,2", "", "line 1\r\nline 2\n"},
        {"=SUM(1+1)", "+cmd", "-@x", "", "", "\tindented"},
        {"日本語 🔑", "ユーザー", "\xC2\xA0nbsp\xC2\xA0", "https://例え.テスト/", "", ""},
    };
    for (const auto& l : logins) {
        std::vector<records::FieldDraft> fields;
        const char* types[] = {"username", "password", "url", "totp_secret", "multiline"};
        for (int k = 0; k < 5; ++k) {
            // Index 0 of a login is its title, hence k + 1. Empty values make no field, because an
            // empty cell makes none on import and the two sides would then differ by a field. The
            // order of the types follows the order in which the import creates its fields, which
            // the comparison depends on.
            if (!l[k + 1].empty()) fields.push_back(field(types[k], types[k], l[k + 1], false, k));
        }
        add(draft(l[0], fields));
    }
    // High-risk values are included, since the first login would otherwise come back without its
    // seed.
    ASSERT_EQ(must(export_csv_logins(tv.v(), path("out.csv"), true)), 4u);

    testing::TestVault fresh;
    auto made = preview(fresh.v(), "generic_csv", path("out.csv"));
    ASSERT_TRUE(made) << made.error().detail();
    // The vault is new and the action is "import", so each of the four rows must create a record.
    ASSERT_EQ(must(import_commit(fresh.v(), std::move(made->second), DedupeAction::Import, std::nullopt)).imported, 4u);

    // Compares title, field types and values. Labels and times are left out on purpose: the CSV
    // has no columns for them, and the import gives its own labels where this test used the type
    // names.
    auto contents = [](testing::TestVault& v) {
        std::vector<std::string> out;
        search::ListFilter all;
        all.scope = "all";
        for (const auto& s : v.v().index.query(all)) {
            const RecordView view = must(records::load_record_view(v.v(), s.id, true));
            std::string line = view.summary.title;
            for (const auto& f : view.fields) line += "|" + f.fieldType + "=" + f.value.value_or("<none>");
            out.push_back(line);
        }
        // Sorted because the two vaults list by update time, and the imported records share one
        // time while the originals do not.
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(contents(fresh), contents(tv));
}

// Every record of a vault as a line of what the user sees of it: type, title, favourite mark,
// folder path, tag names, times (then "|archived", "|trashed" when it is), then each field's
// type, label, sensitivity and value.
std::vector<std::string> everything(testing::TestVault& v) {
    // Ids differ from vault to vault, so tags and folders are turned into names and paths before
    // two vaults are compared.
    std::map<std::string, std::string> tag_names;
    for (const TagView& t : must(records::list_tags(v.v()))) tag_names[t.id] = t.name;
    const auto folders = folder_paths(v);
    std::vector<std::string> out;
    search::ListFilter all;
    all.scope = "all";
    for (const auto& s : v.v().index.query(all)) {
        const RecordView view = must(records::load_record_view(v.v(), s.id, true));
        std::string line = view.summary.recordType + "|" + view.summary.title + "|" +
                           (view.summary.favourite ? "fav" : "-") + "|" +
                           (view.summary.folderId ? folders.at(*view.summary.folderId) : "") + "|";
        std::vector<std::string> tags;
        for (const auto& id : view.summary.tagIds) tags.push_back(tag_names.at(id));
        // Sorted by name, as the order of a record's tag ids has no meaning here. Each name is
        // followed by a comma, so a record without tags shows nothing between the bars.
        std::sort(tags.begin(), tags.end());
        for (const auto& t : tags) line += t + ",";
        line += "|" + view.summary.createdAt + "|" + view.summary.updatedAt;
        if (view.summary.archived) line += "|archived";
        if (view.summary.trashed) line += "|trashed";
        // The fields are not sorted: their order within a record is part of what has to survive an
        // import.
        for (const auto& f : view.fields)
            line += "\n  " + f.fieldType + "/" + f.label + (f.isSensitive ? "/hidden=" : "=") + f.value.value_or("<none>");
        out.push_back(line);
    }
    // Callers compare against a list in byte order, which makes the result independent of how the
    // vault orders its records.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(Exchange, JsonExportOfEverythingImportsBackWhole) {
    const std::string work = must(records::create_folder(tv.v(), "Work", std::nullopt, std::nullopt)).id;
    // The slash is part of the name. If the export or the import treated it as a separator, there
    // would be three folders in the end and not two.
    const std::string mail = must(records::create_folder(tv.v(), "Mail / Post", work, std::nullopt)).id;
    const std::string shared = must(records::create_tag(tv.v(), "shared")).id;
    const std::string old = must(records::create_tag(tv.v(), "old")).id;
    // One record of every type, each with fields of several types (high-risk ones among them).
    const char* field_types[] = {"text",     "concealed", "username", "password", "url",       "email",
                                 "phone",    "date",      "number",   "multiline", "totp_secret", "key_value",
                                 "file_ref", "boolean",   "select",   "custom"};
    std::size_t n = 0;
    for (std::string_view type : records::record_types) {
        records::RecordDraft d = draft(std::string(type) + " item");
        d.recordType = std::string(type);
        for (std::size_t k = 0; k < 3; ++k) {
            // Steps of 5 through the 16 types give each record three different ones: record 0 gets
            // text, email and totp_secret, record 1 gets concealed, phone and key_value.
            const std::string ft = field_types[(n + k * 5) % std::size(field_types)];
            // A seed has to be valid base32, so it is the one type with a fixed value. The others
            // start with spaces and contain a line break, quotes and a comma, and the number at
            // the end tells the records apart.
            const std::string value = ft == "totp_secret" ? std::string("JBFHX9CSUMMI2IFV")
                                                          : "  " + ft + " value\nsecond line \"q\", " + std::to_string(n);
            // The second field has no label and the third is marked sensitive whatever its type,
            // so both properties are shown to travel independently of the field type.
            d.fields.push_back(field(ft, k == 1 ? "" : "Label " + ft, value, k == 2, static_cast<std::int64_t>(k)));
        }
        // The different divisors mix the properties: record 0 is a favourite with both tags and,
        // further down, archived, while record 1 lies in Work, is edited and then trashed.
        d.favourite = n % 3 == 0;
        if (n % 4 == 1) d.folderId = work;
        if (n % 4 == 2) d.folderId = mail;
        if (n % 2 == 0) d.tagIds.push_back(shared);
        if (n % 5 == 0) d.tagIds.push_back(old);
        const std::string id = add(d);
        if (n % 3 == 1) {
            // The minute between creation and edit sets the two times apart. An import that copied
            // one into the other would be noticed.
            fake.advance(60);
            d.title += " (edited)";
            must(records::update_record(tv.v(), id, d, records::ChangeType::Update));
        }
        // Archived and trashed records, a favourite among them, stay where they were.
        if (n % 4 == 0) must(records::set_timestamp_flag(tv.v(), id, records::TimestampFlag::Archived, true));
        if (n % 5 == 1) must(records::set_timestamp_flag(tv.v(), id, records::TimestampFlag::Trashed, true));
        ++n;
    }
    // One record was made for each type, archived and trashed ones included, and none may be
    // missing from the export.
    ASSERT_EQ(must(export_json(tv.v(), path("all.json"), true)), records::record_types.size());
    EXPECT_EQ(last_details(), R"({"format":"json","high_risk_fields_excluded":0,"high_risk_included":true,"records":)" +
                                  std::to_string(records::record_types.size()) + "}");

    // An hour passes before the import. If it stamped the records with its own time instead of the
    // file's, the comparison below would fail.
    fake.advance(3600);
    testing::TestVault fresh;
    auto made = preview(fresh.v(), "quillfern_json", path("all.json"));
    ASSERT_TRUE(made) << made.error().detail();
    EXPECT_EQ(made->first.format, "quillfern_json");
    EXPECT_EQ(made->first.rows.size(), records::record_types.size());
    EXPECT_TRUE(made->first.warnings.empty());
    const ImportResult result = must(import_commit(fresh.v(), std::move(made->second), DedupeAction::Import, std::nullopt));
    EXPECT_EQ(result.imported, records::record_types.size());
    EXPECT_EQ(result.failed, 0u);
    // Compares types, titles, marks, folder paths, tags, times, states and fields in one step. The
    // two vaults share no ids, so ids take no part in it.
    EXPECT_EQ(everything(fresh), everything(tv));
    // The folders and tags were made once each.
    EXPECT_EQ(must(records::list_folders(fresh.v())).size(), 2u);
    EXPECT_EQ(must(records::list_tags(fresh.v())).size(), 2u);
}

}  // namespace
}  // namespace qf::import_export

namespace qf::import_export {
namespace {

// The files the other programs write, each into a vault of its own and read back value by value:
// every value kept, secrets hidden: left out of the record's view until revealed, of search and
// of an export without high-risk values.
TEST_F(Exchange, ProgramExportsImportWhole) {
    const std::string now = clock::now_rfc3339();
    // Creation and update time of an item whose file gives none. Both are the time of the import,
    // as the clock stands still throughout.
    const std::string times = now + "|" + now;
    struct Fixture {
        const char* format;
        const char* file;
        std::vector<std::string> records;  // as everything() writes them
        std::vector<std::string> warnings;
    };
    // The records of each entry must be listed in byte order, because everything() returns them
    // sorted and this list is compared as it stands: identity comes before login, payment_card and
    // secure_note, and records of one type follow their titles.
    const std::vector<Fixture> fixtures = {
        // Quotes written as \", the item kind named by "type", labels without 1Password's field names.
        {"onepassword_csv", "1password-mac.csv",
         {"identity|Me|-|||" + times + "\n  text/first name=Ann\n  text/last name=Example",
          "login|Mail|-|||" + times +
              "\n  username/Username=ann@example.com\n  password/Password/hidden=hunter2 \"x\""
              "\n  url/Website=https://mail.example.com\n  multiline/Notes=He said \"hi\", then left",
          "payment_card|Visa|-|||" + times +
              "\n  text/cardholder name=Ann Example\n  text/expiry date=12/2030"
              "\n  concealed/number/hidden=4111111111111111\n  pin/PIN/hidden=1234\n  cvv/verification number/hidden=123",
          "secure_note|Door codes|-|||" + times + "\n  multiline/Notes=Line one\nline \"two\""},
         {}},
        // The wide header of the macOS program: its "Title", "Username", "Password", "URL", "Notes"
        // and "Type" columns are the item's own, not the fields of other kinds of item named like
        // them ("name(name)", "username(username)", "email(email)"); tags in 1Password's set
        // syntax, times in Unix seconds.
        {"onepassword_csv", "1password-mac-all-fields.csv",
         {"identity|Me|-|||2017-07-14T02:40:00Z|2017-07-14T02:40:00Z"
          "\n  text/address=1 High Street, London\n  text/birth date=1990-01-02\n  text/email=ann@example.com"
          "\n  text/first name=Ann\n  text/last name=Example",
          "login|Mail|-||Starter Kit,Work,|2023-11-14T22:13:20Z|2024-03-09T16:00:00Z"
          "\n  username/Username=ann@example.com\n  password/Password/hidden=hunter2 \"x\""
          "\n  url/Website=https://mail.example.com\n  multiline/Notes=He said \"hi\", then left",
          "payment_card|Visa|-||Finance,|2020-09-13T12:26:40Z|2022-04-15T05:20:00Z"
          "\n  text/cardholder name=Ann Example\n  text/expiry date=12/2030\n  concealed/number/hidden=4111111111111111"
          "\n  pin/PIN/hidden=1234\n  text/type=Visa\n  cvv/verification number/hidden=123",
          "secure_note|Door codes|-|||2014-05-13T16:53:20Z|2014-05-13T16:55:00Z\n  multiline/Notes=Line one\nline two"},
         {}},
        // Labels as a person reads them, the bookkeeping columns left out and named, tags as tags.
        {"onepassword_csv", "1password-windows-sections.csv",
         {"identity|Me|-||Personal,Travel,|" + times +
              "\n  text/FIRST NAME=Ann\n  text/LAST NAME=Example\n  text/ADDRESS=1 High Street, London"
              "\n  text/MEMBER ID=M-1234\n  pin/PIN/hidden=4321",
          "login|Mail|-||Work,|" + times +
              "\n  username/Username=ann@example.com\n  password/Password/hidden=pw1\n  url/Website=https://mail.example.com"
              "\n  multiline/Notes=first note"},
         {"The columns UUID, SCOPE, AUTOSUBMIT, SECTION_NAME, SECTION_ADDRESS and SECTION_K3M9QXW7ZB hold what "
          "1Password keeps for its own use (item identifiers, where and how it fills an item in, section titles) and "
          "are left out."}},
        // Every value of every passkey kept hidden, several on one login numbered.
        {"bitwarden_json", "bitwarden-passkeys.json",
         {"login|No passkey|-|||" + times + "\n  username/Username=dave\n  password/Password/hidden=dave-pw",
          "login|Passkey only|-|||" + times +
              "\n  concealed/Passkey credential ID/hidden=9e8d7c6b-5a49-4382-b1a0-f9e8d7c6b5a4"
              "\n  concealed/Passkey key type/hidden=public-key\n  concealed/Passkey algorithm/hidden=ECDSA"
              "\n  concealed/Passkey curve/hidden=P-256"
              "\n  concealed/Passkey key/hidden=MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgOnly"
              "\n  concealed/Passkey relying party/hidden=id.example.org\n  concealed/Passkey user handle/hidden=b25seQ"
              "\n  concealed/Passkey user name/hidden=carol@example.org\n  concealed/Passkey counter/hidden=3"
              "\n  concealed/Passkey relying party name/hidden=Example ID"
              "\n  concealed/Passkey user display name/hidden=Carol\n  concealed/Passkey discoverable/hidden=true"
              "\n  concealed/Passkey created/hidden=2025-04-01T08:00:00.000Z",
          "login|Shop|fav|||2025-01-01T08:00:00Z|2025-03-01T08:00:00Z"
          "\n  username/Username=bob\n  password/Password/hidden=shop-pw\n  url/Website=https://shop.example.com"
          "\n  concealed/Passkey 1 credential ID/hidden=8f0e1d2c-3b4a-4958-a7b6-c5d4e3f2a1b0"
          "\n  concealed/Passkey 1 key type/hidden=public-key\n  concealed/Passkey 1 algorithm/hidden=ECDSA"
          "\n  concealed/Passkey 1 curve/hidden=P-256"
          "\n  concealed/Passkey 1 key/hidden=MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgShop1"
          "\n  concealed/Passkey 1 relying party/hidden=shop.example.com"
          "\n  concealed/Passkey 1 user handle/hidden=c2hvcC11c2Vy\n  concealed/Passkey 1 user name/hidden=bob"
          "\n  concealed/Passkey 1 counter/hidden=7\n  concealed/Passkey 1 relying party name/hidden=Shop"
          "\n  concealed/Passkey 1 user display name/hidden=Bob\n  concealed/Passkey 1 discoverable/hidden=true"
          "\n  concealed/Passkey 1 created/hidden=2025-02-01T08:00:00.000Z"
          "\n  concealed/Passkey 2 credential ID/hidden=1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"
          "\n  concealed/Passkey 2 key type/hidden=public-key\n  concealed/Passkey 2 algorithm/hidden=ECDSA"
          "\n  concealed/Passkey 2 curve/hidden=P-256"
          "\n  concealed/Passkey 2 key/hidden=MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgShop2"
          "\n  concealed/Passkey 2 relying party/hidden=shop.example.com"
          "\n  concealed/Passkey 2 user handle/hidden=c2hvcC13b3Jr\n  concealed/Passkey 2 user name/hidden=bob-work"
          "\n  concealed/Passkey 2 counter/hidden=0\n  concealed/Passkey 2 relying party name/hidden=Shop"
          "\n  concealed/Passkey 2 discoverable/hidden=false\n  concealed/Passkey 2 created/hidden=2025-03-01T08:00:00.000Z"},
         {"Rows 1 and 2 hold passkeys: each is kept as hidden fields of the item, but cannot be used to sign in "
          "here."}},
        {"onepassword_csv", "1password-windows-card.csv",
         {"payment_card|Visa|-|||" + times +
          "\n  multiline/Notes=travel card\n  text/CARDHOLDER NAME=Ann Example\n  concealed/NUMBER/hidden=4111111111111111"
          "\n  cvv/VERIFICATION NUMBER/hidden=123\n  text/EXPIRY DATE=12/2030"},
         {}},
        {"onepassword_csv", "1password-windows-identity.csv",
         {"identity|Me|-|||" + times +
          "\n  text/FIRST NAME=Ann\n  text/INITIAL=B\n  text/LAST NAME=Example\n  text/BIRTH DATE=1990-01-02"
          "\n  text/ADDRESS=1 High Street, London"},
         {}},
        {"onepassword_csv", "1password-windows-account.csv",
         {"login|1Password account|-|||" + times +
          "\n  username/Username=ann@example.com\n  url/Website=https://my.1password.com"
          "\n  concealed/MASTER-PASSWORD/hidden=correct horse battery staple\n  concealed/ACCOUNT-KEY/hidden=A3-ABC123-DEF456"
          "\n  concealed/SECRET KEY/hidden=A3-ABC123-DEF456-GHI78"},
         {}},
        // The category is the folder, the otpauth link the one-time password.
        {"dashlane_csv", "dashlane-credentials.csv",
         {"login|Mail|-|Work||" + times +
              "\n  username/Username=ann@example.com\n  password/Password/hidden=pw,1\n  url/Website=https://mail.example.com"
              "\n  totp_secret/One-time password/hidden=JBFHX9CSUMMI2IFV\n  multiline/Notes=first note",
          "login|Shop|-|||" + times +
              "\n  username/Username=bob\n  password/Password/hidden=shoppw\n  url/Website=https://shop.example.com"
              "\n  text/Second username=bob2"},
         {}},
        // A card titled by its own name, its holder a field; a bank account, whose file names it
        // nowhere else, titled by its account name.
        {"dashlane_csv", "dashlane-payments.csv",
         {"payment_card|My Visa|-|||" + times +
              "\n  multiline/Notes=travel card\n  text/Type=payment_card\n  text/Cardholder name=Ann Example"
              "\n  concealed/Card number/hidden=4111111111111111\n  cvv/Security code/hidden=123"
              "\n  text/Expiry month=12\n  text/Expiry year=2030\n  text/Country=GB",
          "secure_note|Current account|-|||" + times +
              "\n  multiline/Notes=joint\n  text/Type=bank\n  text/Account holder=Ann Example"
              "\n  text/Routing number=021000021\n  concealed/Account number/hidden=12345678\n  text/Country=GB"
              "\n  text/Issuing bank=Example Bank"},
         {}},
        {"dashlane_csv", "dashlane-ids.csv",
         {"identity|Ann Example|-|||" + times +
          "\n  text/Type=passport\n  concealed/Number/hidden=P1234567\n  text/Issue date=2020-01-01"
          "\n  text/Expiry date=2030-01-01\n  text/Place of issue=London"},
         {}},
        {"dashlane_csv", "dashlane-securenotes.csv",
         {"secure_note|Door codes|-|||" + times + "\n  multiline/Notes=front 1234\nback 5678"}, {}},
        {"dashlane_csv", "dashlane-personalinfo.csv",
         {"identity|Me|-|||" + times +
              "\n  text/Type=name\n  text/Title=Ms\n  text/First name=Ann\n  text/Last name=Example\n  text/Login=annex"
              "\n  text/Date of birth=1990-01-02\n  text/Place of birth=London",
          "identity|Personal mail|-|||" + times +
              "\n  text/Type=email\n  text/Email=ann@example.com\n  text/Email type=personal"},
         {}},
        // Groups nest with "\", "fav" is the favourite mark.
        {"lastpass_csv", "lastpass.csv",
         {"login|Mail|fav|Work/Mail||" + times +
              "\n  username/Username=ann\n  password/Password/hidden=pw1\n  url/Website=https://mail.example.com"
              "\n  totp_secret/One-time password/hidden=JBFHX9CSUMMI2IFV\n  multiline/Notes=note, with comma",
          "login|Shop|-|||" + times +
              "\n  username/Username=bob\n  password/Password/hidden=pw2\n  url/Website=https://shop.example.com"},
         {}},
        // Collections as tags (one the file does not list left out), earlier passwords, the newer
        // kinds' values (those they nest too); a one-time password whose last character has
        // unused bits set.
        {"bitwarden_json", "bitwarden-organisation.json",
         {"login|Console|-||Finance/Cards,Operations,|2024-01-01T10:00:00Z|2025-03-01T10:00:00Z"
          "\n  username/Username=ann\n  password/Password/hidden=new-pw\n  url/Website=https://console.example.com"
          "\n  totp_secret/One-time password/hidden=JBFHX9CSUMMI2IFVJBSWY3DPEH"
          "\n  concealed/Previous password (until 2025-02-03)/hidden=older-pw\n  concealed/Previous password/hidden=oldest-pw"
          "\n  concealed/Passkey credential ID/hidden=b2f1c9e0-4a3d-4c5b-8e7f-6a5b4c3d2e1f"
          "\n  concealed/Passkey key type/hidden=public-key\n  concealed/Passkey algorithm/hidden=ECDSA"
          "\n  concealed/Passkey curve/hidden=P-256"
          "\n  concealed/Passkey key/hidden=MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg"
          "\n  concealed/Passkey relying party/hidden=console.example.com\n  concealed/Passkey user handle/hidden=YW5u"
          "\n  concealed/Passkey user name/hidden=ann\n  concealed/Passkey counter/hidden=0"
          "\n  concealed/Passkey relying party name/hidden=Console\n  concealed/Passkey user display name/hidden=Ann"
          "\n  concealed/Passkey discoverable/hidden=true\n  concealed/Passkey created/hidden=2025-01-01T00:00:00.000Z",
          "secure_note|Current account|-||Finance/Cards,|" + times +
              "\n  multiline/Notes=joint\n  text/Bank name=Example Bank\n  text/Name on account=Ann Example"
              "\n  text/Account type=checking\n  concealed/Account number/hidden=12345678\n  text/Routing number=021000021"
              "\n  concealed/Iban/hidden=GB33BUKB20201555555555\n  pin/Pin/hidden=4321\n  text/Branch city=London",
          "secure_note|Driving licence|-|||" + times +
              "\n  text/First name=Ann\n  text/Last name=Example\n  concealed/License number/hidden=EXAMP901020A99"
              "\n  text/Issuing country=GB\n  text/Expiration date=2031-05-01",
          "secure_note|Passport|-|||" + times +
              "\n  text/Surname=Example\n  text/Given name=Ann\n  concealed/Passport number/hidden=P1234567"
              "\n  text/Nationality=British\n  text/Issue date=2021-01-01\n  text/Expiration date=2031-01-01"},
         {"3 items that are not logins become secure notes, with their data kept as fields: 1 bank account, 1 "
          "driver's licence, 1 passport.",
          "Row 1 holds a passkey: it is kept as hidden fields of the item, but cannot be used to sign in here."}},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.file);
        testing::TestVault fresh;
        const std::string file = std::string(QF_REPO_TESTDATA_DIR) + "/import/" + f.file;
        auto made = preview(fresh.v(), f.format, file);
        ASSERT_TRUE(made) << made.error().detail();
        // Warnings belong to the preview, so that the user sees what is left out or changed before
        // anything is written. An empty list is checked too: a file without such trouble must not
        // warn.
        EXPECT_EQ(made->first.warnings, f.warnings);
        auto result = import_commit(fresh.v(), std::move(made->second), DedupeAction::Skip, std::nullopt);
        ASSERT_TRUE(result) << result.error().detail();
        EXPECT_EQ(result->failed, 0u);
        EXPECT_EQ(everything(fresh), f.records);

        // Every hidden value but a login's own password is high-risk: none is in the view before it
        // is revealed, found by search, or written by an export that leaves high-risk values out
        // (a hidden value that is a part of what the record shows, as a passkey's user name or its
        // site, and one too short to be told from any other text, as its counter, aside).
        std::vector<std::string> hidden;
        search::ListFilter all;
        all.scope = "all";
        for (const auto& summary : fresh.v().index.query(all)) {
            // The text that a search looks through for this record. It is kept while the vault is
            // open, so a hidden value in it could be found without being revealed.
            const std::string searched = fresh.v().index.find(summary.id)->text;
            // The same record is loaded twice, without and with its hidden values. The two lists
            // of fields match by position, which the loop below relies on.
            const RecordView shown = must(records::load_record_view(fresh.v(), summary.id, false));
            const RecordView revealed = must(records::load_record_view(fresh.v(), summary.id, true));
            // Collects what the plain view shows, in lower case like the search text, to recognise
            // hidden values that are there to be read anyway.
            std::string visible = unicode::to_lower(shown.summary.title);
            for (const auto& fv : shown.fields) visible += "\n" + unicode::to_lower(fv.value.value_or(""));
            for (std::size_t k = 0; k < revealed.fields.size(); ++k) {
                const auto& fv = revealed.fields[k];
                // A login's own password is left out of these checks because it is not high-risk:
                // an export without high-risk values still writes it.
                if (!fv.isSensitive || fv.fieldType == "password") continue;
                EXPECT_TRUE(is_high_risk(fv.fieldType)) << fv.fieldType;
                EXPECT_FALSE(shown.fields.at(k).value.has_value()) << fv.label;
                const std::string value = fv.value.value_or("");
                // A passkey whose user name is "bob" on a login with the user name "bob" would be
                // found through the visible field, and a counter of "7" inside almost any number.
                // Neither would prove that a hidden value got out. The length is counted in bytes.
                if (value.size() < 3 || visible.find(unicode::to_lower(value)) != std::string::npos) continue;
                EXPECT_EQ(searched.find(unicode::to_lower(value)), std::string::npos) << value;
                // Only values that passed the filter above are kept for the export check, so a
                // match there cannot come from a visible field with the same text.
                hidden.push_back(value);
            }
        }
        const std::string json_path = (out.path() / "program.json").string();
        must(export_json(fresh.v(), json_path, false));
        const std::string exported = slurp(json_path);
        for (const std::string& value : hidden) {
            // The value is written the way the export would write it, with its quotes and escapes.
            // A raw search would miss a value with a quote or a line break in it and pass for the
            // wrong reason.
            json::Writer quoted;
            quoted.string(value);
            // The key in front and the closing quote behind make this a match for a complete field
            // value, so the same characters inside a longer note do not count.
            EXPECT_EQ(exported.find("\"value\": " + std::string(quoted.take_secret().view())), std::string::npos)
                << value;
        }
    }
}

}  // namespace
}  // namespace qf::import_export
