// The import readers: CSV shapes and header synonyms, the KeePassXC export byte for byte, and
// Bitwarden's JSON with every item kind.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "src/import_export/csv.hpp"
#include "src/import_export/import_export.hpp"

namespace qf::import_export {
namespace {

// Binary mode keeps CR LF pairs and other bytes as they stand on disk, which the tests comparing
// values byte for byte depend on. A path that cannot be opened raises nothing here: the stream
// yields no characters and the result is an empty string. That is why callers check that the text
// is not empty before they parse it; otherwise a wrong path would look like a parser fault.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fixes the generic key, so what these tests see is the behaviour without any program's own column
// rules. Tests of a particular program call parse_file with that program's key, and some feed the
// same text through both to show which part of the result depends on the key.
VaultResult<Parsed> csv_of(std::string_view text) {
    return parse_file("generic_csv", as_bytes(text));
}

// A draft as "type:label=value" per field, in order, for compact comparisons.
std::vector<std::string> fields_of(const records::RecordDraft& d) {
    // The checks in the loop are EXPECT rather than ASSERT because a function that returns a value
    // cannot use the fatal form. A failure is recorded and the list is still built, so the
    // caller's own comparison also runs and shows the whole draft.
    std::vector<std::string> out;
    for (std::size_t k = 0; k < d.fields.size(); ++k) {
        const auto& f = d.fields[k];
        // Any test that compares fields through this helper also checks that the stored order
        // equals the position in the vector, counted from 0 without gaps, and that a freshly
        // parsed field carries no id yet. A reader that skips an empty value must therefore not
        // use up a sort number for it.
        EXPECT_EQ(f.sortOrder, static_cast<std::int64_t>(k));
        EXPECT_FALSE(f.id.has_value());
        // The mark for a sensitive field is a space and a star after the value, so a value's own
        // trailing space shows up as a second one: the password " p " becomes "password:Password=
        // p  *". Changing this form means changing the expected strings throughout the tests.
        out.push_back(f.fieldType + ":" + f.label + "=" + std::string(f.value.view()) + (f.isSensitive ? " *" : ""));
    }
    return out;
}

using Fields = std::vector<std::string>;

TEST(CsvShapes, ReadAsTheRulesSay) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, Fields>> drafts;  // title and fields of each
    };
    // Some rows show rules that are easy to break. A line of three spaces is not an empty line: it
    // is a row whose only cell trims to nothing, so it gives an untitled login. The number in a
    // fallback title is the row's position among the data rows, not a count of untitled ones: in
    // the url case the first row takes its address as title, and the next is "Imported login 2".
    // The address used as a title also stays a field.
    const std::vector<Case> cases = {
        {"byte-order mark before the header", "\xEF\xBB\xBFname,password\nA,p\n", {{"A", {"password:Password=p *"}}}},
        {"CR line ends", "name,password\rA,p\rB,q", {{"A", {"password:Password=p *"}}, {"B", {"password:Password=q *"}}}},
        {"CRLF line ends and a quoted CRLF", "name,notes,url\r\nA,\"l1\r\nl2\",u\r\n",
         {{"A", {"url:Website=u", "multiline:Notes=l1\r\nl2"}}}},
        {"spaces around a quoted cell belong to no value", "name,password\n \"A\" ,\t\" p \"  \n",
         {{"A", {"password:Password= p  *"}}}},
        {"short row: missing cells are absent", "name,username,password\nA\n", {{"A", {}}}},
        {"long row: surplus cells ignored", "name,password\nA,p,extra,more\n", {{"A", {"password:Password=p *"}}}},
        {"empty lines skipped", "name,password\n\nA,p\n\r\n\nB,q\n",
         {{"A", {"password:Password=p *"}}, {"B", {"password:Password=q *"}}}},
        {"a line of spaces under a title column", "name,username\n   \n", {{"Imported login 1", {}}}},
        {"url stands in for an empty title; fallback counts rows", "name,url,username\n,https://a,\n,,u\n,, \n",
         {{"https://a", {"url:Website=https://a"}}, {"Imported login 2", {"username:Username=u"}},
          {"Imported login 3", {}}}},
        {"header only", "name,password\n", {}},
        {"unquoted identifiers are trimmed, secrets are not", "title,username,password,url,totp,notes,Extra\n"
                                                               " T , u , p , w , MZXW6 , n , x \n",
         {{"T", {"username:Username=u", "password:Password= p  *", "url:Website=w",
                 "totp_secret:One-time password=MZXW6 *",
                 "multiline:Notes= n ", "text:Extra= x "}}}},
        {"quoted values keep every byte", "title,username,url\n\" T \",\" u \",\" w \"\n",
         {{" T ", {"username:Username= u ", "url:Website= w "}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = csv_of(c.text);
        // The fatal form is needed because the lines below dereference the result, and the size
        // check after it guards the indexing. Either failure leaves the whole test, so later cases
        // do not run; the trace set above names the case that stopped it.
        ASSERT_TRUE(parsed) << parsed.error().detail();
        ASSERT_EQ(parsed->drafts.size(), c.drafts.size());
        for (std::size_t i = 0; i < c.drafts.size(); ++i) {
            EXPECT_EQ(parsed->drafts[i].recordType, "login");
            EXPECT_EQ(parsed->drafts[i].title, c.drafts[i].first);
            // The title is compared apart from the fields because it is a property of the draft
            // and never shows up as a field, even when its column is the only one with text.
            EXPECT_EQ(fields_of(parsed->drafts[i]), c.drafts[i].second);
        }
    }
}

TEST(CsvShapes, Failures) {
    struct Case {
        const char* name;
        std::string text;
        ErrorCode code;
        std::string detail_prefix;
    };
    const std::vector<Case> cases = {
        {"empty file", "", ErrorCode::ImportMalformed, "empty csv"},
        {"only empty lines", "\n\r\n", ErrorCode::ImportMalformed, "empty csv"},
        {"no credential column", "name,note\nA,b\n", ErrorCode::ImportMalformed,
         "csv has no recognizable credential columns"},
        {"title, totp and notes alone", "title,totp,notes\n", ErrorCode::ImportMalformed,
         "csv has no recognizable credential columns"},
        {"invalid UTF-8 in the header", "name,pass\xff\n", ErrorCode::ImportMalformed, "csv headers: invalid UTF-8"},
        {"invalid UTF-8 in the second data row", "name,password\nA,p\nB,\xC3\x28\n", ErrorCode::ImportMalformed,
         "row 3: invalid UTF-8 in record 3 (line 3), field 2, byte 20"},
        {"a surrogate is not UTF-8", "name,password\n\xED\xA0\x80,p\n", ErrorCode::ImportMalformed, "row 2: "},
        // A quote that never closes would take every later row into one value.
        {"file cut inside a quoted note", "name,password,notes\nA,p,\"Security questions:\npet = \"\"Rex",
         ErrorCode::ImportMalformed, "row 2: quoted value opened on line 2 is never closed"},
        {"unclosed password before more rows",
         "name,username,password\nmail,alice,mailpw\nnote,alice,\"unclosed\nshop,alice,shoppw\nvpn,alice,vpnpw\n",
         ErrorCode::ImportMalformed, "row 3: quoted value opened on line 3 is never closed"},
        {"unclosed quote after a multi-line cell names its own line",
         "name,password\nA,\"l1\nl2\"\nB,\"open\n", ErrorCode::ImportMalformed,
         "row 3: quoted value opened on line 4 is never closed"},
        {"unclosed quote in the header", "name,\"password\n", ErrorCode::ImportMalformed,
         "csv headers: quoted value opened on line 1 is never closed"},
        {"text after a closing quote", "name,password\nA,\"pa\"ss\n", ErrorCode::ImportMalformed,
         "row 2: text after the closing quote of field 2 on line 2"},
        {"quote inside an unquoted value", "name,password\nA,p\nB,ab\"c\n", ErrorCode::ImportMalformed,
         "row 3: quote inside unquoted field 2 on line 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = csv_of(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code(), c.code);
        // Comparing only as many characters as the case lists lets a case pin just the place, as
        // "row 2: " does for the surrogate, and leave the rest of the wording free. A detail
        // shorter than the prefix fails the comparison instead of throwing, because substr from 0
        // clamps the length.
        EXPECT_EQ(parsed.error().detail().substr(0, c.detail_prefix.size()), c.detail_prefix) << parsed.error().detail();
    }
}

TEST(CsvShapes, RowLimit) {
    std::string text = "name,password\n";
    // The limit is on data rows; the header does not count towards it. The rows are identical on
    // purpose of size alone, yet 100,000 drafts come back, which also shows that equal rows are
    // not merged.
    for (int i = 0; i < 100'000; ++i) text += "t,p\n";
    auto ok = csv_of(text);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->drafts.size(), 100'000u);
    // One row more, the 100,001st, turns the same text into a failure as a whole: the reader does
    // not return the first 100,000 rows and drop the rest.
    text += "t,p\n";
    auto over = csv_of(text);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().detail(), "too many rows");
}

// A row may have at most 1,000 cells, the header too; one more, also an empty one after a last
// comma, refuses the file with the row it stands on.
TEST(CsvShapes, ColumnLimit) {
    // Builds a line of n cells: the two fixed names, then n - 2 copies of the given cell. With an
    // empty cell and n = 1000 that is 998 commas after "password"; the case that appends one more
    // comma therefore opens cell 1,001, which is empty and still counts. The fixed names make the
    // same helper usable for a header and for a data row.
    const auto cells = [](std::size_t n, std::string_view cell) {
        std::string out = "name,password";
        for (std::size_t k = 2; k < n; ++k) out += "," + std::string(cell);
        return out;
    };
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"1,000 everywhere", cells(1000, "x") + "\n" + cells(1000, "v") + "\n", ""},
        {"1,001 in the header", cells(1001, "x") + "\nt,p\n", "csv headers: more than 1000 columns"},
        {"1,001 in a row", "name,password\nt,p\n" + cells(1001, "v") + "\n", "row 3: more than 1000 columns"},
        {"1,001 by a last comma", "name,password\n" + cells(1000, "") + ",", "row 2: more than 1000 columns"},
    };
    for (const auto& [name, text, error] : cases) {
        SCOPED_TRACE(name);
        auto parsed = csv_of(text);
        // An empty expected error stands for a file that must be read. That case also shows that
        // 998 extra columns sharing one header name are accepted.
        if (error.empty()) {
            ASSERT_TRUE(parsed) << parsed.error().detail();
            EXPECT_EQ(parsed->drafts.size(), 1u);
            continue;
        }
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code(), ErrorCode::ImportMalformed);
        EXPECT_EQ(parsed.error().detail(), error);
    }
}

TEST(CsvHeader, Synonyms) {
    // Matching is on the whole header: "passwords" and "e-mail" have no role although "password"
    // and "email" do. The entries are already trimmed and in lower case, so this table covers the
    // words alone; the file parsed below covers spaces and capitals. A new synonym belongs here
    // together with the role it must give.
    const std::vector<std::pair<std::string, std::optional<CsvColumns::Role>>> table = {
        {"name", CsvColumns::Title},       {"item", CsvColumns::Title},        {"title", CsvColumns::Title},
        {"account", CsvColumns::Title},    {"user", CsvColumns::Username},     {"login", CsvColumns::Username},
        {"email", CsvColumns::Username},   {"username", CsvColumns::Username}, {"user name", CsvColumns::Username},
        {"login_username", CsvColumns::Username}, {"pass", CsvColumns::Password},
        {"password", CsvColumns::Password}, {"login_password", CsvColumns::Password}, {"url", CsvColumns::Url},
        {"uri", CsvColumns::Url},          {"site", CsvColumns::Url},          {"website", CsvColumns::Url},
        {"web site", CsvColumns::Url},     {"login_uri", CsvColumns::Url},     {"otp", CsvColumns::Totp},
        {"totp", CsvColumns::Totp},        {"otpauth", CsvColumns::Totp},      {"otpsecret", CsvColumns::Totp},
        {"login_totp", CsvColumns::Totp},  {"one-time password", CsvColumns::Totp}, {"note", CsvColumns::Notes},
        {"notes", CsvColumns::Notes},      {"extra", CsvColumns::Notes},       {"comments", CsvColumns::Notes},
        {"group", CsvColumns::Group},      {"folder", CsvColumns::Folder},     {"favorite", CsvColumns::Favourite},
        {"favourite", CsvColumns::Favourite}, {"created", CsvColumns::Created}, {"last modified", CsvColumns::Modified},
        {"icon", CsvColumns::Icon},        {"e-mail", std::nullopt},           {"passwords", std::nullopt},
    };
    for (const auto& [text, role] : table) EXPECT_EQ(header_role(text), role) << text;

    // Headers are trimmed and lower-cased; a role already taken makes the next column an extra,
    // labelled with its header as written (a second password one kept hidden).
    auto parsed = csv_of(" WEB SITE ,Url,LOGIN,Password, Password ,Group,GROUP\nw,u2,me,p1,p2,g,h\n");
    ASSERT_TRUE(parsed) << parsed.error().detail();
    EXPECT_EQ(parsed->drafts.at(0).title, "w");
    EXPECT_EQ(fields_of(parsed->drafts[0]),
              (Fields{"username:Username=me", "password:Password=p1 *", "url:Website=w", "text:Url=u2",
                      "concealed:Password=p2 *", "text:GROUP=h"}));
}

// Folder paths, favourite marks and times become the record's own; an icon number is left out.
// None of them is a field.
TEST(CsvHeader, PropertiesAreNoFields) {
    // The three rows go from full to bare. Spaces around the parts of " Work / Mail " are dropped,
    // a lone "/" names no folder, and "yesterday" is no time, which leaves the property unset
    // without failing the file. The last row stops after the password, so its missing cells must
    // leave the properties at their defaults.
    auto parsed = csv_of(
        "title,password,folder,favorite,icon,created,last modified\n"
        "A,p, Work / Mail ,1,3,2026-12-16T02:30:16Z,2026-12-17T03:00:00.250+01:00\n"
        "B,q,/,0,0,yesterday,\n"
        "C,r\n");
    ASSERT_TRUE(parsed) << parsed.error().detail();
    ASSERT_EQ(parsed->drafts.size(), 3u);
    // Properties run parallel to the drafts: index k in one belongs to index k in the other, and a
    // row without any properties still has its entry. Code that drops or reorders drafts has to do
    // the same here.
    ASSERT_EQ(parsed->properties.size(), 3u);
    for (const auto& d : parsed->drafts) EXPECT_EQ(d.fields.size(), 1u) << d.title;
    EXPECT_TRUE(parsed->drafts[0].favourite);
    EXPECT_FALSE(parsed->drafts[1].favourite);
    const auto& a = parsed->properties[0];
    EXPECT_EQ(a.folder, (std::vector<std::string>{"Work", "Mail"}));
    EXPECT_EQ(a.createdAt, "2026-12-16T02:30:16Z");
    // Times are brought to UTC and to whole seconds: 03:00:00.250 at +01:00 loses one hour and the
    // fraction, giving 02:00:00Z.
    EXPECT_EQ(a.updatedAt, "2026-12-17T02:00:00Z");
    const auto& b = parsed->properties[1];
    EXPECT_TRUE(b.folder.empty());
    EXPECT_FALSE(b.createdAt || b.updatedAt);
    EXPECT_TRUE(parsed->properties[2].folder.empty());

    // A KeePass group path starts with the root group, which is no folder.
    auto groups = csv_of("group,password\nRoot,p\nRoot/Work/Mail,p\n\"Passwords/Games, \"\"Fun\"\"\",p\n");
    ASSERT_TRUE(groups) << groups.error().detail();
    EXPECT_TRUE(groups->properties[0].folder.empty());
    EXPECT_EQ(groups->properties[1].folder, (std::vector<std::string>{"Work", "Mail"}));
    EXPECT_EQ(groups->properties[2].folder, (std::vector<std::string>{"Games, \"Fun\""}));

    // 1Password's times are Unix seconds (up to the last second a four-digit year writes), its
    // tags a set or a list; plain digits are no time of another program's file.
    const std::string times = "Title,Password,Created Date,Modified Date,Tags\n"
                              "A,p,0,253402300799,\"{(\n    \\\"a, \\\\\"b\\\\\"\\\",\n    c\n)}\"\n"
                              "B,q,253402300800,-5,\"x; y,x\"\n";
    auto onepassword = parse_file("onepassword_csv", as_bytes(times));
    ASSERT_TRUE(onepassword) << onepassword.error().detail();
    const auto& first = onepassword->properties.at(0);
    EXPECT_EQ(first.createdAt, "1970-01-01T00:00:00Z");
    EXPECT_EQ(first.updatedAt, "9999-12-31T23:59:59Z");
    EXPECT_EQ(first.tags, (std::vector<std::string>{"a, \"b\"", "c"}));
    const auto& second = onepassword->properties.at(1);
    EXPECT_FALSE(second.createdAt || second.updatedAt);
    EXPECT_EQ(second.tags, (std::vector<std::string>{"x", "y"}));
    // The same kind of number that is a time under the 1Password key is ignored here, and the row
    // is still imported.
    auto generic = csv_of("title,password,created\nA,p,1700000000\n");
    ASSERT_TRUE(generic);
    EXPECT_FALSE(generic->properties.at(0).createdAt);
}

TEST(CsvFormats, KeysAndRefusals) {
    for (const char* key : {"generic_csv", "chrome_csv", "safari_csv", "firefox_csv", "keepass_csv", "lastpass_csv",
                            "dashlane_csv", "onepassword_csv"}) {
        // A user name column alone is enough to count as a credential column, so this smallest
        // file must be read under each of these keys. Unlike parse_file, the result of parse is
        // itself the list whose size is taken, with no warnings or properties beside it.
        auto parsed = parse(key, as_bytes(std::string_view("login\nme\n")));
        ASSERT_TRUE(parsed) << key;
        EXPECT_EQ(parsed->size(), 1u);
    }
    for (auto [key, text] : {std::pair{"quillfern_backup", "use Restore for Quillfern backups"},
                             std::pair{"", ""}, std::pair{"Generic_CSV", "Generic_CSV"}}) {
        // The input is empty, yet the error is about the format and not about an empty file: the
        // key is judged before the content. Keys are compared with their case, and an unknown one
        // is repeated in the detail as given, while the backup key gets a hint instead.
        auto parsed = parse(key, {});
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code(), ErrorCode::ImportFormatUnsupported);
        EXPECT_EQ(parsed.error().detail(), text);
    }
}

