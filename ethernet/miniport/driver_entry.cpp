// Driver entry, registration, the PnP handlers and the message-interrupt filter of the resource requirements.
#include "miniport/driver_entry.h"

#include "chip/chip_probe.h"
#include "chip/regs_config.h"
#include "common/adapter.h"
#include "miniport/crash_dump.h"
#include "miniport/interrupts.h"
#include "miniport/oid.h"
#include "miniport/receive.h"
#include "miniport/reset.h"
#include "miniport/send.h"
#include "platform/ndis_config.h"
#include "platform/pool.h"
#include "sarv_ids.h"

namespace {

// Pool tags of the add-device context, the list with message interrupts removed, and the list
// grown with extra vectors.
constexpr ULONG kAddDeviceTag = make_tag("bAdb");
constexpr ULONG kFilteredListTag = make_tag("lser");
constexpr ULONG kGrownListTag = make_tag("msix");
// Extra zeroed bytes allocated past the filtered list's ListSize.
constexpr ULONG kFilteredListSpare = 40;
constexpr USHORT kAddDeviceAttributesSize = 12;
// The NDIS minor version registered is capped at this value.
constexpr USHORT kHighestRegisteredMinor = 30;

// The six identifier lists, by how many identifiers each holds.
constexpr ULONG list_size(std::uint8_t list) {
    // Counts the rows of kDevices tagged with this list number. Being constexpr, it lets the
    // static_assert below check the table at compile time.
    ULONG count = 0;
    for (const auto& row : sarv_ids::kDevices) {
        if (row.msi_list == list) ++count;
    }
    return count;
}
// Fixes the list sizes at 3, 1, 1, 5, 4 and 6. A change to the identifier table fails the build
// until these numbers are updated.
static_assert(list_size(1) == 3 && list_size(2) == 1 && list_size(3) == 1 && list_size(4) == 5 &&
              list_size(5) == 4 && list_size(6) == 6);

bool pci_id_list_match(AddDeviceContext* device, std::uint8_t list) {
    ULONG id = 0;
    // Reads 4 bytes at the vendor-ID offset through a config-space IRP and compares the word with
    // each row's pci_id_word. A failed read counts as no match.
    if (!NT_SUCCESS(pci_config_irp(device->lower_device, FALSE, &id, PCI_VENDOR_ID_OFFSET, sizeof(id)))) return false;
    for (const auto& row : sarv_ids::kDevices) {
        if (row.msi_list == list && sarv_ids::pci_id_word(row.device_id) == id) return true;
    }
    return false;
}

PVOID look_up_routine(const char* name) {
    NDIS_STRING routine_name{};
    NdisInitializeString(&routine_name, reinterpret_cast<const UCHAR*>(name));
    PVOID routine = NdisGetRoutineAddress(&routine_name);
    // The string buffer is freed on both outcomes. The result is null when NDIS does not export
    // the routine.
    if (routine_name.Buffer != nullptr) NdisFreeMemory(routine_name.Buffer, routine_name.MaximumLength, 0);
    return routine;
}

void lookup_ndis_group_routines() {
    // Any of these may stay null. msi_affinity_assign tests each pointer before calling it.
    driver_globals.fn_NdisCurrentGroupAndProcessor =
        reinterpret_cast<NdisCurrentGroupAndProcessorRoutine>(look_up_routine("NdisCurrentGroupAndProcessor"));
    driver_globals.fn_NdisActiveGroupCount =
        reinterpret_cast<NdisActiveGroupCountRoutine>(look_up_routine("NdisActiveGroupCount"));
    driver_globals.fn_NdisGroupActiveProcessorCount =
        reinterpret_cast<NdisGroupActiveProcessorCountRoutine>(look_up_routine("NdisGroupActiveProcessorCount"));
}

// --- Requirements lists (the bus's list is walked only within its own ListSize) ---

IO_RESOURCE_LIST* first_list(IO_RESOURCE_REQUIREMENTS_LIST* list) {
    // The first alternative list starts right after the fixed header of the requirements list.
    return reinterpret_cast<IO_RESOURCE_LIST*>(reinterpret_cast<UCHAR*>(list) + kIoRequirementsHeaderSize);
}

IO_RESOURCE_DESCRIPTOR* descriptor_at(IO_RESOURCE_LIST* list, ULONG index) {
    // No bounds check; callers keep index below the list's Count (or within the room they
    // allocated).
    return reinterpret_cast<IO_RESOURCE_DESCRIPTOR*>(reinterpret_cast<UCHAR*>(list) + kIoResourceListHeaderSize +
                                                     index * kIoResourceDescriptorSize);
}

IO_RESOURCE_LIST* next_list(IO_RESOURCE_LIST* list) {
    // Alternatives are packed, so the next one starts right after this one's Count descriptors.
    return reinterpret_cast<IO_RESOURCE_LIST*>(reinterpret_cast<UCHAR*>(list) + kIoResourceListHeaderSize +
                                               list->Count * kIoResourceDescriptorSize);
}

bool lists_fit(const IO_RESOURCE_REQUIREMENTS_LIST* list) {
    // Walks every alternative and checks that its header and its descriptors end within ListSize.
    // A list that would overrun is refused, and the filters then leave the IRP untouched.
    if (list->ListSize < kIoRequirementsHeaderSize) return false;
    SIZE_T offset = kIoRequirementsHeaderSize;
    for (ULONG i = 0; i < list->AlternativeLists; ++i) {
        if (offset + kIoResourceListHeaderSize > list->ListSize) return false;
        const auto* alternative =
            reinterpret_cast<const IO_RESOURCE_LIST*>(reinterpret_cast<const UCHAR*>(list) + offset);
        const SIZE_T bytes = kIoResourceListHeaderSize + SIZE_T{alternative->Count} * kIoResourceDescriptorSize;
        if (bytes > list->ListSize - offset) return false;
        offset += bytes;
    }
    return true;
}

IO_RESOURCE_REQUIREMENTS_LIST* irp_requirements(IRP* irp) {
    // The bus's requirements list travels in IoStatus.Information.
    auto* list = reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(irp->IoStatus.Information);
    if (list == nullptr || list->AlternativeLists == 0 || !lists_fit(list)) return nullptr;
    return list;
}

bool is_message_interrupt(const IO_RESOURCE_DESCRIPTOR* d) {
    return d->Type == CmResourceTypeInterrupt && (d->Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0;
}

void copy_list_header(IO_RESOURCE_REQUIREMENTS_LIST* to, const IO_RESOURCE_REQUIREMENTS_LIST* from, ULONG size) {
    // ListSize takes the new size. Alternatives and descriptors are copied separately by the
    // callers.
    to->ListSize = size;
    to->InterfaceType = from->InterfaceType;
    to->BusNumber = from->BusNumber;
    to->SlotNumber = from->SlotNumber;
    for (int i = 0; i < 3; ++i) to->Reserved[i] = from->Reserved[i];
    to->AlternativeLists = from->AlternativeLists;
}

// A one-bit processor mask; positions past the mask's width wrap instead of shifting out.
KAFFINITY processor_bit(ULONG processor) { return KAFFINITY{1} << (processor % (8 * sizeof(KAFFINITY))); }

}  // namespace

NTSTATUS driver_entry(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path) {
    // Every global starts zeroed, so optional routine pointers are null and flags are clear until
    // set.
    driver_globals = DriverGlobals{};

    // Versions and processor information.
    driver_globals.os_version.dwOSVersionInfoSize = sizeof(RTL_OSVERSIONINFOW);
    NTSTATUS status = RtlGetVersion(&driver_globals.os_version);
    if (!NT_SUCCESS(status)) return status;
    const ULONG version = NdisGetVersion();
    driver_globals.ndis_major = static_cast<USHORT>(version >> 16);
    driver_globals.ndis_minor = static_cast<USHORT>(version & 0xFFFF);
    // Only NDIS major version 6 is accepted.
    if (driver_globals.ndis_major != 6) return STATUS_UNSUCCESSFUL;
    driver_globals.processor_info.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_SYSTEM_PROCESSOR_INFO_REVISION_1,
                                            NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1};
    // processor_info is read later by the resource filter (RssNumProcs and
    // MaxHyperThreadingCpusPerCore).
    NdisGetProcessorInformation(&driver_globals.processor_info);

