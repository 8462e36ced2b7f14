// The folder as a store without hints sees it, as an older build writes and reads it.
#pragma once

#include <filesystem>

#include "src/sync/adapter.hpp"

namespace qf::testing {

class WithoutHints final : public sync::SyncAdapter {
public:
    explicit WithoutHints(std::filesystem::path root) : inner_(std::move(root)) {}
    VaultResult<Bytes> get_object(std::string_view v, std::string_view o, std::int64_t s) override {
        return inner_.get_object(v, o, s);
    }
    VaultResult<sync::PutOutcome> put_object(std::string_view v, std::string_view o, std::int64_t s,
                                             ByteView bytes) override {
        return inner_.put_object(v, o, s, bytes);
    }
    VaultResult<sync::Listing> list_objects(std::string_view v) override { return inner_.list_objects(v); }

private:
    sync::LocalFolderAdapter inner_;
};

}  // namespace qf::testing
