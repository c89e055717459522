// Adapter initialise and halt: the paused adapter, the three halts, and a failure at every initialise step.
#include <algorithm>
#include <functional>
#include <optional>

#include "eth_fixture.h"
#include "host/dma_space.h"
#include "host/interrupt_host.h"
#include "host/kernel_registry.h"
#include "common/event_log.h"
#include "miniport/oid.h"
#include "platform/pci.h"

namespace initialize_halt_test {

using eth_test::EthTest;

std::vector<const host::TimerInfo*> adapter_timers(const std::vector<host::TimerInfo>& all, host::Adapter* a) {
    std::vector<const host::TimerInfo*> mine;
    for (const auto& t : all) {
        if (t.adapter == a) mine.push_back(&t);
    }
    return mine;
}

class InitializeTest : public EthTest {
protected:
    void finish_and_expect_empty() {
        if (adapter->state() != host::AdapterState::Halted) adapter->halt();
        host::unplug_pci_device(*adapter);
        driver->unload();
        driver = nullptr;
        EXPECT_EQ(machine.ledger().count(), 0u) << machine.ledger().describe_live();
        EXPECT_TRUE(host::PciBus::current().live_mappings().empty());
        expect_clean();
    }
};

TEST_F(InitializeTest, ReachesPausedWithItsAttributesTimersAndInterrupt) {
    eth_test::keywords().kw_UseTaggedStatus = 0;  // the watchdog runs without tagged status
    plug(eth_test::board(eth_test::kVelka));
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->state(), host::AdapterState::Paused);
    AdapterContext* ctx = context();
    EXPECT_EQ(ctx->AdapterState, ADAPTER_STATE_PAUSED);
    EXPECT_EQ(ctx->self, ctx);
    EXPECT_EQ(ctx->add_device_context, adapter->add_device_context());
    EXPECT_EQ(ctx->receive_indication_count, 1);
    EXPECT_EQ(ctx->chip_rev_id, 0x10001u);

    const auto* registration = adapter->registration_attributes();
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(registration->Header.Type, 0x9E);
    EXPECT_EQ(registration->Header.Size, 20);
    EXPECT_EQ(registration->MiniportAdapterContext, ctx);
    EXPECT_EQ(registration->AttributeFlags, 0x141u);  // NDIS 6.30 adds no-pause-on-suspend
    EXPECT_EQ(registration->CheckForHangTimeInSeconds, 2u);
    EXPECT_EQ(registration->InterfaceType, NdisInterfacePci);

