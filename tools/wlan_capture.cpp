// Capture files of the wireless rig: pcap records of USB requests (usbmon format) and of 802.11 frames.
#include "wlan_capture.h"

#include <array>
#include <cstring>
#include <vector>

#if HAVE_PCAP
#include <pcap/pcap.h>
#endif

namespace tools {

// Decided at compile time. Without HAVE_PCAP, constructors open nothing and write records nothing.
bool CaptureFile::available() {
#if HAVE_PCAP
    return true;
#else
    return false;
#endif
}

// The dead handle only supplies the link type and the 65535-byte snapshot length for the dump
// file. If either open fails, nothing is kept: is_open is false and every write is ignored.
CaptureFile::CaptureFile(const std::string& path, int link_type) : path_(path) {
#if HAVE_PCAP
    pcap_t* pcap = pcap_open_dead(link_type, 65535);
    if (pcap == nullptr) return;
    pcap_dumper_t* dumper = pcap_dump_open(pcap, path.c_str());
    if (dumper == nullptr) {
        pcap_close(pcap);
        return;
    }
    pcap_ = pcap;
    dumper_ = dumper;
#else
    (void)link_type;
#endif
}

CaptureFile::~CaptureFile() {
#if HAVE_PCAP
    // The dumper is closed before the pcap handle it was opened from.
    if (dumper_ != nullptr) pcap_dump_close(static_cast<pcap_dumper_t*>(dumper_));
    if (pcap_ != nullptr) pcap_close(static_cast<pcap_t*>(pcap_));
#endif
}

void CaptureFile::write(std::uint64_t time_ns, std::span<const std::uint8_t> bytes) {
#if HAVE_PCAP
    if (dumper_ == nullptr) return;
    pcap_pkthdr header{};
    // Splits machine nanoseconds: 1'500'000'123 ns gives 1 s and 500000 µs, and the
    // sub-microsecond part is dropped.
    header.ts.tv_sec = static_cast<time_t>(time_ns / 1'000'000'000u);
    header.ts.tv_usec = static_cast<suseconds_t>((time_ns % 1'000'000'000u) / 1000u);
    // Captured and original lengths are both the full size; records are never truncated.
    header.caplen = static_cast<bpf_u_int32>(bytes.size());
    header.len = static_cast<bpf_u_int32>(bytes.size());
    pcap_dump(static_cast<u_char*>(dumper_), &header, bytes.data());
    ++records_;
#else
    (void)time_ns;
    (void)bytes;
#endif
}

namespace {

// The usbmon header of the mmapped link type: 64 bytes, in the byte order of the machine writing the file.
struct UsbmonHeader {
    std::uint64_t id;
    std::uint8_t type;        // 'S' submission, 'C' completion
    std::uint8_t xfer_type;   // 2 control, 3 bulk
    std::uint8_t epnum;       // endpoint, bit 7 for IN
    std::uint8_t devnum;
    std::uint16_t busnum;
    std::int8_t flag_setup;   // 0: setup bytes follow; '-': none
    std::int8_t flag_data;    // 0: data follows; '<' or '>': none
    std::int64_t ts_sec;
    std::int32_t ts_usec;
    std::int32_t status;      // 0, or -EPIPE, -EPROTO ... (here -EPROTO for any failure)
    std::uint32_t length;     // bytes of the transfer
    std::uint32_t len_cap;    // bytes of data in this record
    std::uint8_t setup[8];
    std::int32_t interval;
    std::int32_t start_frame;
    std::uint32_t xfer_flags;
    std::uint32_t ndesc;
};
// Guards the layout against padding, since the mmapped usbmon link type expects exactly 64 header
// bytes.
static_assert(sizeof(UsbmonHeader) == 64);

constexpr std::uint8_t kXferControl = 2;
constexpr std::uint8_t kXferBulk = 3;
// The Linux value of -EPROTO, used as the status of any completion that did not succeed.
constexpr std::int32_t kEproto = -71;

}  // namespace

UsbCapture::UsbCapture(const std::string& path, std::uint16_t bus_number, std::uint8_t device_number)
    : file_(path, kLinkTypeUsbLinuxMmapped), bus_number_(bus_number), device_number_(device_number) {}

void UsbCapture::take(const host::UsbTransferRecord& record) {
    // Records for a closed file or the idle function write nothing and are not counted in
    // transfers_.
    if (!file_.is_open() || record.function == host::kUsbIdleFunction) return;
    const bool in = (record.endpoint_address & 0x80) != 0;
    // Endpoint number 0 is taken as control; every other endpoint is written as bulk.
    const bool control = (record.endpoint_address & 0x0F) == 0;
    UsbmonHeader header{};
    // The submission and completion of one transfer share this id, so a reader can pair them.
    header.id = next_id_++;
    header.xfer_type = control ? kXferControl : kXferBulk;
    header.epnum = record.endpoint_address;
    header.devnum = device_number_;
    header.busnum = bus_number_;
    header.flag_setup = '-';
    header.ts_sec = static_cast<std::int64_t>(record.time_ns / 1'000'000'000u);
    header.ts_usec = static_cast<std::int32_t>((record.time_ns % 1'000'000'000u) / 1000u);
    std::vector<std::uint8_t> bytes(sizeof(UsbmonHeader));
    auto emit = [&](char type, std::uint32_t length, std::span<const std::uint8_t> data, std::int32_t status) {
        header.type = static_cast<std::uint8_t>(type);
        header.length = length;
        header.len_cap = static_cast<std::uint32_t>(data.size());
        header.flag_data = data.empty() ? (in ? '<' : '>') : 0;
        header.status = status;
        // The header and byte vector are reused; resizing drops the previous record's data before
        // the header is copied in.
        bytes.resize(sizeof(UsbmonHeader));
        std::memcpy(bytes.data(), &header, sizeof(header));
        bytes.insert(bytes.end(), data.begin(), data.end());
        file_.write(record.time_ns, bytes);
    };
    const std::span<const std::uint8_t> data(record.data);
    const bool ok = record.usbd_status == USBD_STATUS_SUCCESS;
    if (in) {
        // IN: the submission carries no data and the requested length; the completion carries the
        // received bytes and the moved length. Both records use the transfer's single time.
        emit('S', record.requested, {}, -115);  // -EINPROGRESS while submitted
        emit('C', record.moved, data, ok ? 0 : kEproto);
    } else {
        emit('S', record.requested, data, -115);
        emit('C', record.moved, {}, ok ? 0 : kEproto);
    }
    ++transfers_;
}

}  // namespace tools
