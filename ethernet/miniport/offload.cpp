// Task offloads: hardware capabilities, the current configuration, OID_TCP_OFFLOAD_PARAMETERS and
// OID_OFFLOAD_ENCAPSULATION, and the NDIS_OFFLOAD records they indicate.
#include "miniport/offload.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "common/driver_globals.h"
#include "miniport/driver_entry.h"
#include "miniport/ipsec.h"
#include "miniport/link_timers.h"
#include "platform/ndis_status.h"

namespace {

// NDIS_OFFLOAD byte layout.
constexpr ULONG kV4Tx = 4, kV4Rx = 12, kV6Tx = 20, kV6Rx = 28;  // {Encapsulation, capability bits}
constexpr ULONG kLsoV1 = 36;                                    // {Encapsulation, MaxSize, MinSegments, bits}
constexpr ULONG kLsoV2V4 = 80;                                  // {Encapsulation, MaxSize, MinSegments}
constexpr ULONG kLsoV2V6 = 92;                                  // {Encapsulation, MaxSize, MinSegments, bits}
constexpr ULONG kFlags = 108;
// The IPsec v2 block covers bytes 112..143 of the record, which contain the encryption word at
// 136. It is copied or zeroed as a whole.
constexpr ULONG kIpsecV2Size = 32;
constexpr ULONG kIpsecEncryption = 136;
// Two-bit capability fields of the checksum words.
constexpr ULONG kIpOptions = 0x1, kTcpOptions = 0x4, kTcpChecksum = 0x10, kUdpChecksum = 0x40, kIpChecksum = 0x100;
constexpr ULONG kExtHeaders = 0x1;
// Large send v1 and v2-IPv6 words.
constexpr ULONG kLsoTcpOptions = 0x1, kLsoIpOptions = 0x4, kLsoV6ExtHeaders = 0x1, kLsoV6TcpOptions = 0x4;
constexpr ULONG kEncapsulation = 0xE;

constexpr UCHAR kParametersType = NDIS_OBJECT_TYPE_DEFAULT;
// Indexed by parameters revision 1..3; entry 0 is never used. Revision 1's 20 bytes stop before
// the IPsec v2 bytes at 20 and 21, which revisions 2 and 3 include.
constexpr ULONG kParametersSize[4] = {0, 20, 22, 26};
constexpr ULONG kEncapsulationSize = 28;
constexpr ULONG kEncapsulationOn = 1, kEncapsulationOff = 2;

// Picks the record revision and the size to advertise from the NDIS version. Revision 2 is 144
// bytes, reaching the end of the IPsec v2 block, while revision 1's 112 bytes end just before it.
USHORT record_size(UCHAR* revision) {
    if (ndis_is_630_or_later()) {
        *revision = 3;
        return NDIS_OFFLOAD_RECORD_SIZE;
    }
    if (ndis_is_6x_later_than_60()) {
        *revision = 2;
        return 144;
    }
    *revision = 1;
    return 112;
}

// The full record size is zeroed whatever size is advertised, so any byte the builders leave alone
// reads as zero.
void start_record(UCHAR* record) {
    NdisZeroMemory(record, NDIS_OFFLOAD_RECORD_SIZE);
    UCHAR revision = 1;
    const USHORT size = record_size(&revision);
    record[0] = NDIS_OBJECT_TYPE_OFFLOAD;
    record[1] = revision;
    put_le16(record, 2, size);
}

ULONG word(const UCHAR* r, ULONG at) { return le32_at(r, at); }
void set_bits(UCHAR* r, ULONG at, ULONG bits) { put_le32(r, at, word(r, at) | bits); }

// True only when every given bit is disabled. For example, disabled(TCP6_TX | UDP6_TX) is false
// while either is still allowed, so the IPv6 transmit block is still written.
bool disabled(const AdapterContext* ctx, ULONG bits) { return (ctx->kw_UserTaskOffloadCapDisable & bits) == bits; }

void indicate_current(AdapterContext* ctx, UCHAR* record) {
    indicate_status(ctx, NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG, record, NDIS_OFFLOAD_RECORD_SIZE);
}

// 1 neither, 2 tx, 3 rx, 4 both, anything else keeps the configured bits.
ULONG checksum_pair(ULONG value, ULONG tx, ULONG rx, ULONG configured) {
    switch (value) {
        case 1: return 0;
        case 2: return tx;
        case 3: return rx;
        case 4: return tx | rx;
        default: return configured & (tx | rx);
    }
}

// Value 2 enables the bit and 0 keeps the configured bit. Any other value, such as 1, turns it
// off.
ULONG lso_bit(ULONG value, ULONG bit, ULONG configured) {
    if (value == 2) return bit;
    if (value == 0) return configured & bit;
    return 0;
}

// Maps a keyword of 0..3 to a parameter value of 1..4. For example, keyword 2 becomes 3, which
// checksum_pair reads as receive only. An unset or larger keyword becomes 4, meaning both
// directions.
ULONG keyword_value(ULONG keyword) { return (keyword == KEYWORD_NOT_SET || keyword > 3) ? 4 : keyword + 1; }

}  // namespace

