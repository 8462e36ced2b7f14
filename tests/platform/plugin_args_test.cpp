// The dialogs' and the opener's arguments as the page writes them, odd ones included: a value of the
// wrong type is absent, unknown keys are ignored, and text that is no JSON object is no arguments.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/platform/plugin_args.hpp"

namespace qf::shell::plugins {
namespace {

using Text = std::optional<std::string>;

TEST(PluginArgs, TextArgumentsReadOnlyFromAStringInAnObject) {
    struct Case {
        const char* json;
        Text expected;
    };
    const Case cases[] = {
        {R"({"url":"https://example.org/"})", "https://example.org/"},
        {R"({"url":"a\n\"b\"\u00e9"})", "a\n\"b\"\xc3\xa9"},
        {R"({"url":"first","url":"last"})", "last"},
        {R"({"url":"x","other":[1,{"y":null}]})", "x"},
        {R"({"url":5})", std::nullopt},
        {R"({"url":null})", std::nullopt},
        {R"({"url":["x"]})", std::nullopt},
        {R"({"URL":"x"})", std::nullopt},
        {R"(["x"])", std::nullopt},
        {R"("x")", std::nullopt},
        {R"({"url":"x",})", std::nullopt},
        {"", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_args<OpenUrlArgs>(c.json).url, c.expected) << c.json;
        // The other one-text commands read the same way.
        std::string path_json = c.json;
        for (auto at = path_json.find("url"); at != std::string::npos; at = path_json.find("url", at))
            path_json.replace(at, 3, "path");
        EXPECT_EQ(read_args<RevealArgs>(path_json).path, c.expected) << path_json;
    }
}

TEST(PluginArgs, MessageKeepsEachTextThatIsOne) {
    const MessageArgs full = read_args<MessageArgs>(R"({"kind":"error","title":"T","message":"M","x":1})");
    EXPECT_EQ(full.message, "M");
    EXPECT_EQ(full.title, "T");
    EXPECT_EQ(full.kind, "error");
    const MessageArgs odd = read_args<MessageArgs>(R"({"message":"M","title":false,"kind":{"a":1}})");
    EXPECT_EQ(odd.message, "M");
    EXPECT_EQ(odd.title, std::nullopt);
    EXPECT_EQ(odd.kind, std::nullopt);
    EXPECT_EQ(read_args<MessageArgs>(R"({"title":"T"})").message, std::nullopt);
}

TEST(PluginArgs, DialogOptionsAndFilters) {
    const auto options = [](const char* json) { return read_args<FileDialogArgs>(json).options; };
    EXPECT_EQ(options("{}"), std::nullopt);
    EXPECT_EQ(options(R"({"options":null})"), std::nullopt);
    EXPECT_EQ(options(R"({"options":["t",true]})"), std::nullopt) << "only the object form";

    const auto read = options(
        R"({"options":{"title":"Pick","directory":true,"multiple":"yes","defaultPath":"/tmp/a.json","mode":1,
           "filters":[{"name":"JSON","extensions":["json",7,"txt"]},
                      {"name":"No list","extensions":"json"},
                      {"extensions":["csv"]},
                      "not a filter",
                      {"name":"Empty","extensions":[]}]}})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->title, "Pick");
    EXPECT_EQ(read->directory, true);
    EXPECT_EQ(read->multiple, std::nullopt);
    EXPECT_EQ(read->defaultPath, "/tmp/a.json");
    ASSERT_TRUE(read->filters);
    const std::vector<FileFilter>& filters = *read->filters;
    ASSERT_EQ(filters.size(), 4u) << "the element that is no object is left out";
    EXPECT_EQ(filters[0].name, "JSON");
    EXPECT_EQ(filters[0].extensions, (std::vector<std::string>{"json", "txt"}));
    EXPECT_EQ(filters[1].name, "No list");
    EXPECT_EQ(filters[1].extensions, std::nullopt);
    EXPECT_EQ(filters[2].name, std::nullopt);
    EXPECT_EQ(filters[3].extensions, std::vector<std::string>{});

    EXPECT_EQ(options(R"({"options":{"filters":{"name":"x"}}})")->filters, std::nullopt);
    EXPECT_EQ(options(R"({"options":{"directory":1,"title":null}})")->directory, std::nullopt);
}

// The page is outside input: text holding more values than any call may is read as no arguments,
// refused before a document of them is built (the shell reads these on its main thread).
TEST(PluginArgs, TextWithTooManyValuesIsNoArguments) {
    const auto with_pad = [](std::size_t values) {
        std::string text = R"({"url":"https://example.org/","pad":[0)";
        for (std::size_t k = 1; k < values; ++k) text += ",0";
        return text + "]}";
    };
    // The object, the address, the list and its zeros.
    EXPECT_EQ(read_args<OpenUrlArgs>(with_pad(json::max_outside_values - 3)).url, "https://example.org/");
    EXPECT_EQ(read_args<OpenUrlArgs>(with_pad(json::max_outside_values - 2)).url, std::nullopt);
    EXPECT_EQ(read_args<OpenUrlArgs>(with_pad(10'000'000)).url, std::nullopt);
}

}  // namespace
}  // namespace qf::shell::plugins