// A file that does not end with a line break may have been cut short inside its last value (a
// download stopped early), also when its last row has every column: the preview names that row,
// and says when it has fewer values than the header. A file that ends with a line break is no
// sign of it, however short its rows.
TEST(CsvShapes, ALastRowCutShortIsNamed) {
    // Builds the whole expected warning, so a change of wording is made in one place. Warnings
    // number the data rows alone: "B" is row 2 here, although the error messages for a CSV file
    // count the header and would call the same line row 3. The second argument is empty when the
    // last row has as many values as the header.
    const auto cut = [](std::string_view title, std::string_view of) {
        return "The file does not end with a line break, so it may have been cut short: row 2 (\"" +
               std::string(title) + "\"), the last, may have lost the end of its last value" + std::string(of) +
               ". Check that item, or export the file again.";
    };
    const std::string head = "name,username,password,url\nA,u,p,w\n";
    // The count of values follows the commas: "B,u" has 2, and "B,u," has 3 because the last comma
    // opens an empty cell. A line break inside a quoted value does not count as the end of the
    // file's last line. Only the last row is ever named: the short "A,u" ahead of a whole row
    // draws no remark of its own.
    const std::vector<std::tuple<const char*, std::string, std::vector<std::string>>> cases = {
        {"cut after a value", head + "B,u", {cut("B", " and has 2 of the header's 4 values")}},
        {"cut after a comma", head + "B,u,", {cut("B", " and has 3 of the header's 4 values")}},
        {"cut after a quoted value", head + "B,\"u\r\nv\"", {cut("B", " and has 2 of the header's 4 values")}},
        {"cut inside the last value of a whole row", head + "B,u,p,https://exa", {cut("B", "")}},
        {"short row before a whole one", "name,username,password,url\nA,u\nB,u,p,w", {cut("B", "")}},
        {"short last row with a line break", head + "B,u\n", {}},
        {"last row ended by CR LF", head + "B,u,p,w\r\n", {}},
    };
    for (const auto& [name, text, warnings] : cases) {
        SCOPED_TRACE(name);
        auto parsed = csv_of(text);
        ASSERT_TRUE(parsed) << parsed.error().detail();
        // A suspected cut is a warning and not an error: both rows are still returned, the
        // doubtful one included, and the user decides.
        EXPECT_EQ(parsed->drafts.size(), 2u);
        EXPECT_EQ(parsed->warnings, warnings);
    }
}

