// The controller asleep: magic packet and link-change wake with PME, the saved-packet words, and the management
// firmware answering ARP and sending keep-alive frames from the hand-off block.
#include <gtest/gtest.h>

#include <vector>

#include "devices/eth_pcie/eth_controller.h"
#include "host/machine.h"

namespace eth_wake_model_test {

using devices::EthController;

struct EthWakeTest : ::testing::Test {
    host::Machine machine;
    std::unique_ptr<EthController> nic;
    std::vector<std::vector<std::uint8_t>> sent;

    void SetUp() override {
        auto board = devices::board_for(0x4640);
        ASSERT_TRUE(board.has_value());
        board->mac_address = {0x02, 0x1F, 0x3C, 0x00, 0x00, 0x42};
        nic = std::make_unique<EthController>(*board);
        nic->chip().datapath().connect([this](std::span<const std::uint8_t> f) { sent.emplace_back(f.begin(), f.end()); });
    }
    // The state the power-down sequence leaves: receive mode 0x102, the wake sources in the MAC mode.
    void sleep(std::uint32_t mac_mode) {
        nic->set_register(0x468, 0x102);
        nic->set_register(0x400, mac_mode);
        nic->set_config_dword(devices::kCapPowerManagement + 4, 0x0100);  // PME enabled
    }
    std::vector<std::uint8_t> magic() {
        std::vector<std::uint8_t> frame(14, 0);
        frame[12] = 0x08, frame[13] = 0x42;
        for (int i = 0; i < 6; ++i) frame.push_back(0xFF);
        for (int r = 0; r < 16; ++r) {
            for (std::uint8_t b : nic->board().mac_address) frame.push_back(b);
        }
        return frame;
    }
};

TEST_F(EthWakeTest, AMagicPacketWakesOnlyWhenArmedAndTheStationMatches) {
    auto frame = magic();
    sleep(0x404);  // asleep without magic-packet wake
    EXPECT_FALSE(nic->chip().datapath().receive(frame));
    EXPECT_FALSE(nic->chip().wake().last_wake().has_value());

    sleep(0x40404);
    auto other = frame;
    other[14 + 6 + 6 * 15 + 5] ^= 1;  // the last repetition names another station
    nic->chip().datapath().receive(other);
    EXPECT_FALSE(nic->chip().wake().last_wake().has_value());
    EXPECT_FALSE(nic->chip().wake().pme_asserted());

    nic->chip().datapath().receive(frame);
    ASSERT_TRUE(nic->chip().wake().last_wake().has_value());
    EXPECT_EQ(nic->chip().wake().last_wake()->reason, devices::EthWakeReason::magic_packet);
    EXPECT_EQ(nic->nic_memory(0xD6C), 0xACE00001u);
    EXPECT_TRUE(nic->chip().wake().pme_asserted());
    EXPECT_TRUE(sent.empty());
}

TEST_F(EthWakeTest, ALinkChangeWakesWithWakeOnLink) {
    sleep(0x404);
    nic->set_register(0x404, 0x18);
    devices::EthCopperPartner partner;
    partner.cable = false;
    nic->chip().set_partner(partner);
    ASSERT_TRUE(nic->chip().wake().last_wake().has_value());
    EXPECT_EQ(nic->chip().wake().last_wake()->reason, devices::EthWakeReason::link_change);
    EXPECT_EQ(nic->nic_memory(0xD6C), 0xACE00002u);
}

// On a board without a management processor (family 4) the ASF firmware on the chip's own processor takes the
// patterns the driver handed it (bitmap at NIC memory 0x4000, images 0x80 apart): a frame matching the selected
// bytes wakes the host with the entry, one differing in a selected byte does not.
TEST_F(EthWakeTest, PatternsTheFirmwareTookWakeABoardWithoutAManagementProcessor) {
    ASSERT_EQ(nic->chip().mproc(), nullptr);
    std::vector<std::uint8_t> frame(64, 0);
    for (int i = 0; i < 6; ++i) frame[i] = nic->board().mac_address[i];
    frame[12] = 0x88, frame[13] = 0xB5;
    // Entry 2 selects bytes 0-5 and 12-13: bitmap bit 2 of those bytes, its image at 0x4000 + 0x80 * 3.
    for (std::uint32_t k : {0u, 1u, 2u, 3u, 4u, 5u, 12u, 13u}) {
        const std::uint32_t word = 0x4000 + (k & ~3u);
        nic->set_nic_memory(word, nic->nic_memory(word) | (0x4u << (8 * (k & 3))));
        const std::uint32_t image = 0x4000 + 0x80 * 3 + (k & ~3u);
        nic->set_nic_memory(image, nic->nic_memory(image) | (std::uint32_t{frame[k]} << (8 * (k & 3))));
    }
    sleep(0x80404);  // pattern wake in the MAC mode, the pattern-match memory not configured
    auto other = frame;
    other[13] ^= 1;
    nic->chip().datapath().receive(other);
    EXPECT_FALSE(nic->chip().wake().last_wake().has_value());
    nic->chip().datapath().receive(frame);
    ASSERT_TRUE(nic->chip().wake().last_wake().has_value());
    EXPECT_EQ(nic->chip().wake().last_wake()->reason, devices::EthWakeReason::pattern);
    EXPECT_EQ(nic->chip().wake().last_wake()->pattern, 2);
    EXPECT_TRUE(nic->chip().wake().pme_asserted());
}

// The hand-off block: an ARP request for a handed-over address is answered with the station address; a keep-alive
// slot goes out at its interval; another address and slot 2 stay silent.
TEST_F(EthWakeTest, TheManagementFirmwareAnswersArpAndSendsKeepAlives) {
    sleep(0x404);
    nic->set_nic_memory(0xD80, 0x4D535030);
    nic->set_nic_memory(0xD84, (0x2u << 16) | 0x0211);  // ARP entry 1; station 02:11:22:33:44:55
    nic->set_nic_memory(0xD88, 0x22334455);
    nic->set_nic_memory(0xD90, 0xC0A80114);              // 192.168.1.20
    nic->set_nic_memory(0xD70, 1u << 26);                // keep-alive slot 0
    nic->set_nic_memory(0x9008, 100);
    nic->set_nic_memory(0x900C, 5);
    nic->set_nic_memory(0x9010, 0xA1A2A3A4);
    nic->set_nic_memory(0x9014, 0xA5000000);

    std::vector<std::uint8_t> request = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x99, 0x99, 0x99, 0x99, 0x01,
                                         0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01,
                                         0x02, 0x99, 0x99, 0x99, 0x99, 0x01, 192, 168, 1, 7,
                                         0, 0, 0, 0, 0, 0, 192, 168, 1, 20};
    nic->chip().datapath().receive(request);
    ASSERT_EQ(sent.size(), 1u);
    const auto& reply = sent[0];
    ASSERT_EQ(reply.size(), 42u);
    EXPECT_EQ(reply[21], 2);  // a reply
    EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 22, reply.begin() + 32),
              (std::vector<std::uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 192, 168, 1, 20}));
    EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 6),
              (std::vector<std::uint8_t>{0x02, 0x99, 0x99, 0x99, 0x99, 0x01}));
    request[41] = 21;
    nic->chip().datapath().receive(request);
    EXPECT_EQ(sent.size(), 1u);

    sent.clear();
    for (int step = 0; step < 25; ++step) machine.advance(10 * host::kNsPerMs);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (std::vector<std::uint8_t>{0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
}

// A neighbour solicitation for a handed-over target (target 1 of NS entry 0) gets a solicited advertisement from
// the station address with a valid ICMPv6 checksum; another target gets nothing.
TEST_F(EthWakeTest, TheManagementFirmwareAnswersNeighbourSolicitations) {
    sleep(0x404);
    nic->set_nic_memory(0xD80, 0x4D535030);
    nic->set_nic_memory(0xD84, ((1u << 4) | (1u << 7)) << 16 | 0x0211);
    nic->set_nic_memory(0xD88, 0x22334455);
    const std::uint32_t target_words[4] = {0xFE800000, 0, 0, 0x00000001};
    for (std::uint32_t i = 0; i < 4; ++i) nic->set_nic_memory(0xDC4 + 4 * i, target_words[i]);

    std::vector<std::uint8_t> ns(14 + 40 + 24, 0);
    const std::uint8_t solicitor[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x01};
    for (int i = 0; i < 6; ++i) ns[static_cast<std::size_t>(6 + i)] = solicitor[i];
    ns[12] = 0x86, ns[13] = 0xDD, ns[14] = 0x60, ns[19] = 24, ns[20] = 58, ns[21] = 255;
    ns[22] = 0xFE, ns[23] = 0x80, ns[37] = 0x07;  // from fe80::7
    ns[54] = 135;
    ns[62] = 0xFE, ns[63] = 0x80, ns[77] = 0x01;  // for fe80::1
    nic->chip().datapath().receive(ns);
    ASSERT_EQ(sent.size(), 1u);
    const auto& na = sent[0];
    ASSERT_EQ(na.size(), 86u);
    EXPECT_EQ(std::vector<std::uint8_t>(na.begin(), na.begin() + 6), std::vector<std::uint8_t>(solicitor, solicitor + 6));
    EXPECT_EQ(na[54], 136);
    EXPECT_EQ(na[58], 0x60);
    EXPECT_EQ(na[62], 0xFE);
    EXPECT_EQ(na[77], 0x01);
    EXPECT_EQ(std::vector<std::uint8_t>(na.begin() + 80, na.begin() + 86),
              (std::vector<std::uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    std::uint32_t sum = 32 + 58;
    for (std::size_t at = 22; at < 86; at += 2) sum += (std::uint32_t{na[at]} << 8) | na[at + 1];
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu);

    ns[77] = 0x02;
    nic->chip().datapath().receive(ns);
    EXPECT_EQ(sent.size(), 1u);
}

}  // namespace eth_wake_model_test
