// A station record in a chosen connect state, for the states no connect reaches yet (a roam under way) and for
// scripted-core fixtures, which have no firmware to connect through; every other test connects with
// station_connect.h. In a running adapter it is the connection manager's own record, in a bare test adapter a
// connection manager context of the helper's own.
#pragma once

#include <gtest/gtest.h>

#include "frame/pavo_adapter.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "roles/pavo_connect.h"

namespace connect_records {

class StationRecord {
public:
    // A ROAMING record makes a disconnect pend with no core request (it only marks the roam cancelled).
    StationRecord(pavo_adapter* ppavo, ULONG state, ULONG bss_type = 1) : ppavo_(ppavo) {
        if (pavo_connect_get_context(ppavo, 0, &record_) != CORA_STATUS_SUCCESS) {
            EXPECT_EQ(pavo_alloc_memory(sizeof(pavo_connect_context), &owned_, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT),
                      CORA_STATUS_SUCCESS);
            owned_->port_map[0] = 0;
            owned_->port_map[1] = PAVO_CONNECT_PORT_FREE;
            owned_->port_map[2] = PAVO_CONNECT_PORT_FREE;
            for (pavo_connection_context& record : owned_->records) pavo_list_open(&record.peer_list);
            ppavo->module_handles[PAVO_MODULE_ID_CONNECT] = owned_;
            record_ = &owned_->records[0];
        }
        record_->bss_type = bss_type;
        record_->connect_state = state;
    }
    ~StationRecord() {
        if (owned_ == nullptr) return;
        for (pavo_connection_context& record : owned_->records) {
            pavo_list_close(&record.peer_list);
            for (UCHAR* frame : {record.assoc_req_frame, record.assoc_rsp_frame, record.beacon_frame, record.ibss_ies}) {
                if (frame != nullptr) pavo_free_memory(frame);
            }
        }
        ppavo_->module_handles[PAVO_MODULE_ID_CONNECT] = PAVO_MODULE_HANDLE_EMPTY;
        pavo_free_memory(owned_);
    }
    pavo_connection_context& record() { return *record_; }

private:
    pavo_adapter* ppavo_;
    pavo_connect_context* owned_ = nullptr;
    pavo_connection_context* record_ = nullptr;
};

}  // namespace connect_records