// A column whose header names a secret is a hidden field of the matching type; a header that
// only contains such a word inside another is none.
TEST(CsvHeader, SecretNamesAreHidden) {
    // The words are matched whole and without regard to case: "PIN" is a secret and "Pinterest" is
    // not. General words such as "number", "code" and "Key" mean nothing alone and need a second
    // word, as in "Card Number" or "SECRET KEY". Some types are narrower than others: "seed" gives
    // a recovery phrase, while "Recovery codes" are only concealed.
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> table = {
        {"Card Number", "concealed"},         {"number(ccnum)", "concealed"},   {"cc_number", "concealed"},
        {"CVV", "cvv"},                       {"verification number(cvv)", "cvv"},
        {"3: VERIFICATION NUMBER", "cvv"},    {"Security code", "cvv"},         {"PIN", "pin"},
        {"PIN(pin)", "pin"},                  {"Password", "concealed"},        {"MASTER-PASSWORD", "concealed"},
        {"passphrase", "concealed"},          {"Secret", "concealed"},          {"SECRET KEY", "concealed"},
        {"ACCOUNT-KEY", "concealed"},         {"Private key", "private_key"},   {"Recovery codes", "concealed"},
        {"seed", "recovery_phrase"},          {"API token", "concealed"},       {"otpUrl", "concealed"},
        {"timePasswordChanged", std::nullopt}, {"Pinterest", std::nullopt},    {"Account", std::nullopt},
        {"number", std::nullopt},             {"code", std::nullopt},           {"Key", std::nullopt},
    };
    for (const auto& [header, type] : table) EXPECT_EQ(secret_field_type(header), type) << header;

    // Goes through the whole reader to show that the type reaches the draft, that the typed fields
    // are marked sensitive, and that the label stays the header as written. "Remark" is the
    // counterexample that remains plain text.
    auto parsed = csv_of("name,username,Card number,CVV,PIN,Recovery seed,Remark\nA,u,4111111111111111,123,0000,s,r\n");
    ASSERT_TRUE(parsed) << parsed.error().detail();
    EXPECT_EQ(fields_of(parsed->drafts.at(0)),
              (Fields{"username:Username=u", "concealed:Card number=4111111111111111 *", "cvv:CVV=123 *",
                      "pin:PIN=0000 *", "recovery_phrase:Recovery seed=s *", "text:Remark=r"}));
}