    // The adapter list of the crash-dump callback.
    status = adapter_list_init();
    // The adapter list must exist before bugcheck_register, whose callback walks it.
    if (status < 0) return status;

    // Characteristics: revision 2 (with the direct-OID handlers) from NDIS 6.1 on, revision 1 on NDIS 6.0.
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics{};
    // The characteristics revision chosen here decides whether the direct-OID handler fields below
    // are set.
    const bool revision2 = ndis_is_6x_later_than_60();
    characteristics.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS,
                              revision2 ? NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2
                                        : NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1,
                              revision2 ? NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2
                                        : NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1};
    characteristics.MajorNdisVersion = static_cast<UCHAR>(driver_globals.ndis_major);
    // For example, NDIS 6.50 is registered as 6.30; a minor version up to 30 is passed through
    // unchanged.
    characteristics.MinorNdisVersion = static_cast<UCHAR>(
        driver_globals.ndis_minor > kHighestRegisteredMinor ? kHighestRegisteredMinor : driver_globals.ndis_minor);
    characteristics.MajorDriverVersion = 1;
    characteristics.MinorDriverVersion = 0;
    characteristics.Flags = 0;

    // The driver kit's processor-group compatibility set-up has nothing to do on this platform.

    // Optional routines, in this order; a missing one stays null.
    driver_globals.fn_NdisAllocateSharedMemory =
        reinterpret_cast<NdisAllocateSharedMemoryRoutine>(look_up_routine("NdisAllocateSharedMemory"));
    driver_globals.fn_NdisFreeSharedMemory =
        reinterpret_cast<NdisFreeSharedMemoryRoutine>(look_up_routine("NdisFreeSharedMemory"));
    driver_globals.fn_NdisMConfigMSIXTableEntry =
        reinterpret_cast<NdisMConfigMSIXTableEntryRoutine>(look_up_routine("NdisMConfigMSIXTableEntry"));
    driver_globals.fn_NdisMQueueDpcEx = reinterpret_cast<NdisMQueueDpcExRoutine>(look_up_routine("NdisMQueueDpcEx"));
    driver_globals.fn_NdisCurrentProcessorIndex =
        reinterpret_cast<NdisCurrentProcessorIndexRoutine>(look_up_routine("NdisCurrentProcessorIndex"));
    driver_globals.fn_NdisGetRssProcessorInformation =
        reinterpret_cast<NdisGetRssProcessorInformationRoutine>(look_up_routine("NdisGetRssProcessorInformation"));
    // Looks up NdisCurrentGroupAndProcessor, NdisActiveGroupCount and
    // NdisGroupActiveProcessorCount the same way.
    lookup_ndis_group_routines();

    // The handler set.
    characteristics.SetOptionsHandler = miniport_set_options;
    characteristics.InitializeHandlerEx = miniport_initialize;
    characteristics.HaltHandlerEx = miniport_halt;
    characteristics.UnloadHandler = driver_unload;
    characteristics.PauseHandler = miniport_pause;
    characteristics.RestartHandler = miniport_restart;
    characteristics.OidRequestHandler = miniport_oid_request;
    characteristics.SendNetBufferListsHandler = miniport_send_net_buffer_lists;
    characteristics.ReturnNetBufferListsHandler = miniport_return_net_buffer_lists;
    characteristics.CancelSendHandler = miniport_cancel_send;
    characteristics.CheckForHangHandlerEx = miniport_check_for_hang;
    characteristics.ResetHandlerEx = miniport_reset;
    characteristics.DevicePnPEventNotifyHandler = miniport_pnp_event;
    characteristics.ShutdownHandlerEx = miniport_shutdown;
    characteristics.CancelOidRequestHandler = miniport_cancel_oid_request;
    if (revision2) {
        // Set only for revision 2, whose size covers these fields. Both cancel handlers use
        // miniport_cancel_oid_request.
        characteristics.DirectOidRequestHandler = miniport_direct_oid_request;
        characteristics.CancelDirectOidRequestHandler = miniport_cancel_oid_request;
    }

    // Registration; the driver-wide locks start released.
    status = NdisMRegisterMiniportDriver(driver_object, registry_path, &driver_globals.driver_handle, &characteristics,
                                         &driver_globals.driver_handle);
    if (status != NDIS_STATUS_SUCCESS) {
        // A failed entry is unloaded without the unload handler: nothing may stay registered or allocated.
        return status;
    }
    // These locks are allocated only after registration succeeds.
    NdisAllocateSpinLock(&driver_globals.multi_function_chip_lock);
    NdisAllocateSpinLock(&driver_globals.legacy_chip_lock);

    // Crash-dump callback and the boot firmware table.
    bugcheck_register(driver_object);
    // bugcheck_register returns nothing and a missing boot table leaves null. Neither case fails
    // driver entry; status here is NDIS_STATUS_SUCCESS.
    driver_globals.boot_table = boot_table_find();
    return status;
}