// Fills the hardware capability record. The IPv4 checksum blocks are always present; the others
// depend on the disable keyword and the chip family tests below.
void offload_capabilities_build(AdapterContext* ctx, UCHAR* r) {
    start_record(r);
    // The LSO v2 IPv4 block and the IPv6 transmit checksums need `legacy_ab`. The LSO v2 IPv6
    // block and the IPv6 receive checksums need `legacy_a`.
    const bool legacy_ab = family_in(ctx, FAMILY_A, FAMILY_B) || chip_is_newer_gen(ctx);
    const bool legacy_a = chip_family(ctx) == FAMILY_A || chip_is_newer_gen(ctx);
    const ULONG v4 = kIpOptions | kTcpOptions | kTcpChecksum | kUdpChecksum | kIpChecksum;
    put_le32(r, kV4Tx, kEncapsulation);
    put_le32(r, kV4Tx + 4, v4);
    put_le32(r, kV4Rx, kEncapsulation);
    put_le32(r, kV4Rx + 4, v4);
    if (!disabled(ctx, OFFLOAD_LSO_V1)) {
        put_le32(r, kLsoV1, kEncapsulation);
        put_le32(r, kLsoV1 + 4, ctx->kw_LargeSendMaxSize);
        put_le32(r, kLsoV1 + 8, ctx->kw_LargeSendMinNumSeg);
        // LSO v1 is offered on any chip, but its option bits word only on `legacy_ab` chips.
        if (legacy_ab) put_le32(r, kLsoV1 + 12, kLsoTcpOptions | kLsoIpOptions);
    }
    if (!disabled(ctx, OFFLOAD_LSO_V2_IPV4) && legacy_ab) {
        put_le32(r, kLsoV2V4, kEncapsulation);
        put_le32(r, kLsoV2V4 + 4, ctx->kw_LargeSendMaxSize);
        put_le32(r, kLsoV2V4 + 8, ctx->kw_LargeSendMinNumSeg);
    }
    if (!disabled(ctx, OFFLOAD_LSO_V2_IPV6) && legacy_a) {
        put_le32(r, kLsoV2V6, kEncapsulation);
        put_le32(r, kLsoV2V6 + 4, ctx->kw_LargeSendMaxSize);
        put_le32(r, kLsoV2V6 + 8, ctx->kw_LargeSendMinNumSeg);
        put_le32(r, kLsoV2V6 + 12, kLsoV6ExtHeaders | kLsoV6TcpOptions);
    }
    if (!disabled(ctx, OFFLOAD_TCP6_TX | OFFLOAD_UDP6_TX) && legacy_ab) {
        put_le32(r, kV6Tx, kEncapsulation);
        ULONG bits = kExtHeaders;
        if (!disabled(ctx, OFFLOAD_TCP6_TX)) bits |= kTcpOptions | kTcpChecksum;
        if (!disabled(ctx, OFFLOAD_UDP6_TX)) bits |= kUdpChecksum;
        put_le32(r, kV6Tx + 4, bits);
    }
    if (!disabled(ctx, OFFLOAD_TCP6_RX | OFFLOAD_UDP6_RX) && legacy_a) {
        put_le32(r, kV6Rx, kEncapsulation);
        ULONG bits = kExtHeaders;
        if (!disabled(ctx, OFFLOAD_TCP6_RX)) bits |= kTcpOptions | kTcpChecksum;
        if (!disabled(ctx, OFFLOAD_UDP6_RX)) bits |= kUdpChecksum;
        put_le32(r, kV6Rx + 4, bits);
    }
    // The IPsec v2 block is filled only when the record revision is large enough to contain it.
    if (ndis_is_6x_later_than_60()) {
        ipsec_lists_init(ctx);
        if (!disabled(ctx, OFFLOAD_IPSEC_ALL) && ipsec_capabilities_fill(ctx, r + OFFLOAD_IPSEC_V2) == NDIS_STATUS_SUCCESS) {
            // If the SA table cannot be allocated, the block is zeroed and no IPsec capability is
            // advertised.
            if (ipsec_sa_table_alloc(ctx) != NDIS_STATUS_SUCCESS) NdisZeroMemory(r + OFFLOAD_IPSEC_V2, kIpsecV2Size);
        } else {
            NdisZeroMemory(r + OFFLOAD_IPSEC_V2, kIpsecV2Size);
        }
    }
    put_le32(r, kFlags, 1);
}

