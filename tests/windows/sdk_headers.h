// The Windows SDK headers the platform headers are held against (cross compiler only): NDIS 6.30 as user mode sees it.
#pragma once

#define UM_NDIS630
#define WIN32_NO_STATUS
#include <winsock2.h>
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <ntddndis.h>
#include <windot11.h>
