// The chip probe against simulated boards: identity, PHY, port type, addresses, settings and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <tuple>

#include "chip/chip_probe.h"
#include "chip/phy.h"
#include "boot_table.h"
#include "chip_bench.h"

namespace chip_probe_test {

using chip_test::board_of;
using chip_test::ChipBench;
using Mac = std::array<UCHAR, 6>;

using chip_test::give_phy;

// Copies the permanent address into a Mac so that gtest can compare it whole against a case's
// expected address and print both on a mismatch.
Mac mac_of(const AdapterContext* ctx) {
    Mac mac{};
    for (int i = 0; i < 6; ++i) mac[i] = ctx->perm_mac_addr[i];
    return mac;
}

// One simulated board per case: board_of builds it from the device id and revision, setup adjusts
// it before the bench exists, and result is the probe's expected return; the fields after it are
// checked only when result is 0, so the refusal cases leave them at their defaults.
struct ProbeCase {
    std::string name;
    std::uint16_t device_id;
    std::uint32_t revision;
    std::function<void(devices::EthBoard&)> setup;
    ULONG result;
    // Expected when the probe succeeds.
    ULONG chip_rev_id = 0;
    // The id the probe settles on, which need not be the one given to the board: an unknown PHY
    // becomes 0x2A00C0F0 and the fibre cases become 0x2A00E000.
    ULONG phy_id = 0;
    ULONG serdes = 0;
    Mac mac{};
    ULONG mi_mode = 0;
    ULONG nic_pool_size = 0;
};

// The address a case expects for its device: the last two bytes are the id's high and low byte, so
// 0x4640 gives 02:1F:3C:00:46:40.
constexpr Mac kBoardMac(std::uint16_t device) {
    return {0x02, 0x1F, 0x3C, 0x00, static_cast<UCHAR>(device >> 8), static_cast<UCHAR>(device)};
}

// Builds the parameter table; each case runs once through ProbeTable.IdentifiesOrRefuses under its
// own name.
std::vector<ProbeCase> probe_cases() {
    std::vector<ProbeCase> cases;
    // Makes a setup that changes nothing but the board's PHY identifier.
    auto copper = [](std::uint32_t phy) { return [phy](devices::EthBoard& b) { give_phy(b, phy); }; };
    cases.push_back({"family0_eeprom_board", 0x4600, 0x102, copper(0x2A00C011), 0, 0x0102, 0x2A00C011, 0,
                     kBoardMac(0x4600), 0xc0000, 0x18000});
    cases.push_back({"family2", 0x4620, 0x003, copper(0x2A00C020), 0, 0x2003, 0x2A00C020, 0, kBoardMac(0x4620),
                     0xc0000, 0x10000});
    cases.push_back({"family4_major_1", 0x4640, 0x101, copper(0x2A00C030), 0, 0x4101, 0x2A00C030, 0,
                     kBoardMac(0x4640), 0xc0000, 0x10000});
    // Family 5 devices are told apart by the strap register 0x6804: 0x8000 gives revision id
    // 0x6003, family 6.
    cases.push_back({"family5_straps_8000_is_family6", 0x4650, 0x003,
                     [](devices::EthBoard& b) {
                         give_phy(b, 0x2A00C040);
                         b.chip.registers[0x6804] = 0x8000;
                     },
                     0, 0x6003, 0x2A00C040, 0, kBoardMac(0x4650), 0xc0000, 0x10000});
    // Strap 0x2000 instead gives 0x9003, family 9, with the smaller NIC pool 0x8000.
    cases.push_back({"family5_straps_2000_is_family9", 0x4650, 0x003,
                     [](devices::EthBoard& b) {
                         give_phy(b, 0x2A00C040);
                         b.chip.registers[0x6804] = 0x2000;
                     },
                     0, 0x9003, 0x2A00C040, 0, kBoardMac(0x4650), 0xc0000, 0x8000});
    // The PCI revision replaces the low byte from 0xa0 on: 0xa5 gives revision 5, exactly 0xa0 revision 0, and 0x9f
    // leaves the chip's own.
    for (const auto& [name, pci_revision, chip_rev_id] : {std::tuple{"family9_pci_revision_a5", 0xa5u, 0x9205u},
                                                          std::tuple{"family9_pci_revision_a0", 0xa0u, 0x9200u},
                                                          std::tuple{"family9_pci_revision_9f", 0x9fu, 0x9210u}}) {
        // Chip revision 0x210 with PCI revision 0xa5 gives 0x9205, while 0x9f keeps the chip's
        // 0x9210.
        cases.push_back({name, 0x4690, 0x210,
                         [revision = pci_revision](devices::EthBoard& b) {
                             give_phy(b, 0x2A00C050);
                             b.pci_revision = static_cast<std::uint8_t>(revision);
                         },
                         0, chip_rev_id, 0x2A00C050, 0, kBoardMac(0x4690), 0xc0000, 0x8000});
    }
    cases.push_back({"family_a_mac_from_nic_memory", 0x46A0, 0x001, copper(0x2A00C060), 0, 0xa001, 0x2A00C060, 0,
                     kBoardMac(0x46A0), 0xc0000, 0xc000});
    cases.push_back({"family_c_boot_config_in_registers", 0x46C0, 0x002, copper(0x2A00C020), 0, 0xc002, 0x2A00C020,
                     0, kBoardMac(0x46C0), 0xc0000, 0xc000});
    // The later families from Velka on expect MI mode 0xc8000 and pool 0xc000, against 0xc0000 for
    // the earlier ones.
    cases.push_back({"velka", 0x4700, 0x001, copper(0x2A00C010), 0, 0x10001, 0x2A00C010, 0, kBoardMac(0x4700),
                     0xc8000, 0xc000});
    // Board revision 0x200 is expected to read as 0x12000, family 0x12 rather than Velka's 0x10.
    cases.push_back({"velka_revision_200_is_dunmo_0", 0x4702, 0x200, copper(0x2A00C010), 0, 0x12000, 0x2A00C010, 0,
                     kBoardMac(0x4702), 0xc8000, 0xc000});
    // For these three the revision id's family part does not follow from the board revision:
    // Pirel's 0x000 is expected as 0x11000.
    cases.push_back({"pirel_revision_in_fc", 0x4710, 0x000, copper(0x2A00C020), 0, 0x11000, 0x2A00C020, 0,
                     kBoardMac(0x4710), 0xc8000, 0xc000});
    cases.push_back({"casko_revision_in_bc", 0x4730, 0x100, copper(0x2A00C030), 0, 0x13100, 0x2A00C030, 0,
                     kBoardMac(0x4730), 0xc8000, 0xc000});
    cases.push_back({"leffa_revision_in_f4", 0x4740, 0x001, copper(0x2A00C040), 0, 0x14001, 0x2A00C040, 0,
                     kBoardMac(0x4740), 0xc8000, 0xc000});
    // 0x2A00D021 is accepted on Hoska; the refusal case below gives the same device 0x2A00C020 and
    // expects HW_PROBE_UNSUPPORTED.
    cases.push_back({"hoska_supported_phy", 0x4760, 0x001, copper(0x2A00D021), 0, 0x16001, 0x2A00D021, 0,
                     kBoardMac(0x4760), 0xc8000, 0xc000});
    cases.push_back({"vorsk", 0x4770, 0x002, copper(0x2A00C050), 0, 0x17002, 0x2A00C050, 0, kBoardMac(0x4770),
                     0xc8000, 0xc000});
    cases.push_back({"tovak", 0x4780, 0x001, copper(0x2A00C060), 0, 0x18001, 0x2A00C060, 0, kBoardMac(0x4780),
                     0xc8000, 0xc000});
    cases.push_back({"ruvik", 0x4790, 0x001, copper(0x2A00C010), 0, 0x19001, 0x2A00C010, 0, kBoardMac(0x4790),
                     0xc8000, 0xc000});
    cases.push_back({"trombi", 0x4750, 0x003, copper(0x2A00C020), 0, 0x15003, 0x2A00C020, 0, kBoardMac(0x4750),
                     0xc8000, 0xc000});
    // A fibre board listed in the quirk table: its PHY reads as nothing the driver knows.
    cases.push_back({"serdes_board_from_quirk_row", 0x4680, 0x002,
                     [](devices::EthBoard& b) {
                         // The subsystem id selects the quirk row, so the PHY the board gives is
                         // replaced by 0x2A00E000 and the port is reported as SerDes.
                         give_phy(b, 0x2A00F000);
                         b.subsystem_id = 0x9002;
                     },
                     0, 0x8002, 0x2A00E000, 1, kBoardMac(0x4680), 0xc0000, 0x8000});
    // A board whose boot code reports a SerDes port and whose device is a fibre-only part.
    cases.push_back({"serdes_device", 0x4681, 0x002,
                     [](devices::EthBoard& b) {
                         give_phy(b, 0x2A00C070);
                         b.chip.serdes = true;
                     },
                     0, 0x8002, 0x2A00E000, 1, kBoardMac(0x4681), 0xc0000, 0x8000});
    // An identifier the driver does not list becomes the generic 0x2A00C0F0 instead of a refusal.
    cases.push_back({"unknown_phy_becomes_generic", 0x4640, 0x201, copper(0x2A00B000), 0, 0x4201, 0x2A00C0F0, 0,
                     kBoardMac(0x4640), 0xc0000, 0x10000});
    // The NVRAM holds the address: the boot code left no signed copy in NIC memory.
    cases.push_back({"mac_from_nvram", 0x4700, 0x001,
                     [](devices::EthBoard& b) {
                         give_phy(b, 0x2A00C010);
                         b.chip.boot_mac = false;
                         // The address bytes come from the low half of word 0x7c (0x2211 gives 11
                         // 22) and then word 0x80 low byte first (33 44 55 66).
                         b.chip.nvram_words[0x7c] = 0x22110000;
                         b.chip.nvram_words[0x80] = 0x66554433;
                     },
                     0, 0x10001, 0x2A00C010, 0, Mac{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0xc8000, 0xc000});
    // Refusals.
    cases.push_back({"hoska_unsupported_phy", 0x4760, 0x001, copper(0x2A00C020), HW_PROBE_UNSUPPORTED});
    cases.push_back({"hoska_strap_28", 0x4761, 0x001,
                     [](devices::EthBoard& b) {
                         give_phy(b, 0x2A00D010);
                         // Strap bit 28 on this Hoska device is refused even with a PHY identifier
                         // the probe would accept.
                         b.chip.registers[0x6804] = 1u << 28;
                     },
                     HW_PROBE_UNSUPPORTED});
    cases.push_back({"tovak_revision_100", 0x4781, 0x100, copper(0x2A00C010), HW_PROBE_UNSUPPORTED});
    // A PHY identifier of 0 means no PHY answered, which gives HW_PROBE_NO_PHY rather than
    // UNSUPPORTED.
    cases.push_back({"family7_without_phy_identifier", 0x4670, 0x001, copper(0), HW_PROBE_NO_PHY});
    return cases;
}

// gtest calls this to print a failing parameter, so a failure shows the case's name instead of the
// struct's raw bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTable : public ::testing::TestWithParam<ProbeCase> {};

// Probes one table board and, on success, checks the identity, PHY, port type, both address
// copies, MI mode and pool size it left in the context.
TEST_P(ProbeTable, IdentifiesOrRefuses) {
    const ProbeCase& c = GetParam();
    auto board = board_of(c.device_id, c.revision);
    c.setup(board);
    ChipBench bench(board);
    AdapterContext* ctx = bench.ctx();
    ASSERT_EQ(hw_probe(ctx), c.result);
    // A refusal leaves nothing else to compare.
    if (c.result != 0) return;
    EXPECT_EQ(ctx->chip_rev_id, c.chip_rev_id);
    // The family is the revision id shifted down 12 bits: 0x10001 gives 0x10.
    EXPECT_EQ(chip_family(ctx), c.chip_rev_id >> 12);
    EXPECT_EQ(ctx->phy_id, c.phy_id);
    EXPECT_EQ(ctx->serdes, c.serdes);
    EXPECT_EQ(mac_of(ctx), c.mac);
    EXPECT_EQ(std::vector<UCHAR>(ctx->mac_addr, ctx->mac_addr + 6), std::vector<UCHAR>(c.mac.begin(), c.mac.end()));
    EXPECT_EQ(ctx->mi_mode_value, c.mi_mode);
    // The MI mode must be written to the chip as well as kept in the context.
    EXPECT_EQ(bench.device().register_value(REG_MI_MODE), c.mi_mode);
    EXPECT_EQ(ctx->nic_pool_size, c.nic_pool_size);
    EXPECT_EQ(ctx->context_signature, 0x78765253u);
}

// The generator names each instance after its case, so case names must stay unique and use only
// letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Boards, ProbeTable, ::testing::ValuesIn(probe_cases()),
                         [](const auto& info) { return info.param.name; });

// Family 0xd is outside the table: the probe must refuse it without touching the local control
// register 0x6808 or register 0x74.
TEST(ChipProbe, RefusesAFamilyOutsideTheTableBeforeQuiescing) {
    devices::EthBoard board = board_of(0x4600);
    board.device_id = 0x46D0;
    board.chip_rev_id = 0xd001;
    ChipBench bench(board);
    // Only writes made after this point, that is by the probe, are inspected.
    const std::size_t before = bench.device().write_trace().size();
    EXPECT_EQ(hw_probe(bench.ctx()), HW_PROBE_UNSUPPORTED);
    for (const auto& write : bench.writes_since(before)) {
        EXPECT_NE(write.offset, 0x6808u) << "the local control register is touched only after identification";
        EXPECT_NE(write.offset, 0x74u);
    }
}


// Keeps the writes whose offset lies between low and high, both ends included.
std::vector<devices::RegisterWrite> writes_to_range(const std::vector<devices::RegisterWrite>& writes,
                                                    std::uint32_t low, std::uint32_t high) {
    std::vector<devices::RegisterWrite> found;
    for (const auto& write : writes) {
        if (write.offset >= low && write.offset <= high) found.push_back(write);
    }
    return found;
}

// Revision 0x102 switches to windowed register writes only when the simulated direct writes go
// astray; 0x103 never does, even with the skew.
TEST(ChipProbe, MemoryWriteTestTurnsOnWindowedWritesOnlyWhereTheWritesGoAstray) {
    struct Row {
        std::uint32_t revision;
        bool skew;
        ULONG expect_indirect;
    };
    for (Row row : {Row{0x102, true, 1}, Row{0x102, false, 0}, Row{0x103, true, 0}}) {
        auto board = board_of(0x4600, row.revision);
        give_phy(board, 0x2A00C010);
        board.chip.registers[0x70] = 0;  // PCI-X: the test runs
        board.chip.direct_view_write_skew = row.skew;
        ChipBench bench(board);
        ASSERT_EQ(hw_probe(bench.ctx()), 0u);
        EXPECT_EQ(bench.ctx()->indirect_access, row.expect_indirect) << std::hex << row.revision;

        // From now on: a mailbox goes to the mapped space, anything else through the register window.
        const std::size_t before = bench.device().write_trace().size();
        // The mailbox at 0x204 must still go to the mapped space in every row, and 0x6800 follows
        // the indirect setting.
        reg_write(bench.ctx(), 0x204, 1);
        reg_write(bench.ctx(), 0x6800, 0x12);
        const auto writes = bench.writes_since(before);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].offset, 0x204u);
        EXPECT_EQ(writes[0].path, devices::RegisterPath::Mmio);
        EXPECT_EQ(writes[1].offset, 0x6800u);
        EXPECT_EQ(writes[1].path,
                  row.expect_indirect ? devices::RegisterPath::RegisterWindow : devices::RegisterPath::Mmio);
    }
}

