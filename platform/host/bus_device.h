// A lower device object served by host code (a bus model): IofCallDriver reaches its IrpHandler.
#pragma once

#include <string>

#include "platform/io.h"

namespace host {

// What a bus model does with the IRPs sent to its device object. It completes them (IofCompleteRequest) now
// or later and returns the status, or STATUS_PENDING after IoMarkIrpPending.
class IrpHandler {
public:
    virtual ~IrpHandler() = default;
    virtual NTSTATUS dispatch_irp(DEVICE_OBJECT* device_object, IRP* irp) = 0;
    // IoCancelIrp reached an IRP the handler had given BusDevice::cancel_routine (cancel spin lock released).
    virtual void cancel_irp(DEVICE_OBJECT* device_object, IRP* irp) {
        (void)device_object;
        (void)irp;
    }
};

// The driver and device objects of one bus-side device (a USB device's or a PCI function's physical device
// object). Every major function goes to the handler.
class BusDevice {
public:
    BusDevice(IrpHandler& handler, std::string name, CHAR stack_size = 1);
    ~BusDevice();
    BusDevice(const BusDevice&) = delete;
    BusDevice& operator=(const BusDevice&) = delete;

    DEVICE_OBJECT* device_object() { return &device_; }
    const std::string& name() const { return name_; }
    // The bus device behind a device object this class made, or null for any other device object.
    static BusDevice* from(DEVICE_OBJECT* device_object);
    // The cancel routine a handler installs (IoSetCancelRoutine) on an IRP it holds pending.
    static void cancel_routine(DEVICE_OBJECT* device_object, IRP* irp);

private:
    static NTSTATUS dispatch(DEVICE_OBJECT* device_object, IRP* irp);

    IrpHandler& handler_;
    std::string name_;
    std::u16string driver_name_;
    DRIVER_OBJECT driver_{};
    DEVICE_OBJECT device_{};
    ULONG magic_;
};

}  // namespace host
