// The arguments of the shell's own commands, read from the page's JSON text. The dialogs and the
// opener have always taken their arguments loosely: a value of the wrong type counts as absent, an
// unknown key is ignored, and text that is not a JSON object reads as no arguments at all. The
// commands then decide what an absent value means (a default, or a refusal).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/contract.hpp"

namespace qf::shell::plugins {

// {name, extensions}: a filter lacking either is left out.
struct FileFilter {
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> extensions;  // the ones that are texts
};
// "plugin:dialog|open" and "plugin:dialog|save": {options: {title?, directory?, multiple?,
// defaultPath?, filters?}}; the save dialog ignores directory and multiple.
struct DialogOptions {
    std::optional<std::string> title;
    std::optional<bool> directory;
    std::optional<bool> multiple;
    std::optional<std::string> defaultPath;
    std::optional<std::vector<FileFilter>> filters;  // the ones that are objects
};
struct FileDialogArgs {
    std::optional<DialogOptions> options;
};
// "plugin:dialog|message": {message, title?, kind?}
struct MessageArgs {
    std::optional<std::string> message;
    std::optional<std::string> title;
    std::optional<std::string> kind;
};
// "plugin:opener|open_url": {url}
struct OpenUrlArgs {
    std::optional<std::string> url;
};
// "plugin:opener|reveal_item_in_dir": {path}
struct RevealArgs {
    std::optional<std::string> path;
};

// Reads a field's value when it has the type the field holds, and leaves the field absent otherwise;
// lists keep the elements that read.
struct Loose {
    template <class M>
    static json::Status read(const json::Value& v, std::optional<M>& out);
};

}  // namespace qf::shell::plugins

namespace qf::contracts {

using shell::plugins::Loose;

template <>
inline constexpr auto contract<shell::plugins::FileFilter> =
    Contract{"FileFilter", Unknown::Ignore, F("name", &shell::plugins::FileFilter::name, Loose{}),
             F("extensions", &shell::plugins::FileFilter::extensions, Loose{})};

template <>
inline constexpr auto contract<shell::plugins::DialogOptions> =
    Contract{"DialogOptions",
             Unknown::Ignore,
             F("title", &shell::plugins::DialogOptions::title, Loose{}),
             F("directory", &shell::plugins::DialogOptions::directory, Loose{}),
             F("multiple", &shell::plugins::DialogOptions::multiple, Loose{}),
             F("defaultPath", &shell::plugins::DialogOptions::defaultPath, Loose{}),
             F("filters", &shell::plugins::DialogOptions::filters, Loose{})};

template <>
inline constexpr auto contract<shell::plugins::FileDialogArgs> =
    Contract{"FileDialogArgs", Unknown::Ignore, F("options", &shell::plugins::FileDialogArgs::options, Loose{})};

template <>
inline constexpr auto contract<shell::plugins::MessageArgs> =
    Contract{"MessageArgs", Unknown::Ignore, F("message", &shell::plugins::MessageArgs::message, Loose{}),
             F("title", &shell::plugins::MessageArgs::title, Loose{}),
             F("kind", &shell::plugins::MessageArgs::kind, Loose{})};

template <>
inline constexpr auto contract<shell::plugins::OpenUrlArgs> =
    Contract{"OpenUrlArgs", Unknown::Ignore, F("url", &shell::plugins::OpenUrlArgs::url, Loose{})};

template <>
inline constexpr auto contract<shell::plugins::RevealArgs> =
    Contract{"RevealArgs", Unknown::Ignore, F("path", &shell::plugins::RevealArgs::path, Loose{})};

}  // namespace qf::contracts

namespace qf::shell::plugins {

namespace detail {
template <class M>
std::optional<M> loose(const json::Value& v) {
    if constexpr (std::is_same_v<M, std::string>) {
        if (!v.is_string()) return std::nullopt;
        return std::string(v.text());
    } else if constexpr (std::is_same_v<M, bool>) {
        if (!v.is_bool()) return std::nullopt;
        return v.as_bool();
    } else if constexpr (contracts::is_vector<M>::value) {
        if (!v.is_array()) return std::nullopt;
        M out;
        for (const auto& item : v.items()) {
            if (auto element = loose<typename M::value_type>(item)) out.push_back(std::move(*element));
        }
        return out;
    } else {
        static_assert(contracts::HasContract<M>, "no loose reader for this type");
        // Only the object form: the dialogs never took their options as a list.
        if (!v.is_object()) return std::nullopt;
        auto read = contracts::read<M>(v);
        if (!read) return std::nullopt;  // not reached: every field reads loosely
        return std::move(*read);
    }
}
}  // namespace detail

template <class M>
json::Status Loose::read(const json::Value& v, std::optional<M>& out) {
    out = detail::loose<M>(v);
    return {};
}

// The arguments of one command from the page's JSON text; all absent when the text is no JSON
// object, or holds more values than any page may send.
template <class T>
T read_args(std::string_view text) {
    json::ParseOptions options;
    options.max_values = json::max_outside_values;
    const auto doc = json::parse(text, options);
    if (!doc) return T{};
    return detail::loose<T>(doc->root()).value_or(T{});
}

}  // namespace qf::shell::plugins