// Builds a configuration record that grants only the requested bits the hardware record also
// offers. It returns the bits actually granted, which callers store as the configured word.
ULONG offload_capabilities_fill(AdapterContext* ctx, UCHAR* r, ULONG requested) {
    const UCHAR* hw = ctx->offload_hw_caps;
    start_record(r);
    ULONG result = 0;
    struct Check {
        ULONG bit;
        ULONG block;
        ULONG fields;  // the capability fields that must be set in hardware and are copied
        ULONG copied;  // with these companions
    };
    static constexpr Check kChecks[] = {
        {OFFLOAD_IPV4_TX, kV4Tx, kIpChecksum, kIpOptions},   {OFFLOAD_TCP4_TX, kV4Tx, kTcpChecksum, kTcpOptions},
        {OFFLOAD_UDP4_TX, kV4Tx, kUdpChecksum, 0},           {OFFLOAD_IPV4_RX, kV4Rx, kIpChecksum, kIpOptions},
        {OFFLOAD_TCP4_RX, kV4Rx, kTcpChecksum, kTcpOptions}, {OFFLOAD_UDP4_RX, kV4Rx, kUdpChecksum, 0},
        {OFFLOAD_TCP6_TX, kV6Tx, kTcpChecksum, kTcpOptions | kExtHeaders},
        {OFFLOAD_UDP6_TX, kV6Tx, kUdpChecksum, kExtHeaders},
        {OFFLOAD_TCP6_RX, kV6Rx, kTcpChecksum, kTcpOptions | kExtHeaders},
        {OFFLOAD_UDP6_RX, kV6Rx, kUdpChecksum, kExtHeaders},
    };
    // The IPv4 receive Encapsulation word is copied whether or not any IPv4 receive offload is
    // requested.
    put_le32(r, kV4Rx, word(hw, kV4Rx));
    for (const Check& c : kChecks) {
        // A check is granted only if the hardware word has one of its fields set. set_bits ORs, so
        // several checks build up one block word. For example, TCP4_TX against a hardware word of
        // 0x155 adds 0x14.
        if ((requested & c.bit) == 0 || (word(hw, c.block + 4) & c.fields) == 0) continue;
        put_le32(r, c.block, word(hw, c.block));
        set_bits(r, c.block + 4, word(hw, c.block + 4) & (c.fields | c.copied));
        result |= c.bit;
    }
    struct Lso {
        ULONG bit;
        ULONG block;
        ULONG bytes;
    };
    static constexpr Lso kLso[] = {{OFFLOAD_LSO_V1, kLsoV1, 16}, {OFFLOAD_LSO_V2_IPV6, kLsoV2V6, 16},
                                   {OFFLOAD_LSO_V2_IPV4, kLsoV2V4, 12}};
    for (const Lso& l : kLso) {
        // An LSO block is granted only when its hardware MaxSize is nonzero. The v2 IPv4 block has
        // no bits word, so only 12 bytes are copied.
        if ((requested & l.bit) == 0 || word(hw, l.block + 4) == 0) continue;
        NdisMoveMemory(r + l.block, hw + l.block, l.bytes);
        result |= l.bit;
    }
    // The whole hardware IPsec block is copied first. The Ah and Esp flags, and the encryption
    // word, are then cleared for whatever was not granted.
    if (ndis_is_6x_later_than_60() && (requested & OFFLOAD_IPSEC_ALL) != 0) {
        NdisMoveMemory(r + OFFLOAD_IPSEC_V2, hw + OFFLOAD_IPSEC_V2, kIpsecV2Size);
        if (hw[OFFLOAD_IPSEC_V2_AH]) result |= requested & (OFFLOAD_IPSEC_AH4 | OFFLOAD_IPSEC_AH6);
        if (hw[OFFLOAD_IPSEC_V2_ESP]) result |= requested & (OFFLOAD_IPSEC_ESP4 | OFFLOAD_IPSEC_ESP6);
        if ((result & (OFFLOAD_IPSEC_AH4 | OFFLOAD_IPSEC_AH6)) == 0) r[OFFLOAD_IPSEC_V2_AH] = 0;
        if ((result & (OFFLOAD_IPSEC_ESP4 | OFFLOAD_IPSEC_ESP6)) == 0) {
            r[OFFLOAD_IPSEC_V2_ESP] = 0;
            put_le32(r, kIpsecEncryption, 0);
        }
    }
    put_le32(r, kFlags, 1);
    return result;
}

