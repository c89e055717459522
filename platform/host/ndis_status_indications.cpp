// Status indications and error-log entries an adapter hands up.
#include "host/ndis_host.h"

#include "host/ndis_host_internal.h"
#include "host/ndis_calls.h"

namespace host {

// ---- other records ----

void Adapter::indicate_status(const NDIS_STATUS_INDICATION* indication) {
    // Validates the indication. Faults in the header, the source handle or the buffer are reported
    // but the indication is still recorded; only a null indication is dropped. The status buffer
    // is copied into the record, which is then journalled and passed to the observer.
    auto& m = host_.machine();
    constexpr const char* kCall = "NdisMIndicateStatusEx";
    if (indication == nullptr) {
        m.violation(kCall, name() + ": null indication");
        return;
    }
    // Any revision at or above NDIS_STATUS_INDICATION_REVISION_1 is accepted.
    if (indication->Header.Type != NDIS_OBJECT_TYPE_STATUS_INDICATION ||
        indication->Header.Revision < NDIS_STATUS_INDICATION_REVISION_1)
        m.violation(kCall, name() + ": indication header type " + std::to_string(indication->Header.Type) +
                               " revision " + std::to_string(indication->Header.Revision));
    if (indication->SourceHandle != handle())
        m.violation(kCall, name() + ": SourceHandle is not the miniport adapter handle");
    StatusRecord record;
    record.code = indication->StatusCode;
    record.port = indication->PortNumber;
    record.flags = indication->Flags;
    record.destination = indication->DestinationHandle;
    record.request_id = indication->RequestId;
    record.guid = indication->Guid;
    record.at_ns = m.now_ns();
    if (indication->StatusBufferSize != 0) {
        // A nonzero size with a null buffer is recorded with an empty buffer.
        if (indication->StatusBuffer == nullptr) {
            m.violation(kCall, name() + ": StatusBufferSize " + std::to_string(indication->StatusBufferSize) +
                                   " with a null StatusBuffer");
        } else {
            const auto* bytes = static_cast<const UCHAR*>(indication->StatusBuffer);
            record.buffer.assign(bytes, bytes + indication->StatusBufferSize);
        }
    }
    journal("status " + ndis_status_text(record.code) + " port " + std::to_string(record.port) +
            (record.buffer.empty() ? "" : ": " + status_buffer_text(record.code, record.buffer)));
    statuses_.push_back(std::move(record));
    if (status_observer_) {
        // The observer gets its own copy, so it stays valid even if the observer's work makes
        // statuses_ reallocate.
        const StatusRecord copy = statuses_.back();
        status_observer_(copy);
    }
}

void NdisCalls::indicate_status(Adapter& adapter, const NDIS_STATUS_INDICATION* indication) {
    adapter.indicate_status(indication);
}

void NdisCalls::write_error_log(Adapter& adapter, NDIS_ERROR_CODE code, std::vector<ULONG> values) {
    // The code and each value are journalled as hex, then stored together with the machine time.
    std::string text = "error log " + hex32(code);
    for (ULONG v : values) text += " " + hex32(v);
    adapter.journal(text);
    adapter.error_log_.push_back(ErrorLogRecord{code, std::move(values), adapter.host_.machine().now_ns()});
}

}  // namespace host
