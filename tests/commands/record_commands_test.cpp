// The record, field, revision, TOTP, folder and tag commands through the dispatcher, against a real
// open vault in a temporary data directory.
#include <thread>

#include "base/clock.hpp"
#include "src/vault/vault.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qf::commands::test {
namespace {

using nlohmann::json;

// One field of a draft in the interface's member names. The sort order defaults to 0, so fields
// built without one tie, and tests with several such fields mostly look them up by label instead
// of by place.
json field(const std::string& type, const std::string& label, const std::string& value, bool sensitive = false,
           int sort = 0) {
    return {{"fieldType", type}, {"label", label}, {"value", value}, {"isSensitive", sensitive}, {"sortOrder", sort}};
}
// A complete login draft. The username sorts at 0 and the hidden password at 1, which is why tests
// can read fields[0] as "ada" and expect null in fields[1]. Tests that need other content
// overwrite single members of the returned object.
json login(const std::string& title, const std::string& password = "hunter2-hunter2") {
    return {{"recordType", "login"},
            {"title", title},
            {"folderId", nullptr},
            {"favourite", false},
            {"fields", json::array({field("username", "Username", "ada"), field("password", "Password", password, true, 1)})},
            {"tagIds", json::array()}};
}

// Each test starts with an open vault that is still inside the re-authentication window of its
// unlock. Commands go through the dispatcher; the helpers that change settings or end the window
// reach into the vault slot directly, so they need the vault to be open.
class RecordCommands : public CommandTest {
  protected:
    RecordCommands() { open_cheap_vault(); }

