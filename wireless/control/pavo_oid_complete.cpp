// pavo_oid_complete: the completions of core requests that finish a pended OID, and the statistics copies.
#include "control/pavo_oid_complete.h"

#include "control/pavo_api.h"
#include "control/pavo_ioctl.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid.h"
#include "control/pavo_private.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_rx.h"
#include "platform/dot11.h"
#include "platform/ndis_oid.h"

// All completions run inside the core's main process (DISPATCH level), one at a time, and take no lock.

namespace {

// "Returning nstatus= <status><where>": at level I for success, E otherwise.
void pavo_log_nstatus(const char* where, NDIS_STATUS nstatus) {
    // Success and failure share one message and differ only in log level. The where text is
    // appended directly, so it must begin with its own space.
    if (nstatus == NDIS_STATUS_SUCCESS) {
        PAVO_LOG_I("Returning nstatus= %s%s\n", pavo_ndis_status_name(nstatus), where);
    } else {
        PAVO_LOG_E("Returning nstatus= %s%s\n", pavo_ndis_status_name(nstatus), where);
    }
}

// A completion must finish the OID: a mapping to pending trips the assertion, though the pending
// status is still returned.
NDIS_STATUS pavo_map_checked(cora_status cstatus) {
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    if (nstatus == NDIS_STATUS_PENDING) PAVO_ASSERT_TEXT(false, "NDIS_STATUS_PENDING != nstatus");
    return nstatus;
}

// The OID is read before the completion call, so the error log can name it whatever the completion
// leaves behind.
cora_status pavo_finish(pavo_adapter* ppavo, NDIS_STATUS nstatus) {
    const NDIS_OID oid = pavo_pending_oid_read(ppavo).oid;
    const cora_status cstatus = pavo_ndis_complete_pending_oid(ppavo, nstatus);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot complete Pending OID %s [cstatus = %s]", pavo_oid_name(oid), pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// A pended OID may carry no bytes-used pointer; then nothing is written or logged.
void pavo_write_bytes_used(pavo_adapter* ppavo, ULONG count) {
    ULONG* pbytes_used = pavo_pending_oid_read(ppavo).pbytes_used;
    if (pbytes_used == nullptr) return;
    *pbytes_used = count;
    PAVO_LOG_I("Bytes Written to Oid's Information buffer: %d\n", static_cast<int>(count));
}

// The asserting kind: whatever OID is pending is completed, after a note when it is not the completion's own.
cora_status pavo_asserting_complete(pavo_adapter* ppavo, NDIS_OID own_oid, const char* assertion,
                                    const char* status_format, cora_status cstatus, ULONG result_len,
                                    ULONG fixed_query_count) {
    // No adapter gives CORA_STATUS_INVAL. A pending OID that this completion does not own gives
    // CORA_STATUS_FAILURE, and nothing is completed.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    if (!pavo_completion_owns_pending_oid(ppavo)) return CORA_STATUS_FAILURE;
    const pavo_pending_oid pending = pavo_pending_oid_read(ppavo);
    // A mismatch only asserts; the pending OID is still completed with this completion's status.
    if (pending.oid != own_oid) PAVO_ASSERT_TEXT(false, assertion);
    const NDIS_STATUS nstatus = pavo_map_checked(cstatus);
    pavo_log_nstatus(status_format, nstatus);
    // A fixed_query_count of 0 reports the core's result length. A non-zero count is reported
    // instead, but only for a query with a bytes-used pointer: a register read reports 12, while a
    // set leaves the count untouched.
    if (fixed_query_count == 0) {
        pavo_write_bytes_used(ppavo, result_len);
    } else if (pending.pbytes_used != nullptr && pending.oid_type == PAVO_OID_TYPE_QUERY) {
        *pending.pbytes_used = fixed_query_count;
        PAVO_LOG_I("Bytes Written to Oid's Information buffer: %d, %d\n", static_cast<int>(fixed_query_count),
                   static_cast<int>(fixed_query_count));
    } else {
        PAVO_LOG_I("ppavo->pending_oid.pbytes_used is NULL\n");
    }
    return pavo_finish(ppavo, nstatus);
}

// The guarded kind: only the completion's own OID (and type, when given) is completed.
bool pavo_guard(const pavo_adapter* ppavo, NDIS_OID oid, ULONG oid_type) {
    // An oid_type of 0 matches any type. Ownership is checked last, after the OID and type match.
    const pavo_pending_oid pending = pavo_pending_oid_read(ppavo);
    return pending.oid == oid && (oid_type == 0 || pending.oid_type == oid_type) &&
           pavo_completion_owns_pending_oid(ppavo);
}

cora_status pavo_guarded_complete(pavo_adapter* ppavo, NDIS_OID oid, ULONG oid_type, const char* assertion,
                                  const char* mismatch, const char* status_format, cora_status cstatus,
                                  ULONG result_len) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // A mismatch asserts, logs what is pending and returns CORA_STATUS_FAILURE, leaving that OID
    // pending for its own completion.
    if (!pavo_guard(ppavo, oid, oid_type)) {
        PAVO_ASSERT_TEXT(false, assertion);
        const pavo_pending_oid pending_now = pavo_pending_oid_read(ppavo);
        PAVO_LOG_E("Invalid OID / Type in %s [Oid: 0x%x, Type: 0x%x]\n", mismatch,
                   static_cast<unsigned>(pending_now.oid), static_cast<unsigned>(pending_now.oid_type));
        return CORA_STATUS_FAILURE;
    }
    const NDIS_STATUS nstatus = pavo_map_checked(cstatus);
    pavo_log_nstatus(status_format, nstatus);
    // Bytes used is the core's result length, whatever the status.
    pavo_write_bytes_used(ppavo, result_len);
    return pavo_finish(ppavo, nstatus);
}

// What a statistics answer must hold and where it goes in the pending OID's buffer.
struct pavo_stats_copy {
    // The four strings are log prefixes for these cases: no OID pending, a failed core status, a
    // missing or too-short answer, and a pending OID with no buffer.
    const char* no_oid;
    const char* failed;
    const char* invalid;
    const char* no_buffer;
    ULONG min_answer;    // 0: only a missing answer is refused
    ULONG answer_offset;  // where the copy starts in the answer
    ULONG answer_bytes;   // 0: the whole answer from answer_offset
    ULONG buffer_offset;  // where it lands in the OID buffer
};

// Link statistics copy exactly 60 bytes from the answer's start to the buffer's start. An answer
// under 60 bytes is refused, so the fixed count never reads past it.
constexpr pavo_stats_copy PAVO_LINK_STATS_COPY{
    "Invalid call to update dot11 stats oid! no such oid exists",
    "Cannot update Status buffer.  Stats query returned cstatus= ",
    "Received invalid buffer from CORA. Stats query returned cstatus= ",
    "Invalid dot11 stats oid buffer.  Returning cstatus= ", 60, 0, 60, 0};
// For authorized devices, the whole answer of at least 2 bytes goes to byte 4 onward, and bytes
// 0..3 are cleared.
constexpr pavo_stats_copy PAVO_AUTHORIZED_DEVICES_COPY{
    "Invalid call to update dot11 stats oid! no such oid exists",
    "Cannot update Status buffer.  Stats query returned cstatus= ",
    "Received invalid buffer from CORA. Stats query returned cstatus= ", "", 2, 0, 0, 4};
// For boot status, the whole answer of at least 272 bytes also goes to byte 4 onward.
constexpr pavo_stats_copy PAVO_BOOT_STATUS_COPY{
    "Invalid call to update dot11 stats oid! no such oid exists",
    "Cannot update Status buffer.  Stats query returned cstatus= ",
    "Received invalid buffer from CORA. Stats query returned cstatus= ",
    "Invalid device boot status oid buffer.  Returning cstatus= ", 272, 0, 0, 4};
// For timeslice statistics, the whole answer of at least 24 bytes goes in from byte 0; its updater
// then trims the entry count.
constexpr pavo_stats_copy PAVO_TIMESLICE_COPY{
    "Invalid call to update dot11 stats oid! no such oid exists",
    "Cannot update Status buffer.  Stats query returned cstatus= ",
    "Received invalid buffer from CORA. Stats query returned cstatus= ",
    "Invalid timeslice stats oid buffer.  Returning cstatus= ", 24, 0, 0, 0};
// The leaky-AP answer's byte 4 goes to byte 8; an answer too short to hold it is refused like a missing one.
constexpr pavo_stats_copy PAVO_LEAKY_AP_COPY{
    "Invalid call to update leaky ap req oid! no such oid exists",
    "!Cannot update Status buffer.  Query returned cstatus= ",
    "Received invalid buffer from CORA, Query returned cstatus= ",
    "Invalid leaky ap req oid buffer.  Returning cstatus= ", 5, 4, 1, 8};
// For EAPOL statistics, exactly 40 bytes go in at 0, leaving bytes 40..43 for the interface's own
// counters.
constexpr pavo_stats_copy PAVO_EAPOL_COPY{
    "Invalid call to update dot11 stats oid! no such oid exists",
    "Cannot update Status buffer.  Stats query returned cstatus= ",
    "Received invalid buffer from CORA. Stats query returned cstatus= ",
    "Invalid dot11 stats oid buffer.  Returning cstatus= ", 40, 0, 40, 0};

// Copies the answer into the pending OID's buffer, never past its length; *pcopied is the extent written (from the
// buffer's start), 0 when nothing was.
cora_status pavo_update_stats_buffer(pavo_adapter* ppavo, cora_status cstatus, PVOID presult, ULONG result_len,
                                     const pavo_stats_copy& copy, ULONG* pcopied) {
    *pcopied = 0;
    // Refusals come in this order: nothing pending, pending but not owned by a completion, the
    // core's failure passed on, a missing or short answer, and a pending OID without a buffer.
    // None of them writes to the buffer.
    if (!pavo_is_oid_pending(ppavo)) {
        PAVO_LOG_E("%s\n", copy.no_oid);
        return CORA_STATUS_INVAL;
    }
    if (!pavo_completion_owns_pending_oid(ppavo)) return CORA_STATUS_INVAL;
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("%s%s\n", copy.failed, pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (presult == nullptr || result_len < copy.min_answer) {
        PAVO_LOG_E("%s%s\n", copy.invalid, pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    const pavo_pending_oid pending = pavo_pending_oid_read(ppavo);
    UCHAR* pbuffer = static_cast<UCHAR*>(pending.info_buffer);
    const ULONG length = pending.info_buffer_length;
    if (pbuffer == nullptr) {
        PAVO_LOG_E("%s%s\n", copy.no_buffer, pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    // Every row with answer_bytes 0 also has answer_offset 0, so the count is then the whole
    // answer.
    ULONG bytes = copy.answer_bytes != 0 ? copy.answer_bytes : result_len - copy.answer_offset;
    // The count is clamped to what fits after buffer_offset. A 10-byte authorized-devices answer
    // into a 12-byte buffer copies 8 bytes to 4..11. A buffer of 4 bytes or fewer copies nothing
    // and still succeeds.
    if (copy.buffer_offset >= length) {
        bytes = 0;
    } else if (bytes > length - copy.buffer_offset) {
        bytes = length - copy.buffer_offset;
    }
    const auto* psource = static_cast<const UCHAR*>(presult) + copy.answer_offset;
    for (ULONG i = 0; i < bytes; ++i) pbuffer[copy.buffer_offset + i] = psource[i];
    // The bytes before the copy count as answered too: they go back cleared, never as whatever the buffer held.
    if (bytes != 0) {
        // The prefix is cleared only when something was copied. In the 12-byte example bytes 0..3
        // are zeroed and the reported extent is 12, while an empty copy reports 0 and leaves the
        // prefix as it was.
        for (ULONG i = 0; i < copy.buffer_offset; ++i) pbuffer[i] = 0;
    }
    *pcopied = bytes != 0 ? copy.buffer_offset + bytes : 0;
    return CORA_STATUS_SUCCESS;
}

using pavo_stats_updater = cora_status (*)(pavo_adapter* ppavo, cora_status cstatus, PVOID presult, ULONG result_len,
                                           NDIS_PORT_NUMBER port, ULONG* pcopied);

// The statistics kind: find the interface, copy, report what was copied, complete with the mapped result. A missing
// interface still completes the OID, with a failure.
cora_status pavo_stats_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                ULONG result_len, pavo_stats_updater updater) {
    // A null adapter is the only path that returns without completing the OID.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv fron bss index: 0x%X.  Returning cstatus= %s...\n", static_cast<unsigned>(bss_index),
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        // With no interface, 0 bytes are reported, the OID is completed with NDIS_STATUS_FAILURE,
        // and CORA_STATUS_FAILURE goes back to the core.
        pavo_write_bytes_used(ppavo, 0);
        pavo_finish(ppavo, NDIS_STATUS_FAILURE);
        return CORA_STATUS_FAILURE;
    }
    ULONG copied = 0;
    const cora_status result = updater(ppavo, cstatus, presult, result_len, pavo_port_of(ppriv), &copied);
    // Copied bytes are reported only on success; a refused answer reports 0.
    pavo_write_bytes_used(ppavo, result == CORA_STATUS_SUCCESS ? copied : 0);
    // The updater's status, mapped, completes the OID and is also returned to the core.
    pavo_finish(ppavo, pavo_map_checked(result));
    return result;
}

}  // namespace

// Completes whatever OID is pending with the mapped core status. There is no ownership or OID
// check and no bytes-used write, and it returns success once an adapter is given, whatever the
// completion call returns.
cora_status oid_generic_complete_handler(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                         PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_ndis_complete_pending_oid(ppavo, pavo_cora_to_ndis_status(cstatus));
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_host_fw_cmd_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                      PVOID /*presult*/, ULONG result_len, PVOID /*context*/) {
    // Host firmware command: the core's result length is reported as bytes used.
    return pavo_asserting_complete(ppavo, PAVO_OID_HOST_FW_CMD, "ppavo->pending_oid.oid == PAVO_OID_HOST_FW_CMD",
                                   " in Host_FW command OID complete handler", cstatus,
                                   result_len, 0);
}

cora_status pavo_reg_cmd_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus, PVOID /*presult*/,
                                  ULONG /*result_len*/, PVOID /*context*/) {
    // Register command: a query reports a fixed 12 bytes, and the core's result length is not
    // used.
    return pavo_asserting_complete(ppavo, PAVO_OID_REG_CMD, "ppavo->pending_oid.oid == PAVO_OID_REG_CMD",
                                   " in register read / write OID complete handler", cstatus, 0,
                                   12);
}

cora_status pavo_memory_rdwr_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                      PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    // Memory read/write: a query reports a fixed 8 bytes.
    return pavo_asserting_complete(ppavo, PAVO_OID_MOEMORY_RDWR, "ppavo->pending_oid.oid == PAVO_OID_MOEMORY_RDWR",
                                   " in memory read / write OID complete handler", cstatus, 0,
                                   8);
}

cora_status pavo_deep_sleep_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                     PVOID /*presult*/, ULONG result_len, PVOID /*context*/) {
    // Deep sleep: the result length is reported, with no location appended to the status log.
    return pavo_asserting_complete(ppavo, PAVO_OID_DEEP_SLEEP, "ppavo->pending_oid.oid == PAVO_OID_DEEP_SLEEP",
                                   "", cstatus, result_len, 0);
}