void driver_unload(DRIVER_OBJECT* driver_object) {
    (void)driver_object;
    // The boot-table copy is freed first, then the miniport is deregistered, and the crash-dump
    // callback and its buffer go last.
    if (driver_globals.boot_table != nullptr) {
        boot_table_free(driver_globals.boot_table);
        driver_globals.boot_table = nullptr;
    }
    NdisMDeregisterMiniportDriver(driver_globals.driver_handle);
    bugcheck_deregister();
}

NDIS_STATUS miniport_set_options(NDIS_HANDLE ndis_driver_handle, NDIS_HANDLE driver_context) {
    (void)driver_context;
    NDIS_MINIPORT_PNP_CHARACTERISTICS pnp{};
    // Registers the add-device, remove-device, resource-filter and start-device handlers as one
    // PnP characteristics block.
    pnp.Header = {NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS, NDIS_MINIPORT_PNP_CHARACTERISTICS_REVISION_1,
                  NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1};
    pnp.MiniportAddDeviceHandler = miniport_add_device;
    pnp.MiniportRemoveDeviceHandler = miniport_remove_device;
    pnp.MiniportFilterResourceRequirementsHandler = miniport_filter_resource_requirements;
    // Start-device succeeds without changing the start IRP.
    pnp.MiniportStartDeviceHandler = optional_handler_stub;
    return NdisSetOptionalHandlers(ndis_driver_handle, reinterpret_cast<NDIS_DRIVER_OPTIONAL_HANDLERS*>(&pnp));
}

