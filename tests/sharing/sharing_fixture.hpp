// Helpers of the sharing tests: recipient identities, files, and the audit events written.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "base/b64.hpp"
#include "src/audit/audit.hpp"
#include "src/sharing/recipient.hpp"
#include "tests/records/test_vault.hpp"

namespace qf::sharing::test {

// A recipient as the owner holds it (the key text) and as the recipient holds it (the file).
struct Recipient {
    sharing::GeneratedRecipient made = sharing::generate_recipient_identity();
    DeviceIdentity identity = *read_recipient_identity(made.identity_file.view());
    const std::string& key() const { return made.public_key; }
    std::string_view file() const { return made.identity_file.view(); }
};

inline Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::filesystem::path& p, ByteView bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The newest audit events, newest first: "type summary details".
inline std::vector<std::string> events(testing::TestVault& tv, int limit) {
    auto list = audit::list(tv.db(), tv.id(), &tv.key(vault::Domain::Audit), limit, 0);
    std::vector<std::string> out;
    if (!list) return out;
    for (const auto& e : *list) {
        out.push_back(e.eventType + " " + e.severity + " " + e.summary + (e.detail ? " " + *e.detail : "") +
                      (e.recordId ? " record" : ""));
    }
    return out;
}

}  // namespace qf::sharing::test