cora_status pavo_query_sq_rpt_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                       PVOID /*presult*/, ULONG result_len, PVOID /*context*/) {
    // Signal-quality report: the result length is reported as bytes used.
    return pavo_asserting_complete(ppavo, PAVO_OID_QUERY_SQ_RPT, "ppavo->pending_oid.oid == PAVO_OID_QUERY_SQ_RPT",
                                   " in query RSSI OID complete handler", cstatus, result_len,
                                   0);
}

cora_status pavo_wol_pattern_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                      PVOID /*presult*/, ULONG result_len, PVOID /*context*/) {
    // Either of the two WOL pattern OIDs is accepted. Any other pending OID asserts and gets
    // success back without being completed, so it stays pending.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    if (!pavo_completion_owns_pending_oid(ppavo)) return CORA_STATUS_FAILURE;
    const NDIS_OID oid = pavo_pending_oid_read(ppavo).oid;
    if (oid != PAVO_OID_WOL_PATTERN && oid != OID_PM_ADD_WOL_PATTERN) {
        PAVO_ASSERT_TEXT(false,
                         "( PAVO_OID_WOL_PATTERN == ppavo->pending_oid.oid ) || ( OID_PM_ADD_WOL_PATTERN == "
                         "ppavo->pending_oid.oid )");
        return CORA_STATUS_SUCCESS;
    }
    const NDIS_STATUS nstatus = pavo_map_checked(cstatus);
    pavo_log_nstatus("", nstatus);
    pavo_write_bytes_used(ppavo, result_len);
    return pavo_finish(ppavo, nstatus);
}