// Two functions of one Velka chip with management firmware: each takes its own PHY address and
// address, and the second builds the shared host segment through the register window.
TEST(ChipProbe, MultiFunctionChipSharesTheManagementSpaceAndLocks) {
    auto board0 = board_of(0x4700, 0x001);
    give_phy(board0, 0x2A00C010);
    board0.chip.boot_config = 1u << 21;  // management firmware enabled
    // The copy shares the first board's settings and differs only in its function number and last
    // address byte.
    auto board1 = board0;
    board1.chip.pci_function = 1;
    board1.mac_address = {0x02, 0x1F, 0x3C, 0x00, 0x47, 0x99};
    ChipBench bench(board0);
    chip_test::ChipFunction second(bench.ndis, board1);
    second.device->share_chip_with(bench.device());
    devices::EthMproc& mproc = *bench.chip().mproc();
    mproc.set_word(0x4200, 0x484f5354);  // a segment left from before, count 0
    mproc.set_word(0x4010, 2);           // no event channel

    // Function 0 probes first; the trace size after that isolates the second probe's writes.
    ASSERT_EQ(hw_probe(bench.ctx()), 0u);
    const std::size_t before = second.device->write_trace().size();
    ASSERT_EQ(hw_probe(second.ctx), 0u);

    EXPECT_EQ(bench.ctx()->pci_function, 0u);
    EXPECT_EQ(second.ctx->pci_function, 1u);
    // The PHY address is the function number plus one.
    EXPECT_EQ(bench.ctx()->phy_addr, 1u);
    EXPECT_EQ(second.ctx->phy_addr, 2u);
    EXPECT_EQ(second.ctx->perm_mac_addr[5], 0x99);
    EXPECT_EQ(bench.ctx()->mproc_event_disabled, 1u);
    EXPECT_EQ(second.ctx->mproc_event_disabled, 0u) << "function 1 reads the segment through the window";
    // Function 1 built the one "HOST" segment through window addresses 0x14200-0x14228: the count went on.
    const auto window = writes_to_range(std::vector<devices::RegisterWrite>(second.device->write_trace().begin() +
                                                                                static_cast<std::ptrdiff_t>(before),
                                                                            second.device->write_trace().end()),
                                        0x14200, 0x14228);
    ASSERT_FALSE(window.empty());
    for (const auto& write : window) EXPECT_EQ(write.path, devices::RegisterPath::RegisterWindow);
    EXPECT_EQ(mproc.word(0x4200), 0x484f5354u);
    EXPECT_EQ(mproc.word(0x4208), 2u);
    EXPECT_EQ(mproc.word(0x421c), 1u) << "driver started";
    EXPECT_TRUE(mproc.events().empty()) << "the multi-function chips post no driver-state event";
    EXPECT_EQ(bench.ctx()->mproc_enabled, 1u);
}

