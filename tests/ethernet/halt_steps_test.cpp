// The halt's clock and DMA hand-back in the cases that turn one of its writes off or change one bit of it.
#include <optional>

#include "eth_fixture.h"
#include "host/ndis_pnp.h"
#include "ids/sarv_ids.h"

namespace halt_steps_test {

using eth_test::EthTest;

constexpr std::uint32_t kClockControl = 0x74;
constexpr std::uint32_t kPciState = 0x70;
constexpr std::uint32_t kReadDmaMask = 0x2018;
constexpr std::uint32_t kReadDmaMode = 0x4800;
constexpr std::uint32_t kWriteDmaMode = 0x4C00;

// What a halt writes to the clock and DMA registers once the test has arranged the adapter.
struct HandBack {
    std::optional<std::uint32_t> clock;  // nullopt: not written
    std::uint32_t read_mask = 0;
    std::uint32_t read_mode = 0;          // the first write of 0x4800
    std::optional<std::uint32_t> write_mode;  // the first write of 0x4C00 in step 4, nullopt: none
};

struct HaltCase {
    const char* name;
    std::uint16_t device;
    std::uint32_t revision;
    void (*keywords)(RegistrySettings&);
    void (*arrange)(AdapterContext*, devices::EthController&);  // after initialise, before the halt
    bool clock_written;
    std::uint32_t read_mask;
    bool long_burst;
    bool write_dma_bit;
};

class HaltHandBackTest : public EthTest, public ::testing::WithParamInterface<HaltCase> {};

// The read-DMA mode keeps every bit but 0x30000; long burst reads set 0x30000 again and nothing more; the
// write-DMA mode gains 0x400 unless one of its three exceptions holds.
TEST_P(HaltHandBackTest, WritesTheClockAndDmaControlsTheCaseAsks) {
    const HaltCase& c = GetParam();
    // An initialise on these boards with no link partner spends 10.01 ms at DISPATCH in one stretch.
    machine.set_dispatch_budget(20 * host::kNsPerMs);
    eth_test::default_keywords();
    eth_test::keywords().kw_EnableLongBurstRead = 0;
    eth_test::keywords().kw_TaskOffloadCap = 0;
    c.keywords(eth_test::keywords());
    auto unplugged = eth_test::board(c.device, c.revision);
    unplugged.chip.partner.cable = false;
    plug(unplugged);
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    // Bit 0 shows what the mode keeps and what long burst reads add: set without them, clear with them.
    const std::uint32_t read_mode = c.long_burst ? nic->register_value(kReadDmaMode) & ~0x1u
                                                 : nic->register_value(kReadDmaMode) | 0x1;
    nic->set_register(kReadDmaMode, read_mode);
    const std::uint32_t write_mode = nic->register_value(kWriteDmaMode);
    c.arrange(context(), *nic);
    nic->clear_traces();
    adapter->halt();

    // The D3 sequence that follows sets its own clock and DMA controls; these are the halt's.
    const auto halt_writes = eth_test::halt_writes_before_d3(nic->write_trace());
    EXPECT_EQ(eth_test::values_to(halt_writes, kClockControl).size(), c.clock_written ? 1u : 0u);
    EXPECT_EQ(eth_test::values_to(halt_writes, kReadDmaMask), std::vector<std::uint32_t>{c.read_mask});
    const auto read_modes = eth_test::values_to(halt_writes, kReadDmaMode);
    ASSERT_FALSE(read_modes.empty());
    EXPECT_EQ(read_modes.front(), (read_mode & ~0x30000u) | (c.long_burst ? 0x30000u : 0u));
    const auto write_modes = eth_test::values_to(halt_writes, kWriteDmaMode);
    // Step 4's write comes before the drain's (which clears the enable bit 0x2).
    const bool bit_written = !write_modes.empty() && write_modes.front() == (write_mode | 0x400);
    EXPECT_EQ(bit_written, c.write_dma_bit);
    host::unplug_pci_device(*adapter);
    driver->unload();
    driver = nullptr;
    expect_clean();
}

void none(RegistrySettings&) {}
void nothing(AdapterContext*, devices::EthController&) {}
void long_burst_offload_bit_0(RegistrySettings& k) {
    k.kw_EnableLongBurstRead = 1;
    k.kw_TaskOffloadCap = 0x1;
}
void long_burst_offload_bit_6(RegistrySettings& k) {
    k.kw_EnableLongBurstRead = 1;
    k.kw_TaskOffloadCap = 0x40;
}
void clock_control(RegistrySettings& k) { k.kw_ClockControl = 1; }

const HaltCase kHaltCases[] = {
    {"family_3", 0x4630, 0x001, none, nothing, true, 0xFFFFFF, false, true},
    // The link set-up holds the clock: register 0x74 is left alone, the rest is written as ever.
    {"link_setup_hold_1", 0x4630, 0x001, none, [](AdapterContext* ctx, devices::EthController&) { ctx->link_setup_hold = 1; }, false,
     0xFFFFFF, false, true},
    {"link_setup_hold_2", 0x4630, 0x001, none, [](AdapterContext* ctx, devices::EthController&) { ctx->link_setup_hold = 2; }, true, 0xFFFFFF,
     false, true},
    {"long_burst_offload_bit_0", 0x4630, 0x001, long_burst_offload_bit_0, nothing, true, 0xFFFFFF, true, true},
    {"long_burst_offload_bit_6", 0x4630, 0x001, long_burst_offload_bit_6, nothing, true, 0xBFFFFF, true, true},
    // Revision 0x3000 keeps its write-DMA mode.
    {"chip_rev_3000", 0x4630, 0x000, none, nothing, true, 0xFFFFFF, false, false},
    // Bit 3 of register 0x70 keeps it; bit 0 alone does not.
    {"pci_state_bit_3", 0x4630, 0x001, none,
     [](AdapterContext*, devices::EthController& nic) { nic.set_config_dword(kPciState, nic.config_dword(kPciState) | 0x8); }, true, 0xFFFFFF,
     false, false},
    {"pci_state_bit_0", 0x4630, 0x001, none,
     [](AdapterContext*, devices::EthController& nic) {
         nic.set_config_dword(kPciState, (nic.config_dword(kPciState) & ~0x8u) | 0x1);
     }, true,
     0xFFFFFF, false, true},
    // The one listed device keeps it with board configuration 0x18000 or 0x10000, not with another.
    {"listed_device_straps_18000", 0x4690, 0x001, clock_control,
     [](AdapterContext* ctx, devices::EthController&) { ctx->strap_bits = 0x18000; }, true, 0xFBFFFF, false, false},
    {"listed_device_straps_10000", 0x4690, 0x001, clock_control,
     [](AdapterContext* ctx, devices::EthController&) { ctx->strap_bits = 0x10000; }, true, 0xFBFFFF, false, false},
    {"listed_device_straps_8000", 0x4690, 0x001, clock_control,
     [](AdapterContext* ctx, devices::EthController&) { ctx->strap_bits = 0x8000; }, true, 0xFBFFFF, false, true},
    {"other_device_straps_18000", 0x4680, 0x001, clock_control,
     [](AdapterContext* ctx, devices::EthController&) { ctx->strap_bits = 0x18000; }, true, 0xFBFFFF, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, HaltHandBackTest, ::testing::ValuesIn(kHaltCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The quiesce at the end of a halt ----

class HaltQuiesceTest : public EthTest {
protected:
    void finish() {
        driver->unload();
        driver = nullptr;
        expect_clean();
    }
};

// The power-control change the DPC made is undone: bits 0x9D00 of register 0x7D28 cleared, 0x6200 set, every
// other bit as it was.
TEST_F(HaltQuiesceTest, UndoesTheDpcsPowerControlChange) {
    for (const auto& [before, after] : {std::pair<std::uint32_t, std::uint32_t>{0x9D01, 0x6201}, {0x9D00, 0x6200},
                                        {0xFFFF0000, 0xFFFF6200}}) {
        SCOPED_TRACE(before);
        plug(eth_test::board(eth_test::kVelka));
        ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
        context()->power_control_changed = 1;
        nic->set_register(0x7D28, before);
        nic->clear_traces();
        adapter->halt();
        EXPECT_EQ(nic->writes_to(0x7D28), std::vector<std::uint32_t>{after});
        host::unplug_pci_device(*adapter);
    }
    driver->unload();
    driver = nullptr;
    expect_clean();
}

// A halt hands every IPsec security association back (NDIS 6.1 and later); a surprise removal touches nothing.
// On the chip with the IPsec engine, an outbound SA deleted by NDIS waits loaded in the chip; the halt invalidates
// it, unless the device is gone.
TEST_F(HaltQuiesceTest, ReleasesTheIpsecAssociationsUnlessTheDeviceIsGone) {
    for (const NDIS_HALT_ACTION action : {NdisHaltDeviceDisabled, NdisHaltDeviceSurpriseRemoved}) {
        SCOPED_TRACE(action);
        eth_test::keywords().kw_IPsecOffloadV2 = 3;
        plug(eth_test::board(0x4730));
        ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
        std::vector<UCHAR> add(179, 0);
        add[0] = 0x80, add[1] = 1, add[2] = 160, add[8] = 1, add[60] = 2, add[80] = 16, add[84] = 8, add[88] = 16,
        add[152] = 20;
        ASSERT_EQ(adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA, add).status, NDIS_STATUS_SUCCESS);
        std::vector<UCHAR> remove = {0x80, 1, 12, 0, 0, 0, 0, 0, 0, 0, 1, 0};  // handle 0x10000
        ASSERT_EQ(adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_DELETE_SA, remove).status, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(nic->chip().filters().security_association(0).has_value());
        if (action == NdisHaltDeviceSurpriseRemoved) adapter->pnp_event(NdisDevicePnPEventSurpriseRemoved);
        const std::uint32_t before = nic->chip().filters().ipsec_commands();
        adapter->halt(action);
        EXPECT_EQ(nic->chip().filters().ipsec_commands() - before, action == NdisHaltDeviceDisabled ? 1u : 0u);
        host::unplug_pci_device(*adapter);
    }
    finish();
}

// A board that can wake: the chip goes to D3 with magic-packet wake armed (the management processor's magic-packet
// bits 0x1040000 in the MAC mode); with no power-management capability no control word is written anywhere. The
// D3 sequence's core reset gives the command register back the probe's value, nothing else.
TEST_F(HaltQuiesceTest, ArmsMagicPacketAndLinkWakeAndWritesNoControlWordWithoutTheCapability) {
    auto wake_board = eth_test::board(eth_test::kVelka);
    wake_board.chip.boot_version = 1;
    wake_board.chip.boot_d34 = 1;
    for (const bool capability : {true, false}) {
        SCOPED_TRACE(capability);
        plug(wake_board);
        ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
        const ULONG pm_cap = context()->pm_cap;
        const ULONG command = context()->pci_command;
        ASSERT_NE(pm_cap, 0u);
        if (!capability) context()->pm_cap = 0;
        nic->clear_traces();
        adapter->halt();
        bool magic_armed = false;
        for (std::uint32_t mode : nic->writes_to(0x400)) magic_armed |= (mode & 0x1040000) == 0x1040000;
        EXPECT_TRUE(magic_armed);
        bool control_written = false;
        for (const auto& w : nic->config_trace()) {
            if (w.offset == 4 && w.bytes.size() >= 2) {
                EXPECT_EQ(w.bytes[0] | (w.bytes[1] << 8), static_cast<int>(command & 0xffff)) << "command changed";
            }
            if (w.offset == pm_cap + 4) control_written = true;
        }
        EXPECT_EQ(control_written, capability);
        host::unplug_pci_device(*adapter);
    }
    finish();
}

}  // namespace halt_steps_test