NDIS_STATUS miniport_add_device(NDIS_HANDLE adapter_handle, NDIS_HANDLE driver_context) {
    (void)driver_context;
    DEVICE_OBJECT* lower = nullptr;
    NdisMGetDeviceProperty(adapter_handle, nullptr, nullptr, &lower, nullptr, nullptr);
    // Fails before allocating anything if there is no lower device object to send config IRPs to.
    if (lower == nullptr) return NDIS_STATUS_FAILURE;
    PVOID block = nullptr;
    const NDIS_STATUS allocated = NdisAllocateMemoryWithTag(&block, sizeof(AddDeviceContext), kAddDeviceTag);
    if (allocated != NDIS_STATUS_SUCCESS || block == nullptr) {
        // Passes back the allocator's failure status, or NDIS_STATUS_RESOURCES if it reported
        // success but gave no block.
        return allocated != NDIS_STATUS_SUCCESS ? allocated : NDIS_STATUS_RESOURCES;
    }
    auto* device = static_cast<AddDeviceContext*>(block);
    // Zeroed so that group_count and group0_processors start at 0, which msi_affinity_assign
    // treats as unknown.
    NdisZeroMemory(device, sizeof(*device));
    device->adapter_handle = adapter_handle;
    device->lower_device = lower;

    NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES attributes{};
    attributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES, 1, kAddDeviceAttributesSize};
    // NDIS hands this context back to the filter and remove-device handlers.
    attributes.MiniportAddDeviceContext = device;
    const NDIS_STATUS status =
        NdisMSetMiniportAttributes(adapter_handle, reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&attributes));
    if (status != NDIS_STATUS_SUCCESS) {
        // If the attributes are rejected, the context is freed, since no remove-device call will
        // follow.
        NdisFreeMemory(device, sizeof(*device), 0);
        return status;
    }
    return NDIS_STATUS_SUCCESS;
}