cora_status pavo_set_txpwr_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus, PVOID /*presult*/,
                                    ULONG result_len, PVOID /*context*/) {
    // Set TX power: only a pending set of this OID is completed, with the result length as bytes
    // used. The query form belongs to the next handler.
    return pavo_guarded_complete(
        ppavo, PAVO_OID_TX_POWER_CFG, PAVO_OID_TYPE_SET,
        "( ppavo->pending_oid.oid == PAVO_OID_TX_POWER_CFG ) && ( ppavo->pending_oid.oid_type == PAVO_OID_TYPE_SET )",
        "pavo_set_txpwr_complete",
        " in Set TX Power command OID complete handler", cstatus, result_len);
}

cora_status pavo_get_txpwr_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus, PVOID /*presult*/,
                                    ULONG result_len, PVOID /*context*/) {
    return pavo_guarded_complete(ppavo, PAVO_OID_TX_POWER_CFG, PAVO_OID_TYPE_QUERY,
                                 "( ppavo->pending_oid.oid == PAVO_OID_TX_POWER_CFG ) && ( ppavo->pending_oid.oid_type "
                                 "== PAVO_OID_TYPE_QUERY )",
                                 "pavo_get_txpwr_complete",
                                 " in Get TX Power command OID complete handler", cstatus,
                                 result_len);
}