    json create(const json& draft) { return ok("record_create", {{"draft", draft}}); }
    // For tests that need a record but not its content: the title varies, the two fields are
    // login's defaults.
    std::string create_id(const std::string& title) { return create(login(title))["summary"]["id"]; }
    // The listed titles; the filter's two required members default to the interface's values.
    std::vector<std::string> titles(json filter) {
        // The filter is taken by value, so the defaults go into a copy, and a member the caller
        // did set wins.
        if (!filter.contains("favouritesOnly")) filter["favouritesOnly"] = false;
        if (!filter.contains("scope")) filter["scope"] = "active";
        std::vector<std::string> out;
        for (const json& s : ok("records_list", {{"filter", filter}})) out.push_back(s["title"]);
        return out;
    }
    std::int64_t events(const std::string& type) {
        // The type is pasted into the SQL text unescaped, so pass plain event names without
        // quotes. The count covers the whole vault, not one record; tests compare totals or
        // differences.
        return number("SELECT COUNT(*) FROM audit_events WHERE event_type='" + type + "'");
    }
    void set_settings(bool reveal, bool export_) {
        state.vault.with([&](Owned<vault::UnlockedVault>& v) {
            // Starts from default settings, not from the vault's current ones, so a second call
            // does not build on the first: both flags have to be given each time.
            VaultSettings s;
            s.reauthForReveal = reveal;
            s.reauthForExport = export_;
            // A failing ASSERT leaves just this lambda, not the test that called the helper; the
            // failure is recorded and the test runs on.
            ASSERT_TRUE(vault::save_settings(v->conn, v->vault_id, s));
        });
    }
    // Moves the end of the window to one second before now, so that a test sees an expired window
    // without waiting or moving the clock.
    void close_reauth_window() {
        state.vault.with([](Owned<vault::UnlockedVault>& v) { v->reauth_until = AppState::now() - 1; });
    }
    std::string field_id(const std::string& record, const std::string& type) {
        // Kept in a named value because a loop over ok(...)["fields"] would, before C++23, walk a
        // reference into a reply that is already destroyed. The lookup is itself a record_get, so
        // it also stamps the record's access time.
        const json view = ok("record_get", {{"recordId", record}});
        for (const json& f : view["fields"])
            if (f["fieldType"] == type) return f["id"];
        // No field of that type gives an empty id, which surfaces in the caller's next command and
        // not here. With several fields of one type the first one listed wins.
        return "";
    }
};

TEST_F(RecordCommands, LockedVaultAnswersVaultLockedAndStillCountsAsActivity) {
    ASSERT_TRUE(lock_internal(state));
    // The arguments are complete and the ids name nothing: the answer must still be VAULT_LOCKED,
    // neither a decoding error nor RECORD_NOT_FOUND.
    const std::pair<const char*, json> calls[] = {
        {"record_create", {{"draft", login("x")}}},
        {"record_get", {{"recordId", "r"}}},
        {"records_list", {{"filter", {{"favouritesOnly", false}, {"scope", "all"}}}}},
        {"field_copy", {{"recordId", "r"}, {"fieldId", "f"}}},
        {"totp_code", {{"recordId", "r"}, {"fieldId", "f"}}},
        {"revision_restore", {{"recordId", "r"}, {"revisionNumber", 1}}},
        {"revision_get", {{"recordId", "r"}, {"revisionNumber", 1}}},
        {"revision_reveal", {{"recordId", "r"}, {"revisionNumber", 1}, {"fieldId", "0"}}},
        {"folders_list", json::object()},
        {"tag_create", {{"name", "t"}}},
    };
    for (const auto& [name, args] : calls) {
        // Set back before each call. Without that, the stamp left by the first command would let
        // the check pass for later ones that record no activity.
        state.set_last_activity(1);
        EXPECT_EQ(call(name, args).code(), "VAULT_LOCKED") << name;
        EXPECT_NE(state.last_activity(), 1) << name;
    }
}

TEST_F(RecordCommands, CreateGetUpdateListAndDuplicate) {
    const json view = create(login("Bank"));
    const std::string id = view["summary"]["id"];
    EXPECT_EQ(view["summary"]["title"], "Bank");
    EXPECT_EQ(view["revision"], 1);
    ASSERT_EQ(view["fields"].size(), 2u);
    EXPECT_EQ(view["fields"][0]["value"], "ada");
    EXPECT_TRUE(view["fields"][1]["value"].is_null());  // sensitive values stay behind
    EXPECT_EQ(events("record_created"), 1);

    // The reply carries the access time from before this read: the first get shows null although
    // it sets the stamp, and the second shows what the first one set. Creating the record does not
    // count as an access.
    EXPECT_TRUE(ok("record_get", {{"recordId", id}})["accessedAt"].is_null());
    EXPECT_FALSE(ok("record_get", {{"recordId", id}})["accessedAt"].is_null());

    json changed = login("Bank of Ada");
    const json updated = ok("record_update", {{"recordId", id}, {"draft", changed}});
    EXPECT_EQ(updated["revision"], 2);
    EXPECT_EQ(updated["summary"]["title"], "Bank of Ada");

    ok("record_set_favourite", {{"recordId", id}, {"favourite", true}});
    EXPECT_EQ(ok("record_get", {{"recordId", id}})["revision"], 2);  // no revision for a favourite
    create_id("Mail");
    // The query ignores case: "bank" finds "Bank of Ada" and leaves out "Mail".
    EXPECT_EQ(titles({{"query", "bank"}}), std::vector<std::string>{"Bank of Ada"});
    EXPECT_EQ(titles({{"favouritesOnly", true}}), std::vector<std::string>{"Bank of Ada"});

    const json copy = ok("record_duplicate", {{"recordId", id}});
    EXPECT_EQ(copy["summary"]["title"], "Bank of Ada (copy)");
    EXPECT_EQ(copy["summary"]["favourite"], false);
    // The copy's fields have ids of their own, so a field id never stands for the original and its
    // copy at once.
    EXPECT_NE(copy["fields"][0]["id"], updated["fields"][0]["id"]);
    // Three: "Bank", "Mail" and the copy, since duplicating is audited as a creation. The update
    // and the favourite add nothing to this count.
    EXPECT_EQ(events("record_created"), 3);

    // The suffix " (copy)" has 7 characters, so 494 + 7 = 501, one above the limit of 500. The
    // title itself is valid, and the duplicate is refused instead of having its title cut.
    const std::string long_title(494, 't');
    const std::string long_id = create_id(long_title);
    const Answer too_long = call("record_duplicate", {{"recordId", long_id}});
    EXPECT_EQ(too_long.code(), "INVALID_INPUT");
    EXPECT_EQ(too_long.technical(), "title must be 1-500 characters");
}

TEST_F(RecordCommands, AWindowOfTheListCarriesTheTotalAndWhereTheAnchorRanks) {
    for (const char* title : {"Bank", "Bank of Ada", "Mail", "Music", "Travel"}) create_id(title);
    // A sixth record that matches "bank" but lies in the trash: it is missing from the active list
    // of five and counts again under the scope "all".
    const std::string gone = create_id("Old bank");
    ok("record_trash", {{"recordId", gone}, {"trashed", true}});
    const json active = {{"query", nullptr}, {"favouritesOnly", false}, {"scope", "active"}};
    const json whole = ok("records_list", {{"filter", active}});
    ASSERT_EQ(whole.size(), 5u);
    // A window of null is no window: the whole list as before.
    EXPECT_EQ(ok("records_list", {{"filter", active}, {"window", nullptr}}), whole);

    // With a window the reply is an object with total, offset, items and anchorIndex; without one
    // it is the bare array held in `whole`.
    auto window = [&](const json& filter, std::uint64_t offset, std::uint64_t count, json anchor = nullptr) {
        return ok("records_list",
                  {{"filter", filter}, {"window", {{"offset", offset}, {"count", count}, {"anchorId", anchor}}}});
    };
    // The expected items, cut from the unwindowed list as [from, to). The test thereby demands the
    // same order and content in both forms without fixing what that order is. An empty range gives
    // an empty array, not null.
    auto slice = [&](std::size_t from, std::size_t to) {
        return json(std::vector<json>(whole.begin() + static_cast<std::ptrdiff_t>(from),
                                      whole.begin() + static_cast<std::ptrdiff_t>(to)));
    };
    struct Case {
        std::uint64_t offset, count;
        std::size_t from, to;
    };
    // Each row is offset and count as asked, then the slice expected from five records. {3, 10}
    // reaches to 13 and is cut to records 3 and 4; an offset of 4,000,000,000, too large for a
    // signed 32-bit number, gives an empty slice and no error.
    const Case cases[] = {
        {0, 2, 0, 2},           {1, 3, 1, 4},  {3, 10, 3, 5},  // cut at the end
        {5, 3, 5, 5},           {4'000'000'000u, 1000, 5, 5},  // at and far past the end
        {2, 0, 2, 2},                                          // no summaries, the total all the same
    };
    for (const auto& c : cases) {
        const json w = window(active, c.offset, c.count);
        EXPECT_EQ(w["total"], 5) << c.offset << "+" << c.count;
        // The offset comes back as it was asked for, even when it lies past the end; it is not
        // pulled back to the total.
        EXPECT_EQ(w["offset"], c.offset);
        EXPECT_EQ(w["items"], slice(c.from, c.to)) << c.offset << "+" << c.count;
        EXPECT_TRUE(w["anchorIndex"].is_null());
    }
    // The total counts the matches of the filter, not the records.
    const json banks = window({{"query", "bank"}, {"favouritesOnly", false}, {"scope", "all"}}, 0, 1);
    // "Bank", "Bank of Ada" and the trashed "Old bank" match, while the count of 1 limits the
    // items alone.
    EXPECT_EQ(banks["total"], 3);
    EXPECT_EQ(banks["items"].size(), 1u);

    // The anchor's place in the whole list; null for a record the filter leaves out or no record.
    EXPECT_EQ(window(active, 0, 0, whole[3]["id"])["anchorIndex"], 3);
    // The first place is 0, which a caller has to tell apart from the null of an anchor that is
    // not in the list.
    EXPECT_EQ(window(active, 0, 1, whole[0]["id"])["anchorIndex"], 0);
    EXPECT_TRUE(window(active, 0, 1, gone)["anchorIndex"].is_null());
    EXPECT_TRUE(window(active, 0, 1, "no-such-record")["anchorIndex"].is_null());

    // A window holds at most 1000 summaries; a count above is refused, not cut.
    EXPECT_EQ(window(active, 0, 1000)["items"], whole);
    // The vault holds five records, so it is the count asked for that is refused, not the size of
    // the result: 1000 passes just above, 1001 does not.
    const Answer too_many = call("records_list", {{"filter", active}, {"window", {{"offset", 0}, {"count", 1001}}}});
    EXPECT_EQ(too_many.code(), "INVALID_INPUT");
    // A window without its count does not decode.
    const Answer no_count = call("records_list", {{"filter", active}, {"window", {{"offset", 0}}}});
    EXPECT_FALSE(no_count.ok());
    EXPECT_NE(no_count.reply.json.find("missing field `count`"), std::string::npos) << no_count.reply.json;
}

TEST_F(RecordCommands, ArchiveTrashRestoreAndPurge) {
    const std::string a = create_id("Alpha");
    const std::string b = create_id("Beta");
    ok("record_archive", {{"recordId", a}, {"archived", true}});
    ok("record_trash", {{"recordId", b}, {"trashed", true}});
    ok("record_trash", {{"recordId", b}, {"trashed", true}});  // again: a second event
    EXPECT_EQ(events("record_trashed"), 2);
    // Archiving and trashing each take a record out of the default scope, so with one record in
    // either state the active list is empty.
    EXPECT_TRUE(titles(json::object()).empty());
    EXPECT_EQ(titles({{"scope", "archived"}}), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(titles({{"scope", "trashed"}}), std::vector<std::string>{"Beta"});
    EXPECT_TRUE(titles({{"scope", "Trashed"}}).empty());  // an unknown scope lists the active ones

    ok("record_trash", {{"recordId", b}, {"trashed", false}});
    ok("record_archive", {{"recordId", a}, {"archived", false}});
    // Leaving the trash and leaving the archive are audited under different types, so each count
    // is 1 although two records came back.
    EXPECT_EQ(events("record_restored"), 1);
    EXPECT_EQ(events("record_unarchived"), 1);
    EXPECT_EQ(titles(json::object()).size(), 2u);

    // Within the window of the unlock the purge runs, also for a record outside the trash.
    EXPECT_TRUE(ok("record_purge", {{"recordId", a}}).is_null());
    EXPECT_EQ(call("record_get", {{"recordId", a}}).code(), "RECORD_NOT_FOUND");
    EXPECT_EQ(titles(json::object()), std::vector<std::string>{"Beta"});

    close_reauth_window();
    EXPECT_EQ(call("record_purge", {{"recordId", b}}).code(), "REAUTH_REQUIRED");
    // An unknown id gets the same answer as a real one: the window is checked before the record is
    // looked up. While the window is open, an unknown id gives RECORD_NOT_FOUND.
    EXPECT_EQ(call("record_purge", {{"recordId", "unknown"}}).code(), "REAUTH_REQUIRED");
    EXPECT_EQ(titles(json::object()), std::vector<std::string>{"Beta"});
    // The window stays closed here; with both flags off the purge no longer asks for it.
    set_settings(false, false);
    EXPECT_TRUE(ok("record_purge", {{"recordId", b}}).is_null());
    // One event for each record that was really purged; the two refused attempts left none.
    EXPECT_EQ(events("record_purged"), 2);
}

TEST_F(RecordCommands, ErrorsOfTheCoreComeBackAsTheErrorObject) {
    json bad_type = login("x");
    bad_type["recordType"] = "spaceship";
    // Rows are command, arguments, expected code and expected technical text, which is empty for
    // RECORD_NOT_FOUND. The rename rows with an unknown id and a bad name expect INVALID_INPUT, so
    // the name is checked before the record is looked up. A name of one blank counts as empty
    // although it is one character long.
    const struct {
        const char* command;
        json args;
        const char* code;
        const char* technical;
    } cases[] = {
        {"record_create", {{"draft", bad_type}}, "INVALID_INPUT", "unknown record type: spaceship"},
        {"record_get", {{"recordId", "nope"}}, "RECORD_NOT_FOUND", ""},
        {"record_update", {{"recordId", "nope"}, {"draft", login("x")}}, "RECORD_NOT_FOUND", ""},
        {"record_duplicate", {{"recordId", "nope"}}, "RECORD_NOT_FOUND", ""},
        {"record_archive", {{"recordId", "nope"}, {"archived", true}}, "RECORD_NOT_FOUND", ""},
        {"record_set_favourite", {{"recordId", "nope"}, {"favourite", true}}, "RECORD_NOT_FOUND", ""},
        {"record_trash", {{"recordId", "nope"}, {"trashed", false}}, "RECORD_NOT_FOUND", ""},
        {"record_purge", {{"recordId", "nope"}}, "RECORD_NOT_FOUND", ""},
        {"field_reveal", {{"recordId", "nope"}, {"fieldId", "f"}}, "RECORD_NOT_FOUND", ""},
        {"field_copy", {{"recordId", "nope"}, {"fieldId", "f"}}, "RECORD_NOT_FOUND", ""},
        {"totp_code", {{"recordId", "nope"}, {"fieldId", "f"}}, "RECORD_NOT_FOUND", ""},
        {"revision_restore", {{"recordId", "nope"}, {"revisionNumber", 1}}, "RECORD_NOT_FOUND", ""},
        {"folder_rename", {{"folderId", "nope"}, {"name", "n"}}, "RECORD_NOT_FOUND", ""},
        {"folder_rename", {{"folderId", "nope"}, {"name", " "}}, "INVALID_INPUT", "folder name must be 1-120 characters"},
        {"folder_delete", {{"folderId", "nope"}}, "RECORD_NOT_FOUND", ""},
        {"tag_delete", {{"tagId", "nope"}}, "RECORD_NOT_FOUND", ""},
        {"tag_rename", {{"tagId", "nope"}, {"name", "n"}}, "RECORD_NOT_FOUND", ""},
        {"tag_rename", {{"tagId", "nope"}, {"name", std::string(61, 'x')}}, "INVALID_INPUT", "tag name must be 1-60 characters"},
        {"tag_create", {{"name", std::string(61, 'x')}}, "INVALID_INPUT", "tag name must be 1-60 characters"},
    };
    for (const auto& c : cases) {
        const Answer a = call(c.command, c.args);
        EXPECT_EQ(a.code(), c.code) << c.command << " " << c.args.dump();
        // The technical text is read just from a reply of kind Error; a reply of another kind is
        // left to the code check above.
        if (a.reply.kind == Reply::Kind::Error) {
            EXPECT_EQ(a.technical(), c.technical) << c.command;
        }
    }
    // Unlike the commands in the table, listing the revisions of an unknown record is no error but
    // an empty list.
    EXPECT_EQ(ok("revisions_list", {{"recordId", "nope"}}), json::array());
    // Arguments of the wrong type are answered with plain text and not with the error object: 2.5
    // is no revision number, and the string "true" is no boolean.
    const Answer fraction = call_text("revision_restore", R"({"recordId":"r","revisionNumber":2.5})");
    EXPECT_EQ(fraction.reply.kind, Reply::Kind::Text);
    const Answer as_text = call_text("record_archive", R"({"recordId":"r","archived":"true"})");
    EXPECT_EQ(as_text.reply.kind, Reply::Kind::Text);
}

TEST_F(RecordCommands, RevealAndRevisions) {
    const std::string id = create_id("Bank");
    const std::string password = field_id(id, "password");
    const std::string username = field_id(id, "username");
    EXPECT_EQ(ok("field_reveal", {{"recordId", id}, {"fieldId", password}}), "hunter2-hunter2");
    EXPECT_EQ(ok("field_reveal", {{"recordId", id}, {"fieldId", username}}), "ada");  // not sensitive: audited too
    EXPECT_EQ(events("field_revealed"), 2);
    const std::string other = create_id("Other");
    // The field exists but belongs to "Bank". Record and field must match as a pair, or a field
    // could be read through any record's id.
    EXPECT_EQ(call("field_reveal", {{"recordId", other}, {"fieldId", password}}).code(), "RECORD_NOT_FOUND");

    ok("record_update", {{"recordId", id}, {"draft", login("Bank renamed", "new-password-1")}});
    const json revisions = ok("revisions_list", {{"recordId", id}});
    // Row 1 holds the content the update replaced; the current content gets its row when replaced.
    ASSERT_EQ(revisions.size(), 1u);
    EXPECT_EQ(revisions[0]["revisionNumber"], 1);
    EXPECT_EQ(revisions[0]["changeType"], "create");
    // What that version held, its hidden value only on request, and audited as a field's.
    const json version = ok("revision_get", {{"recordId", id}, {"revisionNumber", 1}});
    EXPECT_EQ(version["title"], "Bank");
    std::string hidden;
    for (const json& f : version["fields"]) {
        if (f["fieldType"] == "password") {
            // The id as this version lists it, kept because the reveal of an old value below takes
            // the version's number together with this id.
            hidden = f["id"];
            EXPECT_TRUE(f["value"].is_null());
        } else if (f["fieldType"] == "username") {
            EXPECT_EQ(f["value"], "ada");
        }
    }
    EXPECT_EQ(ok("revision_reveal", {{"recordId", id}, {"revisionNumber", 1}, {"fieldId", hidden}}), "hunter2-hunter2");
    // Two reveals of current fields and one of an old version's. The refused reveal through the
    // other record added no event.
    EXPECT_EQ(events("field_revealed"), 3);
    // Revision 2 is the current content, which has no row until something replaces it, so asking
    // for it finds nothing.
    EXPECT_EQ(call("revision_get", {{"recordId", id}, {"revisionNumber", 2}}).code(), "RECORD_NOT_FOUND");
    // Zero and a negative number decode as numbers and simply match no row, so the answer is
    // RECORD_NOT_FOUND and not INVALID_INPUT.
    for (int n : {0, -1, 2}) {
        EXPECT_EQ(call("revision_restore", {{"recordId", id}, {"revisionNumber", n}}).code(), "RECORD_NOT_FOUND") << n;
    }
    const json restored = ok("revision_restore", {{"recordId", id}, {"revisionNumber", 1}});
    EXPECT_EQ(restored["summary"]["title"], "Bank");
    // A restore goes forward: the old content becomes revision 3, and the replaced revision 2 gets
    // its own row, which makes the list two long.
    EXPECT_EQ(restored["revision"], 3);
    EXPECT_EQ(ok("revisions_list", {{"recordId", id}}).size(), 2u);
    // The field id is looked up afresh because the restore wrote the record's fields anew from the
    // old version; the default password shows that "new-password-1" is gone.
    EXPECT_EQ(ok("field_reveal", {{"recordId", id}, {"fieldId", field_id(id, "password")}}), "hunter2-hunter2");

    // With reauthForReveal on, the three value commands ask once the window has passed.
    set_settings(true, true);
    // Inside the window the setting changes nothing. This call has to come before the window is
    // closed below.
    EXPECT_TRUE(ok("field_reveal", {{"recordId", id}, {"fieldId", field_id(id, "username")}}).is_string());
    close_reauth_window();
    // The field id names nothing, yet the answer is REAUTH_REQUIRED: the window is checked before
    // the field is looked up.
    for (const char* name : {"field_reveal", "field_copy", "totp_code"}) {
        EXPECT_EQ(call(name, {{"recordId", id}, {"fieldId", "no-such-field"}}).code(), "REAUTH_REQUIRED") << name;
    }
    EXPECT_EQ(call("revision_reveal", {{"recordId", id}, {"revisionNumber", 1}, {"fieldId", hidden}}).code(),
              "REAUTH_REQUIRED");
    // The window is still closed and the export flag stays on, so this shows that the reveal flag
    // alone decides whether a reveal asks.
    set_settings(false, true);
    EXPECT_EQ(ok("field_reveal", {{"recordId", id}, {"fieldId", field_id(id, "username")}}), "ada");
}

TEST_F(RecordCommands, TotpCodesFromTheRfcSecret) {
    json draft = login("Two factor");
    // The first two fields hold the same secret, once with lower case, blanks, dashes and a
    // trailing "=", and must give the same code. The last two are plain text fields: totp_code
    // goes by the field id and tries to read whatever that field holds.
    draft["fields"] = json::array({field("totp_secret", "Plain", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", true),
                                   field("totp_secret", "Written loosely", "gezd gnbv-gy3t qojq gezd-gnbv gy3t qojq=", true),
                                   field("text", "Bad", "not base32!"), field("text", "Empty-ish", "- =")});
    const json view = create(draft);
    const std::string id = view["summary"]["id"];
    // Looked up by label because two fields share the type totp_secret, and field_id would return
    // the first of them for both.
    auto field_of = [&](const std::string& label) {
        for (const json& f : view["fields"])
            if (f["label"] == label) return f["id"].get<std::string>();
        return std::string();
    };
    const auto before = events("field_revealed");

    // Second 59 is the last of the step from 30 to 59, hence one second remaining. The clock is
    // declared before the scope that installs it, so it is destroyed after that scope has ended.
    clock::ManualClock fake({59, 0});
    clock::ScopedClock use(fake);
    // With the reveal flag off, the jumps of the clock cannot turn an answer into REAUTH_REQUIRED.
    set_settings(false, true);
    // RFC 6238, SHA-1, T = 59: 94287082, of which a 6-digit code keeps the last six.
    for (const char* label : {"Plain", "Written loosely"}) {
        EXPECT_EQ(ok("totp_code", {{"recordId", id}, {"fieldId", field_of(label)}}),
                  json::parse(R"({"code":"287082","period":30,"secondsRemaining":1})"))
            << label;
    }
    // 1,111,111,110 is 30 times 37,037,037, the first second of a step: the full 30 seconds
    // remain, not 0.
    fake.set({1'111'111'110, 0});  // a multiple of 30
    EXPECT_EQ(ok("totp_code", {{"recordId", id}, {"fieldId", field_of("Plain")}})["secondsRemaining"], 30);
    EXPECT_EQ(call("totp_code", {{"recordId", id}, {"fieldId", field_of("Bad")}}).technical(),
              "TOTP secret is not valid base32");
    // Once blanks, dashes and "=" are dropped nothing is left, which has its own message, apart
    // from that for characters outside base32.
    EXPECT_EQ(call("totp_code", {{"recordId", id}, {"fieldId", field_of("Empty-ish")}}).technical(), "empty TOTP secret");
    // Two loosely and plainly written secrets, the one at the step's start and the two that
    // failed: the event is written even when no code comes out.
    EXPECT_EQ(events("field_revealed") - before, 5);
}

// Copying a one-time-code field puts the code shown beside it on the clipboard, never the secret;
// a secret that gives no code copies nothing.
TEST_F(RecordCommands, CopyOfATotpSecretCopiesTheCurrentCode) {
    json draft = login("Two factor");
    draft["fields"] = json::array({field("totp_secret", "Code", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", true),
                                   field("totp_secret", "Broken", "not a secret!!", true)});
    const json view = create(draft);
    const std::string id = view["summary"]["id"];
    clock::ManualClock fake({59, 0});
    clock::ScopedClock use(fake);
    // The 30 is the delay in seconds until the clipboard is cleared, not the life of the code,
    // which at second 59 has one second left.
    EXPECT_EQ(ok("field_copy", {{"recordId", id}, {"fieldId", view["fields"][0]["id"]}}), 30);
    EXPECT_EQ(board->text(), "287082");
    EXPECT_TRUE(state.last_clipboard_copy.holds("287082"));
    EXPECT_EQ(events("field_copied"), 1);
    EXPECT_EQ(call("field_copy", {{"recordId", id}, {"fieldId", view["fields"][1]["id"]}}).code(), "INVALID_INPUT");
    // The failed copy leaves the clipboard alone, so the code copied before is still there.
    EXPECT_EQ(board->text(), "287082");
}

TEST_F(RecordCommands, CopyReachesTheClipboardAndIsClearedAgain) {
    const std::string id = create_id("Bank");
    const std::string password = field_id(id, "password");
    const std::string username = field_id(id, "username");

    EXPECT_EQ(ok("field_copy", {{"recordId", id}, {"fieldId", password}}), 30);
    EXPECT_EQ(board->text(), "hunter2-hunter2");
    EXPECT_TRUE(state.last_clipboard_copy.holds("hunter2-hunter2"));
    EXPECT_EQ(events("field_copied"), 1);
    // A second copy before the first timer ran: that timer leaves the second value alone.
    EXPECT_EQ(ok("field_copy", {{"recordId", id}, {"fieldId", username}}), 30);
    // The fixture collects the timers as pairs of delay and callback and runs none by itself, so
    // the test decides when each one fires.
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_EQ(timers[0].first, 30u);
    {
        // The first timer was set for the password, but the clipboard now holds "ada"; it must
        // find that its value is gone and clear nothing.
        std::function<void()> first = timers[0].second;
        first();
    }
    EXPECT_EQ(board->text(), "ada");
    run_timers();
    EXPECT_FALSE(board->text());
    EXPECT_TRUE(state.last_clipboard_copy.holds("ada"));  // the timer does not empty the slot

    // A clear delay of 0: no timer; the lock takes the value off.
    state.vault.with([](Owned<vault::UnlockedVault>& v) {
        // Written straight into the vault's row; the next copy already follows it, so the delay is
        // read for each copy and not once at unlock.
        ASSERT_TRUE(database::exec_batch(v->conn, "UPDATE vault_meta SET clipboard_clear_seconds=0"));
    });
    EXPECT_EQ(ok("field_copy", {{"recordId", id}, {"fieldId", password}}), 0);
    EXPECT_TRUE(timers.empty());
    EXPECT_EQ(board->text(), "hunter2-hunter2");

    // A refusing clipboard: the event stays, the remembered copy does not change.
    board->refuse = true;
    EXPECT_EQ(call("field_copy", {{"recordId", id}, {"fieldId", username}}).code(), "CLIPBOARD_UNAVAILABLE");
    // Two copies with a timer, one without and the refused one: the event is written before the
    // clipboard is tried.
    EXPECT_EQ(events("field_copied"), 4);
    EXPECT_TRUE(state.last_clipboard_copy.holds("hunter2-hunter2"));
    board->refuse = false;

    ASSERT_TRUE(ok("vault_lock").is_object());
    // No timer was pending for this value, so it is the lock that took it off.
    EXPECT_FALSE(board->text());
}

// A generated value goes the field copy's way: the clipboard, its timed clearing and the lock.
TEST_F(RecordCommands, GeneratedCopyIsClearedAsAFieldCopyIs) {
    const auto before = events("field_copied");
    EXPECT_EQ(ok("generated_copy", {{"text", "Vq9!mT3#rZ8&kW2@"}}), 30);
    EXPECT_EQ(board->text(), "Vq9!mT3#rZ8&kW2@");
    EXPECT_TRUE(state.last_clipboard_copy.holds("Vq9!mT3#rZ8&kW2@"));
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, 30u);
    run_timers();
    EXPECT_FALSE(board->text());
    EXPECT_EQ(events("field_copied"), before);  // it belongs to no record

    // Copied again with its timer left unrun, so that the clipboard can be emptied by nothing but
    // the lock that follows.
    EXPECT_EQ(ok("generated_copy", {{"text", "again"}}), 30);
    ASSERT_TRUE(ok("vault_lock").is_object());
    EXPECT_FALSE(board->text());
    EXPECT_EQ(call("generated_copy", {{"text", "locked"}}).code(), "VAULT_LOCKED");
    EXPECT_FALSE(board->text());
}

// The copied value is remembered before the vault slot is let go: a lock waiting for the slot
// finds it and takes it off the clipboard.
TEST_F(RecordCommands, ALockRightAfterTheCopyTakesTheValueOff) {
    const std::string id = create_id("Bank");
    const std::string password = field_id(id, "password");
    // Declared outside the timer hook because it must outlive the copy: a thread still joinable
    // when destroyed ends the program, so the test joins it below.
    std::thread locker;
    // Replaces the fixture's timer hook. It drops the callback and reports success, so no timer
    // can clear the clipboard and hide a lock that missed the value.
    clipboard::install(board, [&](std::uint32_t, std::function<void()>) {
        // Runs inside the copy, with the vault slot held: the lock must wait for the slot.
        locker = std::thread([this] { ASSERT_TRUE(lock_internal(state)); });
        return true;
    });
    EXPECT_EQ(ok("field_copy", {{"recordId", id}, {"fieldId", password}}), 30);
    // The copy has returned and let go of the slot, so the lock can finish. The checks come after
    // the join; before it they would race with the lock.
    locker.join();
    EXPECT_FALSE(is_open());
    EXPECT_FALSE(board->text());
    // The lock also empties the remembered copy, whereas a timer that clears the clipboard leaves
    // it filled.
    EXPECT_TRUE(state.last_clipboard_copy.empty());
}

TEST_F(RecordCommands, FoldersAndTags) {
    const json work = ok("folder_create", {{"name", "  Work  "}});
    EXPECT_EQ(work["name"], "Work");
    EXPECT_TRUE(work["parentFolderId"].is_null());
    EXPECT_EQ(work["sortOrder"], 0);
    // A parent of null means the same as no parent: the folder is at the top.
    EXPECT_TRUE(ok("folder_create", {{"name", "Top"}, {"parentId", nullptr}})["parentFolderId"].is_null());
    const json child = ok("folder_create", {{"name", "Child"}, {"parentId", work["id"]}});
    EXPECT_EQ(child["parentFolderId"], work["id"]);
    EXPECT_EQ(call("folder_create", {{"name", "Orphan"}, {"parentId", "no-such-folder"}}).code(), "INTERNAL");
    EXPECT_EQ(call("folder_create", {{"name", std::string(121, 'f')}}).code(), "INVALID_INPUT");
    // The limit counts characters, not bytes: 120 characters of two bytes make 240 bytes and are
    // accepted, while 121 plain letters are refused above.
    std::string wide;
    for (int i = 0; i < 120; ++i) wide += "\xc3\xa9";  // 120 characters of two bytes each
    const json long_folder = ok("folder_create", {{"name", wide}});
    // "Work", "Top", "Child" and the long one; the two refused creations left nothing behind.
    EXPECT_EQ(ok("folders_list").size(), 4u);
    EXPECT_TRUE(ok("folder_delete", {{"folderId", long_folder["id"]}}).is_null());

    const json tag = ok("tag_create", {{"name", " urgent "}});
    EXPECT_EQ(tag, json({{"id", tag["id"]}, {"name", "urgent"}, {"recordCount", 0}}));
    // Tag names need not be unique: a second "urgent" is a new tag with its own id, and it is the
    // one left at the end of the test.
    EXPECT_NE(ok("tag_create", {{"name", "urgent"}})["id"], tag["id"]);

    json draft = login("Filed");
    draft["folderId"] = work["id"];
    draft["tagIds"] = json::array({tag["id"]});
    const std::string filed = create(draft)["summary"]["id"];
    ok("record_trash", {{"recordId", filed}, {"trashed", true}});
    json in_work = ok("folders_list");
    EXPECT_EQ(in_work[0]["recordCount"], 0);  // a trashed record is not counted by folders...
    EXPECT_EQ(ok("tags_list")[0]["recordCount"], 1);  // ...but by tags
    ok("record_trash", {{"recordId", filed}, {"trashed", false}});
    EXPECT_EQ(ok("folders_list")[0]["recordCount"], 1);
    // Nothing in the record itself says "work"; the search finds it through the name of its
    // folder.
    EXPECT_EQ(titles({{"query", "work"}}), std::vector<std::string>{"Filed"});

    EXPECT_TRUE(ok("folder_rename", {{"folderId", work["id"]}, {"name", "Office"}}).is_null());
    EXPECT_EQ(ok("folders_list")[0]["name"], "Office");
    EXPECT_TRUE(ok("folder_delete", {{"folderId", work["id"]}}).is_null());
    EXPECT_EQ(call("folder_delete", {{"folderId", work["id"]}}).code(), "RECORD_NOT_FOUND");
    // Starts as false, so the check also fails if deleting the parent took the child folder with
    // it instead of moving it to the top.
    bool child_is_top = false;
    const json folders = ok("folders_list");
    for (const json& f : folders)
        if (f["id"] == child["id"]) child_is_top = f["parentFolderId"].is_null();
    EXPECT_TRUE(child_is_top);
    // Deleting a folder keeps its records and clears their folder.
    EXPECT_TRUE(ok("record_get", {{"recordId", filed}})["summary"]["folderId"].is_null());
    EXPECT_TRUE(titles({{"query", "office"}}).empty());  // the index was rebuilt

    // A renamed tag keeps its records, and the search finds them by the new name at once.
    EXPECT_TRUE(ok("tag_rename", {{"tagId", tag["id"]}, {"name", "  someday  "}}).is_null());
    EXPECT_EQ(ok("tags_list")[0], json({{"id", tag["id"]}, {"name", "someday"}, {"recordCount", 1}}));
    EXPECT_EQ(titles({{"query", "someday"}}), std::vector<std::string>{"Filed"});
    EXPECT_TRUE(titles({{"query", "urgent"}}).empty());

    EXPECT_TRUE(ok("tag_delete", {{"tagId", tag["id"]}}).is_null());
    // Deleting a tag takes it off the record, which itself stays.
    EXPECT_EQ(ok("record_get", {{"recordId", filed}})["summary"]["tagIds"], json::array());
    EXPECT_EQ(ok("tags_list").size(), 1u);
}

}  // namespace
}  // namespace qf::commands::test
