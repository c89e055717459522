// The peer records of an access point or a group owner: a list of pavo_ap_peer_sta under the owner's lock.
#pragma once

#include "control/pavo_api.h"
#include "core/cora_status.h"
#include "frame/pavo_list.h"
#include "platform/types.h"
#include "roles/pavo_ap.h"

// The firmware's station-disconnect event body: reason code, then the station's address.
constexpr ULONG PAVO_PEER_DISCONNECT_OFF_PEER = 2;
constexpr ULONG PAVO_PEER_DISCONNECT_SIZE = 8;
// The address that names every peer at once.

// Runs with the list's lock held. With an address, the record with that address; without, the first record that
// holds both frames and whose decision was sent. CORA_STATUS_EMPTY when none matches (the output untouched).
cora_status pavo_peer_find(pavo_list* plist, const UCHAR* pmac, pavo_ap_peer_sta** ppeer);
// Replaces *pbuffer with a copy of length bytes; the old buffer stays when no copy can be had.
cora_status pavo_peer_keep_copy(UCHAR** pbuffer, ULONG* plength, const UCHAR* pframe, ULONG length);
void pavo_peer_free(pavo_ap_peer_sta* ppeer);
// Runs at up to DISPATCH; takes the lock. A request or response given replaces the saved one; a new record is made
// only for a request (CORA_STATUS_EMPTY for a response of an unknown address). The list is left as it was on failure.
cora_status pavo_peer_save_frames(pavo_list* plist, pavo_lock* plock, const UCHAR* pmac, const UCHAR* preq,
                                  ULONG req_len, const UCHAR* prsp, ULONG rsp_len);
// Unlinks the record with that address under the lock; null when there is none.
pavo_ap_peer_sta* pavo_peer_unlink(pavo_list* plist, pavo_lock* plock, const UCHAR* pmac);
// The records' addresses in list order: *pcount the number; when it is not 0 and paddresses is given, an array of
// count x 6 bytes the caller frees with pavo_free_memory. Takes the lock over the walk.
cora_status pavo_peer_enum_macs(pavo_list* plist, pavo_lock* plock, UCHAR** paddresses, ULONG* pcount);
// Runs with the lock held: may change the status code of a found record's decision.
using pavo_peer_decision_check = void (*)(const pavo_ap_peer_sta* ppeer, USHORT* pstatus_code, PVOID context);
// Sends the decision for the address to the firmware with the record's request (none without a record), marking the
// record decided; the lock is held over the look-up only. The request's status.
cora_status pavo_peer_send_decision(pavo_priv* ppriv, pavo_list* plist, pavo_lock* plock, const UCHAR* pmac,
                                    USHORT status_code, pavo_peer_decision_check check, PVOID context);
