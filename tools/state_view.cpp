// The state view of the adapters the host drives, built from the host's records alone.
#include "state_view.h"

#include <cstdio>

#include "host/ndis_objects.h"
#include "host/routine_name.h"

namespace tools {

namespace {

// Formats nanoseconds as milliseconds with three decimals: 1,234,567 ns becomes "1.235 ms".
std::string ms(std::uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f ms", static_cast<double>(ns) / 1e6);
    return text;
}

// The media state the miniport last indicated.
std::string operational_state(const host::Adapter& adapter) {
    // Walks the indications newest first, so the latest media-related indication decides the
    // result, and indications with other codes are passed over.
    for (auto it = adapter.status_indications().rbegin(); it != adapter.status_indications().rend(); ++it) {
        if (it->code == NDIS_STATUS_MEDIA_CONNECT) return "media connected";
        if (it->code == NDIS_STATUS_MEDIA_DISCONNECT) return "media disconnected";
        if (it->code == NDIS_STATUS_LINK_STATE && it->buffer.size() >= 8) {
            // Reads bytes 4 to 7 as a little-endian ULONG, which the size check above makes safe
            // to read; the top byte is widened to ULONG before its 24-bit shift. Bytes 01 00 00 00
            // give 1, reported as connected.
            const ULONG state = static_cast<ULONG>(it->buffer[4] | it->buffer[5] << 8 | it->buffer[6] << 16 |
                                                   static_cast<ULONG>(it->buffer[7]) << 24);
            return state == 1 ? "media connected (link state)"
                              : state == 2 ? "media disconnected (link state)" : "media state unknown (link state)";
        }
    }
    // Reached when there are no indications, or none with one of these three codes.
    return "no media state indicated";
}

// A driver gives its timers one allocation tag: the routine each runs tells them apart.
std::string routine_of(host::NdisHost& ndis, NDIS_HANDLE handle) {
    // A handle that is not among the host's timer objects gives an empty string, so the line shows
    // only the tag.
    const auto found = ndis.objects().timers.find(handle);
    if (found == ndis.objects().timers.end()) return {};
    const std::string name =
        host::routine_name(reinterpret_cast<const void*>(found->second->characteristics.TimerFunction));
    // Returned with a leading space and parentheses so the caller can append it directly after the
    // quoted tag.
    return name.empty() ? std::string() : " (" + name + ")";
}

}  // namespace

// Emits one header line labelled with `when` and the machine's virtual time. Each adapter then
// gets a block: its identity line, its pending OIDs, its armed timers, its send and receive
// counts, and its statistics.
std::vector<std::string> state_view(host::NdisHost& ndis, host::Machine& machine, const std::string& when) {
    std::vector<std::string> lines;
    lines.push_back("state " + when + " at " + ms(machine.now_ns()));
    const auto adapters = ndis.adapters();
    // With no adapters, this line is the only one after the header, because the loop below adds
    // nothing.
    if (adapters.empty()) lines.push_back("  no adapter");
    // Fetched once for all adapters; each adapter's pass keeps only the armed timers whose adapter
    // matches.
    const auto timers = ndis.timers();
    for (host::Adapter* adapter : adapters) {
        lines.push_back("  " + adapter->name() + " (" + (adapter->driver() ? adapter->driver()->name() : "no driver") +
                        "): NDIS state " + host::to_string(adapter->state()) + ", " + operational_state(*adapter));
        std::size_t pending = 0;
        for (const auto& oid : adapter->oid_results()) {
            if (oid.completed) continue;
            ++pending;
            // Pended takes precedence over delivered, and a request that is neither is still
            // queued.
            const char* where = oid.pended ? " (pended by the miniport)" : oid.delivered ? " (in the handler)"
                                                                                           : " (queued)";
            lines.push_back("    pending OID " + host::oid_text(oid.args.oid) + where);
        }
        if (pending == 0) lines.push_back("    pending OIDs: none");
        std::size_t armed = 0;
        for (const auto& timer : timers) {
            if (timer.adapter != adapter || !timer.armed) continue;
            ++armed;
            // The tag is printed as four characters, low byte first, so 0x64636261 prints as abcd;
            // eight bytes hold the four characters and the terminator.
            char tag[8];
            std::snprintf(tag, sizeof(tag), "%c%c%c%c", static_cast<char>(timer.tag & 0xFF),
                          static_cast<char>(timer.tag >> 8 & 0xFF), static_cast<char>(timer.tag >> 16 & 0xFF),
                          static_cast<char>(timer.tag >> 24 & 0xFF));
            // The due time appears only when due_ns holds a value, and the period only when
            // period_ms is nonzero.
            lines.push_back(std::string("    timer '") + tag + "'" +
                            routine_of(ndis, timer.handle) + " armed" +
                            (timer.due_ns ? ", due at " + ms(*timer.due_ns) : "") +
                            (timer.period_ms ? ", every " + std::to_string(timer.period_ms) + " ms" : ""));
        }
        if (armed == 0) lines.push_back("    timers armed: none");
        lines.push_back("    sends outstanding " + std::to_string(adapter->outstanding_sends()) +
                        ", receives held by NDIS " + std::to_string(adapter->held_receives()));
        // Sends are counted by frames, and only completed sends are counted: a completed list of
        // three frames adds 3 to one counter, according to its status.
        std::size_t send_ok = 0, send_failed = 0, receive_frames = 0, receive_bytes = 0;
        for (const auto& send : adapter->sends())
            if (send.completed) (send.status == NDIS_STATUS_SUCCESS ? send_ok : send_failed) += send.frames.size();
        // Receives are counted whatever their state, and bytes are summed over each frame's size.
        for (const auto& receive : adapter->receives()) {
            receive_frames += receive.frames.size();
            for (const auto& frame : receive.frames) receive_bytes += frame.size();
        }
        std::size_t oid_failed = 0;
        // Requests that are still pending count in the total below but never as failures.
        for (const auto& oid : adapter->oid_results())
            if (oid.completed && oid.status != NDIS_STATUS_SUCCESS) ++oid_failed;
        lines.push_back("    statistics: frames sent " + std::to_string(send_ok) + " (failed " +
                        std::to_string(send_failed) + "), frames received " + std::to_string(receive_frames) + " (" +
                        std::to_string(receive_bytes) + " bytes), OID requests " +
                        std::to_string(adapter->oid_results().size()) + " (failed " + std::to_string(oid_failed) +
                        "), status indications " + std::to_string(adapter->status_indications().size()) +
                        ", error-log entries " + std::to_string(adapter->error_log().size()));
    }
    return lines;
}

}  // namespace tools