// On Casko the probe rewrites the host segment that a previous driver left, bumps its count from 5
// to 6 and posts one driver-state event.
TEST(ChipProbe, HostSegmentAndDriverStateEventOnADirectManagementSpace) {
    auto board = board_of(0x4730, 0x001);
    give_phy(board, 0x2A00C030);
    ChipBench bench(board);
    devices::EthMproc& mproc = *bench.chip().mproc();
    mproc.set_word(0x4200, 0x484f5354);  // a previous driver's segment
    mproc.set_word(0x4208, 5);
    // The product version string is packed one number per byte into word 0x4228: 1, 2 and 30 give
    // 0x01021e00.
    bench.primary->adapter->keywords().set_string("product_version", "1.2.30");
    ASSERT_EQ(hw_probe(bench.ctx()), 0u);
    EXPECT_EQ(mproc.word(0x4204), 0x2cu);
    EXPECT_EQ(mproc.word(0x4208), 6u);
    EXPECT_EQ(mproc.word(0x420c), 0x610f0601u);
    EXPECT_EQ(mproc.word(0x4210), 0x20000c0u);
    EXPECT_EQ(mproc.word(0x4228), 0x01021e00u);
    ASSERT_EQ(mproc.events().size(), 1u);
    EXPECT_EQ(mproc.events()[0].word, 0x80010510u);
    EXPECT_EQ(bench.ctx()->mproc_enabled, 0u) << "forced on only for the announcement";
    // All eight hardware locks must be released once the probe has returned.
    for (unsigned lock = 0; lock < 8; ++lock) EXPECT_EQ(mproc.lock_grant(lock, bench.now()), 0u);
}