// Reads NDIS_OFFLOAD_PARAMETERS fields by byte offset, treating any byte at or past `length` as 0
// so the configured bits stay. Byte 10 is not read.
ULONG offload_parameters_to_bits(AdapterContext* ctx, const UCHAR* p, ULONG length) {
    const ULONG c = ctx->offload_configured_word;
    auto field = [&](ULONG at) -> ULONG { return at < length ? p[at] : 0; };
    ULONG bits = checksum_pair(field(4), OFFLOAD_IPV4_TX, OFFLOAD_IPV4_RX, c) |
                 checksum_pair(field(5), OFFLOAD_TCP4_TX, OFFLOAD_TCP4_RX, c) |
                 checksum_pair(field(6), OFFLOAD_UDP4_TX, OFFLOAD_UDP4_RX, c) |
                 checksum_pair(field(7), OFFLOAD_TCP6_TX, OFFLOAD_TCP6_RX, c) |
                 checksum_pair(field(8), OFFLOAD_UDP6_TX, OFFLOAD_UDP6_RX, c) |
                 lso_bit(field(9), OFFLOAD_LSO_V1, c) | lso_bit(field(11), OFFLOAD_LSO_V2_IPV4, c) |
                 lso_bit(field(12), OFFLOAD_LSO_V2_IPV6, c);
    // Before NDIS versions later than 6.0, the returned word carries no IPsec bits.
    if (!ndis_is_6x_later_than_60()) return bits;
    // Byte 21 adds IPv4 IPsec bits: 0 keeps the configured ones, 2/3/4 add AH, ESP or both, and
    // other values add none.
    switch (field(21) & 7) {
        case 0: bits |= c & (OFFLOAD_IPSEC_AH4 | OFFLOAD_IPSEC_ESP4); break;
        case 2: bits |= OFFLOAD_IPSEC_AH4; break;
        case 3: bits |= OFFLOAD_IPSEC_ESP4; break;
        case 4: bits |= OFFLOAD_IPSEC_AH4 | OFFLOAD_IPSEC_ESP4; break;
        default: break;
    }
    // Byte 20 is applied second and can override all four IPsec bits. For example, byte 21 = 2
    // with byte 20 = 0 replaces the AH4 just added with the configured IPsec bits.
    switch (field(20) & 7) {
        case 0: bits = (bits & ~OFFLOAD_IPSEC_ALL) | (c & OFFLOAD_IPSEC_ALL); break;
        case 1: bits &= ~OFFLOAD_IPSEC_ALL; break;
        case 2: bits = (bits | OFFLOAD_IPSEC_AH4 | OFFLOAD_IPSEC_AH6) & ~(OFFLOAD_IPSEC_ESP4 | OFFLOAD_IPSEC_ESP6); break;
        case 3: bits = (bits | OFFLOAD_IPSEC_ESP4 | OFFLOAD_IPSEC_ESP6) & ~(OFFLOAD_IPSEC_AH4 | OFFLOAD_IPSEC_AH6); break;
        case 4: bits |= OFFLOAD_IPSEC_ALL; break;
        default: break;
    }
    return bits;
}

