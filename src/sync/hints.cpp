/*
 * Turns hints and the remembered hint state into stored form and back. Reading is all or nothing:
 * whatever fails a check comes back empty, with no reason given.
 */
#include "src/sync/hints.hpp"

#include "src/sync/adapter.hpp"

namespace qf::sync {

Bytes hint_to_bytes(const HintSegment& segment) { return contracts::to_bytes(segment, 64 + 56 * segment.objects.size()); }

std::optional<HintSegment> read_hint(ByteView bytes, std::string_view vault, std::string_view device_id,
                                     std::int64_t seq) {
    // Checked before parsing, so an oversized file costs no parse.
    if (bytes.size() > kMaxHintBytes) return std::nullopt;
    auto read = contracts::read_outside_document<HintSegment>(bytes, 4 * kMaxHintObjects + 16);
    if (!read || read->v != 1 || read->vault != vault || read->device_id != device_id || read->seq != seq ||
        read->objects.size() > kMaxHintObjects)
        return std::nullopt;
    // One bad entry, such as a rev of 0, drops the whole segment, so a caller never takes a
    // shortened list for a complete one.
    for (const HintEntry& e : read->objects)
        if (!adapter::check_path_component(e.id) || e.rev < 1 || e.rev > kMaxRevision) return std::nullopt;
    return std::move(*read);
}

std::optional<HintState> read_hint_state(std::string_view text) {
    auto read = contracts::read_document<HintState>(text);
    if (!read || read->v != 1) return std::nullopt;
    return std::move(*read);
}

std::string hint_state_text(const HintState& state) { return contracts::to_json(state); }

}  // namespace qf::sync