cora_status pavo_set_qelt_timeslice_settings_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                                      PVOID /*presult*/, ULONG result_len, PVOID /*context*/) {
    // Timeslice settings and authorized devices follow the same guarded set pattern.
    return pavo_guarded_complete(
        ppavo, PAVO_OID_QELT_TIMESLICE_SETTINGS, PAVO_OID_TYPE_SET,
        "( ppavo->pending_oid.oid == PAVO_OID_QELT_TIMESLICE_SETTINGS ) && ( ppavo->pending_oid.oid_type == "
        "PAVO_OID_TYPE_SET )",
        "pavo_set_qelt_timeslice_settings_complete",
        " in Set QELT TIMESLICE SETTINGS OID complete handler", cstatus, result_len);
}

cora_status pavo_auth_dev_api_complete_handler(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                               PVOID /*presult*/, ULONG result_len, PVOID /*context*/) {
    return pavo_guarded_complete(
        ppavo, PAVO_OID_QELT_AUTHORIZED_DEVICES, PAVO_OID_TYPE_SET,
        "( ppavo->pending_oid.oid == PAVO_OID_QELT_AUTHORIZED_DEVICES ) && ( ppavo->pending_oid.oid_type == "
        "PAVO_OID_TYPE_SET )",
        "pavo_auth_dev_api_complete_handler",
        " in Set PAVO_OID_QELT_AUTHORIZED_DEVICES OID complete handler", cstatus, result_len);
}