// 1Password for macOS writes a quote inside a quoted value as \"; only its key reads it so.
TEST(CsvFormats, OnePasswordEscapedQuotes) {
    // The cells as the reader sees them are "p\"q" and a note that mixes \" with a doubled quote.
    // Under the 1Password key both spellings give one quote, and a backslash before another
    // character, as in C:\dir, stays in the value.
    const std::string text = "title,password,notesPlain\n\"A\",\"p\\\"q\",\"say \\\"hi\\\", \"\"twice\"\" C:\\dir\"\n";
    auto parsed = parse_file("onepassword_csv", as_bytes(text));
    ASSERT_TRUE(parsed) << parsed.error().detail();
    EXPECT_EQ(fields_of(parsed->drafts.at(0)),
              (Fields{"password:Password=p\"q *", "multiline:Notes=say \"hi\", \"twice\" C:\\dir"}));
    // Under the generic key the backslash is an ordinary character, so the quote after it closes
    // the cell and the "q" that follows is stray text. The whole file is refused, and no shortened
    // password "p\" is imported.
    auto generic = csv_of(text);
    ASSERT_FALSE(generic);
    EXPECT_EQ(generic.error().detail(), "row 2: text after the closing quote of field 2 on line 2");

    // Labels lose the field names of macOS and the numbering of Windows, not their own words.
    auto labels = parse_file("onepassword_csv",
                             as_bytes(std::string_view("title,password,phone (work),PIN(pin),NAME 1: FIRST NAME\n"
                                                       "A,p,1,2,3\n")));
    ASSERT_TRUE(labels) << labels.error().detail();
    EXPECT_EQ(fields_of(labels->drafts.at(0)), (Fields{"password:Password=p *", "text:phone (work)=1", "pin:PIN=2 *",
                                                       "text:FIRST NAME=3"}));
}

// The files of cards, identities and notes that 1Password and Dashlane write have no login
// columns: the generic key refuses them, as it does every file without one.
TEST(CsvFormats, FilesWithoutLoginsNeedTheirProgramsKey) {
    for (const char* file : {"1password-windows-card.csv", "1password-windows-identity.csv", "dashlane-payments.csv",
                             "dashlane-ids.csv", "dashlane-securenotes.csv"}) {
        SCOPED_TRACE(file);
        const std::string text = read_file(std::string(QF_REPO_TESTDATA_DIR) + "/import/" + file);
        ASSERT_FALSE(text.empty());
        auto generic = csv_of(text);
        ASSERT_FALSE(generic);
        EXPECT_EQ(generic.error().detail(), "csv has no recognizable credential columns");
        // The names of the 1Password files begin with the digit 1 and those of Dashlane do not, so
        // the first character picks the key. A file of a third program added to the list would
        // need another way to choose.
        const char* key = file[0] == '1' ? "onepassword_csv" : "dashlane_csv";
        auto own = parse_file(key, as_bytes(text));
        ASSERT_TRUE(own) << own.error().detail();
        for (const auto& d : own->drafts) EXPECT_NE(d.recordType, "login") << d.title;
    }
    // Another program's columns mean nothing special under the generic key.
    auto lastpass = csv_of("url,password,name,grouping,fav,category\nu,p,A,Work\\Mail,1,Home\n");
    ASSERT_TRUE(lastpass) << lastpass.error().detail();
    EXPECT_FALSE(lastpass->drafts.at(0).favourite);
    EXPECT_TRUE(lastpass->properties.at(0).folder.empty());
    EXPECT_EQ(fields_of(lastpass->drafts[0]), (Fields{"password:Password=p *", "url:Website=u", "text:grouping=Work\\Mail",
                                                      "text:fav=1", "text:category=Home"}));
}

