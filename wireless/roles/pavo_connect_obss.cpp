// pavo_connect_obss: start and stop of a port's OBSS scan timer, which the private OBSS switch drives.
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_seam.h"
#include "roles/pavo_connect.h"

// The flag is the switch: with it clear nothing starts. The timer itself, its scans and the coexistence report
// belong to the link-upkeep work, which comes later and stands in here.
cora_status start_obss_scan_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) {
        PAVO_LOG_E("Invalid ppavo or pconnect\n");
        return CORA_STATUS_INVAL;
    }
    if (ppavo->obss_scan_enabled == 0) {
        PAVO_LOG_E("OBSS Scan not enabled\n");
        return CORA_STATUS_INVAL;
    }
    pavo_seam_record("start_obss_scan_timer", pavo_seam_word(ppavo), port);
    return pavo_seam_answer("start_obss_scan_timer");
}

cora_status pavo_connect_stop_obss_scan_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_seam_record("pavo_connect_stop_obss_scan_timer", pavo_seam_word(ppavo), port);
    return pavo_seam_answer("pavo_connect_stop_obss_scan_timer");
}