// A PHY the driver does not list follows the quirk row, copper 0x2A00C020, unless UseEepromInfo
// asks for the boot code's report, a SerDes port with 0x2A00C040.
TEST(ChipProbe, UnlistedPhyTakesTheQuirkRowUnlessTheBootConfigurationIsPreferred) {
    for (bool prefer_boot : {false, true}) {
        auto board = board_of(0x4640, 0x201);
        give_phy(board, 0x2A00B000);
        board.subsystem_id = 0x9001;  // quirk row: PHY 0x2A00C020, copper
        // The boot code's PHY id sits in NIC memory 0xb74, the second MII identifier word in the
        // high half and the third in the low half.
        board.chip.nic_memory[0xb74] = (std::uint32_t{sarv_ids::phy_mii2_of(0x2A00C040)} << 16) |
                                       sarv_ids::phy_mii3_of(0x2A00C040);
        board.chip.nic_memory[0xb58] = 0x20;  // the boot code reports a SerDes port
        ChipBench bench(board);
        if (prefer_boot) bench.primary->adapter->keywords().set_int("UseEepromInfo", 1);
        ASSERT_EQ(hw_probe(bench.ctx()), 0u);
        EXPECT_EQ(bench.ctx()->phy_id, prefer_boot ? 0x2A00C040u : 0x2A00C020u);
        EXPECT_EQ(bench.ctx()->serdes, prefer_boot ? 1u : 0u);
    }
}

