// IPsec offload (seams until their issue builds them) and the receive checksum report.
#include "miniport/ipsec.h"

#include "common/seam.h"

void ipsec_sa_release_all(AdapterContext* ctx) { seam_call("ipsec_sa_release_all", ctx); }
void ipsec_retry_timer(PVOID, PVOID context, PVOID, PVOID) {
    seam_call("ipsec_retry_timer", static_cast<AdapterContext*>(context));
}

namespace {

constexpr ULONG kReportIpFailed = 0x04;
constexpr ULONG kReportIpSucceeded = 0x20;
constexpr ULONG kReportTcpFailed = 0x01;
constexpr ULONG kReportTcpSucceeded = 0x08;
constexpr ULONG kReportUdpFailed = 0x02;
constexpr ULONG kReportUdpSucceeded = 0x10;
// Enabled-offload bits for receive checksums.
constexpr ULONG kOffloadRxIpv4Header = 0x2;
constexpr ULONG kOffloadRxTcpIpv4 = 0x8;
constexpr ULONG kOffloadRxUdpIpv4 = 0x20;
constexpr ULONG kOffloadRxTcpIpv6 = 0x20000;
constexpr ULONG kOffloadRxUdpIpv6 = 0x80000;
constexpr ULONG kGood = 0xFFFF;

}  // namespace

ULONG rx_checksum_report(const AdapterContext* ctx, const RxBuffer* buffer) {
    const ULONG enabled = ctx->enabled_offload_word;
    ULONG report = 0;
    // Only a frame whose IPv4 header the chip checked gets a header report (an IPv6 frame has none to fail).
    if ((enabled & kOffloadRxIpv4Header) != 0 && (buffer->rx_flags & RX_FLAG_IP_CHECKSUM) != 0) {
        report |= buffer->ip_checksum == kGood ? kReportIpSucceeded : kReportIpFailed;
    }
    if ((buffer->rx_flags & RX_FLAG_L4_CHECKSUM) == 0) return report;
    const auto* frame = static_cast<const UCHAR*>(buffer->virtual_address);
    const ULONG length = buffer->received_length;
    ULONG l2 = 14;
    if (length >= 22 && frame[12] < 6 && frame[14] == 0xAA && frame[15] == 0xAA && frame[16] == 0x03) l2 = 22;
    if (length < l2 + 20) return report;
    const ULONG type = (ULONG{frame[l2 - 2]} << 8) | frame[l2 - 1];
    const ULONG version = frame[l2] >> 4;
    bool ipv4;
    if (type == 0x0800 && version == 4) {
        ipv4 = true;
        if ((((ULONG{frame[l2 + 6]} << 8) | frame[l2 + 7]) & 0x3FFF) != 0) return report;  // a fragment
    } else if (type == 0x86DD && version == 6 && length >= l2 + 40) {
        ipv4 = false;
        if (frame[l2 + 6] == 44) return report;
    } else {
        return report;
    }
    const bool tcp = (buffer->rx_flags & RX_FLAG_TCP) != 0;
    const ULONG needed = tcp ? (ipv4 ? kOffloadRxTcpIpv4 : kOffloadRxTcpIpv6) : (ipv4 ? kOffloadRxUdpIpv4 : kOffloadRxUdpIpv6);
    if ((enabled & needed) == 0) return report;
    const bool good = buffer->l4_checksum == kGood;
    if (tcp) return report | (good ? kReportTcpSucceeded : kReportTcpFailed);
    return report | (good ? kReportUdpSucceeded : kReportUdpFailed);
}