void miniport_remove_device(NDIS_HANDLE add_device_context) {
    // Frees the context from miniport_add_device with the same size.
    NdisFreeMemory(add_device_context, sizeof(AddDeviceContext), 0);
}

NDIS_STATUS optional_handler_stub(NDIS_HANDLE add_device_context, IRP* start_irp) {
    (void)add_device_context;
    (void)start_irp;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS miniport_filter_resource_requirements(NDIS_HANDLE add_device_context, IRP* irp) {
    auto* device = static_cast<AddDeviceContext*>(add_device_context);
    // A device in any of the six lists gets its message vectors spread over processors, but only
    // on NDIS later than 6.0 with more than one RSS processor; otherwise its list is left
    // unchanged. Any other device loses its message interrupts when its chip revision does not
    // support MSI. The handler always returns success.
    if (pci_id_list_match_1(device) || pci_id_list_match_2(device) || pci_id_list_match_3(device) ||
        pci_id_list_match_4(device) || pci_id_list_match_6(device) || pci_id_list_match_5(device)) {
        if (ndis_is_6x_later_than_60() && driver_globals.processor_info.RssNumProcs > 1) {
            msi_affinity_assign(device, irp);
        }
    } else if (msi_supported_by_chip(device) == 0) {
        msi_descriptors_remove(irp);
    }
    return NDIS_STATUS_SUCCESS;
}

NTSTATUS pci_config_irp(DEVICE_OBJECT* device_object, BOOLEAN write, PVOID buffer, ULONG offset, ULONG length) {
    KEVENT event;
    // Waits on the event, so this must run where waiting is allowed.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device_object, nullptr, 0, nullptr, &event, &io_status);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IO_STACK_LOCATION* stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = write ? IRP_MN_WRITE_CONFIG : IRP_MN_READ_CONFIG;
    stack->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
    stack->Parameters.ReadWriteConfig.Buffer = buffer;
    stack->Parameters.ReadWriteConfig.Offset = offset;
    stack->Parameters.ReadWriteConfig.Length = length;
    // A PnP IRP must start with STATUS_NOT_SUPPORTED as its status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    NTSTATUS status = IofCallDriver(device_object, irp);
    // The event is waited on only when the lower driver returns pending. Otherwise the returned
    // status is final.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = io_status.Status;
    }
    return status;
}

ULONG msi_supported_by_chip(AddDeviceContext* device) {
    ULONG misc = 0;
    // A failed read returns 0, so the caller strips message interrupts.
    if (!NT_SUCCESS(pci_config_irp(device->lower_device, FALSE, &misc, CFG_MISC_HOST_CONTROL, sizeof(misc)))) return 0;
    ULONG revision = misc >> 16;
    // The revision is the upper 16 bits of the misc host control word. When its top nibble is 0xF
    // (for example 0xF000), the revision is read from the product ID register instead.
    if ((revision & 0xF000) == 0xF000) {
        ULONG product = 0;
        if (!NT_SUCCESS(pci_config_irp(device->lower_device, FALSE, &product, CFG_PRODUCT_ID, sizeof(product)))) {
            return 0;
        }
        revision = product;
    }
    return revision_supports_msi(revision) ? 1 : 0;
}

