// Seeds a data directory with one vault full of login records, for measuring the interface
// against a large vault. A development tool only.
//
//   quillfern-seed-vault --data-dir DIR --passphrase TEXT [--records N]
//
// The vault is created, registered and filled the way the program's own commands do it (the
// creation code of vault_create, the record code of record_create with its audit event, revision 1
// and index entry, a thousand records to a transaction), so the test host opens it as any other vault. Its passphrase envelope uses the
// lowest derivation cost the unlock policy accepts, so unlocking it in a test is quick. Record n
// (1 to N) is titled "<service> <n>", so every one of them can be found by its number.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "crypto/kdf.hpp"
#include "passwords/passgen.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"
#include "base/files.hpp"
#include "src/database/database.hpp"
#include "src/records/records.hpp"
#include "src/session/session.hpp"
#include "src/vault/vault.hpp"

namespace {

constexpr std::string_view kFirst[] = {"North", "Blue",  "Silver", "Maple", "Cedar", "Harbor", "Summit",
                                       "River", "Pine",  "Stone",  "Bright", "Swift", "Iron",  "Golden",
                                       "Oak",   "Red",   "Green",  "Lake",  "Sun",   "Star"};
constexpr std::string_view kSecond[] = {"bank",  "mail",   "shop",   "cloud", "net",       "books",   "air",
                                        "games", "health", "energy", "travel", "market",   "media",   "works",
                                        "hub",   "pay",    "tax",    "fitness", "music",   "news"};
constexpr std::string_view kPeople[] = {"alex", "sam", "robin", "kim", "jo", "dana", "lee", "noor", "ari", "mika"};

template <class T, std::size_t N>
constexpr std::size_t size_of(const T (&)[N]) {
    return N;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// 20 characters of a 64-character alphabet from one read of the random source (the generator's
// one read per character would be a good part of the tool's time over many records).
qf::SecretString random_password() {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-!";
    qf::SecretBytes bytes(20);
    qf::random::fill(bytes);
    std::string s(bytes.size(), 'A');
    for (std::size_t k = 0; k < s.size(); ++k) s[k] = alphabet[bytes[k] % alphabet.size()];
    qf::SecretString out(s);
    qf::secure_wipe(s.data(), s.size());
    return out;
}

qf::SecretString random_totp_secret() {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string s(32, 'A');
    for (char& c : s) c = alphabet[qf::random::uniform(static_cast<std::uint32_t>(alphabet.size()))];
    return qf::SecretString(s);
}

// Record n: a login as the interface's login template writes it, with a username, a generated
// password and the website; every tenth has notes, every 25th a one-time password, every 50th is a
// favourite.
qf::records::RecordDraft login_draft(int n) {
    const std::size_t k = static_cast<std::size_t>(n);
    const std::string service =
        std::string(kFirst[k % size_of(kFirst)]) + std::string(kSecond[(k / size_of(kFirst)) % size_of(kSecond)]);
    const std::string person(kPeople[(k / 7) % size_of(kPeople)]);
    qf::records::RecordDraft d;
    d.recordType = "login";
    d.title = service + " " + std::to_string(n);
    d.favourite = n % 50 == 0;
    std::int64_t order = 0;
    d.fields.push_back({std::nullopt, "username", "Username",
                        qf::SecretString(person + "." + std::to_string(n % 97) + "@example.org"), false, order++});
    d.fields.push_back({std::nullopt, "password", "Password", random_password(), true, order++});
    d.fields.push_back({std::nullopt, "url", "Website",
                        qf::SecretString("https://www." + lower(service) + ".example/login"), false, order++});
    if (n % 25 == 0) d.fields.push_back({std::nullopt, "totp_secret", "One-time password", random_totp_secret(), true, order++});
    if (n % 10 == 0)
        d.fields.push_back({std::nullopt, "multiline", "Notes",
                            qf::SecretString("Shared with " + person + ".\nSecurity questions are in the paper file."),
                            false, order++});
    return d;
}

int usage() {
    std::cerr << "usage: quillfern-seed-vault --data-dir DIR --passphrase TEXT [--records N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path data_dir;
    std::string passphrase;
    long records = 10'000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--data-dir") {
            data_dir = value;
        } else if (arg == "--passphrase") {
            passphrase = value;
        } else if (arg == "--records") {
            char* end = nullptr;
            records = std::strtol(value.c_str(), &end, 10);
            if (end == value.c_str() || *end != '\0' || records < 0 || records > 1'000'000) return usage();
        } else {
            return usage();
        }
    }
    if (argc % 2 == 0 || data_dir.empty() || passphrase.empty()) return usage();

    const auto started = std::chrono::steady_clock::now();
    if (auto r = qf::files::create_private_dirs(data_dir); !r) {
        std::cerr << "cannot create " << data_dir.string() << ": " << r.error().message() << "\n";
        return 1;
    }
    // The place and name vault_create gives a new vault.
    const std::filesystem::path dir = data_dir / "vaults" / ("vault-" + qf::uuid::new_v4_string().substr(0, 8));
    const qf::KdfParams floor{"argon2id", 1, 8192, 1, 1};
    auto vault = qf::session::create_vault(dir, "Seeded", passphrase, floor);
    if (!vault) {
        std::cerr << "create: " << vault.error().message() << "\n";
        return 1;
    }
    if (auto r = qf::vault::registry::upsert(data_dir, vault->vault_id, dir); !r) {
        std::cerr << "registry: " << r.error().message() << "\n";
        return 1;
    }
    // The records are written in batches of one transaction each: every record's own writes and
    // its audit event still commit together (nested inside the batch), but the log is written and
    // synced once per batch instead of once per record.
    constexpr int kBatch = 1000;
    // A batch changes more pages than the default page cache holds; a larger cache keeps them in
    // memory until the commit instead of spilling them to the log and reading them back.
    if (auto r = qf::database::exec_batch(vault->conn, "PRAGMA cache_size = -65536"); !r) {
        std::cerr << "cache: " << r.error().message() << "\n";
        return 1;
    }
    for (int start = 1; start <= records; start += kBatch) {
        auto batch = qf::database::Transaction::begin(vault->conn);
        if (!batch) {
            std::cerr << "begin: " << batch.error().message() << "\n";
            return 1;
        }
        for (int n = start; n < start + kBatch && n <= records; ++n) {
            if (auto r = qf::records::create_record(*vault, login_draft(n)); !r) {
                std::cerr << "record " << n << ": " << r.error().message() << "\n";
                return 1;
            }
        }
        if (auto r = batch->commit(); !r) {
            std::cerr << "commit: " << r.error().message() << "\n";
            return 1;
        }
    }
    const std::string vault_id = vault->vault_id;
    if (auto r = qf::vault::lock(std::move(*vault)); !r) {
        std::cerr << "lock: " << r.error().message() << "\n";
        return 1;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::cout << "seeded vault " << vault_id << " in " << dir.string() << " with " << records << " records in "
              << ms << " ms" << std::endl;
    return 0;
}
