// Included first into the wireless send path's source in a copy of the driver built only for the race detector's
// own check: its queues are appended to and taken from without their locks, their counts written plainly, an
// unguarded send path the detector must report.
#pragma once

#include "frame/pavo_list.h"

inline cora_status unguarded_list_append_chain(pavo_list* plist, LIST_ENTRY* pchain, ULONG count) {
    if (pavo_list_open_marker(plist) != plist) return CORA_STATUS_EXISTS;
    if (IsListEmpty(pchain)) return CORA_STATUS_SUCCESS;
    LIST_ENTRY* pfirst = pchain->Flink;
    LIST_ENTRY* plast = pchain->Blink;
    plist->anchor.Blink->Flink = pfirst;
    pfirst->Blink = plist->anchor.Blink;
    plast->Flink = &plist->anchor;
    plist->anchor.Blink = plast;
    plist->count += count;
    InitializeListHead(pchain);
    return CORA_STATUS_SUCCESS;
}

inline cora_status unguarded_list_insert_tail(pavo_list* plist, LIST_ENTRY* pnode, ULONG* pcount = nullptr) {
    if (pavo_list_open_marker(plist) != plist) return CORA_STATUS_EXISTS;
    InsertTailList(&plist->anchor, pnode);
    ++plist->count;
    if (pcount != nullptr) *pcount = plist->count;
    return CORA_STATUS_SUCCESS;
}

inline cora_status unguarded_list_remove_head(pavo_list* plist, LIST_ENTRY** ppnode, ULONG* pcount = nullptr) {
    if (pavo_list_open_marker(plist) != plist) return CORA_STATUS_EXISTS;
    if (plist->count == 0 || IsListEmpty(&plist->anchor)) return CORA_STATUS_EMPTY;
    *ppnode = RemoveHeadList(&plist->anchor);
    --plist->count;
    if (pcount != nullptr) *pcount = plist->count;
    return CORA_STATUS_SUCCESS;
}

#define pavo_list_append_chain unguarded_list_append_chain
#define pavo_list_insert_tail unguarded_list_insert_tail
#define pavo_list_remove_head unguarded_list_remove_head