// The boot VLAN from NVRAM words 0x9c and 0xc4 is taken only when the boot firmware table names
// this board's permanent address.
TEST(ChipProbe, BootVlanFromNvramForTheBootAdapter) {
    auto board = board_of(0x4640, 0x201);
    give_phy(board, 0x2A00C010);
    board.chip.nvram_words[0x9c] = 0x12340506;
    board.chip.nvram_words[0xc4] = 0x00000020;
    for (bool listed : {false, true}) {
        // A boot firmware table naming the board's permanent address as its first NIC, or another address.
        std::array<std::uint8_t, 6> mac{};
        {
            // A throwaway probe learns the permanent address; its bench is destroyed before the
            // one under test is built.
            ChipBench first(board);
            ASSERT_EQ(hw_probe(first.ctx()), 0u);
            std::copy(first.ctx()->perm_mac_addr, first.ctx()->perm_mac_addr + 6, mac.begin());
        }
        // Flipping the last byte makes the table name another NIC.
        if (!listed) mac[5] ^= 0xFF;
        const std::vector<std::uint8_t> table = eth_test::boot_table("iBFT", mac);
        ChipBench bench(board);
        // The global points at the table only for this probe and is cleared before the table is
        // freed at the end of the iteration, so no later probe reads it.
        driver_globals.boot_table = const_cast<std::uint8_t*>(table.data());
        ASSERT_EQ(hw_probe(bench.ctx()), 0u);
        driver_globals.boot_table = nullptr;
        EXPECT_EQ(bench.ctx()->boot_table_match, listed ? 1u : 0u);
        EXPECT_EQ(bench.ctx()->boot_vlan, listed ? 0x8605 : 0);
    }
}