// A failed upgrade is reported as the failure it is: the management tool must not take it for a success.
cora_status pavo_firmware_update_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                          PVOID /*presult*/, ULONG result_len, PVOID /*context*/) {
    // Matches the OID with any type and does not assert on a mismatch. The mapping below also
    // skips the pending-status assertion.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    if (!pavo_guard(ppavo, PAVO_OID_QELT_FIRMWARE_UPGRADE, 0)) {
        const pavo_pending_oid pending_now = pavo_pending_oid_read(ppavo);
        PAVO_LOG_E("Invalid OID / PAVO_OID_QELT_FIRMWARE_UPGRADE [Oid: 0x%x, Type: 0x%x]\n",
                   static_cast<unsigned>(pending_now.oid), static_cast<unsigned>(pending_now.oid_type));
        return CORA_STATUS_FAILURE;
    }
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    pavo_log_nstatus(" in pavo_firmware_update_complete handler", nstatus);
    // Bytes used is the result length, written only when a pointer is present.
    if (ULONG* pbytes_used = pavo_pending_oid_read(ppavo).pbytes_used; pbytes_used != nullptr) {
        *pbytes_used = result_len;
        PAVO_LOG_E("Bytes Written to Oid's Information buffer: %d\n", static_cast<int>(result_len));
    }
    return pavo_finish(ppavo, nstatus);
}

cora_status pavo_power_mgmt_set_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                         PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // Either power-management OID is accepted as a set. A mismatch returns CORA_STATUS_FAILURE
    // with no log or assertion, and bytes used is never written.
    if (!pavo_guard(ppavo, OID_DOT11_POWER_MGMT_REQUEST, PAVO_OID_TYPE_SET) &&
        !pavo_guard(ppavo, OID_DOT11_POWER_MGMT_MODE_AUTO_ENABLED, PAVO_OID_TYPE_SET)) {
        return CORA_STATUS_FAILURE;
    }
    // The completion call's own status is returned to the core.
    return pavo_ndis_complete_pending_oid(ppavo, pavo_cora_to_ndis_status(cstatus));
}

namespace {
// The stats answer copied as its row says, the count handed back where the caller asked for it.
cora_status pavo_copy_stats_answer(pavo_adapter* ppavo, cora_status cstatus, PVOID presult, ULONG result_len,
                                   const pavo_stats_copy& copy, ULONG* pcopied) {
    // pcopied may be null, and the count is then dropped.
    ULONG copied = 0;
    const cora_status result = pavo_update_stats_buffer(ppavo, cstatus, presult, result_len, copy, &copied);
    if (pcopied != nullptr) *pcopied = copied;
    return result;
}
}  // namespace