TEST(KeePassXcExport, EveryValueImportsExactly) {
    // A copy of the shared reference file, as KeePassXC wrote it.
    const std::string text = read_file(std::string(QF_REPO_TESTDATA_DIR) + "/import/keepassxc-2.7.4-export.csv");
    ASSERT_FALSE(text.empty());
    auto parsed = parse_file("keepass_csv", as_bytes(text));
    ASSERT_TRUE(parsed) << parsed.error().detail();
    // Joins the fields with "|" so that an expected row fits in one string. One password contains
    // "|" itself; that is harmless, as the joined strings are compared whole and never split
    // again.
    auto join = [](const Fields& f) {
        std::string s;
        for (const auto& x : f) s += (s.empty() ? "" : "|") + x;
        return s;
    };
    struct Row {
        std::string title, fields;
        std::vector<std::string> folder;
    };
    const std::vector<std::string> games = {"Personal", "Games, \"Fun\" & more"};
    // The order is that of the file. The two "Bank of Examples" entries share title and user and
    // must both survive, the title with spaces at both ends must keep them, and "=SUM(1+1)" is
    // plain text. The last entry has no title and no address to stand in for it, so it takes its
    // number from its position, the eighth row, although it is the only untitled one.
    const std::vector<Row> expected = {
        {"Bank of Examples",
         "username:Username=carol.smith|password:Password=Tr0ub4dor&3 \"quoted\", comma *|"
         "url:Website=https://bank.example.net/signin?lang=en&x=1|"
         "multiline:Notes=Security questions:\npet = \"Rex\"\nschool = St. Mary's, London",
         {}},
        {"  Router admin  ",
         "username:Username=admin|password:Password=   three leading spaces and two trailing   *|"
         "url:Website=http://192.168.1.1/",
         {}},
        {"日本語のサイト 🔑",
         "username:Username=ユーザー|password:Password=пароль-密码-🙂 *|url:Website=https://例え.テスト/|"
         "multiline:Notes=Unicode everywhere",
         {}},
        {"URL only", "password:Password=no-user-here *|url:Website=https://no-user.example.org", {}},
        // The otpauth link names the defaults: the secret alone is the field's value.
        {"Mail with code",
         "username:Username=dave@example.org|password:Password=p,a;s|s\ttab *|url:Website=https://mail.example.org|"
         "totp_secret:One-time password=JBFHX9CSUMMI2IFV *|multiline:Notes=windows line\nending note",
         {}},
        {"Bank of Examples",
         "username:Username=carol.smith|password:Password=older-password *|url:Website=https://bank.example.net/|"
         "multiline:Notes=same title and user as another entry",
         {"Personal"}},
        {"=SUM(1+1)", "username:Username=+player|password:Password=-@minus-start *", games},
        {"Imported login 8", "username:Username=untitled-user|password:Password=x *", games},
    };
    // Both sizes are checked first, because the loop indexes the two lists with the same number
    // and would otherwise read past the shorter one.
    ASSERT_EQ(parsed->drafts.size(), expected.size());
    ASSERT_EQ(parsed->properties.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parsed->drafts[i].title, expected[i].title);
        EXPECT_EQ(join(fields_of(parsed->drafts[i])), expected[i].fields);
        EXPECT_EQ(parsed->properties[i].folder, expected[i].folder);
        EXPECT_EQ(parsed->properties[i].createdAt, "2026-12-16T02:30:16Z");
        EXPECT_EQ(parsed->properties[i].updatedAt, "2026-12-16T02:30:16Z");
    }
    EXPECT_TRUE(parsed->warnings.empty());
}

// What a one-time-password cell or Bitwarden "totp" becomes: a field that gives codes, or, when
// the value gives none, a concealed field the preview names.
TEST(OneTimePasswords, StoredSoThatTheyGiveCodes) {
    struct Case {
        std::string value;
        std::string field;  // "type:label=value", or empty for no field
    };
    // SHA256, 8 digits and a period of 60 differ from the defaults of SHA1, 6 and 30. A bare
    // secret would give wrong codes, so a link like this is kept whole, while a link that names
    // only the defaults is reduced to its secret.
    const std::string link = "otpauth://totp/Shop:ann?secret=JBFHX9CSUMMI2IFV&algorithm=SHA256&digits=8&period=60";
    // A bare secret may have lower-case letters and spaces and is stored as written. Base32 uses A
    // to Z and 2 to 7, so the digit 1 spoils a secret, also one inside a link. Counter-based hotp
    // links and steam links are refused as codes but not dropped. In the case of 26 characters, 26
    // times 5 is 130 bits: 16 bytes and 2 bits left over.
    const std::vector<Case> cases = {
        {"JBFHX9CSUMMI2IFV", "totp_secret:One-time password=JBFHX9CSUMMI2IFV *"},
        {"jbsw y3dp ehpk 3pxp", "totp_secret:One-time password=jbsw y3dp ehpk 3pxp *"},
        {"otpauth://totp/Shop:ann?secret=JBFHX9CSUMMI2IFV&issuer=Shop&digits=6&period=30&algorithm=SHA1",
         "totp_secret:One-time password=JBFHX9CSUMMI2IFV *"},
        {link, "totp_secret:One-time password=" + link + " *"},
        {"otpauth://hotp/Shop:ann?secret=JBFHX9CSUMMI2IFV&counter=3",
         "concealed:One-time password (not a valid secret)=otpauth://hotp/Shop:ann?secret=JBFHX9CSUMMI2IFV&counter=3 *"},
        {"otpauth://totp/Shop:ann?secret=JBRUF4RFHVWA9RB8",
         "concealed:One-time password (not a valid secret)=otpauth://totp/Shop:ann?secret=JBRUF4RFHVWA9RB8 *"},
        {"steam://ABCDEFGH", "concealed:One-time password (not a valid secret)=steam://ABCDEFGH *"},
        {"not a secret 1", "concealed:One-time password (not a valid secret)=not a secret 1 *"},
        // 26 characters, the last with unused bits set, which decoders ignore.
        {"JBOTL6MXPAES5OKMTVIIR4YTWW", "totp_secret:One-time password=JBOTL6MXPAES5OKMTVIIR4YTWW *"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const Fields want = c.field.empty() ? Fields{} : Fields{c.field};
        // The url column is there only to make the file readable: title and totp alone are no
        // credential columns and would be refused. The row stops before that column, so it adds no
        // field. The file ends with a line break, because the warning about a cut file would
        // otherwise spoil the counts below.
        auto csv = csv_of("name,totp,url\nA,\"" + c.value + "\"\n");
        ASSERT_TRUE(csv) << csv.error().detail();
        EXPECT_EQ(fields_of(csv->drafts.at(0)), want);
        // The value is pasted into the JSON text without escaping, which works because no case
        // contains a quote or a backslash. A case that needs one has to be escaped here and
        // doubled in the CSV line above.
        auto bw = parse_file("bitwarden_json",
                             as_bytes(R"({"items":[{"type":1,"name":"A","login":{"totp":")" + c.value + R"("}}]})"));
        ASSERT_TRUE(bw) << bw.error().detail();
        EXPECT_EQ(fields_of(bw->drafts.at(0)), want);
        // Only a value kept as a concealed field gives the preview a note.
        const bool concealed = c.field.starts_with("concealed");
        EXPECT_EQ(csv->warnings.size(), concealed ? 1u : 0u);
        EXPECT_EQ(bw->warnings.size(), concealed ? 1u : 0u);
        if (concealed) {
            EXPECT_EQ(csv->warnings[0], "Row 1 has a one-time password that is neither a Base32 secret nor an "
                                        "otpauth link: it is kept as the concealed field \"One-time password (not "
                                        "a valid secret)\".");
        }
    }
    // One note for every such row, naming the first twenty.
    std::string many = "name,totp,url\n";
    // Even values of i give the bad secret, and row numbers are i + 1, so the odd rows from 1 to
    // 45 are named: 23 in all. The note lists the first 20, up to row 39, and counts 41, 43 and 45
    // as "3 more".
    for (int i = 0; i < 45; ++i) many += "A," + std::string(i % 2 ? "JBFHX9CSUMMI2IFV" : "bad!") + "\n";
    auto noted = csv_of(many);
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->warnings, std::vector<std::string>{
                                   "Rows 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33, 35, 37, 39 and 3 "
                                   "more have one-time passwords that are neither a Base32 secret nor an otpauth link: "
                                   "each is kept as the concealed field \"One-time password (not a valid secret)\"."});
    // Two rows are joined by "and" without a comma, and the good secret in row 2 is passed over.
    // "bad" has only letters of the Base32 alphabet, but no Base32 text is three characters long.
    // The 16 characters compared end inside "have", which is enough to pin the plural.
    auto two = csv_of("name,totp,url\nA,bad\nB,JBFHX9CSUMMI2IFV\nC,worse!\n");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->warnings.at(0).substr(0, 16), "Rows 1 and 3 hav");
}

