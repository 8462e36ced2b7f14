// Calls through the dispatcher, as the shell makes them, and the parts of their replies.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/commands/dispatcher.hpp"

namespace qf::commands::test {

struct Answer {
    Reply reply;
    bool ok() const { return reply.kind == Reply::Kind::Ok; }
    nlohmann::json value() const { return nlohmann::json::parse(reply.json); }
    // The error object's code, or the reply in angle brackets when it is no error object.
    std::string code() const {
        if (reply.kind != Reply::Kind::Error) return "<" + reply.json + ">";
        return value().at("code").get<std::string>();
    }
    // The error's technical text ("" when null).
    std::string technical() const {
        const auto t = value().at("technical");
        return t.is_null() ? "" : t.get<std::string>();
    }
};

inline Answer call(Dispatcher& d, std::string_view command, const nlohmann::json& args) {
    std::promise<Reply> done;
    auto answer = done.get_future();
    d.dispatch(command, args.dump(), [&](Reply r) { done.set_value(std::move(r)); });
    return {answer.get()};
}

}  // namespace qf::commands::test
