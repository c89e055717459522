// pavo_wol: match-expression builders for wake patterns, protocol offloads and the 4-way handshake, and the removal chain.
#include "roles/pavo_wol.h"

#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_ndis.h"
#include "core/wlan_bytes.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis6.h"

namespace {

constexpr UCHAR PAVO_RPN_AND = 0x44;
// The first 12 frame bytes (the two MAC addresses) are never matched by a bitmap pattern.
constexpr ULONG PAVO_PATTERN_IGNORE_BYTE_COUNT = 12;
constexpr ULONG PAVO_NDIS_MASK_MAX = 16;
constexpr ULONG PAVO_BLOCK_HALF = 128;
constexpr ULONG PAVO_BLOCK_SIZE = 256;
// Frame offset of block byte 0 (the ethertype).
constexpr ULONG PAVO_BLOCK_FRAME_OFFSET = 20;
constexpr ULONG PAVO_BITMAP_PATTERN_MAX = PAVO_PATTERN_IGNORE_BYTE_COUNT + PAVO_BLOCK_HALF;

// NDIS WoL packet types.
constexpr ULONG PAVO_WOL_TYPE_BITMAP = 1;
constexpr ULONG PAVO_WOL_TYPE_MAGIC = 2;
constexpr ULONG PAVO_WOL_TYPE_IPV4_SYN = 3;
constexpr ULONG PAVO_WOL_TYPE_IPV6_SYN = 4;
constexpr ULONG PAVO_WOL_TYPE_EAPOL_ID = 5;
// NDIS protocol offload types.
constexpr ULONG PAVO_OFFLOAD_TYPE_ARP = 1;
constexpr ULONG PAVO_OFFLOAD_TYPE_NS = 2;

// Parameter offsets inside a pattern (the union follows the pattern's fixed part).
constexpr ULONG PAVO_BITMAP_MASK_OFFSET = PAVO_WOL_PARAMS_OFFSET + 4;
constexpr ULONG PAVO_BITMAP_MASK_SIZE = PAVO_WOL_PARAMS_OFFSET + 8;
constexpr ULONG PAVO_BITMAP_PATTERN_OFFSET = PAVO_WOL_PARAMS_OFFSET + 12;
constexpr ULONG PAVO_BITMAP_PATTERN_SIZE = PAVO_WOL_PARAMS_OFFSET + 16;
constexpr ULONG PAVO_IPV4_SYN_SOURCE = PAVO_WOL_PARAMS_OFFSET + 4;
constexpr ULONG PAVO_IPV4_SYN_DEST = PAVO_WOL_PARAMS_OFFSET + 8;
constexpr ULONG PAVO_IPV4_SYN_DEST_PORT = PAVO_WOL_PARAMS_OFFSET + 14;
constexpr ULONG PAVO_IPV6_SYN_SOURCE = PAVO_WOL_PARAMS_OFFSET + 4;
constexpr ULONG PAVO_IPV6_SYN_DEST = PAVO_WOL_PARAMS_OFFSET + 20;

// The low 32 bits of a pointer, as the invalid-parameter lines print it.
ULONG pavo_wol_low(const void* p) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(p)); }

// Holds the expression being built: size counts the bytes used in data. Postfix builders append
// items and operators to it, while the bitmap and NS builders fill a fixed 256-byte block instead:
// expected bytes in the first 128, one mask byte each in the next 128.
struct rpn_buffer {
    USHORT size;
    UCHAR data[PAVO_MEF_RPN_SIZE];
};

// Reads four bytes little-endian from an unaligned offset; bytes 78 56 34 12 give 0x12345678.
ULONG pavo_wol_u32(const UCHAR* p, ULONG offset) {
    return static_cast<ULONG>(p[offset]) | (static_cast<ULONG>(p[offset + 1]) << 8) |
           (static_cast<ULONG>(p[offset + 2]) << 16) | (static_cast<ULONG>(p[offset + 3]) << 24);
}

// Reads two bytes little-endian, so bytes 50 00 give 0x50.
ULONG pavo_wol_u16(const UCHAR* p, ULONG offset) {
    return static_cast<ULONG>(p[offset]) | (static_cast<ULONG>(p[offset + 1]) << 8);
}