    const auto* general = adapter->general_attributes();
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general->Header.Type, 0x9F);
    EXPECT_EQ(general->Header.Revision, 2);
    EXPECT_EQ(general->Header.Size, 208);
    EXPECT_EQ(general->MediaType, NdisMedium802_3);
    EXPECT_EQ(general->PhysicalMediumType, NdisPhysicalMedium802_3);
    EXPECT_EQ(general->MtuSize, 1500u);
    EXPECT_EQ(general->LookaheadSize, 1500u);
    EXPECT_EQ(general->MaxXmitLinkSpeed, 1'000'000'000u);
    EXPECT_EQ(general->XmitLinkSpeed, NDIS_LINK_SPEED_UNKNOWN);
    EXPECT_EQ(general->RcvLinkSpeed, NDIS_LINK_SPEED_UNKNOWN);
    EXPECT_EQ(general->MediaConnectState, MediaConnectStateUnknown);
    EXPECT_EQ(general->MacOptions, 0xDu);
    EXPECT_EQ(general->SupportedPacketFilters, 0x2Fu);
    EXPECT_EQ(general->MaxMulticastListSize, 64u);
    EXPECT_EQ(general->MacAddressLength, 6);
    EXPECT_EQ(general->AccessType, 2u);
    EXPECT_EQ(general->ConnectionType, 1u);
    EXPECT_EQ(general->IfType, 6);
    EXPECT_TRUE(general->IfConnectorPresent);
    EXPECT_EQ(general->SupportedStatistics, 0x7B557Fu);
    EXPECT_EQ(general->SupportedPauseFunctions, 3u);
    EXPECT_EQ(general->SupportedOidListLength, 544u);
    EXPECT_EQ(general->RecvScaleCapabilities, nullptr);  // "*RSS" is off by default
    const std::vector<NDIS_OID> oids = adapter->supported_oids();
    ASSERT_EQ(oids.size(), 136u);
    EXPECT_EQ(oids.front(), OID_GEN_SUPPORTED_LIST);
    EXPECT_EQ(oids.back(), 0xFF6B6908u);

    // Ten timers; the reset-recovery timer in 100 ms and the watchdog in "GenTimeoutMs".
    const auto all = ndis.timers();
    const auto timers = adapter_timers(all, adapter);
    EXPECT_EQ(timers.size(), 10u);
    auto timer = ndis.timer(ctx->timers[TIMER_RESET_RECOVERY]);
    ASSERT_TRUE(timer.has_value());
    EXPECT_TRUE(timer->armed);
    EXPECT_EQ(timer->due_ns, machine.now_ns() + 100 * host::kNsPerMs);
    timer = ndis.timer(ctx->timers[TIMER_WATCHDOG]);
    ASSERT_TRUE(timer.has_value());
    EXPECT_TRUE(timer->armed);
    EXPECT_EQ(timer->due_ns, machine.now_ns() + 200 * host::kNsPerMs);
    EXPECT_FALSE(ndis.timer(ctx->timers[TIMER_LINK_POLL])->armed);  // copper: no link poll
    EXPECT_TRUE(ctx->reset_pending);

    // The message interrupt: the hardware initialisation turns the chip's interrupts off under interrupt
    // synchronisation, and the initialise turns them on the same way.
    EXPECT_EQ(ctx->interrupt_type, NDIS_CONNECT_MESSAGE_BASED);
    host::InterruptRegistration* interrupt = nic->slot().interrupt();
    ASSERT_NE(interrupt, nullptr);
    EXPECT_EQ(interrupt->sync_calls, 2u);
    EXPECT_EQ(ctx->interrupts_enabled, 1u);
    EXPECT_EQ(nic->config_dword(0x68) & 2, 0u) << "the chip's interrupt is unmasked";
    EXPECT_FALSE(nic->chip().vector_masked(0));

    // The coalescing pool of the one send ring: 640 KB when the memory map cannot be read.
    EXPECT_EQ(ctx->send_ring_count, 1u);
    EXPECT_EQ(ctx->send_queues[0].coalesce.usable_length, 0xA0000u);
    EXPECT_EQ(ctx->send_queues[0].coalesce.physical_start.QuadPart % 256, 0);

    machine.advance(100 * host::kNsPerMs);
    EXPECT_TRUE(ctx->reset_recovery_ticks == 1 || !ctx->reset_recovery_armed) << "the first recovery tick ran";
    finish_and_expect_empty();
}

TEST_F(InitializeTest, OnNdis60NineTimersAndRevisionOneAttributes) {
    machine.set_ndis_version(6, 0);
    plug(eth_test::board(eth_test::kVelka));
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_timers(ndis.timers(), adapter).size(), 9u);
    EXPECT_EQ(context()->timers[TIMER_IPSEC_RETRY], nullptr);
    EXPECT_EQ(adapter->registration_attributes()->AttributeFlags, 0x41u);
    EXPECT_EQ(adapter->general_attributes()->Header.Revision, 1);
    finish_and_expect_empty();
}

TEST_F(InitializeTest, ALineInterruptOnAChipWithoutMessagesAndTheMsiCapabilitySavedOnOneWithThem) {
    plug(eth_test::board(eth_test::kLegacy3));
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->interrupt_type, NDIS_CONNECT_LINE_BASED);
    finish_and_expect_empty();

    plug(eth_test::board(eth_test::kLegacy6));
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    AdapterContext* ctx = context();
    EXPECT_EQ(ctx->interrupt_type, NDIS_CONNECT_MESSAGE_BASED);
    EXPECT_TRUE(nic->msi_enabled());
    EXPECT_EQ(ctx->msi_saved_control & 0x1, 0x1);
    EXPECT_EQ(ctx->msi_saved_address_low, nic->config_dword(devices::kCapMsi + 4));
    EXPECT_EQ(ctx->msi_saved_data, nic->config_dword(devices::kCapMsi + 12) & 0xFFFF);
    finish_and_expect_empty();
}

