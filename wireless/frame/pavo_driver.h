// Driver entry and unload: the driver-wide globals, the trace provider and the miniport registration.
#pragma once

#include "platform/io.h"
#include "platform/ndis_driver.h"
#include "platform/types.h"

struct pavo_adapter;

// NDIS major and minor version, driver major and minor version, copied into the characteristics.
struct pavo_ndis_version_set {
    UCHAR ndis_major;
    UCHAR ndis_minor;
    UCHAR driver_major;
    UCHAR driver_minor;
};
static_assert(sizeof(pavo_ndis_version_set) == 4);

extern pavo_ndis_version_set pavo_ndis_versions;
extern NDIS_HANDLE pavo_miniport_driver_handle;
extern NDIS_HANDLE pavo_miniport_driver_context;
extern pavo_adapter* pavo_global_adapter;

NTSTATUS pavo_driver_entry(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path);
void pavo_driver_unload();
void pavo_init_driver_globals();
NDIS_STATUS pavo_register_miniport_driver(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path);
void pavo_deregister_miniport_driver();
void pavo_fill_driver_characteristics(NDIS_MINIPORT_DRIVER_CHARACTERISTICS* pchars);
void pavo_driver_cleanup();