void msi_descriptors_remove(IRP* irp) {
    IO_RESOURCE_REQUIREMENTS_LIST* old_list = irp_requirements(irp);
    if (old_list == nullptr) return;
    ULONG messages = 0;
    IO_RESOURCE_LIST* alternative = first_list(old_list);
    for (ULONG l = 0; l < old_list->AlternativeLists; ++l, alternative = next_list(alternative)) {
        for (ULONG i = 0; i < alternative->Count; ++i) {
            if (is_message_interrupt(descriptor_at(alternative, i))) ++messages;
        }
    }
    // With no message interrupts, the list and the IRP stay as they are.
    if (messages == 0) return;

    // The new list is shorter by one descriptor for each message interrupt removed.
    const ULONG new_size = old_list->ListSize - messages * static_cast<ULONG>(kIoResourceDescriptorSize);
    auto* new_list = static_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, new_size + kFilteredListSpare, kFilteredListTag));
    if (new_list == nullptr) return;
    NdisZeroMemory(new_list, new_size + kFilteredListSpare);
    copy_list_header(new_list, old_list, new_size);
    IO_RESOURCE_LIST* from = first_list(old_list);
    IO_RESOURCE_LIST* to = first_list(new_list);
    for (ULONG l = 0; l < old_list->AlternativeLists; ++l) {
        to->Version = from->Version;
        to->Revision = from->Revision;
        to->Count = 0;
        for (ULONG i = 0; i < from->Count; ++i) {
            const IO_RESOURCE_DESCRIPTOR* d = descriptor_at(from, i);
            if (is_message_interrupt(d)) continue;
            IO_RESOURCE_DESCRIPTOR* copy = descriptor_at(to, to->Count);
            NdisMoveMemory(copy, d, sizeof(*copy));
            if (copy->Type == CmResourceTypeInterrupt) {
                // The remaining line-based interrupts are marked preferred, with the alternative
                // bit cleared.
                copy->Option = static_cast<UCHAR>((copy->Option | IO_RESOURCE_PREFERRED) & ~IO_RESOURCE_ALTERNATIVE);
            }
            ++to->Count;
        }
        from = next_list(from);
        to = next_list(to);
    }
    // The bus's list is freed and replaced by the filtered one, and the IRP is marked successful.
    ExFreePool(old_list);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(new_list);
    irp->IoStatus.Status = STATUS_SUCCESS;
}

