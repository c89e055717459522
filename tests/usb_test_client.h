// A test-side USB client written plainly against the platform calls, as a driver would: configure a device,
// move bytes with asynchronous and synchronous transfers, and download a firmware image block by block.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "host/machine.h"
#include "platform/event.h"
#include "platform/io.h"
#include "platform/pool.h"
#include "platform/usb.h"

namespace usb_test {

constexpr ULONG kBufferTag = make_tag("UsbT");

// A pool buffer (so the bus can check transfers against its size), freed with the object.
class PoolBuffer {
public:
    explicit PoolBuffer(std::size_t size) : size_(size) {
        data_ = static_cast<std::uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, size == 0 ? 1 : size, kBufferTag));
        if (data_ != nullptr) std::memset(data_, 0, size);
    }
    ~PoolBuffer() {
        if (data_ != nullptr) ExFreePoolWithTag(data_, kBufferTag);
    }
    PoolBuffer(const PoolBuffer&) = delete;
    PoolBuffer& operator=(const PoolBuffer&) = delete;
    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }
    std::vector<std::uint8_t> bytes(std::size_t count) const { return {data_, data_ + count}; }
    // Gives the block back early (a test of a buffer freed while in flight); the destructor then does nothing.
    void free_now() {
        ExFreePoolWithTag(data_, kBufferTag);
        data_ = nullptr;
    }

private:
    std::uint8_t* data_;
    std::size_t size_;
};

// Sends one URB and waits for it at PASSIVE_LEVEL, with an I/O manager IRP.
inline NTSTATUS call_usbd(DEVICE_OBJECT* pdo, URB* urb, LARGE_INTEGER* timeout = nullptr) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE, &event,
                                             &io_status);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IofCallDriver(pdo, irp);
    if (status == STATUS_PENDING) {
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, timeout) == STATUS_TIMEOUT) {
            return STATUS_TIMEOUT;
        }
        status = io_status.Status;
    }
    return status;
}

inline NTSTATUS get_descriptor(DEVICE_OBJECT* pdo, UCHAR type, PoolBuffer& buffer, ULONG length, ULONG* moved) {
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer.data(), nullptr,
                                 length, nullptr);
    const NTSTATUS status = call_usbd(pdo, &urb);
    *moved = urb.UrbControlDescriptorRequest.TransferBufferLength;
    return NT_SUCCESS(status) && USBD_SUCCESS(urb.UrbHeader.Status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

struct Configuration {
    std::map<UCHAR, USBD_PIPE_INFORMATION> pipes;  // by endpoint address
    USBD_PIPE_HANDLE pipe(UCHAR address) const {
        auto it = pipes.find(address);
        return it == pipes.end() ? nullptr : it->second.PipeHandle;
    }
};

// Reads the configuration (9 bytes, then wTotalLength, refusing a short or inconsistent answer), selects it with
// its first interface and returns the pipes. False at the first failure.
inline bool configure(DEVICE_OBJECT* pdo, Configuration* out) {
    PoolBuffer header(USB_CONFIGURATION_DESCRIPTOR_LENGTH);
    ULONG moved = 0;
    if (!NT_SUCCESS(get_descriptor(pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, header, USB_CONFIGURATION_DESCRIPTOR_LENGTH,
                                   &moved)) ||
        moved < USB_CONFIGURATION_DESCRIPTOR_LENGTH) {
        return false;
    }
    const USHORT total = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(header.data())->wTotalLength;
    if (total < USB_CONFIGURATION_DESCRIPTOR_LENGTH) return false;
    PoolBuffer whole(total);
    if (!NT_SUCCESS(get_descriptor(pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, whole, total, &moved)) || moved != total) {
        return false;
    }
    auto* configuration = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(whole.data());
    if (configuration->wTotalLength != total) return false;
    USBD_INTERFACE_LIST_ENTRY list[2]{};
    list[0].InterfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1, -1, -1, -1);
    if (list[0].InterfaceDescriptor == nullptr) return false;
    URB* select = USBD_CreateConfigurationRequestEx(configuration, list);
    if (select == nullptr) return false;
    const NTSTATUS status = call_usbd(pdo, select);
    const bool selected = NT_SUCCESS(status) && USBD_SUCCESS(select->UrbHeader.Status);
    if (selected) {
        for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i) {
            out->pipes[list[0].Interface->Pipes[i].EndpointAddress] = list[0].Interface->Pipes[i];
        }
    }
    ExFreePool(select);
    return selected;
}

// One asynchronous bulk transfer on its own IRP. The completion routine records what it saw and keeps the IRP.
class Transfer {
public:
    explicit Transfer(DEVICE_OBJECT* pdo) : pdo_(pdo) {
        irp_ = IoAllocateIrp(static_cast<CHAR>(pdo->StackSize + 1), FALSE);
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
    }
    ~Transfer() {
        if (irp_ != nullptr) IoFreeIrp(irp_);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    IRP* irp() { return irp_; }
    URB& urb() { return urb_; }

    NTSTATUS submit(USBD_PIPE_HANDLE pipe, bool in, void* buffer, ULONG length) {
        IoReuseIrp(irp_, STATUS_SUCCESS);
        KeClearEvent(&done_);
        std::memset(&urb_, 0, sizeof urb_);
        UsbBuildInterruptOrBulkTransferRequest(
            &urb_, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer, nullptr, length,
            in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_SHORT_TRANSFER_OK, nullptr);
        IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp_);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &urb_;
        IoSetCompletionRoutine(irp_, &Transfer::completed, this, TRUE, TRUE, TRUE);
        completions = 0;
        return IofCallDriver(pdo_, irp_);
    }

