// Where remote objects are kept: a storage interface that names an object by vault pseudonym,
// object id and sequence number and moves its bytes unread, and its implementation over a local
// folder tree that other devices reach too (a network share, a USB drive, a folder kept in step
// by a file-synchronisation tool):
//
//   {root}/{vault}/objects/{object_id}/{seq}.json
//   {root}/{vault}/revoked/{device_id}/{signer_id}.json   a notice to a revoked device
//   {root}/{vault}/hints/{device_id}/{n}.json              what a device wrote (src/sync/hints.hpp)
//
// Everything found in that folder is outside input: a planted symbolic link is never followed
// below the root, only regular files are read, every read is capped, and an object once published
// is never replaced, so two devices that pick the same sequence number cannot overwrite each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qf::sync {

// The largest object read (32 MiB); a file of exactly this size is read.
inline constexpr std::uint64_t kMaxObjectBytes = 33'554'432;

// The largest sequence number an object may have. Anything above it is no object of ours, so a
// planted name cannot push a revision to the edge of the integer range; a device making one
// revision a second would need tens of thousands of years to reach it.
inline constexpr std::int64_t kMaxRevision = 1'000'000'000'000;

// The sequence numbers an object folder holds: the newest, and all of them newest first, so that
// a reader can fall back on an older object when newer ones are refused.
struct ObjectHead {
    std::string object_id;
    std::int64_t seq = 0;
    std::vector<std::int64_t> seqs;
    bool operator==(const ObjectHead&) const = default;
};

// A copy that a file-synchronisation tool made of an object file when two devices wrote the same
// sequence number before either saw the other's ("7.sync-conflict-20261216-101010-ABCDEFG.json",
// "7 (conflicted copy).json"): the tool kept one object under the name and this one beside it.
struct ObjectCopy {
    std::string object_id;
    std::int64_t seq = 0;
    std::string name;
    bool operator==(const ObjectCopy&) const = default;
};

// What a listing found: the head of every object, the object folders that could not be read (the
// run reports them and goes on with the rest), and the copies beside the objects.
struct Listing {
    std::vector<ObjectHead> heads;
    std::vector<std::string> unreadable;
    std::vector<ObjectCopy> copies;
};

// One object of a batch to publish, its bytes borrowed from the caller.
struct ObjectToPut {
    std::string_view object_id;
    std::int64_t seq = 0;
    ByteView bytes;
};

// The hint of a batch (src/sync/hints.hpp), published with it; its device's hint kept_hints numbers
// older is removed once it is in place.
struct HintToPut {
    std::string_view device_id;
    std::int64_t seq = 0;
    ByteView bytes;
    std::int64_t kept_hints = 0;
};

// The hints of the device folders under hints/ a reader asked for, by device id, their numbers
// ascending. A store without hints answers `kept` false, and so does a vault folder whose hints/
// this device cannot make or open (planted as a file, say). A device folder that is not there is
// left out; one that cannot be read (planted unreadable, or not a folder) is left out and counted in
// `unreadable`. Folders of devices nobody asked for are never looked at, however many are planted.
struct HintFolders {
    bool kept = false;
    std::map<std::string, std::vector<std::int64_t>, std::less<>> devices;
    std::uint32_t unreadable = 0;
};

enum class PutOutcome {
    Published,
    // An object with that sequence number is there already (another device's, most likely); it
    // was left as it is. The caller re-lists and retries with a higher number.
    AlreadyExists,
};

