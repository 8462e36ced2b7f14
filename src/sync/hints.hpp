// What each device tells the others of the objects it writes, so that a run with little to do need
// not list every record folder of the vault:
//
//   {root}/{vault}/hints/{device_id}/{n}.json   the objects one push batch wrote, n = 1, 2, 3...
//
// A device publishes a batch's hint before the batch's objects, whole and never replaced, and
// removes its own hints once many newer ones stand beside them. A reader remembers, per device, up
// to which hint it has seen everything named (sync_journal.device_heads_json), and examines only the
// record folders named in later hints. A hint is only a hint: the objects it names are fetched and
// checked like any other, and whatever hints leave out is found by the full listing a run falls
// back to: with nothing remembered, a trusted device without hints (an older build), a change of
// trust, hints that are damaged, missing or out of step, and at least once a day. A hint whose
// object has not arrived yet (a file-synchronisation tool delivers in any order) stays unseen and is
// looked at again by every run until the object is there, or until a day's whole listing finds a
// device so far behind that its cursor is moved to its newest hint; meanwhile a change here to a
// record it names waits to be pushed (until the day's whole listing at most), so that it does not
// go above the other device's change unseen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/stored.hpp"

namespace qf::sync {

struct HintEntry {
    std::string id;        // the record id (the object folder)
    std::int64_t rev = 0;  // the revision the object was published at or above
    bool operator==(const HintEntry&) const = default;
};

struct HintSegment {
    std::uint8_t v = 1;
    std::string vault;      // the vault pseudonym
    std::string device_id;  // the writing device, also the folder's name
    std::int64_t seq = 0;   // the file's number
    std::vector<HintEntry> objects;
    bool operator==(const HintSegment&) const = default;
};

// The largest hint read, and the most objects one names (a push batch writes no more).
inline constexpr std::uint64_t kMaxHintBytes = 64 * 1024;
inline constexpr std::size_t kMaxHintObjects = 512;
// How many of its own hints a device keeps; older ones are removed when a new one is published.
inline constexpr std::int64_t kKeptHints = 256;

Bytes hint_to_bytes(const HintSegment& segment);
// The segment when the bytes are one, for that vault, device and number, with record ids that are
// folder names and revisions in range; nothing otherwise.
std::optional<HintSegment> read_hint(ByteView bytes, std::string_view vault, std::string_view device_id,
                                     std::int64_t seq);

// Up to which hint of a device a reader has seen every object named.
struct HintCursor {
    std::string device;
    std::int64_t seen = 0;
    bool operator==(const HintCursor&) const = default;
};

// What a reader remembers between runs: when it last listed the whole folder, the devices it trusted
// then (other than itself, sorted), and its cursor per device; and, as a writer, the number of its
// newest hint, so that a number once used is never used again, whatever becomes of its own hint
// files (a reader whose cursor stands on a number would pass over a new hint given it).
struct HintState {
    std::uint8_t v = 1;
    std::int64_t listed_at = 0;  // seconds since 1970, of the process clock
    std::vector<std::string> trusted;
    std::vector<HintCursor> cursors;
    std::int64_t own = 0;
    bool operator==(const HintState&) const = default;
};

// The remembered state; nothing for the column's default '{}', an older form or anything damaged.
std::optional<HintState> read_hint_state(std::string_view text);
std::string hint_state_text(const HintState& state);

// Seconds after which a run lists the whole folder again, whatever the hints say.
inline constexpr std::int64_t kFullListingEvery = 24 * 3600;
// The most hints of all devices a run reads (so at most kMaxOpenHints * kMaxHintBytes bytes), past
// which it lists the whole folder instead and leaves the rest to later runs; and the most record
// folders hints may name for one run. Only the hints of devices this vault trusts are read.
inline constexpr std::size_t kMaxOpenHints = 64;
inline constexpr std::size_t kMaxHintedFolders = 2048;

}  // namespace qf::sync

namespace qf::contracts {
template <>
inline constexpr auto contract<sync::HintEntry> =
    Contract{"HintEntry", Unknown::Ignore, F("id", &sync::HintEntry::id), F("rev", &sync::HintEntry::rev)};
template <>
inline constexpr auto contract<sync::HintSegment> =
    Contract{"HintSegment",
             Unknown::Ignore,
             F("v", &sync::HintSegment::v),
             F("vault", &sync::HintSegment::vault),
             F("device_id", &sync::HintSegment::device_id),
             F("seq", &sync::HintSegment::seq),
             F("objects", &sync::HintSegment::objects)};
template <>
inline constexpr auto contract<sync::HintCursor> =
    Contract{"HintCursor", Unknown::Ignore, F("device", &sync::HintCursor::device), F("seen", &sync::HintCursor::seen)};
template <>
inline constexpr auto contract<sync::HintState> =
    Contract{"HintState",
             Unknown::Ignore,
             F("v", &sync::HintState::v),
             F("listed_at", &sync::HintState::listed_at),
             F("trusted", &sync::HintState::trusted),
             F("cursors", &sync::HintState::cursors),
             F("own", &sync::HintState::own)};
}  // namespace qf::contracts
