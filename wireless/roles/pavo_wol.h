// pavo_wol: wake-on-WLAN patterns, offloads and the 4-way-handshake wake as firmware match-expression filters.
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;

constexpr USHORT PAVO_MEF_COMMAND_ID = 413;
constexpr ULONG PAVO_MEF_FILTER_KIND_WAKE = 10;
constexpr ULONG PAVO_MEF_FILTER_KIND_OFFLOAD = 11;
constexpr UCHAR PAVO_MEF_EXPRESSION_WAKE = 3;
constexpr UCHAR PAVO_MEF_EXPRESSION_ARP = 16;
constexpr UCHAR PAVO_MEF_EXPRESSION_NS = 64;
constexpr ULONG PAVO_MEF_EXPRESSION_MAX = 275;
constexpr ULONG PAVO_MEF_RPN_SIZE = 276;
constexpr ULONG PAVO_MEF_HEADER_SIZE = 20;
// A removal record: command id, length 4, pattern id.
constexpr ULONG PAVO_MEF_REMOVE_SIZE = 8;
// Bytes after `length` that a record holds besides its expression.
constexpr USHORT PAVO_MEF_LENGTH_OVERHEAD = 16;
constexpr ULONG PAVO_MEF_4WAY_PATTERN_ID = 0xFFFFFFFE;
constexpr ULONG PAVO_MEF_OFFLOAD_ID_BIT = 0x80000000;
// The ARP offload's address index; 1 to 4 pick the neighbour-solicitation variants.
constexpr UCHAR PAVO_MEF_ARP_INDEX = 0xFF;
// The media-specific wake event that builds the 4-way-handshake filter.
constexpr ULONG PAVO_WOL_WAKE_ON_4WAY_REQUEST = 0x8;

// Wake-condition bits of a filter (and of the firmware's wake reason).
constexpr ULONG PAVO_WOL_BIT_BITMAP = 0x1;
constexpr ULONG PAVO_WOL_BIT_MAGIC = 0x2;
constexpr ULONG PAVO_WOL_BIT_EAPOL_ID = 0x4;
constexpr ULONG PAVO_WOL_BIT_IPV4_SYN = 0x8;
constexpr ULONG PAVO_WOL_BIT_IPV6_SYN = 0x10;
constexpr ULONG PAVO_WOL_BIT_ARP = 0x80;
constexpr ULONG PAVO_WOL_BIT_NS = 0x100;
constexpr ULONG PAVO_WOL_BIT_4WAY = 0x2000;

// The firmware filter command; its layout is the firmware's.
#pragma pack(push, 1)
struct pavo_mef_cmd {
    USHORT command_id;
    USHORT length;  // bytes after this field: expression_length + 16 (4 for a removal)
    ULONG pattern_id;
    ULONG pattern_type;
    ULONG filter_kind;
    UCHAR filter_flag;
    UCHAR expression_kind;
    USHORT expression_length;
    UCHAR expression[PAVO_MEF_RPN_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(pavo_mef_cmd) == 296);

// NDIS_PM_WOL_PATTERN (revision 1) as the OID buffer holds it: the offsets the builder reads.
constexpr ULONG PAVO_WOL_PATTERN_SIZE = 196;
constexpr ULONG PAVO_WOL_PACKET_TYPE_OFFSET = 12;
constexpr ULONG PAVO_WOL_PATTERN_ID_OFFSET = 148;
constexpr ULONG PAVO_WOL_NEXT_OFFSET_OFFSET = 152;
constexpr ULONG PAVO_WOL_PARAMS_OFFSET = 156;

// NDIS_PM_PROTOCOL_OFFLOAD (revision 1): the offsets the builder reads.
constexpr ULONG PAVO_PROTO_OFFLOAD_SIZE = 240;
constexpr ULONG PAVO_PROTO_OFFLOAD_TYPE_OFFSET = 12;
constexpr ULONG PAVO_PROTO_OFFLOAD_ID_OFFSET = 148;
constexpr ULONG PAVO_PROTO_OFFLOAD_NEXT_OFFSET = 152;
constexpr ULONG PAVO_PROTO_OFFLOAD_ARP_HOST_OFFSET = 164;
constexpr ULONG PAVO_PROTO_OFFLOAD_NS_SOLICITED_OFFSET = 180;
constexpr ULONG PAVO_PROTO_OFFLOAD_NS_TARGET1_OFFSET = 202;
constexpr ULONG PAVO_PROTO_OFFLOAD_NS_TARGET2_OFFSET = 218;

namespace pavo_wol {

// One record per pattern of the chain, into consecutive slots (at most slot_count). The chain, every pattern's mask
// and pattern bytes must lie within the buffer_length bytes of ppattern.
cora_status mef_cmd_from_wol_pattern(pavo_adapter* ppavo, const void* ppattern, ULONG buffer_length,
                                     pavo_mef_cmd* pslots, ULONG slot_count, void* pscratch, ULONG capacity);
// The 4-way-handshake filter, when the media-specific wake flags ask for it.
cora_status mef_cmd_from_wake_event(pavo_adapter* ppavo, ULONG media_wake_flags, pavo_mef_cmd* pcmd, void* pscratch,
                                    ULONG capacity);
// One protocol-offload filter (a 240-byte NDIS_PM_PROTOCOL_OFFLOAD); index 1-4 selects the NS variant, 0xFF ARP.
cora_status mef_cmd(pavo_adapter* ppavo, const void* poffload, UCHAR index, pavo_mef_cmd* pcmd, void* pscratch,
                    ULONG capacity);
// The 8-byte removal record of a pattern id.
void build_remove_mef(ULONG pattern_id, pavo_mef_cmd* pcmd);

// Ends a removal: completes the pending PM OID with the NDIS form of the status.
cora_status complete_pending_pm_oid(pavo_adapter* ppavo, cora_status cstatus);

}  // namespace pavo_wol

// Removes the filter of a pattern id; the chain completes the pending OID (CORA_STATUS_PENDING while it runs).
cora_status remove_mef(pavo_adapter* ppavo, ULONG pattern_id);