class SyncAdapter {
public:
    virtual ~SyncAdapter() = default;
    // The object's bytes; a run may ask for several objects at once from a few threads.
    // SYNC_UNAVAILABLE "object missing" when there is none, "object too large"
    // past kMaxObjectBytes, "object is not a regular file" for a link, folder, FIFO or device.
    virtual VaultResult<Bytes> get_object(std::string_view vault, std::string_view object_id, std::int64_t seq) = 0;
    // The same, refused ("object too large") past max_bytes before more than that is read; and the
    // object file's size as it stands, without reading it (a store that cannot tell answers
    // kMaxObjectBytes), so that a reader can count what it is about to hold before it reads.
    virtual VaultResult<Bytes> get_object_within(std::string_view vault, std::string_view object_id,
                                                 std::int64_t seq, std::uint64_t max_bytes);
    virtual VaultResult<std::uint64_t> object_size(std::string_view vault, std::string_view object_id,
                                                   std::int64_t seq);
    // Publishes the bytes whole under that sequence number, never replacing an existing object.
    virtual VaultResult<PutOutcome> put_object(std::string_view vault, std::string_view object_id, std::int64_t seq,
                                               ByteView bytes) = 0;
    // Publishes each object as put_object does and answers their outcomes in order, then, when a
    // hint is given, the hint's: it is published as put_hint does, before the objects. The local
    // folder flushes the batch and its hint together; a store without batches puts them one by one.
    virtual VaultResult<std::vector<PutOutcome>> put_objects(std::string_view vault,
                                                             std::span<const ObjectToPut> objects,
                                                             const HintToPut* hint = nullptr);
    // Every object of the vault with its sequence numbers (1 to kMaxRevision), unsorted. A vault
    // never written, or a root that does not exist, lists empty. The local folder's listing also
    // removes the temporary files that writers killed while publishing left in the object folders.
    virtual VaultResult<Listing> list_objects(std::string_view vault) = 0;
    // The same for only the named object folders; a folder that is not there is left out.
    virtual VaultResult<Listing> list_object_folders(std::string_view vault, std::span<const std::string> object_ids);
    // The hint folders of this device and of the named others. The own device's folder is made
    // first when the vault's folder exists, so that other devices see that this one writes hints
    // even before it pushes anything.
    virtual VaultResult<HintFolders> list_hints(std::string_view vault, std::string_view own_device,
                                                std::span<const std::string> others);
    // A hint's bytes (at most max_bytes), and its publication, whole and never replacing one; a
    // published hint removes the device's hint kept_hints numbers older. A store without hints
    // reads none and publishes nothing.
    virtual VaultResult<Bytes> get_hint(std::string_view vault, std::string_view device_id, std::int64_t seq,
                                        std::uint64_t max_bytes);
    virtual VaultResult<PutOutcome> put_hint(std::string_view vault, std::string_view device_id, std::int64_t seq,
                                             ByteView bytes, std::int64_t kept_hints);
    // The bytes of a copy the listing named, read as an object is; and its removal once the run
    // has taken it back. A store whose listing names no copies has none to read or remove.
    virtual VaultResult<Bytes> get_copy(std::string_view vault, const ObjectCopy& copy);
    virtual VaultResult<void> remove_copy(std::string_view vault, const ObjectCopy& copy);
    // A notice for another device from the signing device, published whole and never replaced;
    // and the notices addressed to one device (at most max_count, each at most max_bytes; a file
    // that cannot be read is left out). A store without notices publishes nothing and lists none.
    virtual VaultResult<PutOutcome> put_notice(std::string_view vault, std::string_view device_id,
                                               std::string_view signer_id, ByteView bytes);
    virtual VaultResult<std::vector<Bytes>> list_notices(std::string_view vault, std::string_view device_id,
                                                         std::uint64_t max_bytes, std::size_t max_count);
};

// The adapter over a folder tree. It holds the root path and nothing else between calls.
class LocalFolderAdapter final : public SyncAdapter {
public:
    explicit LocalFolderAdapter(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const noexcept { return root_; }

    VaultResult<Bytes> get_object(std::string_view vault, std::string_view object_id, std::int64_t seq) override;
    VaultResult<Bytes> get_object_within(std::string_view vault, std::string_view object_id, std::int64_t seq,
                                         std::uint64_t max_bytes) override;
    VaultResult<std::uint64_t> object_size(std::string_view vault, std::string_view object_id,
                                           std::int64_t seq) override;
    VaultResult<PutOutcome> put_object(std::string_view vault, std::string_view object_id, std::int64_t seq,
                                       ByteView bytes) override;
    VaultResult<std::vector<PutOutcome>> put_objects(std::string_view vault, std::span<const ObjectToPut> objects,
                                                     const HintToPut* hint = nullptr) override;
    VaultResult<Listing> list_objects(std::string_view vault) override;
    VaultResult<Listing> list_object_folders(std::string_view vault, std::span<const std::string> object_ids) override;
    VaultResult<HintFolders> list_hints(std::string_view vault, std::string_view own_device,
                                        std::span<const std::string> others) override;
    VaultResult<Bytes> get_hint(std::string_view vault, std::string_view device_id, std::int64_t seq,
                                std::uint64_t max_bytes) override;
    VaultResult<PutOutcome> put_hint(std::string_view vault, std::string_view device_id, std::int64_t seq,
                                     ByteView bytes, std::int64_t kept_hints) override;
    VaultResult<Bytes> get_copy(std::string_view vault, const ObjectCopy& copy) override;
    VaultResult<void> remove_copy(std::string_view vault, const ObjectCopy& copy) override;
    VaultResult<PutOutcome> put_notice(std::string_view vault, std::string_view device_id, std::string_view signer_id,
                                       ByteView bytes) override;
    VaultResult<std::vector<Bytes>> list_notices(std::string_view vault, std::string_view device_id,
                                                 std::uint64_t max_bytes, std::size_t max_count) override;

private:
    VaultResult<Bytes> read_in_object_folder(std::string_view vault, std::string_view object_id,
                                             const std::string& name, std::uint64_t max_bytes = kMaxObjectBytes);
    std::filesystem::path root_;
};

namespace adapter {

// 1 to 128 characters, each of A-Z a-z 0-9 "_" "-"; otherwise SYNC_UNAVAILABLE "unsafe path component".
VaultResult<void> check_path_component(std::string_view text);

// "{seq}.json" with seq in decimal, no leading zeros, "-" when negative.
std::string object_file_name(std::int64_t seq);

// The sequence number of an object file name, only in the exact form object_file_name writes, so
// that every number listed names a file get_object finds ("007.json", "+7.json", temporary files
// and the conflict copies that synchronisation tools leave are not objects).
std::optional<std::int64_t> parse_object_file_name(std::string_view name);

// The sequence number of the object a tool's copy was made of: a name that begins with the
// number as object_file_name writes it, then "." or " " and more, and ends in ".json" without
// being an object file name itself. Temporary files (a leading ".") are no copies.
std::optional<std::int64_t> parse_copy_file_name(std::string_view name);

}  // namespace adapter
}  // namespace qf::sync