// Builds a parameters record from the standardized keywords and converts it, so the keywords are
// judged by the same rules as an OID request.
ULONG offload_bits_permitted(AdapterContext* ctx) {
    UCHAR p[26] = {};
    p[0] = kParametersType;
    const ULONG revision = ndis_is_630_or_later() ? 3 : ndis_is_6x_later_than_60() ? 2 : 1;
    p[1] = static_cast<UCHAR>(revision);
    put_le16(p, 2, kParametersSize[revision]);
    p[4] = p[5] = p[6] = static_cast<UCHAR>(keyword_value(ctx->kw_TCPUDPChecksumOffloadIPv4));
    p[7] = p[8] = static_cast<UCHAR>(keyword_value(ctx->kw_TCPUDPChecksumOffloadIPv6));
    // The LSO keywords are shifted by one, so keyword 1 becomes 2 (enable) and keyword 0 becomes 1
    // (off) for lso_bit.
    p[9] = static_cast<UCHAR>(ctx->kw_LsoV1IPv4 + 1);
    p[11] = static_cast<UCHAR>(ctx->kw_LsoV2IPv4 + 1);
    p[12] = static_cast<UCHAR>(ctx->kw_LsoV2IPv6 + 1);
    if (revision >= 2) {
        p[20] = static_cast<UCHAR>(ctx->kw_IPsecOffloadV2 + 1);
        p[21] = static_cast<UCHAR>(ctx->kw_IPsecOffloadV2IPv4 + 1);
    }
    return offload_parameters_to_bits(ctx, p, kParametersSize[revision]);
}