TEST(CsvWriter, QuotesWhatTheReaderWouldChange) {
    // Quotes are written only where reading back would change the value or split it: for a comma,
    // a quote, a CR or LF, and white space at either end, the no-break space included. A space in
    // the middle and a leading "=" need none. Quoting too little loses data silently, since the
    // reader trims unquoted user names and addresses.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"plain", "plain"},           {"a,b", "\"a,b\""},      {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"l1\nl2", "\"l1\nl2\""},     {"cr\r", "\"cr\r\""},    {" secret ", "\" secret \""},
        {"tab\t", "\"tab\t\""},       {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""}, {"=SUM(1+1)", "=SUM(1+1)"},
        {"in ner", "in ner"},         {"", ""},
    };
    for (const auto& [value, written] : table) {
        SecretString out;
        csv::append_cell(out, value);
        EXPECT_EQ(out.view(), written) << value;
    }
    SecretString row;
    // The empty last cell leaves its comma at the end of the line. That comma is what tells the
    // reader of a third cell; without it the row would come back with two.
    csv::append_row(row, {" a ", "b,c", ""});
    EXPECT_EQ(row.view(), "\" a \",\"b,c\",\n");
    csv::Reader reader(row.view());
    csv::Record back;
    // Calling value() also checks for a read error, and the true inside it says that a record was
    // found rather than the end of the input.
    ASSERT_TRUE(reader.next(back).value());
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].text.view(), " a ");
    // The mark must survive the trip, since it separates a cell whose outer spaces belong to the
    // value from one whose spaces may be trimmed.
    EXPECT_TRUE(back[0].quoted);
    EXPECT_EQ(back[2].text.view(), "");
}

// ---- Bitwarden ----

TEST(Bitwarden, EveryKindKeepsItsData) {
    const std::string text = read_file(std::string(QF_REPO_TESTDATA_DIR) + "/import/bitwarden.json");
    auto parsed = parse_file("bitwarden_json", as_bytes(text));
    ASSERT_TRUE(parsed) << parsed.error().detail();
    ASSERT_EQ(parsed->drafts.size(), 5u);
    const auto& d = parsed->drafts;
    EXPECT_EQ(d[0].recordType, "login");
    EXPECT_EQ(d[0].title, "Example mail");
    // The first address sits with the login's main fields; the second comes after the notes, ahead
    // of the custom fields. Spaces in the password and the notes are kept. A custom field without
    // a name gets the label "Field", and one that is a yes or no is written as "true".
    EXPECT_EQ(fields_of(d[0]), (Fields{"username:Username=alice@example.com",
                                       "password:Password=  s3cret, \"quoted\"   *",
                                       "url:Website=https://mail.example.com/login",
                                       "totp_secret:One-time password=JBFHX9CSUMMI2IFV *",
                                       "multiline:Notes= keep the spaces ", "url:Website=https://second.example.com",
                                       "text:Recovery email=backup@example.com",
                                       "concealed:Security answer=blue whale *",
                                       "text:Field=nameless",  // a custom field without a name
                                       "text:Remember me=true"}));
    // Folders nest by their names; the favourite mark and the times are the record's own.
    EXPECT_TRUE(d[0].favourite);
    const auto& p = parsed->properties;
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0].folder, (std::vector<std::string>{"Work", "Mail"}));
    EXPECT_EQ(p[0].createdAt, "2024-03-01T09:30:00Z");
    EXPECT_EQ(p[0].updatedAt, "2025-06-30T18:45:12Z");
    EXPECT_EQ(p[1].folder, std::vector<std::string>{"Home"});
    EXPECT_TRUE(p[2].folder.empty());  // a folder id the file does not list
    EXPECT_FALSE(p[3].createdAt || p[3].updatedAt);
    for (std::size_t i = 1; i < d.size(); ++i) EXPECT_FALSE(d[i].favourite) << i;
    EXPECT_EQ(d[1].recordType, "secure_note");
    EXPECT_EQ(fields_of(d[1]),
              (Fields{"multiline:Notes=Router in the hall", "text:SSID=home-net", "concealed:Key=wpa-passphrase *"}));
    EXPECT_EQ(d[2].recordType, "secure_note");
    // Cards and identities have no record type of their own here: they become secure notes with
    // one labelled field for each value. The card number and the security code must stay
    // sensitive, and so must the social security and passport numbers below.
    EXPECT_EQ(fields_of(d[2]), (Fields{"text:Cardholder name=Alice Example", "text:Brand=Visa",
                                       "concealed:Number=4111111111111111 *", "text:Expiry month=12",
                                       "text:Expiry year=2030", "concealed:Security code=123 *"}));
    EXPECT_EQ(d[3].recordType, "secure_note");
    EXPECT_EQ(fields_of(d[3]),
              (Fields{"text:Title=Ms", "text:First name=Alice", "text:Last name=Example", "email:Email=alice@example.com",
                      "phone:Phone=+44 20 7946 0000", "text:City=London",
                      "concealed:Social security number=078-05-1120 *", "concealed:Passport number=P1234567 *"}));
    EXPECT_EQ(d[4].recordType, "secure_note");
    EXPECT_EQ(d[4].title, "Imported item");
    EXPECT_TRUE(d[4].fields.empty());
    EXPECT_EQ(parsed->warnings,
              (std::vector<std::string>{"4 items that are not logins become secure notes, with their data kept as "
                                        "fields: 1 login without login data, 1 secure note, 1 card, 1 identity."}));
}