TEST_F(InitializeTest, ASmallMemoryMapGivesSmallCoalescingPools) {
    host::KernelRegistry::current().set_physical_memory({{0x1000, 0x9F000}, {0x100000, 0x1000'0000}});
    plug(eth_test::board(eth_test::kVelka));
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->send_queues[0].coalesce.usable_length, 0x10000u);
    finish_and_expect_empty();
}

TEST_F(InitializeTest, ACoalescingPoolFallsBackIn64KbStepsToWhatTheMachineHas) {
    host::DmaSpace::current().set_largest_block(0x70000);
    plug(eth_test::board(eth_test::kVelka));
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->send_queues[0].coalesce.usable_length, 0x70000u);
    finish_and_expect_empty();
}

struct AlignmentCase {
    ULONG keyword;
    ULONG used;
};

class CoalescingAlignment : public InitializeTest, public ::testing::WithParamInterface<AlignmentCase> {};

TEST_P(CoalescingAlignment, ZeroOrNotAPowerOfTwoFallsBackTo256) {
    eth_test::keywords().kw_CoalescedLsoBufferAlignment = GetParam().keyword;
    plug(eth_test::board(eth_test::kVelka));
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    const CoalescingWindow& window = context()->send_queues[0].coalesce;
    EXPECT_EQ(window.alignment, GetParam().used);
    EXPECT_EQ(window.physical_start.QuadPart % GetParam().used, 0);
    EXPECT_EQ(window.usable_length % GetParam().used, 0u);
    EXPECT_LE(window.usable_length, 0xA0000u);
    finish_and_expect_empty();
}

INSTANTIATE_TEST_SUITE_P(Keyword, CoalescingAlignment,
                         ::testing::Values(AlignmentCase{0, 256}, AlignmentCase{3, 256}, AlignmentCase{1000, 256},
                                           AlignmentCase{64, 64}, AlignmentCase{0x2000, 0x2000}),
                         [](const ::testing::TestParamInfo<AlignmentCase>& info) {
                             return "keyword_" + std::to_string(info.param.keyword);
                         });

TEST_F(InitializeTest, AHaltOnAFamily3ChipPutsTheClockAndDmaControlsBackThroughTheRegisters) {
    auto unplugged = eth_test::board(eth_test::kLegacy3);
    unplugged.chip.partner.cable = false;
    plug(unplugged);
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    nic->clear_traces();
    adapter->halt();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    for (const auto& w : eth_test::halt_writes_before_d3(nic->write_trace())) {
        EXPECT_EQ(w.path, devices::RegisterPath::Mmio);
        writes.emplace_back(w.offset, w.value);
    }
    // The probe found the boot code's configuration block, and the link is not up: 0x6400000. The DMA modes are
    // those the hardware initialisation left (0x3fe, the write side gaining 0x400), and the host control word
    // carries its tagged-status bit 0x200.
    // Then the chip's interrupt is masked, and the drain masks it again in step with the interrupt and stops the
    // interrupt sources: receive blocks first, the MAC mode without bit 21 (its GMII port mode 0x8 from the link set-up), coalescing off (0x100 | 0xA,
    // with the link set-up's clear-ticks-on-descriptor bit 0x400), the send
    // side, and the queue reset pulse.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {0x74, 0x6400000}, {0x6C, 0}, {0x2018, 0xFFFFFF}, {0x4800, 0x3FE}, {0x4C00, 0x7FE},
        {0x68, 0x29A}, {0x204, 1},
        {0x68, 0x29A}, {0x204, 1},
        {0x468, 0}, {0x2C00, 4}, {0x2000, 0}, {0x2400, 0}, {0x2800, 4}, {0x3000, 4}, {0x1400, 4}, {0x1800, 4},
        {0xC00, 0}, {0x4800, 0x3FC}, {0x1000, 0}, {0x1C00, 4}, {0x400, 0xC04808}, {0x3C00, 0x50A}, {0x45C, 0x100},
        {0x3C00, 0x500}, {0x4C00, 0x7FC}, {0x5C00, 0xFFFFFFFF}, {0x5C00, 0}};
    EXPECT_EQ(writes, expected);
    finish_and_expect_empty();
}