cora_status pavo_update_link_stats_buffer(pavo_adapter* ppavo, cora_status cstatus, PVOID presult, ULONG result_len,
                                          NDIS_PORT_NUMBER /*port*/, ULONG* pcopied) {
    // The port goes unused here; it is part of the common updater signature that
    // pavo_stats_complete calls.
    return pavo_copy_stats_answer(ppavo, cstatus, presult, result_len, PAVO_LINK_STATS_COPY, pcopied);
}

cora_status pavo_update_authorized_devices_buffer(pavo_adapter* ppavo, cora_status cstatus, PVOID presult,
                                                  ULONG result_len, NDIS_PORT_NUMBER /*port*/, ULONG* pcopied) {
    return pavo_copy_stats_answer(ppavo, cstatus, presult, result_len, PAVO_AUTHORIZED_DEVICES_COPY, pcopied);
}

cora_status pavo_update_boot_status_buffer(pavo_adapter* ppavo, cora_status cstatus, PVOID presult, ULONG result_len,
                                           NDIS_PORT_NUMBER /*port*/, ULONG* pcopied) {
    return pavo_copy_stats_answer(ppavo, cstatus, presult, result_len, PAVO_BOOT_STATUS_COPY, pcopied);
}

// Whole entries only: a buffer that ends inside an entry gets the entries before it, and the count says how many.
cora_status pavo_update_timeslice_stats_buffer(pavo_adapter* ppavo, cora_status cstatus, PVOID presult,
                                               ULONG result_len, NDIS_PORT_NUMBER /*port*/, ULONG* pcopied) {
    ULONG copied = 0;
    const cora_status result = pavo_copy_stats_answer(ppavo, cstatus, presult, result_len, PAVO_TIMESLICE_COPY, &copied);
    // Trimming runs only when at least the fixed part was copied; a shorter copy is reported as it
    // is.
    if (result == CORA_STATUS_SUCCESS && copied >= PAVO_TIMESLICE_FIXED_SIZE) {
        auto* pbuffer = static_cast<UCHAR*>(pavo_pending_oid_read(ppavo).info_buffer);
        // The answered count sits little-endian in the copied bytes. Only whole copied entries are
        // kept and the count never rises: with room for 2.5 entries and 3 answered, the count
        // becomes 2 and the extent ends after the second entry.
        const ULONG answered = static_cast<ULONG>(pbuffer[PAVO_TIMESLICE_COUNT_OFFSET]) |
                               (static_cast<ULONG>(pbuffer[PAVO_TIMESLICE_COUNT_OFFSET + 1]) << 8);
        ULONG entries = (copied - PAVO_TIMESLICE_FIXED_SIZE) / PAVO_TIMESLICE_ENTRY_SIZE;
        if (entries > answered) entries = answered;
        pbuffer[PAVO_TIMESLICE_COUNT_OFFSET] = static_cast<UCHAR>(entries);
        pbuffer[PAVO_TIMESLICE_COUNT_OFFSET + 1] = static_cast<UCHAR>(entries >> 8);
        // Bytes after the last whole entry stay in the buffer but fall outside the reported
        // extent.
        copied = PAVO_TIMESLICE_FIXED_SIZE + entries * PAVO_TIMESLICE_ENTRY_SIZE;
    }
    if (pcopied != nullptr) *pcopied = copied;
    return result;
}

cora_status pavo_update_leaky_ap_buffer(pavo_adapter* ppavo, cora_status cstatus, PVOID presult, ULONG result_len,
                                        NDIS_PORT_NUMBER /*port*/, ULONG* pcopied) {
    return pavo_copy_stats_answer(ppavo, cstatus, presult, result_len, PAVO_LEAKY_AP_COPY, pcopied);
}

// The 40-byte answer, then the interface's own EAPOL counters as two u16 at 40 and 42 (as far as the buffer holds).
cora_status pavo_update_eapol_stats_buffer(pavo_adapter* ppavo, cora_status cstatus, PVOID presult, ULONG result_len,
                                           NDIS_PORT_NUMBER port, ULONG* pcopied) {
    ULONG copied = 0;
    // The counters go in only after the 40-byte answer is accepted; a refused answer leaves them
    // out and reports 0.
    const cora_status result = pavo_update_stats_buffer(ppavo, cstatus, presult, result_len, PAVO_EAPOL_COPY, &copied);
    if (result == CORA_STATUS_SUCCESS) {
        const pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
        const pavo_pending_oid pending = pavo_pending_oid_read(ppavo);
        UCHAR* pbuffer = static_cast<UCHAR*>(pending.info_buffer);
        const ULONG length = pending.info_buffer_length;
        // With no interface for the port, the answer stands without counters, and the copied
        // extent from the row is reported.
        if (ppriv != nullptr) {
            const USHORT tx = ppriv->eapol_tx_frames_from_ndis;
            const USHORT rx = ppriv->eapol_rx_frames_from_fw;
            // Each counter is written only if the buffer holds both of its bytes: a 43-byte buffer
            // gets tx alone and reports 42.
            if (length >= 42) {
                pbuffer[40] = static_cast<UCHAR>(tx);
                pbuffer[41] = static_cast<UCHAR>(tx >> 8);
                copied = 42;
            }
            if (length >= 44) {
                pbuffer[42] = static_cast<UCHAR>(rx);
                pbuffer[43] = static_cast<UCHAR>(rx >> 8);
                copied = 44;
            }
            PAVO_LOG_I("eapol_tx_frames_from_ndis: %u\n", static_cast<unsigned>(tx));
            PAVO_LOG_I("eapol_rx_frames_from_fw: %u\n", static_cast<unsigned>(rx));
        }
    }
    if (pcopied != nullptr) *pcopied = copied;
    return result;
}