void msi_affinity_assign(AddDeviceContext* device, IRP* irp) {
    IO_RESOURCE_REQUIREMENTS_LIST* list = irp_requirements(irp);
    if (list == nullptr) return;
    // Group numbers are set only on NDIS 6.20 or later; before that only the processor mask is
    // set.
    const bool groups_known = ndis_is_620_or_later();
    if (groups_known) {
        if (driver_globals.fn_NdisActiveGroupCount != nullptr) {
            device->group_count = driver_globals.fn_NdisActiveGroupCount();
        }
        if (driver_globals.fn_NdisGroupActiveProcessorCount != nullptr) {
            device->group0_processors = driver_globals.fn_NdisGroupActiveProcessorCount(0);
        }
    }
    // N: one vector per processor for receive-side scaling. Zero counts (a missing routine) count as one.
    ULONG n = driver_globals.processor_info.MaxHyperThreadingCpusPerCore * driver_globals.processor_info.RssNumProcs;
    if (n == 0) n = 1;
    // Unknown counts fall back to n processors in one group.
    const ULONG per_group = device->group0_processors != 0 ? device->group0_processors : n;
    const USHORT groups = device->group_count != 0 ? device->group_count : 1;

    // Vector index b goes to group b / per_group, clamped to the last group, with mask bit b %
    // per_group. For example, per_group 4 and groups 2 give b = 5 → group 1, bit 1, and b = 9 →
    // group 2, clamped to 1. Without groups, added copies use bit b and the originals use b % n.
    auto target = [&](IO_RESOURCE_DESCRIPTOR* d, ULONG b, bool copy) {
        d->u.Interrupt.AffinityPolicy = IrqPolicySpecifiedProcessors;
        if (groups_known) {
            const ULONG group = b / per_group;
            d->u.Interrupt.Group = static_cast<USHORT>(group < groups - 1u ? group : groups - 1u);
            d->u.Interrupt.TargetedProcessors = processor_bit(b % per_group);
            d->Flags |= CM_RESOURCE_INTERRUPT_POLICY_INCLUDED;
        } else {
            d->u.Interrupt.TargetedProcessors = processor_bit(copy ? b : b % n);
        }
    };

    // The default vector keeps no affinity; vector j >= 1 goes to processor j - 1.
    ULONG selected = 0;
    ULONG last_list = 0;
    ULONG last_index = 0;
    IO_RESOURCE_LIST* alternative = first_list(list);
    for (ULONG l = 0; l < list->AlternativeLists; ++l, alternative = next_list(alternative)) {
        for (ULONG i = 0; i < alternative->Count; ++i) {
            IO_RESOURCE_DESCRIPTOR* d = descriptor_at(alternative, i);
            // Only message interrupts whose Option is 0 are counted and targeted.
            if (!is_message_interrupt(d) || d->Option != 0) continue;
            if (d->u.Interrupt.PriorityPolicy == IrqPriorityUndefined ||
                d->u.Interrupt.PriorityPolicy == IrqPriorityLow) {
                // An undefined or low priority is raised to normal.
                d->u.Interrupt.PriorityPolicy = IrqPriorityNormal;
            }
            if (selected >= 1) target(d, selected - 1, false);
            last_list = l;
            last_index = i;
            ++selected;
        }
    }

    // Too few messages: copies of the last one, one per processor still without a vector.
    if (selected == 0 || selected >= n) return;
    // Copies run for b = selected - 1 through n - 1. For example, n = 8 and selected = 3: the
    // originals target b 0 and 1, and six copies target b 2 to 7, so extra = 8 - 3 + 1 = 6.
    const ULONG extra = n - selected + 1;
    const ULONG new_size = list->ListSize + extra * static_cast<ULONG>(kIoResourceDescriptorSize);
    auto* grown = static_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, new_size, kGrownListTag));
    if (grown == nullptr) return;
    // Only the alternative holding the last selected descriptor grows, so the size is raised by
    // extra descriptors once.
    NdisZeroMemory(grown, new_size);
    copy_list_header(grown, list, new_size);
    IO_RESOURCE_LIST* from = first_list(list);
    IO_RESOURCE_LIST* to = first_list(grown);
    for (ULONG l = 0; l < list->AlternativeLists; ++l) {
        to->Version = from->Version;
        to->Revision = from->Revision;
        to->Count = 0;
        for (ULONG i = 0; i < from->Count; ++i) {
            const IO_RESOURCE_DESCRIPTOR* d = descriptor_at(from, i);
            // Each original is copied in order. The added copies go right after the last selected
            // descriptor.
            NdisMoveMemory(descriptor_at(to, to->Count++), d, sizeof(*d));
            if (l != last_list || i != last_index) continue;
            for (ULONG b = selected - 1; b < n; ++b) {
                IO_RESOURCE_DESCRIPTOR* copy = descriptor_at(to, to->Count++);
                NdisMoveMemory(copy, d, sizeof(*copy));
                target(copy, b, true);
            }
        }
        from = next_list(from);
        to = next_list(to);
    }
    // The bus's list is freed and the grown one takes its place; the IRP status is left as it was.
    ExFreePool(list);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(grown);
}

// Wrappers that fix the identifier-list number; the filter tests the lists in the order 1, 2, 3,
// 4, 6, 5.
bool pci_id_list_match_1(AddDeviceContext* device) { return pci_id_list_match(device, 1); }
bool pci_id_list_match_2(AddDeviceContext* device) { return pci_id_list_match(device, 2); }
bool pci_id_list_match_3(AddDeviceContext* device) { return pci_id_list_match(device, 3); }
bool pci_id_list_match_4(AddDeviceContext* device) { return pci_id_list_match(device, 4); }
bool pci_id_list_match_5(AddDeviceContext* device) { return pci_id_list_match(device, 5); }
bool pci_id_list_match_6(AddDeviceContext* device) { return pci_id_list_match(device, 6); }
