// Test fixture for the simulated firmware: a machine, the firmware, a host side that frames commands and
// collects every IN transfer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_bytes.h"
#include "host/machine.h"

namespace wlan_fw_test {

using namespace wlan_fw;

// Little-endian bytes built field by field.
class Bytes {
public:
    Bytes& u8(std::uint8_t v) { return put(v, 1); }
    Bytes& u16(std::uint16_t v) { return put(v, 2); }
    Bytes& u32(std::uint32_t v) { return put(v, 4); }
    // Appends n zero bytes; n 0 appends nothing.
    Bytes& zeros(std::size_t n) {
        bytes_.insert(bytes_.end(), n, 0);
        return *this;
    }
    Bytes& raw(std::span<const std::uint8_t> b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    // Writes a 16-bit type, a 16-bit length of the value, then the value. The length is cut to 16
    // bits.
    Bytes& tlv(std::uint16_t type, const Bytes& value) {
        u16(type).u16(static_cast<std::uint16_t>(value.size()));
        return raw(value.get());
    }
    std::size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& get() const { return bytes_; }
    // Lets a Bytes chain be passed wherever a byte vector is expected, by handing out a copy.
    operator std::vector<std::uint8_t>() const { return bytes_; }

private:
    // Writes the low n bytes of v, least significant first. For example, u16(0x1234) appends 0x34,
    // 0x12.
    Bytes& put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    std::vector<std::uint8_t> bytes_;
};

struct InTransfer {
    // Set from the machine clock at the moment the firmware hands the transfer to the host
    // callback.
    std::uint64_t time_ns = 0;
    std::uint8_t endpoint = 0;
    std::vector<std::uint8_t> bytes;
};

// A response as the host reads it: offsets count from the start of the command header.
struct Response {
    // The command header starts here: code at 0, size at 2, sequence at 4, result at 6 and body
    // from 8.
    std::vector<std::uint8_t> bytes;  // behind the type word
    std::uint16_t code() const { return u16(0); }
    std::uint16_t size() const { return u16(2); }
    std::uint16_t sequence() const { return u16(4); }
    std::uint16_t result() const { return u16(6); }
    std::uint8_t u8(std::size_t o) const { return ByteReader(bytes).u8(o); }
    std::uint16_t u16(std::size_t o) const { return ByteReader(bytes).u16(o); }
    std::uint32_t u32(std::size_t o) const { return ByteReader(bytes).u32(o); }
};

class FirmwareTest : public ::testing::Test {
protected:
    // Every test starts with a default firmware. TearDown fails the test for each protocol error
    // that expect_errors did not take.
    void SetUp() override { make(); }
    void TearDown() override {
        for (const ProtocolError& e : fw->protocol_errors()) ADD_FAILURE() << "unexpected protocol error: " << e.what;
    }

    void make(FirmwareConfig config = {}) {
        // The old firmware is destroyed before its replacement is built, so its scheduled
        // transfers cannot reach the new list of IN transfers.
        fw.reset();
        in.clear();
        fw = std::make_unique<FirmwareSim>(std::move(config), [this](std::uint8_t ep, std::vector<std::uint8_t> b) {
            in.push_back(InTransfer{machine.now_ns(), ep, std::move(b)});
        });
    }

    static std::uint16_t sequence_word(std::uint8_t counter, std::uint8_t bss_type, std::uint8_t bss_num) {
        // The low byte is the counter. The high byte holds bss_type in its upper nibble and
        // bss_num in its lower nibble. For example, counter 5, bss_type 3 and bss_num 0 give
        // 0x3005.
        return static_cast<std::uint16_t>((((bss_num & 0xF) | (bss_type << 4)) << 8) | counter);
    }

    // A command transfer as the host frames it.
    std::vector<std::uint8_t> frame(std::uint16_t code, const std::vector<std::uint8_t>& body,
                                    std::uint8_t bss_type = 0, std::uint8_t bss_num = 0) {
        // The counter is incremented before use, so the first command carries 1. As a byte, it
        // wraps from 0xff to 0x00.
        const std::uint16_t seq = sequence_word(++counter, bss_type, bss_num);
        // The size field covers the header plus body, but not the type word. The result word is
        // always 0 from the host.
        return Bytes{}
            .u32(kTypeCommand)
            .u16(code)
            .u16(static_cast<std::uint16_t>(kHostCmdHeaderSize + body.size()))
            .u16(seq)
            .u16(0)
            .raw(body);
    }

    // Sends one command and returns the one answer it produced at once.
    Response send(std::uint16_t code, const std::vector<std::uint8_t>& body = {}, std::uint8_t bss_type = 0,
                  std::uint8_t bss_num = 0) {
        return send_raw(frame(code, body, bss_type, bss_num));
    }
    // The call must produce exactly one new IN transfer at once. Otherwise it adds a failure and
    // returns an empty Response.
    Response send_raw(const std::vector<std::uint8_t>& transfer) {
        const std::size_t before = in.size();
        fw->handle_host_command(transfer);
        if (in.size() != before + 1) {
            ADD_FAILURE() << "expected one answer, got " << in.size() - before;
            return {};
        }
        return take_response(in.back());
    }
    // Strips the type word. An answer no longer than the type word yields empty bytes.
    static Response take_response(const InTransfer& t) {
        EXPECT_EQ(t.endpoint, kCommandInEndpoint);
        EXPECT_GE(t.bytes.size(), kTypeWordSize);
        EXPECT_EQ(ByteReader(t.bytes).u32(0), kTypeCommand);
        Response r;
        if (t.bytes.size() > kTypeWordSize) r.bytes.assign(t.bytes.begin() + kTypeWordSize, t.bytes.end());
        return r;
    }
    // 0x00a9 is the init command that other commands need first.
    void init() { ASSERT_EQ(send(0x00a9).result(), kResultSuccess); }

    // Checks that the last command produced exactly these protocol errors (by text) and forgets them.
    void expect_errors(std::initializer_list<std::string> texts) {
        const auto errors = fw->take_protocol_errors();
        ASSERT_EQ(errors.size(), texts.size()) << [&] {
            std::string all;
            for (const auto& e : errors) all += "\n  " + e.what;
            return "protocol errors:" + all;
        }();
        std::size_t i = 0;
        for (const std::string& text : texts) {
            EXPECT_NE(errors[i].what.find(text), std::string::npos) << errors[i].what << " lacks " << text;
            ++i;
        }
    }

    // fw is declared after machine and in, so it is destroyed before the clock and list that its
    // callback uses.
    host::Machine machine;
    std::vector<InTransfer> in;
    std::unique_ptr<FirmwareSim> fw;
    // The last sequence counter frame used. Tests may set it to test repeats and wrap-around.
    std::uint8_t counter = 0;
};

}  // namespace wlan_fw_test
