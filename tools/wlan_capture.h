// Capture files of the wireless rig: what crosses the simulated USB bus (Linux usbmon link type) and the 802.11
// frames on the simulated air, written with the distribution's packet-capture library.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "host/usb_bus.h"

namespace tools {

// One pcap file of a given link type; records are written as they come. Closed by the destructor.
class CaptureFile {
public:
    CaptureFile(const std::string& path, int link_type);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    bool is_open() const { return dumper_ != nullptr; }
    // Whether this build can write capture files at all.
    static bool available();
    const std::string& path() const { return path_; }
    std::size_t records() const { return records_; }
    void write(std::uint64_t time_ns, std::span<const std::uint8_t> bytes);

private:
    std::string path_;
    void* pcap_ = nullptr;
    void* dumper_ = nullptr;
    std::size_t records_ = 0;
};

// Link types used here and by the TAP peer.
constexpr int kLinkTypeEthernet = 1;           // Ethernet II frames
constexpr int kLinkTypeUsbLinuxMmapped = 220;  // usbmon with the 64-byte header
constexpr int kLinkTypeIeee80211 = 105;        // 802.11 frames without radio header

// Writes each finished USB request as a submission and a completion record of the usbmon format: OUT data in the
// submission, IN data in the completion. Install as (or from) the bus's transfer observer.
class UsbCapture {
public:
    explicit UsbCapture(const std::string& path, std::uint16_t bus_number = 1, std::uint8_t device_number = 2);
    bool is_open() const { return file_.is_open(); }
    const std::string& path() const { return file_.path(); }
    std::size_t transfers() const { return transfers_; }
    void take(const host::UsbTransferRecord& record);

private:
    CaptureFile file_;
    std::uint16_t bus_number_;
    std::uint8_t device_number_;
    std::uint64_t next_id_ = 1;
    std::size_t transfers_ = 0;
};

}  // namespace tools