// Writes value little-endian into four bytes, the inverse of pavo_wol_u32.
void pavo_wol_put_u32(UCHAR* p, ULONG value) {
    for (ULONG i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(value >> (8 * i));
}

// Appends an item, then the operator unless the buffer was empty. An item that does not fit is dropped.
void add_to_rpn(rpn_buffer* prpn, const UCHAR* pitem, ULONG item_len, UCHAR op) {
    // An operator is placed after every item but the first, so items A, B, C become A B op C op.
    const ULONG size = prpn->size;
    // The check reserves four spare bytes beyond the item. The size test comes first so that the
    // subtraction cannot wrap when size is already past the capacity.
    if (size > PAVO_MEF_RPN_SIZE || item_len + 4 > PAVO_MEF_RPN_SIZE - size) {
        PAVO_LOG_E("[WOL] add_to_rpn: invalid pRpnSize= 0x%x\n", static_cast<unsigned>(size));
        return;
    }
    pavo_memcpy(prpn->data + size, pitem, item_len);
    ULONG grown = size + item_len;
    // With an empty buffer no operator follows, since a lone first item has nothing to combine
    // with yet. Example: a 15-byte first item gives size 15, and a second 15-byte item gives 31,
    // the operator sitting at index 30.
    if (size != 0) prpn->data[grown++] = op;
    prpn->size = static_cast<USHORT>(grown);
}

// A byte-sequence item: repeat 1, the bytes, their count, and the frame offset they sit at.
void rpn_byte_seq_item(rpn_buffer* prpn, const UCHAR* pbytes, UCHAR count, ULONG frame_offset) {
    // The item takes 13 fixed bytes plus count sequence bytes, so count must be at most 16 to fit
    // this array.
    UCHAR item[13 + 16] = {};
    ULONG n = 0;
    pavo_wol_put_u32(item, 1);
    n = 4;
    item[n++] = 0x01;
    for (ULONG i = 0; i < count; ++i) item[n++] = pbytes[i];
    // The count follows the bytes it describes, and then the four-byte frame offset follows.
    item[n++] = count;
    item[n++] = 0x02;
    pavo_wol_put_u32(item + n, frame_offset);
    n += 4;
    item[n++] = 0x01;
    item[n++] = 0x41;
    add_to_rpn(prpn, item, n, PAVO_RPN_AND);
}

// A number item: a value of `width` bytes at a frame offset.
void rpn_number_item(rpn_buffer* prpn, ULONG value, ULONG frame_offset, ULONG width) {
    // The item is always 16 bytes: value, frame offset and width, each four bytes little-endian,
    // each followed by a marker byte, plus a closing byte.
    UCHAR item[16] = {};
    pavo_wol_put_u32(item, value);
    item[4] = 0x01;
    pavo_wol_put_u32(item + 5, frame_offset);
    item[9] = 0x01;
    pavo_wol_put_u32(item + 10, width);
    item[14] = 0x01;
    item[15] = 0x42;
    add_to_rpn(prpn, item, sizeof(item), PAVO_RPN_AND);
}

// Copies the finished expression (at most the capacity) to the scratch buffer; its length goes to plength.
void pavo_wol_finish(const rpn_buffer& rpn, void* pscratch, ULONG capacity, ULONG* plength) {
    // The copy is truncated to the scratch capacity. pavo_wol_fill may shorten it again to
    // PAVO_MEF_EXPRESSION_MAX.
    const ULONG length = rpn.size < capacity ? rpn.size : capacity;
    pavo_memcpy(pscratch, rpn.data, length);
    *plength = length;
}

// The four byte-sequence items, of 2, 2, 1 and 2 bytes, become 15, 15, 14 and 15 bytes. With the
// three operators the expression is 62 bytes.
void prepare_4way_handshake_rpn(rpn_buffer* prpn) {
    static constexpr UCHAR kEapol[] = {0x88, 0x8E};
    static constexpr UCHAR kVersionKey[] = {0x02, 0x03};
    static constexpr UCHAR kRsn[] = {0x02};
    static constexpr UCHAR kKeyInfo[] = {0x00, 0x8A};
    rpn_byte_seq_item(prpn, kEapol, 2, 20);
    rpn_byte_seq_item(prpn, kVersionKey, 2, 22);
    rpn_byte_seq_item(prpn, kRsn, 1, 26);
    rpn_byte_seq_item(prpn, kKeyInfo, 2, 27);
}

// A single item with no operator, because the buffer was empty when it was added.
void prepare_magic_packet_rpn(rpn_buffer* prpn) {
    static constexpr UCHAR kMagic[] = {0x08, 0x42};
    rpn_byte_seq_item(prpn, kMagic, 2, 20);
    PAVO_LOG_I("[WOL] MAGIC PKT RPN prepared...\n");
}

// Four one- or two-byte items chained by three operators. The frame offsets are fixed, so nothing
// from the request is read.
void prepare_eap_req_rpn(rpn_buffer* prpn) {
    static constexpr UCHAR kEapol[] = {0x88, 0x8E};
    static constexpr UCHAR kVersion[] = {0x02};
    static constexpr UCHAR kPacket[] = {0x00};
    static constexpr UCHAR kRequest[] = {0x01};
    rpn_byte_seq_item(prpn, kEapol, 2, 20);
    rpn_byte_seq_item(prpn, kVersion, 1, 22);
    rpn_byte_seq_item(prpn, kPacket, 1, 23);
    rpn_byte_seq_item(prpn, kRequest, 1, 26);
}

// The source and destination addresses are copied from the pattern record as four-byte sequences.
// The destination port is read as a 16-bit little-endian value and matched as a two-byte number.
void prepare_ipv4_sync_rpn(rpn_buffer* prpn, const UCHAR* ppattern) {
    rpn_byte_seq_item(prpn, ppattern + PAVO_IPV4_SYN_SOURCE, 4, 34);
    rpn_byte_seq_item(prpn, ppattern + PAVO_IPV4_SYN_DEST, 4, 38);
    rpn_number_item(prpn, 6, 31, 1);
    rpn_number_item(prpn, pavo_wol_u16(ppattern, PAVO_IPV4_SYN_DEST_PORT), 44, 2);
    rpn_number_item(prpn, 2, 55, 1);
}

// Each 16-byte address is split into 6-, 6- and 4-byte sequences at consecutive frame offsets.
// With the trailing number item the expression reaches 132 bytes, and any item that no longer fits
// is silently dropped by add_to_rpn.
void prepare_ipv6_sync_rpn(rpn_buffer* prpn, const UCHAR* ppattern) {
    const UCHAR* source = ppattern + PAVO_IPV6_SYN_SOURCE;
    const UCHAR* dest = ppattern + PAVO_IPV6_SYN_DEST;
    rpn_byte_seq_item(prpn, source, 6, 30);
    rpn_byte_seq_item(prpn, source + 6, 6, 36);
    rpn_byte_seq_item(prpn, source + 12, 4, 42);
    rpn_byte_seq_item(prpn, dest, 6, 46);
    rpn_byte_seq_item(prpn, dest + 6, 6, 52);
    rpn_byte_seq_item(prpn, dest + 12, 4, 58);
    rpn_number_item(prpn, 2, 75, 1);
}

// Matches the broadcast destination MAC at frame offset 0, then a fixed two-byte sequence and the
// offload record's four-byte host address.
void prepare_arp_offload_rpn(rpn_buffer* prpn, const UCHAR* poffload) {
    static constexpr UCHAR kArp[] = {0x08, 0x06};
    rpn_byte_seq_item(prpn, CORA_BROADCAST_MAC, 6, 0);
    rpn_byte_seq_item(prpn, kArp, 2, 20);
    rpn_byte_seq_item(prpn, poffload + PAVO_PROTO_OFFLOAD_ARP_HOST_OFFSET, 4, 46);
}

// Sets `count` expected bytes at a frame offset of the pattern block, with one mask byte each.
void pavo_block_expect(rpn_buffer* prpn, ULONG frame_offset, const UCHAR* pbytes, ULONG count, UCHAR mask) {
    // frame_offset must be at least PAVO_BLOCK_FRAME_OFFSET. Example: frame offset 46 gives index
    // 26, so the value goes to data[26] and its mask to data[154].
    const ULONG index = frame_offset - PAVO_BLOCK_FRAME_OFFSET;
    for (ULONG i = 0; i < count; ++i) {
        prpn->data[index + i] = pbytes[i];
        prpn->data[PAVO_BLOCK_HALF + index + i] = mask;
    }
}

// index selects both addresses: 1 and 2 use target 1, while 3 and 4 use target 2. Odd indexes
// match the solicited address as destination, even ones the target itself.
void prepare_ns_offload_rpn(rpn_buffer* prpn, const UCHAR* poffload, UCHAR index) {
    static constexpr UCHAR kEthertype[] = {0x86, 0xDD};
    static constexpr UCHAR kVersion[] = {0x60};
    static constexpr UCHAR kIcmpv6[] = {58};
    static constexpr UCHAR kSolicitation[] = {135};
    const UCHAR* solicited = poffload + PAVO_PROTO_OFFLOAD_NS_SOLICITED_OFFSET;
    const UCHAR* target = poffload + (index <= 2 ? PAVO_PROTO_OFFLOAD_NS_TARGET1_OFFSET : PAVO_PROTO_OFFLOAD_NS_TARGET2_OFFSET);
    const UCHAR* dest = (index % 2) == 1 ? solicited : target;
    // The whole buffer is cleared first, so every block byte not set below has mask 0x00 and
    // matches anything.
    pavo_memset(prpn->data, 0, PAVO_MEF_RPN_SIZE);
    pavo_block_expect(prpn, 20, kEthertype, 2, 0xFF);
    pavo_block_expect(prpn, 22, kVersion, 1, 0xF0);
    pavo_block_expect(prpn, 28, kIcmpv6, 1, 0xFF);
    pavo_block_expect(prpn, 46, dest, 16, 0xFF);
    pavo_block_expect(prpn, 62, kSolicitation, 1, 0xFF);
    // The last field ends at block index 65, leaving the value half within its 128 bytes.
    pavo_block_expect(prpn, 70, target, 16, 0xFF);
    prpn->size = PAVO_BLOCK_SIZE;
}

// Bitmap pattern: the mask and pattern lie within the pattern record's `room` bytes (checked by the caller's walk
// for the record itself). Patterns that would not fit the block, or that match nothing past the MAC addresses, are
// refused before anything is written.
cora_status prepare_bitmap_rpn(rpn_buffer* prpn, const UCHAR* ppattern, ULONG room) {
    const ULONG mask_offset = pavo_wol_u32(ppattern, PAVO_BITMAP_MASK_OFFSET);
    const ULONG mask_size = pavo_wol_u32(ppattern, PAVO_BITMAP_MASK_SIZE);
    const ULONG pattern_offset = pavo_wol_u32(ppattern, PAVO_BITMAP_PATTERN_OFFSET);
    const ULONG pattern_size = pavo_wol_u32(ppattern, PAVO_BITMAP_PATTERN_SIZE);
    // At most 16 mask bytes are allowed, which is 128 mask bits, one per pattern byte.
    if (mask_size > PAVO_NDIS_MASK_MAX) {
        PAVO_LOG_E("NDIS Mask is bigger than max spec'd and supported [ %d > %d ].  Returning cstatus= %s\n",
                   static_cast<int>(mask_size), static_cast<int>(PAVO_NDIS_MASK_MAX),
                   pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
        return CORA_STATUS_NOSUPPORT;
    }
    const ULONG mef_mask_size = mask_size * 8;
    PAVO_LOG_I("[WOL] ndis_mask_size= %d [0x%x] pattern_size= %d [0x%x] mef_mask_size= %d [0x%x]\n",
               static_cast<int>(mask_size), static_cast<unsigned>(mask_size), static_cast<int>(pattern_size),
               static_cast<unsigned>(pattern_size), static_cast<int>(mef_mask_size),
               static_cast<unsigned>(mef_mask_size));
    // Patterns must extend past the 12 ignored bytes and may carry at most 128 bytes beyond them.
    // The mask must also cover more than those 12 bytes. A one-byte mask, which gives 8 bits, is
    // therefore refused.
    if (pattern_size <= PAVO_PATTERN_IGNORE_BYTE_COUNT || pattern_size > PAVO_BITMAP_PATTERN_MAX ||
        mef_mask_size <= PAVO_PATTERN_IGNORE_BYTE_COUNT) {
        PAVO_LOG_E("[WOL] Bitmap pattern of %d bytes with a %d-byte mask does not fit the filter.  Returning "
                   "cstatus= %s\n",
                   static_cast<int>(pattern_size), static_cast<int>(mask_size),
                   pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
        return CORA_STATUS_NOSUPPORT;
    }
    // Each offset is compared with room before it is subtracted, so neither difference can wrap.
    // Mask and pattern must both end within the request.
    if (mask_offset > room || mask_size > room - mask_offset || pattern_offset > room ||
        pattern_size > room - pattern_offset) {
        PAVO_LOG_E("[WOL] Bitmap pattern's mask or bytes lie outside the request.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    // One mask byte per pattern byte. A pattern byte past the mask's bits is ignored (0x00); a mask bit past the
    // pattern's end selects no byte, so it is not copied: it would demand a 0 the pattern never gave.
    UCHAR mask[PAVO_BITMAP_PATTERN_MAX] = {};
    const UCHAR* pmask = ppattern + mask_offset;
    const ULONG covered = pattern_size < mef_mask_size ? pattern_size : mef_mask_size;
    // Bit i of the mask, least significant bit first within each byte, decides pattern byte i.
    // Example: mask_size 2 with pattern_size 20 gives covered 16, so mask[16..19] stay 0x00.
    for (ULONG i = 0; i < covered; ++i) mask[i] = (pmask[i / 8] & (1u << (i % 8))) != 0 ? 0xFF : 0x00;
    // The first 12 pattern bytes are skipped. A 20-byte pattern copies bytes 12..19 to data[0..7]
    // and their masks to data[128..135].
    const ULONG count = pattern_size - PAVO_PATTERN_IGNORE_BYTE_COUNT;
    pavo_memset(prpn->data, 0, PAVO_MEF_RPN_SIZE);
    pavo_memcpy(prpn->data, ppattern + pattern_offset + PAVO_PATTERN_IGNORE_BYTE_COUNT, count);
    pavo_memcpy(prpn->data + PAVO_BLOCK_HALF, mask + PAVO_PATTERN_IGNORE_BYTE_COUNT, count);
    prpn->size = PAVO_BLOCK_SIZE;
    return CORA_STATUS_SUCCESS;
}

void pavo_wol_fill(pavo_mef_cmd* pcmd, ULONG pattern_id, ULONG pattern_type, ULONG filter_kind, UCHAR expression_kind,
                   const void* pexpression, ULONG expression_length) {
    const ULONG length = expression_length < PAVO_MEF_EXPRESSION_MAX ? expression_length : PAVO_MEF_EXPRESSION_MAX;
    pavo_memset(pcmd, 0, sizeof(*pcmd));
    pcmd->command_id = PAVO_MEF_COMMAND_ID;
    pcmd->pattern_id = pattern_id;
    pcmd->pattern_type = pattern_type;
    pcmd->filter_kind = filter_kind;
    pcmd->filter_flag = 1;
    pcmd->expression_kind = expression_kind;
    pcmd->expression_length = static_cast<USHORT>(length);
    pavo_memcpy(pcmd->expression, pexpression, length);
    pcmd->length = static_cast<USHORT>(length + PAVO_MEF_LENGTH_OVERHEAD);
}

// One pattern record, `room` bytes of the request from the pattern on.
cora_status pavo_wol_build_pattern_mef(const UCHAR* ppattern, ULONG room, pavo_mef_cmd* pcmd, void* pscratch,
                                       ULONG capacity) {
    // Cleared before anything else, so a record that is refused leaves this slot with an empty
    // expression.
    pcmd->expression_length = 0;
    rpn_buffer rpn{};
    cora_status cstatus = CORA_STATUS_SUCCESS;
    const ULONG type = pavo_wol_u32(ppattern, PAVO_WOL_PACKET_TYPE_OFFSET);
    // The packet type read from the record picks the builder. Only the bitmap builder reads room
    // or can fail, so the other cases log the unchanged success status.
    switch (type) {
        case PAVO_WOL_TYPE_BITMAP:
            PAVO_LOG_I("[WOL] ------> Process NdisPMWoLPacketBitmapPattern \n");
            cstatus = prepare_bitmap_rpn(&rpn, ppattern, room);
            PAVO_LOG_I("[WOL] ------> prepare_bitmap_rpn() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
            break;
        case PAVO_WOL_TYPE_MAGIC:
            PAVO_LOG_I("[WOL] ------> Process NdisPMWoLPacketMagicPacket \n");
            prepare_magic_packet_rpn(&rpn);
            PAVO_LOG_I("[WOL] ------> prepare_magic_packet_rpn() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
            break;
        case PAVO_WOL_TYPE_IPV4_SYN:
            PAVO_LOG_I("[WOL] ------> Process NdisPMWoLPacketIPv4TcpSyn \n");
            prepare_ipv4_sync_rpn(&rpn, ppattern);
            PAVO_LOG_I("[WOL] ------> prepare_ipv4_sync_rpn() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
            break;
        case PAVO_WOL_TYPE_IPV6_SYN:
            PAVO_LOG_I("[WOL] ------> Process NdisPMWoLPacketIPv6TcpSyn \n");
            prepare_ipv6_sync_rpn(&rpn, ppattern);
            PAVO_LOG_I("[WOL] ------> prepare_ipv6_sync_rpn() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
            break;
        case PAVO_WOL_TYPE_EAPOL_ID:
            PAVO_LOG_I("[WOL] ------> Process NdisPMWoLPacketEapolRequestIdMessage \n");
            prepare_eap_req_rpn(&rpn);
            PAVO_LOG_I("[WOL] ------> prepare_eap_req_rpn() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
            break;
        default:
            // An unknown type returns at once without a log line here; the walk in
            // mef_cmd_from_wol_pattern logs the failure.
            return CORA_STATUS_FAILURE;
    }
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    ULONG pattern_type = 0;
    // The NDIS type must map to a firmware pattern type before the command is filled. Otherwise
    // the slot keeps the zero expression length set above.
    cstatus = pavo_xlat_wol_packet_type(type, &pattern_type);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate NDIS PM WOL type to MEF pattern type\n");
        return cstatus;
    }
    ULONG length = 0;
    pavo_wol_finish(rpn, pscratch, capacity, &length);
    const ULONG pattern_id = pavo_wol_u32(ppattern, PAVO_WOL_PATTERN_ID_OFFSET);
    pavo_wol_fill(pcmd, pattern_id, pattern_type, PAVO_MEF_FILTER_KIND_WAKE, PAVO_MEF_EXPRESSION_WAKE, pscratch, length);
    PAVO_LOG_I("[WOL] Adding PatternType= 0x%08x  PatternID= %d\n", static_cast<unsigned>(pattern_type),
               static_cast<int>(pattern_id));
    return CORA_STATUS_SUCCESS;
}

}  // namespace

// Converts a chain of pattern records into one MEF command per slot, in chain order. The first
// failure returns at once, leaving any earlier slots already filled.
cora_status pavo_wol::mef_cmd_from_wol_pattern(pavo_adapter* ppavo, const void* ppattern, ULONG buffer_length,
                                               pavo_mef_cmd* pslots, ULONG slot_count, void* pscratch,
                                               ULONG capacity) {
    if (ppattern == nullptr || pslots == nullptr) {
        PAVO_LOG_E("[WOL] Invalid parameter <0x%08x, 0x%08x>\n", static_cast<unsigned>(pavo_wol_low(ppattern)),
                   static_cast<unsigned>(pavo_wol_low(pslots)));
        return CORA_STATUS_INVAL;
    }
    if (ppavo == nullptr || pscratch == nullptr || capacity == 0) {
        PAVO_LOG_E("[WOL] Invalid parameter <0x%08x>\n", static_cast<unsigned>(pavo_wol_low(pscratch)));
        return CORA_STATUS_INVAL;
    }
    const auto* pbuffer = static_cast<const UCHAR*>(ppattern);
    ULONG offset = 0;
    ULONG slot = 0;
    for (;;) {
        cora_status cstatus = CORA_STATUS_SUCCESS;
        // Each record at offset must hold a whole fixed-size pattern. Testing buffer_length first
        // keeps the subtraction from wrapping when the buffer is shorter than one pattern.
        if (buffer_length < PAVO_WOL_PATTERN_SIZE || offset > buffer_length - PAVO_WOL_PATTERN_SIZE) {
            cstatus = CORA_STATUS_INVAL;
        } else if (slot == slot_count) {
            cstatus = CORA_STATUS_NOSUPPORT;
        } else {
            // The record gets the remaining length of the buffer as its room, which bounds the
            // bitmap mask and pattern offsets.
            cstatus = pavo_wol_build_pattern_mef(pbuffer + offset, buffer_length - offset, &pslots[slot], pscratch,
                                                 capacity);
        }
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("[WOL] Fail to convert MEF filter from WOL pattern. Returning status: %s\n",
                       pavo_cora_status_name(cstatus));
            return cstatus;
        }
        ++slot;
        // The next-offset field is measured from the start of the buffer, not from the current
        // record, which is why it can be compared with offset directly.
        const ULONG next = pavo_wol_u32(pbuffer, offset + PAVO_WOL_NEXT_OFFSET_OFFSET);
        if (next == 0) return CORA_STATUS_SUCCESS;
        // Only forward: a chain that loops back is refused rather than walked for ever.
        if (next <= offset) {
            PAVO_LOG_E("[WOL] Fail to convert MEF filter from WOL pattern. Returning status: %s\n",
                       pavo_cora_status_name(CORA_STATUS_INVAL));
            return CORA_STATUS_INVAL;
        }
        offset = next;
    }
}

// Only the 4-way handshake wake flag produces a command; any flags without that bit yield failure
// and leave pcmd untouched.
cora_status pavo_wol::mef_cmd_from_wake_event(pavo_adapter* ppavo, ULONG media_wake_flags, pavo_mef_cmd* pcmd,
                                              void* pscratch, ULONG capacity) {
    if (ppavo == nullptr || pcmd == nullptr || pscratch == nullptr || capacity == 0) {
        PAVO_LOG_E("[WOL] Invalid parameter <0x%08x %d>\n", static_cast<unsigned>(pavo_wol_low(pcmd)),
                   static_cast<int>(capacity));
        return CORA_STATUS_INVAL;
    }
    if ((media_wake_flags & PAVO_WOL_WAKE_ON_4WAY_REQUEST) == 0) {
        PAVO_LOG_E("[WOL] Fail to convert MEF filter from media wake event. Returning status: %s\n",
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    rpn_buffer rpn{};
    prepare_4way_handshake_rpn(&rpn);
    ULONG length = 0;
    pavo_wol_finish(rpn, pscratch, capacity, &length);
    // The pattern ID and type are fixed constants here, not read from any request.
    pavo_wol_fill(pcmd, PAVO_MEF_4WAY_PATTERN_ID, PAVO_WOL_BIT_4WAY, PAVO_MEF_FILTER_KIND_WAKE, PAVO_MEF_EXPRESSION_WAKE,
                  pscratch, length);
    PAVO_LOG_I("[WOL] Adding 4Way Handshake MEF:  PatternType= 0x%08x  PatternID= 0x%x\n",
               static_cast<unsigned>(PAVO_WOL_BIT_4WAY), static_cast<unsigned>(PAVO_MEF_4WAY_PATTERN_ID));
    return CORA_STATUS_SUCCESS;
}

// Builds one offload command from a protocol offload record. ARP ignores index; NS needs an index
// from 1 to 4, and any other combination fails before pcmd is written.
cora_status pavo_wol::mef_cmd(pavo_adapter* ppavo, const void* poffload, UCHAR index, pavo_mef_cmd* pcmd,
                              void* pscratch, ULONG capacity) {
    if (ppavo == nullptr || poffload == nullptr || pcmd == nullptr || pscratch == nullptr || capacity == 0) {
        PAVO_LOG_E("[WOL] Invalid parameter <0x%08x, 0x%08x>\n", static_cast<unsigned>(pavo_wol_low(poffload)),
                   static_cast<unsigned>(pavo_wol_low(pcmd)));
        return CORA_STATUS_INVAL;
    }
    const auto* precord = static_cast<const UCHAR*>(poffload);
    const ULONG type = pavo_wol_u32(precord, PAVO_PROTO_OFFLOAD_TYPE_OFFSET);
    rpn_buffer rpn{};
    ULONG pattern_type = 0;
    UCHAR expression_kind = 0;
    if (type == PAVO_OFFLOAD_TYPE_ARP) {
        prepare_arp_offload_rpn(&rpn, precord);
        pattern_type = PAVO_WOL_BIT_ARP;
        expression_kind = PAVO_MEF_EXPRESSION_ARP;
    } else if (type == PAVO_OFFLOAD_TYPE_NS && index >= 1 && index <= 4) {
        prepare_ns_offload_rpn(&rpn, precord, index);
        pattern_type = PAVO_WOL_BIT_NS;
        expression_kind = PAVO_MEF_EXPRESSION_NS;
    } else {
        PAVO_LOG_E("[WOL] Fail to convert MEF filter from WOL pattern. Returning status: %s\n",
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    ULONG length = 0;
    pavo_wol_finish(rpn, pscratch, capacity, &length);
    // The offload ID is ORed with PAVO_MEF_OFFLOAD_ID_BIT, which keeps offload IDs distinct from
    // wake pattern IDs that lack that bit.
    const ULONG pattern_id = pavo_wol_u32(precord, PAVO_PROTO_OFFLOAD_ID_OFFSET) | PAVO_MEF_OFFLOAD_ID_BIT;
    pavo_wol_fill(pcmd, pattern_id, pattern_type, PAVO_MEF_FILTER_KIND_OFFLOAD, expression_kind, pscratch, length);
    PAVO_LOG_I("[WOL] Adding PatternType= 0x%08x  PatternID= %d\n", static_cast<unsigned>(pattern_type),
               static_cast<int>(pattern_id));
    return CORA_STATUS_SUCCESS;
}

// A removal record carries only the command ID, a length of 4 and the pattern ID. Everything else
// stays zero, including the expression.
void pavo_wol::build_remove_mef(ULONG pattern_id, pavo_mef_cmd* pcmd) {
    pavo_memset(pcmd, 0, sizeof(*pcmd));
    pcmd->command_id = PAVO_MEF_COMMAND_ID;
    pcmd->length = 4;
    pcmd->pattern_id = pattern_id;
    PAVO_LOG_I("[WOL] Removing PatternType= 0x%08x  PatternID= %d expr_size= %d\n", 0u, static_cast<int>(pattern_id),
               0);
}

// --- Removal chain ---------------------------------------------------------------------------------------------------

cora_status pavo_wol::complete_pending_pm_oid(pavo_adapter* ppavo, cora_status cstatus) {
    // An OID cannot be completed with a pending status, so a pending result is asserted against
    // and turned into a failure before completion.
    NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    if (nstatus == NDIS_STATUS_PENDING) {
        PAVO_ASSERT_TEXT(false, "NDIS_STATUS_PENDING != nstatus");
        nstatus = NDIS_STATUS_FAILURE;
    }
    PAVO_LOG_I("[WOL] Completing pending OID= %s with nstatus= %s\n", pavo_oid_name(pavo_pending_oid_read(ppavo).oid),
               pavo_ndis_status_name(nstatus));
    // The completion result is returned to the caller. A failure is only logged here.
    const cora_status result = pavo_ndis_complete_pending_oid(ppavo, nstatus);
    if (result != CORA_STATUS_SUCCESS) PAVO_LOG_E("[WOL] FAILED to complete pending PM OID OID\n");
    return result;
}

namespace {

// Wake patterns use the port 0 private data. A missing port is logged here, and each caller picks
// its own status.
pavo_priv* pavo_wol_station(pavo_adapter* ppavo) {
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("[WOL] WOL patterns only apply to STATION port.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
    }
    return ppriv;
}

// The last link of the removal chain: whatever status the restore produced becomes the OID's
// completion status.
cora_status restore_pattern_bitmap_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                            PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    PAVO_LOG_I("[WOL] Got cstatus= %s in restore_pattern_bitmap_complete handler. Complete Pending OID.\n",
               pavo_cora_status_name(cstatus));
    pavo_wol::complete_pending_pm_oid(ppavo, cstatus);
    return CORA_STATUS_SUCCESS;
}

// Runs as a request completion in the core's main process (DISPATCH).
cora_status remove_mef_pattern_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                        PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    PAVO_LOG_I("[WOL] Got cstatus= %s in remove_mef_pattern_complete handler\n", pavo_cora_status_name(cstatus));
    // Without the station port the chain cannot continue, so the OID is completed as unsupported.
    pavo_priv* ppriv = pavo_wol_station(ppavo);
    if (ppriv == nullptr) return pavo_wol::complete_pending_pm_oid(ppavo, CORA_STATUS_NOSUPPORT);
    ULONG bitmap = 0;
    // The firmware bitmap was cleared at the start of the chain. The bitmap stored in the MIB is
    // read back so that it can be re-enabled now that the pattern is gone.
    cstatus = MIB::get_dot11_wol_pattern_bitmap(ppavo, &bitmap, 0);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("[WOL] Failed to get Pattern bitmap from MIB when restoring on REMOVE pattern.  cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return pavo_wol::complete_pending_pm_oid(ppavo, cstatus);
    }
    PAVO_LOG_I("[WOL] Re-enabling FW pattern bitmap= 0x%08x\n", static_cast<unsigned>(bitmap));
    cstatus = pavo_set_wowlan_pattern_bitmap(ppriv, bitmap, restore_pattern_bitmap_complete, nullptr);
    PAVO_LOG_I("[WOL] pavo_set_wowlan_pattern_bitmap() returned cstatus= %s while restoring pattern bitmap on REMOVE\n",
               pavo_cora_status_name(cstatus));
    // Pending means restore_pattern_bitmap_complete will run later and complete the OID itself, so
    // returning here avoids completing it twice.
    if (cstatus == CORA_STATUS_PENDING) return CORA_STATUS_SUCCESS;
    // Finished at once (its completion does not run) or refused: the chain ends here.
    return pavo_wol::complete_pending_pm_oid(ppavo, cstatus);
}

// Goes on whatever the firmware said to the cleared bitmap: only the final restore decides the OID's status.
cora_status clear_pattern_bitmap_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                          PVOID /*presult*/, ULONG /*result_len*/, PVOID context) {
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("[WOL] Got cstatus= %s in clear_pattern_bitmap complete handler\n", pavo_cora_status_name(cstatus));
    } else {
        PAVO_LOG_E("[WOL] Got cstatus= %s in clear_pattern_bitmap complete handler\n", pavo_cora_status_name(cstatus));
    }
    pavo_priv* ppriv = pavo_wol_station(ppavo);
    if (ppriv == nullptr) return pavo_wol::complete_pending_pm_oid(ppavo, CORA_STATUS_NOSUPPORT);
    // The pattern ID arrives through the context pointer, where remove_mef stored it as a
    // pointer-sized integer.
    const auto pattern_id = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(context));
    pavo_mef_cmd record{};
    pavo_wol::build_remove_mef(pattern_id, &record);
    PAVO_LOG_I("[WOL] Sending Remove WOL pattern to FW.\n");
    cstatus = pavo_remove_wol_pattern(ppriv, reinterpret_cast<const UCHAR*>(&record), PAVO_MEF_REMOVE_SIZE,
                                      remove_mef_pattern_complete, nullptr);
    // Pending hands control to remove_mef_pattern_complete. Immediate success calls it directly,
    // since no completion will run. Any other status completes the OID here.
    if (cstatus == CORA_STATUS_PENDING) return CORA_STATUS_SUCCESS;
    if (cstatus == CORA_STATUS_SUCCESS) {
        return remove_mef_pattern_complete(ppavo, 0, cstatus, nullptr, 0, nullptr);
    }
    PAVO_LOG_E("[WOL] Remove WOL pattern cmd to firmware failed cstatus = %s\n", pavo_cora_status_name(cstatus));
    return pavo_wol::complete_pending_pm_oid(ppavo, cstatus);
}

}  // namespace

// Starts the removal chain: clear the firmware pattern bitmap, remove the record, restore the
// bitmap from the MIB, then complete the pending OID. Each step's completion starts the next one.
cora_status remove_mef(pavo_adapter* ppavo, ULONG pattern_id) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    PAVO_LOG_I("[WOL] Request to remove MEF for ID= %d\n", static_cast<int>(pattern_id));
    pavo_priv* ppriv = pavo_wol_station(ppavo);
    // Null adapter and missing station port return at once without touching the pending OID, which
    // is left to the caller.
    if (ppriv == nullptr) return CORA_STATUS_NOSUPPORT;
    PVOID context = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(pattern_id));
    cora_status cstatus = pavo_set_wowlan_pattern_bitmap(ppriv, 0, clear_pattern_bitmap_complete, context);
    // A request finished at once runs no completion: the chain goes on here and still completes the OID once.
    if (cstatus == CORA_STATUS_SUCCESS) {
        clear_pattern_bitmap_complete(ppavo, 0, cstatus, nullptr, 0, context);
        // Reported as pending because the OID has already been completed, or is still being
        // completed, by the chain. The caller must not complete it again.
        cstatus = CORA_STATUS_PENDING;
    }
    PAVO_LOG_I("[WOL] remove_mef() returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    return cstatus;
}