cora_status pavo_link_stats_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                     ULONG result_len, PVOID /*context*/) {
    // Each statistics completion pairs pavo_stats_complete with its own updater.
    return pavo_stats_complete(ppavo, bss_index, cstatus, presult, result_len, pavo_update_link_stats_buffer);
}

cora_status pavo_get_authorized_devices_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                                 PVOID presult, ULONG result_len, PVOID /*context*/) {
    return pavo_stats_complete(ppavo, bss_index, cstatus, presult, result_len, pavo_update_authorized_devices_buffer);
}

cora_status pavo_device_boot_status_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                             ULONG result_len, PVOID /*context*/) {
    return pavo_stats_complete(ppavo, bss_index, cstatus, presult, result_len, pavo_update_boot_status_buffer);
}

cora_status pavo_timeslice_statistics_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                               PVOID presult, ULONG result_len, PVOID /*context*/) {
    return pavo_stats_complete(ppavo, bss_index, cstatus, presult, result_len, pavo_update_timeslice_stats_buffer);
}

cora_status pavo_leaky_ap_request_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                           ULONG result_len, PVOID /*context*/) {
    return pavo_stats_complete(ppavo, bss_index, cstatus, presult, result_len, pavo_update_leaky_ap_buffer);
}

cora_status pavo_eapol_stats_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                      ULONG result_len, PVOID /*context*/) {
    return pavo_stats_complete(ppavo, bss_index, cstatus, presult, result_len, pavo_update_eapol_stats_buffer);
}

cora_status pavo_dot11_statistics_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                           ULONG result_len, PVOID /*context*/) {
    // Works like pavo_stats_complete, but the port's dot11 statistics are filled in by
    // pavo_ndis_update_dot11_stats instead of a copy row, and this function writes no bytes used.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv fron bss index: 0x%X.  Returning cstatus= %s...\n", static_cast<unsigned>(bss_index),
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        // A missing interface completes the OID with failure without setting bytes used.
        pavo_finish(ppavo, NDIS_STATUS_FAILURE);
        return CORA_STATUS_FAILURE;
    }
    const cora_status result = pavo_ndis_update_dot11_stats(ppavo, cstatus, presult, result_len, pavo_port_of(ppriv));
    // A buffer too short for the port's block: the bytes needed are set, NDIS hears so.
    pavo_finish(ppavo, result == CORA_STATUS_INVALID_LENGTH ? NDIS_STATUS_BUFFER_TOO_SHORT : pavo_map_checked(result));
    return result;
}

// A failed set must not linger in the port's saved list, or later sets would merge it back in.
cora_status pavo_multicast_list_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID /*presult*/,
                                         ULONG /*result_len*/, PVOID /*context*/) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // Success leaves the saved list alone; only a failure resets it to an empty list on the
    // interface's port.
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Reset saved multicast list\n");
        pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index);
        if (ppriv == nullptr) {
            PAVO_LOG_E("Can not get the pavo priv for bss index=%d\n", static_cast<int>(bss_index));
        } else {
            pavo_rx_set_multicast_list(ppavo, 0, nullptr, pavo_port_of(ppriv));
        }
    }
    // Once there is an adapter, the OID is completed in every case and the core hears success.
    pavo_finish(ppavo, pavo_cora_to_ndis_status(cstatus));
    return CORA_STATUS_SUCCESS;
}

