// Included first into the wireless send path's source in a copy of the driver built only for the race detector's
// own check: the dispatcher's gate, its look-again mark and its count of passes are read and written plainly, not
// interlocked, an unguarded send path the detector must report.
#pragma once

// The file's own headers first: the inline routines they hold keep their interlocked operations.
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_packet.h"
#include "frame/pavo_tx.h"
#include "platform/dot11.h"
#include "platform/interlocked.h"
#include "platform/ndis_nbl.h"
#include "platform/time.h"
#include "roles/pavo_connect.h"
#include "unguarded_send.h"

inline LONG plain_exchange(volatile LONG* target, LONG value) {
    LONG* plain = const_cast<LONG*>(target);
    const LONG old = *plain;
    *plain = value;
    return old;
}

#define InterlockedExchange plain_exchange