TEST(Bitwarden, EdgesAndFailures) {
    // The text is a temporary that is gone once the call returns, and the tests inspect the result
    // afterwards. The parsed drafts must therefore own their strings and not point into the input.
    auto one = [](std::string item) { return parse_file("bitwarden_json", as_bytes(R"({"items":[)" + item + "]}")); };
    auto empty_title = one(R"({"type":1,"name":"","login":{"uris":[{"uri":""},{"uri":"b"}]}})");
    ASSERT_TRUE(empty_title);
    EXPECT_EQ(empty_title->drafts[0].title, "");
    // Empty addresses are no addresses: the first one with text is the web address.
    EXPECT_EQ(fields_of(empty_title->drafts[0]), Fields{"url:Website=b"});
    EXPECT_TRUE(empty_title->warnings.empty());

    // Custom fields without a name, or with a blank one, are kept as "Field".
    auto unnamed = one(R"({"type":2,"name":"N","fields":[{"value":"a","type":0},{"name":" ","value":"b","type":1},)"
                       R"({"name":"Pin","value":"c","type":0}]})");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(fields_of(unnamed->drafts[0]), (Fields{"text:Field=a", "concealed:Field=b *", "text:Pin=c"}));

    struct Case {
        const char* name;
        std::string text;
        std::string detail_prefix;
    };
    // The first case fails for what is absent, the others for a wrong shape, and none is repaired:
    // a null list is not taken for an empty one, and "1" is not taken for 1. The nested brackets
    // are balanced and stand under a key without meaning, so that file can fail only by its depth
    // of 200, which shows that ignored parts are held to the limit as well.
    const std::vector<Case> cases = {
        {"no items", R"({"folders":[]})", "bitwarden json: missing field `items`"},
        {"uris null", R"({"items":[{"type":1,"login":{"uris":null}}]})", "bitwarden json: invalid type: null"},
        {"fields null", R"({"items":[{"type":1,"fields":null}]})", "bitwarden json: invalid type: null"},
        {"type as text", R"({"items":[{"type":"1"}]})", "bitwarden json: invalid type: string"},
        {"name as number", R"({"items":[{"type":1,"name":5}]})", "bitwarden json: invalid type: integer"},
        {"item as array", R"({"items":[[1]]})", "bitwarden json: invalid type: sequence"},
        {"listed key twice", R"({"items":[{"type":1,"type":1}]})", "bitwarden json: duplicate field `type`"},
        {"trailing text", R"({"items":[]} x)", "bitwarden json: trailing characters"},
        {"deep nesting", R"({"items":[{"type":1,"x":)" + std::string(200, '[') + std::string(200, ']') + "}]}",
         "bitwarden json: recursion limit exceeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_file("bitwarden_json", as_bytes(c.text));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code(), ErrorCode::ImportMalformed);
        EXPECT_EQ(parsed.error().detail().substr(0, c.detail_prefix.size()), c.detail_prefix) << parsed.error().detail();
        // Each of these messages must carry its place in the file, including the one for the
        // missing list, which has no single spot of its own.
        EXPECT_NE(parsed.error().detail().find(" at line "), std::string::npos) << parsed.error().detail();
    }

    {
        // A byte-order mark is skipped, as in a CSV file.
        auto bom = parse_file("bitwarden_json", as_bytes(std::string_view("\xEF\xBB\xBF{\"items\":[{\"type\":2,\"name\":\"N\"}]}")));
        ASSERT_TRUE(bom) << bom.error().detail();
        EXPECT_EQ(bom->drafts.at(0).title, "N");
    }
    {
        SCOPED_TRACE("folders null");
        // The list of items is valid and empty, so only the null can cause the failure: folders
        // may be absent, as in the cases above, but not null. The 33 characters compared reach
        // just into the word "null".
        auto parsed = parse_file("bitwarden_json", as_bytes(std::string_view(R"({"folders":null,"items":[]})")));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().detail().substr(0, 33), "bitwarden json: invalid type: nul");
    }
}

TEST(Bitwarden, ItemsAreCountedWhileTheFileIsRead) {
    // Quotes, escapes and brackets inside values do not move the count.
    std::string items = R"({"type":2,"notes":"\"]}[{\\","fields":[{"name":"a]","value":"},{"}]})";
    // Starts at 1 because the first item is already in the string, which makes exactly 100,000.
    // That first item has brackets, braces and an escaped quote inside its strings; a counter that
    // took them for structure would end the list too early or miscount it.
    for (int i = 1; i < 100'000; ++i) items += R"(,{"type":2})";
    // Sets traps before the real list: an "items" array of two inside another object must not
    // count, and there are spaces around the colon of the real key. Were the inner two added, the
    // file at the limit would be refused with 100,002.
    const std::string head = R"({"x":{"items":[1,2]}, "folders":[{"id":"a","name":"b"}] , "items" : [)";
    auto at_cap = parse_file("bitwarden_json", as_bytes(head + items + "]}"));
    ASSERT_TRUE(at_cap) << at_cap.error().detail();
    EXPECT_EQ(at_cap->drafts.size(), 100'000u);
    EXPECT_EQ(at_cap->drafts[0].fields.size(), 2u);
    // One item more is refused when it is reached: whatever follows it is never read, so a file of
    // millions of items is never held (the broken tail shows that the file was not decoded).
    for (const std::string tail : {"]}", ",{}]}", ",{},{},!!! never read"}) {
        SCOPED_TRACE(tail);
        auto over = parse_file("bitwarden_json", as_bytes(head + items + ",{}" + tail));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().code(), ErrorCode::ImportMalformed);
        EXPECT_EQ(over.error().detail(), "too many items");
    }
    // A key the count does not follow (here written with an escape) is counted by the document
    // reader instead.
    auto escaped = parse_file("bitwarden_json", as_bytes(R"({"it\u0065ms":[)" + items + R"(,{"type":2}]})"));
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().detail(), "too many items");
}

// A file of the largest size made of 17 million empty objects: refused by the cap on values while
// the text is checked, before a document of them is built.
TEST(Bitwarden, AFileOfTinyValuesIsRefusedBeforeItIsBuilt) {
    // One item, few enough for the item count, holding millions of values.
    std::string text = R"({"items":[{"fields":[0)";
    // The opening takes 22 bytes, 16,999,999 further values take 2 each, and the end takes 4:
    // 34,000,024 in all, so the reserved space suffices and the string never has to be copied
    // while it grows. The values are plain zeros in one "fields" list.
    text.reserve(34'000'030);
    for (int k = 1; k < 17'000'000; ++k) text += ",0";
    text += "]}]}";
    // Without this check the test could pass for the wrong reason or fail oddly: a text above the
    // size limit might be refused for its size, and the cap on values would not be reached.
    ASSERT_LE(text.size(), max_import_bytes);
    auto parsed = parse_file("bitwarden_json", as_bytes(text));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code(), ErrorCode::ImportMalformed);
    // Searching backwards from position 0 asks whether the detail starts with this text. The whole
    // file is one line, so the line is fixed, while the column at which the cap strikes is left
    // open.
    EXPECT_EQ(parsed.error().detail().rfind("bitwarden json: too many values at line 1 column ", 0), 0u)
        << parsed.error().detail();
}

// An encrypted export, whatever it holds, is refused before anything is read: its values are
// ciphertexts, or the whole vault is one.
TEST(Bitwarden, EncryptedExportsAreRefused) {
    const std::string dir = std::string(QF_REPO_TESTDATA_DIR) + "/import/";
    // The mark is looked at before the structure: without "items" the answer is still about the
    // encryption and not about a missing field, and with an empty list the file does not pass as
    // an empty vault. The last case shows that skipping the byte-order mark comes earlier still.
    const std::vector<std::pair<const char*, std::string>> files = {
        {"values encrypted", read_file(dir + "bitwarden-encrypted.json")},
        {"password-protected", read_file(dir + "bitwarden-password-protected.json")},
        {"encrypted, no items", R"({"encrypted":true,"items":[]})"},
        {"encrypted, items absent", R"({"encrypted":true,"folders":[]})"},
        {"with a byte-order mark", "\xEF\xBB\xBF{\"encrypted\": true, \"passwordProtected\": true, \"data\": \"2.x|y|z\"}"},
    };
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(text.empty());
        auto parsed = parse_file("bitwarden_json", as_bytes(text));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code(), ErrorCode::ImportMalformed);
        EXPECT_EQ(parsed.error().detail(),
                  "This is an encrypted Bitwarden export. Export the vault again as unencrypted JSON.");
    }
    // The mark of an unencrypted export reads as any other.
    auto plain = parse_file("bitwarden_json", as_bytes(std::string_view(R"({"encrypted":false,"items":[]})")));
    ASSERT_TRUE(plain) << plain.error().detail();
}

