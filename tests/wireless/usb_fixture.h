// A fixture for the USB transport: the simulated adapter on a bus and an adapter object over its device object.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "devices/wlan_usb/wlan_usb_device.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_shim.h"
#include "frame/pavo_usb.h"
#include "host/ndis_host.h"
#include "host/usb_bus.h"
#include "wireless_fixture.h"

namespace usb_fixture {

using wlan_usb::Personality;
using wlan_usb::UsbLayout;

class UsbTransportTest : public wireless_test::WirelessTest {
public:
    using wireless_test::WirelessTest::machine;
    UsbTransportTest() : ndis(machine) {}
    ~UsbTransportTest() override {
        release();
        expect_no_violations();
    }

    // The device on the bus with an identity and a layout, and an adapter object over its device object.
    void plug(Personality personality = Personality::firmware, UsbLayout layout = {}) {
        wlan_usb::WlanUsbConfig config;
        config.personality = personality;
        config.layout = std::move(layout);
        device = std::make_unique<wlan_usb::WlanUsbDevice>(bus, std::move(config));
        device->plug();
        host::AdapterConfig adapter_config;
        adapter_config.physical_device_object = bus.physical_device_object();
        host_adapter = &ndis.add_adapter(std::move(adapter_config));
        ASSERT_EQ(pavo_alloc_memory(sizeof(pavo_adapter), &ppavo, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT),
                  CORA_STATUS_SUCCESS);
        for (PVOID& handle : ppavo->module_handles) handle = PAVO_MODULE_HANDLE_EMPTY;
        KeInitializeSpinLock(&ppavo->pending_oid_lock.lock);
        ppavo->ndis_adapter_handle = host_adapter->handle();
    }

    // Opened transport with the real core registered over it. The main-process timer only counts its passes here,
    // so what the transport hands the core stays queued for the test to see.
    void open_with_core(Personality personality = Personality::firmware, UsbLayout layout = {}) {
        plug(personality, std::move(layout));
        ASSERT_EQ(pavo_hid::open(ppavo), CORA_STATUS_SUCCESS);
        count_main_passes();
        ASSERT_EQ(pavo_init_sw(ppavo), CORA_STATUS_SUCCESS);
        ASSERT_EQ(pavo_register_cora(ppavo), CORA_STATUS_SUCCESS);
    }

    void count_main_passes() {
        ASSERT_EQ(pavo_main_open(ppavo), CORA_STATUS_SUCCESS);
        ppavo->main_timer->callback = [](PVOID context) { ++static_cast<UsbTransportTest*>(context)->main_passes; };
        ppavo->main_timer->context = this;
    }

    usbdev* dev() {
        PVOID handle = nullptr;
        if (ppavo == nullptr || pavo_get_module_handle(ppavo, PAVO_MODULE_ID_HID, &handle) != CORA_STATUS_SUCCESS)
            return nullptr;
        return static_cast<usbdev*>(handle);
    }
    bool transport_open() { return dev() != nullptr; }
    cora_adapter* core() { return static_cast<cora_adapter*>(ppavo->pcora); }

    // A buffer from the driver's own buffer service with `size` bytes of data (null when the allocation fails).
    cora_buffer* buffer(ULONG size, UCHAR fill = 0x5A) {
        cora_buffer* pcbuf = nullptr;
        if (pavo_shim::pavo_alloc_cora_buffer(ppavo, size, &pcbuf) != CORA_STATUS_SUCCESS) return nullptr;
        pcbuf->data_offset = 0;
        pcbuf->data_len = size;
        pcbuf->buffer_type = CORA_BUF_TYPE_DATA;
        std::memset(pcbuf->data, fill, size);
        return pcbuf;
    }

    // A data buffer of `capacity` bytes holding a frame of `length` bytes.
    cora_buffer* frame(ULONG capacity, ULONG length) {
        cora_buffer* pcbuf = buffer(capacity);
        if (pcbuf != nullptr) pcbuf->data_len = length;
        return pcbuf;
    }

    // Closes what is open and frees the adapter object, in the order the adapter close uses.
    void release() {
        if (ppavo == nullptr) return;
        if (ppavo->pcora != nullptr) pavo_shutdown_cora(ppavo);
        if (transport_open()) {
            EXPECT_EQ(pavo_hid::close(ppavo), CORA_STATUS_SUCCESS);
        }
        pavo_main_close(ppavo);
        if (ppavo->pcora != nullptr) pavo_unregister_cora(ppavo);
        if (ppavo->drv_mode_row != nullptr) pavo_remove_card(ppavo);
        pavo_free_memory(ppavo);
        ppavo = nullptr;
        machine.run_until_idle();
    }

    // Data the device has for the host, as one IN transfer on an endpoint.
    void device_sends(UCHAR endpoint, std::vector<std::uint8_t> bytes, USBD_STATUS status = USBD_STATUS_SUCCESS) {
        device->queue_in(endpoint, std::move(bytes), status);
    }

    host::NdisHost ndis;
    host::UsbBus bus;
    std::unique_ptr<wlan_usb::WlanUsbDevice> device;
    host::Adapter* host_adapter = nullptr;
    pavo_adapter* ppavo = nullptr;
    int main_passes = 0;
};

// A transfer with its type word in front.
inline std::vector<std::uint8_t> typed(std::uint32_t type_word, std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &type_word, 4);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

}  // namespace usb_fixture