// Copies from one source piece while a skip count runs across calls. Skip 10 over a 4-byte piece
// returns 0 and leaves skip at 6. A following 20-byte piece then starts at its byte 6 with 14
// available; with 8 wanted, it copies 8 and sets skip to 0. The wanted count is left as it was.
ULONG pavo_copy_out(ULONG* pskip, const UCHAR* psource, ULONG length, UCHAR* pdestination, const ULONG* pwanted) {
    // A null skip or wanted pointer, or nothing wanted, copies nothing and leaves the skip
    // untouched.
    if (pskip == nullptr || pwanted == nullptr || *pwanted == 0) return 0;
    ULONG available = 0;
    const UCHAR* pstart = psource;
    if (*pskip < length) {
        pstart = psource + *pskip;
        available = length - *pskip;
        *pskip = 0;
    } else {
        *pskip -= length;
    }
    const ULONG count = available < *pwanted ? available : *pwanted;
    for (ULONG i = 0; i < count; ++i) pdestination[i] = pstart[i];
    return count;
}

namespace {

// Writes little-endian, byte by byte, so p need not be aligned.
void pavo_put_u16(UCHAR* p, USHORT value) {
    p[0] = static_cast<UCHAR>(value);
    p[1] = static_cast<UCHAR>(value >> 8);
}
}  // namespace

// Clears the probe-request custom element slot of the interface at index 0. It builds a config
// with the element TLV, its fixed length and the probe-request mask, asks which slot holds that
// element, and then sends the config with that slot.
cora_status pavo_free_additional_scan_ie(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_LOG_E("Invalid param . Returning status= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv... Returning nstatus= %s.\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    UCHAR* pconfig = nullptr;
    // The config buffer is freed on every path after it is allocated.
    cora_status cstatus = pavo_alloc_memory(PAVO_SCAN_IE_CONFIG_SIZE, &pconfig, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for custome_ie. Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_put_u16(pconfig, PAVO_CUSTOM_IE_TLV);
    pavo_put_u16(pconfig + PAVO_CUSTOM_IE_TLV_LENGTH_AT, PAVO_CUSTOM_IE_ENTRY_FIXED);
    pavo_put_u16(pconfig + PAVO_CUSTOM_IE_MASK_AT, PAVO_PROBE_REQUEST_MASK);
    // The slot index is a u16 in the entry: it goes through a whole word so the mask behind it stays.
    ULONG index = 0;
    cstatus = free_custom_ie_index(ppavo, ppriv->bss_index, PAVO_PROBE_REQUEST_MASK, &index);
    if (cstatus == CORA_STATUS_SUCCESS) {
        pavo_put_u16(pconfig + PAVO_CUSTOM_IE_SLOT_AT, static_cast<USHORT>(index));
        cstatus = pavo_set_custom_ie_ioctl(ppriv, pconfig, PAVO_SCAN_IE_CONFIG_SIZE, nullptr, nullptr);
        // A pending ioctl is reported as success.
        if (cstatus == CORA_STATUS_PENDING) cstatus = CORA_STATUS_SUCCESS;
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("pavo_set_custom_ie_ioctl failed. Returning status= %s\n", pavo_cora_status_name(cstatus));
        }
    } else if (cstatus != CORA_STATUS_EMPTY) {
        PAVO_LOG_E("free_custom_ie_index failed. Returning status= %s\n", pavo_cora_status_name(cstatus));
    }
    pavo_free_memory(pconfig);
    return cstatus;
}

cora_status pavo_scan_complete_handler(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                       PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // As in every completion here, the mapped status must not be pending.
    const NDIS_STATUS nstatus = pavo_map_checked(cstatus);
    pavo_log_nstatus(" in pending scan complete handler", nstatus);
    // A cancelled scan is still a scan that ended: the OS hears success.
    NDIS_STATUS confirm = cstatus == CORA_STATUS_ABORTED ? NDIS_STATUS_SUCCESS : nstatus;
    // The scan element slot is released on every scan completion, aborted or not.
    const cora_status release = pavo_free_additional_scan_ie(ppavo);
    if (release != CORA_STATUS_SUCCESS && release != CORA_STATUS_EMPTY) {
        PAVO_LOG_E("Unable to Free additional scan IE[cstatus= %s]", pavo_cora_status_name(release));
        // A release failure replaces the confirmation only when the scan would have been confirmed
        // as a success; a scan failure is never overwritten.
        if (confirm == NDIS_STATUS_SUCCESS) confirm = pavo_cora_to_ndis_status(release);
    }
    const cora_status indicated = pavo_ndis_indicate_scan_confirm(ppavo, confirm);
    if (indicated != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to indicate scan Confirm to the OS [cstatus= %s]", pavo_cora_status_name(indicated));
    }
    // The indication's own status goes back to the core, not the scan's.
    return indicated;
}