// Revision 0x100 of Trombi reads PHY trims from OTP: word 0xa0's low half 0xabcd becomes cfg1.
TEST(ChipProbe, OneTrombiRevisionReadsItsPhyTrimsFromOtp) {
    auto board = board_of(0x4750, 0x100);
    give_phy(board, 0x2A00C020);
    board.chip.otp_words[0xa0] = 0x5a5aabcd;
    board.chip.otp_words[0x82] = 0xfff01234;
    ChipBench bench(board);
    ASSERT_EQ(hw_probe(bench.ctx()), 0u);
    EXPECT_EQ(bench.ctx()->otp_phy_cfg1, 0xabcd);
    EXPECT_EQ(bench.ctx()->otp_phy_cfg2, 0xffe00000u);
}

// A chip found with write DMA still on is masked, stopped and core-reset once, with the reset word
// its family uses; an idle chip is not reset.
TEST(ChipProbe, AChipLeftRunningIsStoppedAndResetByTheFamilysPath) {
    struct Row {
        std::uint16_t device;
        std::uint32_t reset_word;  // what register 0x6804 is written with to reset the core
    };
    for (Row row : {Row{0x4640, 0x24000001}, Row{0x4620, 0x1}, Row{0x4700, 0x20000001}}) {
        auto board = board_of(row.device, 0x001);
        give_phy(board, 0x2A00C010);
        board.chip.power_on_registers[0x4c00] = 2;  // write DMA still enabled
        ChipBench bench(board);
        ASSERT_EQ(hw_probe(bench.ctx()), 0u);
        // The first write to the interrupt mailbox 0x204 is 1, before anything else is stopped.
        EXPECT_EQ(bench.device().writes_to(0x204).at(0), 1u) << "interrupts masked first";
        EXPECT_EQ(bench.chip().core_resets(), 1u) << std::hex << row.device;
        const auto resets = bench.device().writes_to(0x6804);
        EXPECT_NE(std::find(resets.begin(), resets.end(), row.reset_word), resets.end()) << std::hex << row.device;
        // After the reset the boot code leaves the complement of its signature at 0xb50.
        EXPECT_EQ(bench.device().nic_memory(0xb50), ~sarv_ids::kBootSignature) << "the boot code answered";
        EXPECT_EQ(bench.device().register_value(0x4c00) & 2, 0u) << "the blocks were stopped";
    }
    auto idle = board_of(0x4640, 0x001);
    give_phy(idle, 0x2A00C010);
    ChipBench bench(idle);
    ASSERT_EQ(hw_probe(bench.ctx()), 0u);
    EXPECT_EQ(bench.chip().core_resets(), 0u);
}

