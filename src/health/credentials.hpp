// The credentials of an open vault as the health checks see them, decrypted in memory for the
// length of one run and never stored, and the site label of a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::health {

struct CredentialEntry {
    std::string record_id;
    std::string title;                     // from the record's search-index entry
    std::string updated_at;                // from the record's search-index entry (RFC 3339)
    std::optional<std::string> username;   // first non-empty field of type username
    std::optional<std::string> url;        // first non-empty field of type url
    std::optional<SecretString> password;  // first non-empty field of type password or concealed
    bool has_totp = false;                 // at least one field of type totp_secret
};

// The vault's login, api, database, Wi-Fi and server credentials that are not in the trash
// (archived ones too), in database order. Records whose key does not unwrap or that the search
// index does not hold, and values that do not open, are skipped; a database failure fails.
VaultResult<std::vector<CredentialEntry>> collect_credentials(vault::UnlockedVault& vault);

// The site label of a URL text: the host without scheme, path, port and "www.", lower-cased, and
// of a host with several labels its second-to-last one ("mail.example.com" gives "example").
// None when that label is empty.
std::optional<std::string> site_host(std::string_view url);

}  // namespace qf::health