NDIS_STATUS offload_parameters_apply(AdapterContext* ctx, const UCHAR* parameters, ULONG length) {
    const ULONG requested = offload_parameters_to_bits(ctx, parameters, length);
    // A request that changes nothing returns success without indicating.
    if (requested == ctx->offload_configured_word) return NDIS_STATUS_SUCCESS;
    UCHAR record[NDIS_OFFLOAD_RECORD_SIZE];
    ULONG effective = offload_capabilities_fill(ctx, record, requested);
    // On these two families LSO v1 is withdrawn unless the combination keyword is 1. The record is
    // refilled so its LSO v1 block is zeroed as well.
    if (family_in(ctx, FAMILY_8, FAMILY_9) && (effective & OFFLOAD_LSO_V1) && ctx->kw_LargeSendOffloadJumboCombo != 1) {
        effective = offload_capabilities_fill(ctx, record, effective & ~OFFLOAD_LSO_V1);
    }
    const ULONG level = ctx->kw_AdminSettingsLevel;
    // The change is stored only when the TaskOffloadCap keyword is unset and the admin level is
    // nonzero. Level 1 further requires every effective bit to be among the keyword-permitted
    // ones. Otherwise the old configuration is indicated again and success is still returned.
    if (ctx->kw_TaskOffloadCap == KEYWORD_NOT_SET && level != 0 &&
        (level != 1 || (effective & ~offload_bits_permitted(ctx)) == 0)) {
        NdisMoveMemory(ctx->offload_current, record, sizeof(record));
        ctx->offload_configured_word = effective;
        ctx->enabled_offload_word = effective;
    }
    indicate_current(ctx, ctx->offload_current);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS offload_parameters_oid(AdapterContext* ctx, const UCHAR* in, ULONG length, ULONG* needed) {
    // A buffer shorter than the 4-byte header asks for 28 bytes, not the revision's size.
    if (length < 4) {
        *needed = 28;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (in[0] != kParametersType) return NDIS_STATUS_INVALID_DATA;
    const ULONG revision = in[1];
    // The revision is range-checked before it indexes kParametersSize; the `||` short-circuits.
    // The header's size must reach at least that revision's size.
    if (revision < 1 || revision > 3 || le16_at(in, 2) < kParametersSize[revision]) {
        return NDIS_STATUS_INVALID_DEVICE_REQUEST;
    }
    // The header's size is not trusted: the buffer itself must hold the revision's fields.
    if (length < kParametersSize[revision]) {
        *needed = kParametersSize[revision];
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Only the revision's bytes are passed on, so fields past them count as "no change".
    return offload_parameters_apply(ctx, in, kParametersSize[revision]);
}

NDIS_STATUS offload_encapsulation_oid(AdapterContext* ctx, const UCHAR* in, ULONG length, ULONG* needed) {
    if (length < kEncapsulationSize) {
        *needed = kEncapsulationSize;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (in[0] != NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION || in[1] != 1 || le16_at(in, 2) != kEncapsulationSize) {
        return NDIS_STATUS_INVALID_DATA;
    }
    // The IPv4 encapsulation value is at offset 4 and the IPv6 one at offset 16. Both zero means
    // no change.
    const ULONG v4 = le32_at(in, 4), v6 = le32_at(in, 16);
    if (v4 == 0 && v6 == 0) return NDIS_STATUS_SUCCESS;
    const ULONG c = ctx->offload_configured_word;
    ULONG result = 0;
    // On, or 0, keeps the configured IPv4 group and Off drops it; any other value leaves
    // everything as it was. For example, v4 = 1 and v6 = 2 enables only the configured IPv4 bits.
    // IPsec bits are in neither group, so they are always cleared from the enabled word.
    if (v4 == kEncapsulationOn || v4 == 0) result = c & OFFLOAD_IPV4_GROUP;
    else if (v4 != kEncapsulationOff) return NDIS_STATUS_SUCCESS;
    if (v6 == kEncapsulationOn || v6 == 0) result |= c & OFFLOAD_IPV6_GROUP;
    else if (v6 != kEncapsulationOff) return NDIS_STATUS_SUCCESS;
    // Only the enabled word changes; the configured word stays. The saved copy lets
    // offload_attributes_register restore this choice after a halt.
    ctx->enabled_offload_word = result;
    if (ctx->add_device_context != nullptr) {
        ctx->add_device_context->saved_offload_word = result;
        ctx->add_device_context->saved_offload_set = 1;
    }
    // The new configuration is indicated only on NDIS 6.30 and later.
    if (ndis_is_630_or_later()) {
        UCHAR record[NDIS_OFFLOAD_RECORD_SIZE];
        offload_capabilities_fill(ctx, record, result);
        indicate_current(ctx, record);
    }
    return NDIS_STATUS_SUCCESS;
}

namespace {

// NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES.
struct OffloadAttributes {
    NDIS_OBJECT_HEADER Header;
    PVOID DefaultOffloadConfiguration;
    PVOID HardwareOffloadCapabilities;
    PVOID DefaultTcpConnectionOffloadConfiguration;
    PVOID TcpConnectionOffloadHardwareCapabilities;
};

}  // namespace

NDIS_STATUS offload_attributes_register(AdapterContext* ctx) {
    // The hardware record must be built first, since the fill reads it. The fill then keeps only
    // those previously configured bits the hardware still offers.
    offload_capabilities_build(ctx, ctx->offload_hw_caps);
    ctx->offload_configured_word =
        offload_capabilities_fill(ctx, ctx->offload_current, ctx->offload_configured_word);
    // The data path applies the configuration, or what OID_OFFLOAD_ENCAPSULATION left before the last halt; never
    // an offload the hardware lacks.
    const AddDeviceContext* device = ctx->add_device_context;
    const bool saved = device != nullptr && device->saved_offload_set;
    // Without a saved word every configured offload is enabled. For example, configured 0x3F and
    // saved 0x20007F give 0x3F.
    ctx->enabled_offload_word = (saved ? device->saved_offload_word : ~0u) & ctx->offload_configured_word;
    OffloadAttributes attributes{};
    attributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES, 1,
                         static_cast<USHORT>(sizeof(attributes))};
    attributes.DefaultOffloadConfiguration = ctx->offload_current;
    attributes.HardwareOffloadCapabilities = ctx->offload_hw_caps;
    // The attributes point at the context's records, so those records must stay in the context.
    return NdisMSetMiniportAttributes(ctx->adapter_handle,
                                      reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&attributes));
}