// The clock and DMA controls the halt hands back, for each kind of family and the keywords that change them.
TEST_F(InitializeTest, TheHaltsClockAndDmaWritesFollowTheFamilyAndTheirKeywords) {
    struct Row {
        const char* name;
        std::uint16_t device;
        void (*keywords)(RegistrySettings&);
        std::optional<std::uint32_t> clock;  // register 0x74 (nothing written: nullopt)
        std::uint32_t read_mask;             // register 0x2018
        bool long_burst;                     // bits 0x30000 of register 0x4800
        bool write_dma_bit;                  // bit 0x400 of register 0x4C00 written
    };
    const Row rows[] = {
        {"family 3", 0x4630, [](RegistrySettings&) {}, 0x6400000, 0xFFFFFF, false, true},
        {"family 3, forced clock run", 0x4630, [](RegistrySettings& k) { k.kw_ForceClkRun = 1; }, 0x6600000,
         0xFFFFFF, false, true},
        {"family 3, long burst reads", 0x4630, [](RegistrySettings& k) { k.kw_EnableLongBurstRead = 1; }, 0x6400000,
         0xFFFFFF, true, true},
        {"family 3, long burst reads with offload bit 0x40", 0x4630,
         [](RegistrySettings& k) {
             k.kw_EnableLongBurstRead = 1;
             k.kw_TaskOffloadCap = 0x40;
         },
         0x6400000, 0xBFFFFF, true, true},
        {"family 1 with the clock keyword", 0x4610, [](RegistrySettings& k) { k.kw_ClockControl = 1; }, 0x6400000,
         0xFFFFFF, false, true},
        {"family 4 with the clock keyword", 0x4640, [](RegistrySettings& k) { k.kw_ClockControl = 1; }, 0x6000000,
         0xFBFFFF, false, true},
        {"family 8 with the clock keyword", 0x4680, [](RegistrySettings& k) { k.kw_ClockControl = 1; }, 0x6400000,
         0xFBFFFF, false, true},
        {"a newer family with the clock keyword", 0x4700, [](RegistrySettings& k) { k.kw_ClockControl = 1; },
         0x6000000, 0xFBFFFF, false, false},
        {"family 2 without the clock keyword", 0x4620, [](RegistrySettings&) {}, std::nullopt, 0, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        eth_test::default_keywords();
        eth_test::keywords().kw_EnableLongBurstRead = 0;  // left unset, some families turn it on
        eth_test::keywords().kw_TaskOffloadCap = 0;
        row.keywords(eth_test::keywords());
        auto unplugged = eth_test::board(row.device);
        unplugged.chip.partner.cable = false;  // the rows' clock words are those of a link that is not up
        plug(unplugged);
        ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
        nic->clear_traces();
        adapter->halt();
        const auto halt_writes = eth_test::halt_writes_before_d3(nic->write_trace());
        if (!row.clock) {
            EXPECT_TRUE(eth_test::values_to(halt_writes, 0x74).empty());
            EXPECT_TRUE(eth_test::values_to(halt_writes, 0x2018).empty());
        } else {
            EXPECT_EQ(eth_test::values_to(halt_writes, 0x74), std::vector<std::uint32_t>{*row.clock});
            EXPECT_EQ(eth_test::values_to(halt_writes, 0x2018), std::vector<std::uint32_t>{row.read_mask});
            const auto read_mode = eth_test::values_to(halt_writes, 0x4800);
            ASSERT_FALSE(read_mode.empty());
            EXPECT_EQ(read_mode.front() & 0x30000, row.long_burst ? 0x30000u : 0u);
        }
        const auto write_mode = eth_test::values_to(halt_writes, 0x4C00);
        EXPECT_EQ(!write_mode.empty() && (write_mode.front() & 0x400) != 0, row.write_dma_bit);
        host::unplug_pci_device(*adapter);
    }
    driver->unload();
    driver = nullptr;
    expect_clean();
}

// The driver-state word tells the boot code the driver unloads on families 4, 6, 0xA, 0xB and the newer ones.
TEST_F(InitializeTest, AHaltWithTheManagementKeywordMarksTheDriverUnloadingOnItsFamilies) {
    for (const auto& [device, marked] : {std::pair<std::uint16_t, bool>{0x4640, true}, {0x4660, true},
                                         {0x46A0, true}, {0x46B0, true}, {0x4700, true}, {0x4630, false},
                                         {0x4680, false}}) {
        SCOPED_TRACE(device);
        eth_test::default_keywords();
        eth_test::keywords().kw_EnableAsf = 1;
        plug(eth_test::board(device));
        ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
        nic->set_nic_memory(0xC04, 0x2);
        adapter->halt();
        EXPECT_EQ(nic->nic_memory(0xC04), marked ? 0x80000002u : 0x2u);
        host::unplug_pci_device(*adapter);
    }
    driver->unload();
    driver = nullptr;
    expect_clean();
}

// With every receive back, dropping the base reference sets the event: the halt does not sit out its 3 s wait.
TEST_F(InitializeTest, AHaltWithEveryReceiveReturnedDoesNotWaitForThem) {
    plug(eth_test::board(eth_test::kVelka));
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    const std::uint64_t before = machine.now_ns();
    adapter->halt();
    EXPECT_LT(machine.now_ns() - before, 3000 * host::kNsPerMs);
    finish_and_expect_empty();
}

TEST_F(InitializeTest, AHaltArmsWakeWhenTheBoardCanAndAPoweredDownHaltDoesNot) {
    // The boot code reports a board that can wake (configuration version 1, NIC memory 0xd34 bit 0).
    auto wake_board = eth_test::board(eth_test::kVelka);
    wake_board.chip.boot_version = 1;
    wake_board.chip.boot_d34 = 1;
    for (NDIS_HALT_ACTION action : {NdisHaltDeviceDisabled, NdisHaltDevicePoweredDown}) {
        plug(wake_board);
        ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
        adapter->halt(action);
        const std::uint32_t mailbox = nic->nic_memory(0xD30);
        const std::uint32_t pmcsr = nic->config_dword(devices::kCapPowerManagement + 4);
        if (action == NdisHaltDeviceDisabled) {
            EXPECT_EQ(mailbox, (sarv_ids::kWakeMailboxSignature << 16) | 5);
            EXPECT_EQ(pmcsr & 0x0103, 0x0100u);  // PME enabled, state bits left clear
        } else {
            EXPECT_EQ(mailbox, 0u);
            EXPECT_EQ(pmcsr & 0x0100, 0u);
        }
        // The halt took the chip through its D3 sequence: the receive mode for wake.
        const auto rx_modes = nic->writes_to(0x468);
        EXPECT_NE(std::find(rx_modes.begin(), rx_modes.end(), 0x102u), rx_modes.end());
        host::unplug_pci_device(*adapter);
    }
    driver->unload();
    EXPECT_EQ(machine.ledger().count(), 0u);
    expect_clean();
}

TEST_F(InitializeTest, SurpriseRemovalMarksTheChipAndTheHaltTouchesNoRegister) {
    // The device still answers: the driver tells it it lets go.
    plug(eth_test::board(eth_test::kVelka));
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    nic->clear_traces();
    adapter->pnp_event(NdisDevicePnPEventSurpriseRemoved);
    EXPECT_EQ(nic->writes_to(0x6804), std::vector<std::uint32_t>{0x20000001});
    EXPECT_TRUE(context()->surprise_removed);
    nic->clear_traces();
    adapter->halt(NdisHaltDeviceSurpriseRemoved);
    EXPECT_TRUE(nic->write_trace().empty());
    EXPECT_EQ(nic->register_reads(), 0u);
    host::unplug_pci_device(*adapter);

    // The device is gone: it reads all ones, nothing is written, and the halt reaches it no more.
    plug(eth_test::board(eth_test::kVelka));
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    nic->surprise_remove();
    host::unplug_pci_device(*adapter, true);
    EXPECT_EQ(nic->accesses_after_removal(), 1u);  // the one read of register 0x6804
    driver->unload();
    EXPECT_EQ(machine.ledger().count(), 0u) << machine.ledger().describe_live();
    expect_clean();
}

// ---- Failures injected at each step ----

struct StepFailure {
    std::string name;
    std::uint16_t device;
    std::function<void(host::Machine&)> inject;
    NDIS_STATUS status;
    std::vector<host::ErrorLogRecord> events;  // code and values only
    // A fault of the controller itself: made before the failing initialise, mended before the next one.
    std::function<void(devices::EthController&, bool failing)> device_fault = nullptr;
};


host::ErrorLogRecord event(ULONG code, std::vector<ULONG> values = {}) {
    host::ErrorLogRecord record;
    record.code = code;
    record.values = std::move(values);
    return record;
}

constexpr ULONG kResources = static_cast<ULONG>(NDIS_STATUS_RESOURCES);
constexpr ULONG kFailure = static_cast<ULONG>(NDIS_STATUS_FAILURE);

std::vector<StepFailure> step_failures() {
    std::vector<StepFailure> cases = {
        {"context", eth_test::kVelka, [](host::Machine& m) { m.faults().fail_nth_allocation(1); },
         NDIS_STATUS_RESOURCES, {event(EVENT_DEVICE_BLOCK_NO_MEMORY)}},
        {"registration_attributes", eth_test::kVelka,
         [](host::Machine& m) { m.faults().fail_call("NdisMSetMiniportAttributes", 1, NDIS_STATUS_RESOURCES); },
         NDIS_STATUS_RESOURCES, {event(EVENT_INITIALIZATION_FAILED, {kResources})}},
        // The controller reports a revision the driver does not support (product identifier 0xfc of this device).
        {"probe_refuses_the_chip", eth_test::kVelka, [](host::Machine&) {}, NDIS_STATUS_FAILURE,
         {event(EVENT_UNSUPPORTED_DEVICE)},
         [](devices::EthController& nic, bool failing) {
             nic.set_config_dword(0xFC, failing ? sarv_ids::chip_rev(sarv_ids::kFamilyTovak, 0x100)
                                                : nic.board().chip_rev_id);
         }},
        {"probe_fails", eth_test::kVelka,
         [](host::Machine& m) { m.faults().fail_call("NdisOpenConfigurationEx", 1, NDIS_STATUS_FAILURE); },
         NDIS_STATUS_FAILURE, {event(EVENT_INITIALIZATION_FAILED, {1})}},
        {"register_mapping", eth_test::kVelka,
         [](host::Machine& m) { m.faults().fail_call("NdisMMapIoSpace", 1, NDIS_STATUS_RESOURCES); },
         NDIS_STATUS_FAILURE,
         {event(EVENT_MAP_IO_SPACE_FAILED, {kResources}), event(EVENT_INITIALIZATION_FAILED, {1})}},
        {"record_page", eth_test::kVelka, [](host::Machine& m) { m.faults().fail_tag(make_tag("srvx")); },
         NDIS_STATUS_FAILURE, {event(EVENT_INITIALIZATION_FAILED, {kFailure})}},
        {"general_attributes", eth_test::kVelka,
         [](host::Machine& m) { m.faults().fail_call("NdisMSetMiniportAttributes", 2, NDIS_STATUS_RESOURCES); },
         NDIS_STATUS_RESOURCES, {event(EVENT_INITIALIZATION_FAILED, {kResources})}},
        {"hardware_assist_attributes", eth_test::kVelka,
         // Registration and general attributes come first; the third block is the hardware-assist one.
         [](host::Machine& m) { m.faults().fail_call("NdisMSetMiniportAttributes", 3, NDIS_STATUS_RESOURCES); },
         NDIS_STATUS_RESOURCES, {event(EVENT_INITIALIZATION_FAILED, {kResources})}},
        {"nbl_pool", eth_test::kVelka, [](host::Machine& m) { m.faults().fail_call("NdisAllocateNetBufferListPool"); },
         NDIS_STATUS_RESOURCES, {}},
        {"sg_dma", eth_test::kVelka, [](host::Machine& m) { m.faults().fail_call("NdisMRegisterScatterGatherDma"); },
         NDIS_STATUS_FAILURE, {event(EVENT_INITIALIZATION_FAILED, {kFailure})}},
        {"coalescing_pool", eth_test::kVelka,
         [](host::Machine&) { host::DmaSpace::current().set_largest_block(0x8000); },
         NDIS_STATUS_RESOURCES, {event(EVENT_NO_COALESCING_MEMORY, {kResources})}},
        {"interrupt", eth_test::kLegacy3,
         [](host::Machine& m) { m.faults().fail_call("NdisMRegisterInterruptEx", 1, NDIS_STATUS_RESOURCES); },
         NDIS_STATUS_RESOURCES, {event(EVENT_INTERRUPT_REGISTRATION_FAILED, {kResources})}},
        // The hardware initialisation at the end of ring set-up: the receive queues never leave their reset (2).
        {"ring_setup", eth_test::kVelka, [](host::Machine&) {}, NDIS_STATUS_FAILURE,
         {event(EVENT_INITIALIZATION_FAILED, {2})},
         [](devices::EthController& nic, bool failing) { nic.chip().faults().queue_reset_stalls = failing; }},
        {"offload_attributes", eth_test::kVelka,
         // Registration, general and (on this multi-function chip) hardware-assist attributes come first.
         [](host::Machine& m) { m.faults().fail_call("NdisMSetMiniportAttributes", 4, NDIS_STATUS_FAILURE); },
         NDIS_STATUS_FAILURE,
         {event(EVENT_INITIALIZATION_FAILED, {kFailure})}},
        // The controller's DMA corrupts a byte of every frame it fetches: the loopback self-test fails.
        {"loopback_test", eth_test::kVelka, [](host::Machine&) {}, NDIS_STATUS_FAILURE,
         {event(EVENT_INITIALIZATION_FAILED, {kFailure})},
         [](devices::EthController& nic, bool failing) {
             nic.chip().datapath().corrupt_byte = failing ? std::optional<std::size_t>(40) : std::nullopt;
         }},
    };
    for (std::uint64_t n = 1; n <= 10; ++n) {
        cases.push_back({"timer_" + std::to_string(n), eth_test::kVelka,
                         [n](host::Machine& m) {
                             m.faults().fail_call("NdisAllocateTimerObject", n, NDIS_STATUS_RESOURCES);
                         },
                         NDIS_STATUS_RESOURCES, {event(EVENT_INITIALIZATION_FAILED, {kResources})}});
    }
    return cases;
}

class InitializeStepFailure : public InitializeTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(InitializeStepFailure, WritesItsEventReleasesEverythingAndTheNextInitialiseSucceeds) {
    const StepFailure failure = step_failures()[GetParam()];
    SCOPED_TRACE(failure.name);
    if (failure.name == "loopback_test") eth_test::keywords().kw_DoDmaLoopbackTest = 1;
    plug(eth_test::board(failure.device));
    const std::size_t live_before = machine.ledger().count();
    if (failure.device_fault) failure.device_fault(*nic, true);
    failure.inject(machine);
    EXPECT_EQ(adapter->initialize(), failure.status);
    ASSERT_EQ(adapter->error_log().size(), failure.events.size());
    for (std::size_t i = 0; i < failure.events.size(); ++i) {
        EXPECT_EQ(adapter->error_log()[i].code, failure.events[i].code);
        EXPECT_EQ(adapter->error_log()[i].values, failure.events[i].values);
    }
    EXPECT_EQ(machine.ledger().count(), live_before) << machine.ledger().describe_live();
    EXPECT_TRUE(host::PciBus::current().live_mappings().empty());
    EXPECT_EQ(nic->slot().interrupt(), nullptr);
    expect_clean();

    machine.faults().clear();
    host::DmaSpace::current().set_largest_block(0);
    eth_test::default_keywords();
    if (failure.device_fault) failure.device_fault(*nic, false);
    EXPECT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    finish_and_expect_empty();
}

INSTANTIATE_TEST_SUITE_P(Steps, InitializeStepFailure, ::testing::Range<std::size_t>(0, step_failures().size()),
                         [](const auto& info) { return step_failures()[info.param].name; });

// Every allocation initialise makes, failed in turn: each run fails cleanly or succeeds, and the next succeeds.
TEST(InitializeAllocationSweep, EachFailedAllocationLeavesNothingBehind) {
    for (std::uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        host::Machine machine;
        eth_test::default_keywords();
        eth_test::keywords().kw_ReceiveBuffers = 16;  // every kind of allocation, in fewer runs
        auto nic = std::make_unique<devices::EthController>(eth_test::board(eth_test::kVelka));
        host::NdisHost ndis(machine);
        host::Driver& driver = ndis.load(driver_entry, {"sarvnd"});
        host::Adapter& adapter = *host::plug_pci_device(driver, nic->slot()).adapter;
        eth_test::write_changed_keywords(adapter.keywords());
        const std::size_t live_before = machine.ledger().count();
        const std::uint64_t seen_before = machine.faults().allocations_seen();
        machine.faults().fail_nth_allocation(n);
        const NDIS_STATUS status = adapter.initialize();
        // Fewer than n allocations: this run failed none, and every earlier run failed one of them.
        const bool last = machine.faults().allocations_seen() - seen_before < n;
        if (status != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(machine.ledger().count(), live_before) << machine.ledger().describe_live();
            machine.faults().clear();
            EXPECT_EQ(adapter.initialize(), NDIS_STATUS_SUCCESS);
        }
        adapter.halt();
        host::unplug_pci_device(adapter);
        driver.unload();
        EXPECT_EQ(machine.ledger().count(), 0u) << machine.ledger().describe_live();
        if (last) break;
        ASSERT_LT(n, 200u) << "initialise never stopped allocating";
    }
}

}  // namespace initialize_halt_test
