// The firmware's WMM commands (traffic streams, queue configuration and statistics, status) and its block-ack
// commands, answered for the simulated air peer; the WMM and peer events.
#include <algorithm>

#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_bytes.h"

namespace wlan_fw {

namespace {

// Offsets in these commands are counted from here, the end of the host command header.
constexpr std::size_t kBody = kHostCmdHeaderSize;
// The stored parameter element is reported only when it is exactly this long.
constexpr std::size_t kWmmParamValueSize = 24;
constexpr std::size_t kQueueStatusValueSize = 6;

// Compares against the whole command, header included, so the fixed sizes below cover the header
// too.
bool size_at_least(const ByteReader& in, std::size_t size) { return in.size() >= size; }

}  // namespace

// WMM_TS_STATUS: the 8-byte status record comes back as sent.
FirmwareSim::Reply FirmwareSim::cmd_wmm_ts_status(const Request& request) {
    // A command of any other size is echoed with the malformed result and is not counted.
    if (!expect_size(request, kWmmTsStatusSize)) return echo(request, kResultMalformed);
    ++state_.wmm.ts_status_seen;
    return echo(request);
}

// ADDTS: the TSPEC the host sent comes back with the AP's status; the stream is kept until a DELTS.
FirmwareSim::Reply FirmwareSim::cmd_wmm_addts(const Request& request) {
    const ByteReader in(request.command);
    if (!size_at_least(in, kWmmAddtsFixedSize)) return malformed(request, "ADDTS shorter than its fixed part");
    // The host must leave the result word at kBody and the IEEE status byte at kBody+9 zero; the
    // firmware fills in the status.
    if (in.u32(kBody) != 0 || in.u8(kBody + 9) != 0) return malformed(request, "ADDTS with result or status set");
    // The TSPEC is everything after the fixed part, starting at kBody+10.
    const auto tspec = in.bytes(kBody + 10, in.size() - kWmmAddtsFixedSize);
    Reply reply = echo(request);
    put_u8(reply.response, kBody + 9, state_.wmm.addts_ieee_status);
    // A refused ADDTS stores nothing. The same TSPEC added twice is kept twice.
    if (state_.wmm.addts_ieee_status == 0) state_.wmm.tspecs.emplace_back(tspec.begin(), tspec.end());
    return reply;
}

// DELTS: the stream whose TSPEC matches is dropped.
FirmwareSim::Reply FirmwareSim::cmd_wmm_delts(const Request& request) {
    const ByteReader in(request.command);
    if (!size_at_least(in, kWmmDeltsFixedSize)) return malformed(request, "DELTS shorter than its fixed part");
    const auto tspec = in.bytes(kBody + 6, in.size() - kWmmDeltsFixedSize);
    const std::vector<std::uint8_t> wanted(tspec.begin(), tspec.end());
    // Removes every stored TSPEC equal to this one byte for byte. If none matches, nothing changes
    // and the command still echoes success.
    std::erase(state_.wmm.tspecs, wanted);
    return echo(request);
}

FirmwareSim::Reply FirmwareSim::cmd_wmm_queue_config(const Request& request) {
    if (!expect_size(request, kWmmQueueConfigSize)) return echo(request, kResultMalformed);
    // Overwrites all of queue_config with the same number of bytes taken from the start of the
    // body.
    const auto fields = ByteReader(request.command).bytes(kBody, state_.wmm.queue_config.size());
    std::copy(fields.begin(), fields.end(), state_.wmm.queue_config.begin());
    return echo(request);
}

// WMM_QUEUE_STATS: the selector byte must carry bit 0; the fields come back as sent.
FirmwareSim::Reply FirmwareSim::cmd_wmm_queue_stats(const Request& request) {
    if (!expect_size(request, kWmmQueueStatsSize)) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    // The selector byte is at kBody+4.
    if ((in.u8(kBody + 4) & 0x01) == 0) return malformed(request, "queue statistics selector without bit 0");
    if (in.u16(kBody + 35) != 0) return malformed(request, "queue statistics with its last two bytes set");
    ++state_.wmm.queue_stats_seen;
    return echo(request);
}

// Builds one queue-status TLV per AC, in index order, with the value {ac, disabled, 0, 0,
// flow_required, flow_created}. It then adds the parameter-element TLV only if param_ie holds 24
// bytes. Both WMM_GET_STATUS and the status-changed event use this.
std::vector<std::uint8_t> FirmwareSim::wmm_status_tlvs() const {
    std::vector<std::uint8_t> tlvs;
    for (std::uint8_t ac = 0; ac < state_.wmm.ac_status.size(); ++ac) {
        const WmmState::AcStatus& s = state_.wmm.ac_status[ac];
        const std::uint8_t value[kQueueStatusValueSize] = {ac, s.disabled, 0, 0, s.flow_required, s.flow_created};
        put_tlv(tlvs, tlvs.size(), kTlvWmmQueueStatus, value);
    }
    if (state_.wmm.param_ie.size() == kWmmParamValueSize) put_tlv(tlvs, tlvs.size(), kTlvWmmParamIe, state_.wmm.param_ie);
    return tlvs;
}

// WMM_GET_STATUS: 84 zero bytes out; the queue status of each AC and the parameter element back.
FirmwareSim::Reply FirmwareSim::cmd_wmm_get_status(const Request& request) {
    if (!expect_size(request, kWmmGetStatusSize)) return echo(request, kResultMalformed);
    // Every byte after the header must be zero.
    const auto body = ByteReader(request.command).bytes(kBody, kWmmGetStatusSize - kBody);
    if (std::any_of(body.begin(), body.end(), [](std::uint8_t b) { return b != 0; }))
        return malformed(request, "WMM_GET_STATUS with a non-zero body");
    // The reply is built fresh rather than echoed: header-sized space followed only by the status
    // TLVs.
    Reply reply;
    reply.response.resize(kBody);
    put_bytes(reply.response, kBody, wmm_status_tlvs());
    return reply;
}

// ADDBA request: the peer answers with its status; the firmware's result byte is the peer's too.
FirmwareSim::Reply FirmwareSim::cmd_addba_req(const Request& request) {
    if (!expect_size(request, kAddbaReqSize)) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    // Request layout: result byte at kBody, peer address at +1, dialog token at +7, parameter set
    // at +8, then a word at +10 and the starting sequence at +12.
    if (in.u8(kBody) != 0) return malformed(request, "ADDBA request with its result byte set");
    if (in.u8(kBody + 7) == 0) return malformed(request, "ADDBA request with dialog token 0");
    const std::uint16_t param = in.u16(kBody + 8);
    // The parameter set needs bit 0 clear and bit 1 set. For example, 0x1002 passes, with TID
    // (bits 2–5) 0 and buffer size (bits 6–15) 0x1002>>6 = 64.
    if ((param & 0x0001) != 0 || (param & 0x0002) == 0)
        return malformed(request, "ADDBA parameter set " + hex_text(param) + " is not immediate without A-MSDU");
    if (in.u16(kBody + 12) != 0) return malformed(request, "ADDBA request with a starting sequence number");
    MacAddress peer{};
    const auto address = in.bytes(kBody + 1, peer.size());
    std::copy(address.begin(), address.end(), peer.begin());
    const AirPeerBlockAck& answer = air_peer_.block_ack;
    Reply reply;
    // The answer comes from the air peer's configured block-ack results. The request's word at +10
    // moves to +12, and the parameter set goes to +10.
    put_u8(reply.response, kBody + 0, answer.addba_result);
    put_bytes(reply.response, kBody + 1, address);
    put_u8(reply.response, kBody + 7, in.u8(kBody + 7));
    put_u16(reply.response, kBody + 8, answer.addba_status);
    put_u16(reply.response, kBody + 10, param);
    put_u16(reply.response, kBody + 12, in.u16(kBody + 10));
    put_u16(reply.response, kBody + 14, 0);
    // An agreement is recorded only when both the peer's result and its status are zero.
    if (answer.addba_status == 0 && answer.addba_result == 0)
        air_peer_.agree({peer, static_cast<std::uint8_t>((param >> 2) & 0x0F), static_cast<std::uint16_t>(param >> 6)});
    return reply;
}

// ADDBA response to a peer's request: taken as sent.
FirmwareSim::Reply FirmwareSim::cmd_addba_rsp(const Request& request) {
    if (!expect_size(request, kAddbaRspSize)) return echo(request, kResultMalformed);
    return echo(request);
}

// DELBA: the agreement ends unless the peer's answer refuses.
FirmwareSim::Reply FirmwareSim::cmd_delba(const Request& request) {
    if (!expect_size(request, kDelbaSize)) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    if (in.u8(kBody) != 0) return malformed(request, "DELBA with its result byte set");
    MacAddress peer{};
    const auto address = in.bytes(kBody + 1, peer.size());
    std::copy(address.begin(), address.end(), peer.begin());
    // In the DELBA parameter word, bit 11 (0x0800) is the initiator flag and bits 12–15 are the
    // TID. For example, 0x3800 means initiator, TID 3.
    const std::uint16_t param = in.u16(kBody + 7);
    Reply reply = echo(request);
    put_u8(reply.response, kBody, air_peer_.block_ack.delba_result);
    // If the peer refuses, or the initiator bit is clear, the agreement stays and the reply still
    // carries the peer's result.
    if (air_peer_.block_ack.delba_result == 0 && (param & 0x0800) != 0)
        air_peer_.tear_down(peer, static_cast<std::uint8_t>(param >> 12));
    return reply;
}

// Extra TLVs go after the status TLVs, or alone when with_status is false.
void FirmwareSim::raise_wmm_status_changed(std::uint8_t bss_type, std::uint8_t bss_num, bool with_status,
                                           std::span<const std::uint8_t> extra_tlvs) {
    std::vector<std::uint8_t> body;
    if (with_status) body = wmm_status_tlvs();
    put_bytes(body, body.size(), extra_tlvs);
    raise_event(kEventWmmStatusChanged, bss_type, bss_num, body);
}

// Lays out the body like a DELBA command: result 0, peer address, then the TID shifted to bits
// 12–15 plus 0x0800 for the initiator. For example, TID 5 as initiator gives 0x5800. The local
// agreement is torn down before the event is raised.
void FirmwareSim::raise_peer_delba(std::uint8_t bss_type, std::uint8_t bss_num, const MacAddress& peer,
                                   std::uint8_t tid, bool initiator) {
    std::vector<std::uint8_t> body;
    put_u8(body, 0, 0);
    put_bytes(body, 1, peer);
    put_u16(body, 7, static_cast<std::uint16_t>((tid << 12) | (initiator ? 0x0800 : 0)));
    air_peer_.tear_down(peer, tid);
    raise_event(kEventDelba, bss_type, bss_num, body);
}

}  // namespace wlan_fw