// Passkeys are kept as hidden fields of their login and named in the preview, once for all the
// rows that hold them; an empty list or null is no passkey, and an empty passkey adds no field.
TEST(Bitwarden, PasskeysAreKeptAndNamed) {
    std::string items;
    // The first passkey holds a zero, a false and a null: the first two are values and become
    // fields, while null leaves none. The fourth item has two empty passkeys, so it gains no field
    // but is still named in the warning, once and not twice.
    for (const char* passkeys : {R"([{"rpId":"a","counter":0,"discoverable":false,"userHandle":null}])", "[]", "null",
                                 "[{},{}]"}) {
        if (!items.empty()) items += ",";
        items += R"({"type":1,"name":"L","login":{"username":"u","fido2Credentials":)" + std::string(passkeys) + "}}";
    }
    auto parsed = parse_file("bitwarden_json", as_bytes(R"({"items":[)" + items + "]}"));
    ASSERT_TRUE(parsed) << parsed.error().detail();
    ASSERT_EQ(parsed->drafts.size(), 4u);
    EXPECT_EQ(fields_of(parsed->drafts[0]),
              (Fields{"username:Username=u", "concealed:Passkey relying party=a *", "concealed:Passkey counter=0 *",
                      "concealed:Passkey discoverable=false *"}));
    for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(fields_of(parsed->drafts[k]), Fields{"username:Username=u"});
    EXPECT_EQ(parsed->warnings, std::vector<std::string>{"Rows 1 and 4 hold passkeys: each is kept as hidden fields of "
                                                         "the item, but cannot be used to sign in here."});
    // An object where the list should be is an error, though null in the same place was accepted
    // above.
    auto wrong = parse_file("bitwarden_json",
                            as_bytes(std::string_view(R"({"items":[{"type":1,"login":{"fido2Credentials":{}}}]})")));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().detail().substr(0, 29), "bitwarden json: invalid type:");
}

// This program's own JSON export: an export written before the records' properties were carried
// still reads; faults are named with their place, and the records are counted while the file is read.
TEST(OwnJson, ReadsOldAndNewExportsAndNamesFaults) {
    // The keys added later are absent and must fall back to their defaults. The field with an
    // empty value is dropped, which leaves a single field with sort order 0.
    auto old = parse_file("quillfern_json", as_bytes(std::string_view(
        R"([{"fields":[{"fieldType":"password","label":"P","value":"x"},{"fieldType":"text","label":"E","value":""}],)"
        R"("title":"Old","type":"login"}])")));
    ASSERT_TRUE(old) << old.error().detail();
    EXPECT_EQ(fields_of(old->drafts[0]), Fields{"password:P=x"});
    EXPECT_FALSE(old->drafts[0].favourite);
    EXPECT_TRUE(old->properties[0].folder.empty());
    EXPECT_FALSE(old->properties[0].createdAt);
    EXPECT_TRUE(parse_file("quillfern_json", as_bytes(std::string_view("[]"))));

    // Unusable parts of a property are left out one by one: the blank folder name, the empty tag
    // and the time that is none, while the rest of the record is kept. The slash in "a/b" does not
    // split, because this format lists the parts of a path separately, unlike a CSV folder cell.
    // 03:04:05 at +01:00 becomes 02:04:05Z.
    auto blank = parse_file("quillfern_json", as_bytes(std::string_view(
        R"([{"fields":[],"folder":["Work"," ","a/b"],"tags":["","t"],"title":"N","type":"secure_note",)"
        R"("createdAt":"2027-01-02T03:04:05+01:00","updatedAt":"yesterday"}])")));
    ASSERT_TRUE(blank) << blank.error().detail();
    // A name of white space alone is no folder; a "/" inside a name is part of it.
    EXPECT_EQ(blank->properties[0].folder, (std::vector<std::string>{"Work", "a/b"}));
    EXPECT_EQ(blank->properties[0].tags, (std::vector<std::string>{"t"}));
    EXPECT_EQ(blank->properties[0].createdAt, "2027-01-02T02:04:05Z");
    EXPECT_FALSE(blank->properties[0].updatedAt);

    struct Case {
        const char* name;
        std::string text;
        std::string detail_prefix;
    };
    // A property may be absent, but one that is present must have the right type, as the folder
    // given as text shows. Title and fields are required. For the file that is cut short only the
    // program's prefix is pinned, together with the place checked in the loop.
    const std::vector<Case> cases = {
        {"object root", R"({"items":[]})", "quillfern json: invalid type: map"},
        {"no title", R"([{"fields":[],"type":"login"}])", "quillfern json: missing field `title`"},
        {"no fields", R"([{"title":"a","type":"login"}])", "quillfern json: missing field `fields`"},
        {"value as number", R"([{"fields":[{"fieldType":"text","label":"","value":1}],"title":"a","type":"login"}])",
         "quillfern json: invalid type: integer"},
        {"folder as text", R"([{"fields":[],"folder":"Work","title":"a","type":"login"}])",
         "quillfern json: invalid type: string"},
        {"key twice", R"([{"fields":[],"title":"a","title":"b","type":"login"}])",
         "quillfern json: duplicate field `title`"},
        {"cut short", R"([{"fields":[],"title":"a")", "quillfern json: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_file("quillfern_json", as_bytes(c.text));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code(), ErrorCode::ImportMalformed);
        EXPECT_EQ(parsed.error().detail().substr(0, c.detail_prefix.size()), c.detail_prefix) << parsed.error().detail();
        EXPECT_NE(parsed.error().detail().find(" at line "), std::string::npos) << parsed.error().detail();
    }

    // The title of the first record holds brackets and an escaped quote, so a count that did not
    // follow strings would go wrong at once. With the loop from 1 this makes exactly 100,000
    // records.
    std::string records = R"({"fields":[],"title":"]\"[","type":"login"})";
    for (int i = 1; i < 100'000; ++i) records += R"(,{"fields":[],"title":"a","type":"login"})";
    auto at_cap = parse_file("quillfern_json", as_bytes("[" + records + "]"));
    ASSERT_TRUE(at_cap) << at_cap.error().detail();
    EXPECT_EQ(at_cap->drafts.size(), 100'000u);
    // The extra record is {}, which lacks the required title and fields, and broken text follows
    // it. Getting "too many items" instead of a missing field or a syntax error shows that the
    // count stops the reading first.
    auto over = parse_file("quillfern_json", as_bytes("[" + records + ",{},!!! never read"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().detail(), "too many items");
}

}  // namespace
}  // namespace qf::import_export