    // Waits for the completion; with a time-out in ms, cancels on expiry and then waits for the completion.
    bool wait(ULONG timeout_ms = 0) {
        if (timeout_ms != 0) {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -static_cast<LONGLONG>(timeout_ms) * 10'000;
            if (KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) return true;
            IoCancelIrp(irp_);
        }
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        return timeout_ms == 0;
    }
    bool done() { return KeReadStateEvent(&done_) != 0; }

    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbd = USBD_STATUS_PENDING;
    ULONG moved = 0;
    KIRQL irql = PASSIVE_LEVEL;
    BOOLEAN pending_returned = FALSE;

private:
    static NTSTATUS completed(DEVICE_OBJECT*, IRP* irp, PVOID context) {
        auto* self = static_cast<Transfer*>(context);
        ++self->completions;
        self->status = irp->IoStatus.Status;
        self->usbd = self->urb_.UrbHeader.Status;
        self->moved = self->urb_.UrbBulkOrInterruptTransfer.TransferBufferLength;
        self->irql = KeGetCurrentIrql();
        self->pending_returned = irp->PendingReturned;
        KeSetEvent(&self->done_, 0, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    DEVICE_OBJECT* pdo_;
    IRP* irp_ = nullptr;
    URB urb_{};
    KEVENT done_{};
};

// A synchronous transfer with a time-out (cancelled when it expires).
struct SyncResult {
    bool completed_in_time;
    NTSTATUS status;
    USBD_STATUS usbd;
    ULONG moved;
};

inline SyncResult transfer_sync(DEVICE_OBJECT* pdo, USBD_PIPE_HANDLE pipe, bool in, void* buffer, ULONG length,
                                ULONG timeout_ms) {
    Transfer transfer(pdo);
    const NTSTATUS submitted = transfer.submit(pipe, in, buffer, length);
    bool in_time = true;
    if (submitted == STATUS_PENDING) in_time = transfer.wait(timeout_ms);
    return {in_time, transfer.status, transfer.usbd, transfer.moved};
}

// The host side of the firmware download: each block as header, u32 sequence number and data on endpoint 1,
// each answer read with a 100 ms time-out, at most three tries per block, up to the block with command 4.
struct DownloadResult {
    bool success = false;
    std::uint32_t blocks_sent = 0;
    std::uint32_t tries = 0;
    std::vector<std::uint32_t> rejections;  // status words of refused answers
    std::uint32_t write_failures = 0;
    std::uint32_t read_failures = 0;
};

inline DownloadResult download(DEVICE_OBJECT* pdo, const Configuration& configuration,
                               std::span<const std::uint8_t> image) {
    constexpr ULONG kTimeoutMs = 100;
    constexpr std::size_t kHeader = 16;
    constexpr std::size_t kMaxData = 600;
    DownloadResult result;
    PoolBuffer send(kHeader + 4 + kMaxData);
    PoolBuffer reply(2048);
    std::size_t offset = 0;
    for (std::uint32_t sequence = 0;; ++sequence) {
        if (image.size() - offset < kHeader) return result;
        std::uint32_t command = 0;
        std::uint32_t length = 0;
        std::memcpy(&command, image.data() + offset, 4);
        std::memcpy(&length, image.data() + offset + 8, 4);
        if (length > kMaxData || length > image.size() - offset - kHeader) return result;
        std::memcpy(send.data(), image.data() + offset, kHeader);
        std::memcpy(send.data() + kHeader, &sequence, 4);
        std::memcpy(send.data() + kHeader + 4, image.data() + offset + kHeader, length);
        offset += kHeader + length;
        ++result.blocks_sent;
        bool accepted = false;
        for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
            ++result.tries;
            const SyncResult written = transfer_sync(pdo, configuration.pipe(0x01), false, send.data(),
                                                     static_cast<ULONG>(kHeader + 4 + length), kTimeoutMs);
            if (!written.completed_in_time || !NT_SUCCESS(written.status)) {
                ++result.write_failures;
                continue;
            }
            const SyncResult read = transfer_sync(pdo, configuration.pipe(0x81), true, reply.data(), 2048, kTimeoutMs);
            if (!read.completed_in_time || !NT_SUCCESS(read.status) || read.moved < 8) {
                ++result.read_failures;
                continue;
            }
            std::uint32_t status = 0;
            std::memcpy(&status, reply.data(), 4);
            if (status == 0) {
                accepted = true;
            } else {
                result.rejections.push_back(status);
            }
        }
        if (!accepted) return result;
        if (command == 4) {
            result.success = true;
            return result;
        }
    }
}

}  // namespace usb_test
