// The custom management-element list the roles send to the firmware: masks, the WPS element and the list builder.
#pragma once

#include "frame/pavo_main.h"
#include "platform/types.h"

// Custom-IE list: type, total length, then entries {index, mask, length, element}.
constexpr USHORT PAVO_CUSTOM_IE_TYPE = 0x0169;
constexpr USHORT PAVO_IE_MASK_BEACON = 0x0100;
constexpr USHORT PAVO_IE_MASK_PROBE_RESPONSE = 0x0020;
constexpr USHORT PAVO_IE_MASK_PROBE_REQUEST = 0x0010;
constexpr USHORT PAVO_IE_MASK_ALL = 0xFFFF;
constexpr ULONG PAVO_CUSTOM_IE_HEADER = 4;
constexpr ULONG PAVO_CUSTOM_IE_ENTRY_HEADER = 6;
constexpr ULONG PAVO_CUSTOM_IE_LIST_SIZE =
    PAVO_CUSTOM_IE_HEADER + 3 * (PAVO_CUSTOM_IE_ENTRY_HEADER + PAVO_CUSTOM_IE_MAX_LEN);
// Wi-Fi Protected Setup, version 0x10, state 1 (not configured).
constexpr UCHAR PAVO_UNCONFIGURED_WPS_IE[] = {0xDD, 0x0E, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A,
                                              0x00, 0x01, 0x10, 0x10, 0x44, 0x00, 0x01, 0x01};

// A custom-IE list being built in a buffer of PAVO_CUSTOM_IE_LIST_SIZE bytes (at most three entries).
struct pavo_custom_ie_list {
    UCHAR* pbuffer;
    ULONG used = PAVO_CUSTOM_IE_HEADER;
    ULONG entries = 0;

    static void put16(UCHAR* p, USHORT v) {
        p[0] = static_cast<UCHAR>(v);
        p[1] = static_cast<UCHAR>(v >> 8);
    }
    void add(ULONG index, USHORT mask, const UCHAR* pie, ULONG length) {
        UCHAR* pentry = pbuffer + used;
        put16(pentry, static_cast<USHORT>(index));
        put16(pentry + 2, mask);
        put16(pentry + 4, static_cast<USHORT>(length));
        if (length != 0) __builtin_memcpy(pentry + PAVO_CUSTOM_IE_ENTRY_HEADER, pie, length);
        used += PAVO_CUSTOM_IE_ENTRY_HEADER + length;
        ++entries;
    }
    void finish() {
        put16(pbuffer, PAVO_CUSTOM_IE_TYPE);
        put16(pbuffer + 2, static_cast<USHORT>(used - PAVO_CUSTOM_IE_HEADER));
    }
};
