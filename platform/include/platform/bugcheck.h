// Bug-check reason callbacks and the simulated crash that collects what they add.
#pragma once

#include "platform/list_entry.h"

extern "C" {

// Names the kind of data a reason callback is registered for; the callback receives the same value
// as its first argument.
enum KBUGCHECK_CALLBACK_REASON {
    KbCallbackInvalid = 0,
    KbCallbackReserved1 = 1,
    KbCallbackSecondaryDumpData = 2,
    KbCallbackDumpIo = 3,
    KbCallbackAddPages = 4,
};

// Declared ahead because the routine type takes a record pointer while the record stores the
// routine.
struct KBUGCHECK_REASON_CALLBACK_RECORD;
using KBUGCHECK_REASON_CALLBACK_ROUTINE = void (*)(KBUGCHECK_CALLBACK_REASON reason,
                                                   KBUGCHECK_REASON_CALLBACK_RECORD* record, PVOID reason_specific_data,
                                                   ULONG reason_specific_data_length);

// Storage owned by the caller. Registration records the routine, reason and component here, and
// Entry lets the record be linked into a list.
struct KBUGCHECK_REASON_CALLBACK_RECORD {
    LIST_ENTRY Entry;
    KBUGCHECK_REASON_CALLBACK_ROUTINE CallbackRoutine;
    UCHAR* Component;
    ULONG_PTR Checksum;
    KBUGCHECK_CALLBACK_REASON Reason;
    UCHAR State;
};

// In holds the buffer and its limit offered to the callback. Out, together with Guid, is where the
// callback names the data it adds, within MaximumAllowed.
struct KBUGCHECK_SECONDARY_DUMP_DATA {
    PVOID InBuffer;
    ULONG InBufferLength;
    ULONG MaximumAllowed;
    GUID Guid;
    PVOID OutBuffer;
    ULONG OutBufferLength;
};

// Returns a BOOLEAN telling whether the record was registered.
BOOLEAN NTAPI KeRegisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                               KBUGCHECK_REASON_CALLBACK_ROUTINE routine,
                                               KBUGCHECK_CALLBACK_REASON reason, UCHAR* component);
BOOLEAN NTAPI KeDeregisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record);
// Prepares a record before it is first registered.
void NTAPI KeInitializeCallbackRecord(KBUGCHECK_REASON_CALLBACK_RECORD* record);

}  // extern "C"