// A failed read of the register BAR, or a BAR nobody assigned, never maps physical address 0.
TEST(ChipProbe, RegisterBarThatCannotBeReadOrIsUnassignedIsNotMapped) {
    // Each block uses a fresh bench so the two fault setups do not mix.
    auto board = board_of(0x4640, 0x001);
    {
        ChipBench bench(board);
        // The fifth bus-data read is the BAR's high dword; the probe must fail without calling
        // NdisMMapIoSpace and keep reg_base null.
        bench.machine.faults().fail_call("NdisMGetBusData", 5);  // the BAR's high dword
        EXPECT_NE(hw_probe(bench.ctx()), 0u);
        EXPECT_EQ(bench.machine.faults().calls_seen("NdisMMapIoSpace"), 0u);
        EXPECT_EQ(bench.ctx()->reg_base, nullptr);
    }
    {
        ChipBench bench(board);
        // BAR0 type bits 0x4 mark a 64-bit memory BAR, and with both dwords holding address 0 it
        // is treated as unassigned and refused with NDIS_STATUS_FAILURE.
        bench.device().set_config_dword(0x10, 0x4);
        bench.device().set_config_dword(0x14, 0);
        EXPECT_EQ(hw_probe(bench.ctx()), static_cast<ULONG>(NDIS_STATUS_FAILURE));
        EXPECT_EQ(bench.machine.faults().calls_seen("NdisMMapIoSpace"), 0u);
    }
}

// Every allocation and mapping the probe makes, failed once each: a clean error and nothing left behind.
TEST(ChipProbe, EachAllocationOrMappingFailingEndsCleanly) {
    // Casko maps two BARs, so two mapping calls can be failed below.
    auto board = board_of(0x4730, 0x001);  // maps both BARs
    give_phy(board, 0x2A00C030);
    std::uint64_t allocations = 0;
    {
        // A first successful probe counts the allocations the probe makes; each of them is then
        // failed in turn in a fresh bench.
        ChipBench bench(board);
        const std::uint64_t start = bench.machine.faults().allocations_seen();
        ASSERT_EQ(hw_probe(bench.ctx()), 0u);
        allocations = bench.machine.faults().allocations_seen() - start;
        ASSERT_GT(allocations, 0u);
    }
    for (std::uint64_t n = 1; n <= allocations; ++n) {
        ChipBench bench(board);
        bench.machine.faults().fail_nth_allocation(n);
        EXPECT_NE(hw_probe(bench.ctx()), 0u) << "allocation " << n;
        // The simulated machine must record no violation after the failed probe.
        EXPECT_TRUE(bench.machine.violations().empty()) << "allocation " << n;
    }
    // Each of the probe's two mapping calls is failed in turn.
    for (std::uint64_t n = 1; n <= 2; ++n) {
        ChipBench bench(board);
        bench.machine.faults().fail_call("NdisMMapIoSpace", n);
        EXPECT_NE(hw_probe(bench.ctx()), 0u) << "mapping " << n;
        EXPECT_TRUE(bench.machine.violations().empty()) << "mapping " << n;
    }
}

}  // namespace chip_probe_test
