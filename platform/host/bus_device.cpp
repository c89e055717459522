// Driver and device objects of bus models: every major function dispatches to the model's IrpHandler.
#include "host/bus_device.h"

namespace host {
namespace {
// from() accepts a device object only when its BusDevice carries this stamp, and the destructor
// sets magic_ to 0, so a BusDevice that is being destroyed no longer resolves.
constexpr ULONG kBusDeviceMagic = 0x42555344;  // "BUSD"
}

// driver_name_ is a member so that DriverName.Buffer points at storage that lives as long as the
// object. Each char of name_ is widened to one UTF-16 unit, so the name "usb0" gives a Length of 8
// bytes.
BusDevice::BusDevice(IrpHandler& handler, std::string name, CHAR stack_size)
    : handler_(handler), name_(std::move(name)), driver_name_(name_.begin(), name_.end()), magic_(kBusDeviceMagic) {
    driver_.Type = IO_TYPE_DRIVER;
    driver_.Size = sizeof(DRIVER_OBJECT);
    driver_.DeviceObject = &device_;
    driver_.DriverName.Buffer = driver_name_.data();
    driver_.DriverName.Length = static_cast<USHORT>(driver_name_.size() * sizeof(WCHAR));
    driver_.DriverName.MaximumLength = driver_.DriverName.Length;
    driver_.HostContext = this;
    // from() relies on the IRP_MJ_PNP entry pointing here to recognise device objects made by this
    // class.
    for (PDRIVER_DISPATCH& entry : driver_.MajorFunction) entry = &BusDevice::dispatch;
    device_.Type = IO_TYPE_DEVICE;
    device_.Size = sizeof(DEVICE_OBJECT);
    device_.DriverObject = &driver_;
    device_.StackSize = stack_size;
    device_.HostContext = this;
}

BusDevice::~BusDevice() { magic_ = 0; }

// The checks run in order: null device, null driver, foreign dispatch table, then the stamp. Any
// failure gives null.
BusDevice* BusDevice::from(DEVICE_OBJECT* device_object) {
    if (device_object == nullptr || device_object->DriverObject == nullptr) return nullptr;
    if (device_object->DriverObject->MajorFunction[IRP_MJ_PNP] != &BusDevice::dispatch) return nullptr;
    auto* bus_device = static_cast<BusDevice*>(device_object->HostContext);
    return bus_device != nullptr && bus_device->magic_ == kBusDeviceMagic ? bus_device : nullptr;
}

NTSTATUS BusDevice::dispatch(DEVICE_OBJECT* device_object, IRP* irp) {
    BusDevice* self = from(device_object);
    // No handler exists to complete this IRP, so it is completed here, and its status is also
    // returned.
    if (self == nullptr) {
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    return self->handler_.dispatch_irp(device_object, irp);
}

void BusDevice::cancel_routine(DEVICE_OBJECT* device_object, IRP* irp) {
    // Cancel routines are entered holding the cancel spin lock. It is released first, at the IRQL
    // saved in the IRP, so the handler runs without it.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (BusDevice* self = from(device_object)) self->handler_.cancel_irp(device_object, irp);
}

}  // namespace host
