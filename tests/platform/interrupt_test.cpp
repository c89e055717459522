// Interrupts: line and message connection, ISR and DPC delivery on chosen processors, synchronisation, flushing.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "fake_pci.h"
#include "fixtures.h"
#include "host/interrupt_host.h"
#include "host/processors_host.h"
#include "host/routines_host.h"
#include "platform/interrupt.h"
#include "platform/processor.h"
#include "platform/routines.h"

namespace interrupt_test {

using platform_test::AttachedFunction;
using platform_test::MachineTest;

// One handler entry as seen from inside it: which handler, which message, and the processor and
// IRQL it ran on.
struct Call {
    char kind;  // 'I' ISR, 'D' DPC
    // ~0u for line-based handlers, which get no message number.
    ULONG message;
    unsigned processor;
    KIRQL irql;
    // Whether a DPC got a non-null receive-throttle pointer; always false for ISRs.
    bool throttle;
};

// What a miniport's handlers saw, and how they answer.
struct Recorder {
    std::vector<Call> calls;
    // Value the ISR returns, claiming the interrupt.
    BOOLEAN claim = TRUE;
    // Written to the ISR's queue output: whether the default DPC is queued on the ISR's processor.
    BOOLEAN queue_default = TRUE;
    // Written to the ISR's targets output: a processor mask, bit n for processor n, on which DPCs
    // are also queued.
    ULONG targets = 0;
    // How many more times line_dpc asks to be run again through MoreNblsPending.
    int more_pending_rounds = 0;

    void note(char kind, ULONG message, PVOID throttle) {
        host::Machine& m = host::Machine::current();
        // Processor and IRQL are read from the current machine at the moment of the call.
        calls.push_back({kind, message, m.current_processor(), m.irql(), throttle != nullptr});
    }
};

// Notes itself with no message number and answers from the recorder's settings.
BOOLEAN line_isr(NDIS_HANDLE context, BOOLEAN* queue, ULONG* targets) {
    auto* r = static_cast<Recorder*>(context);
    r->note('I', ~0u, nullptr);
    *queue = r->queue_default;
    *targets = r->targets;
    return r->claim;
}

void line_dpc(NDIS_HANDLE context, PVOID, PVOID throttle, PVOID) {
    auto* r = static_cast<Recorder*>(context);
    r->note('D', ~0u, throttle);
    // Asks for a rerun only when a throttle was passed and rounds remain: with 2 rounds the DPC
    // runs three times in all.
    if (throttle != nullptr && r->more_pending_rounds > 0) {
        --r->more_pending_rounds;
        static_cast<NDIS_RECEIVE_THROTTLE_PARAMETERS*>(throttle)->MoreNblsPending = TRUE;
    }
}

BOOLEAN message_isr(NDIS_HANDLE context, ULONG message, BOOLEAN* queue, ULONG* targets) {
    auto* r = static_cast<Recorder*>(context);
    r->note('I', message, nullptr);
    *queue = r->queue_default;
    *targets = r->targets;
    return r->claim;
}

void message_dpc(NDIS_HANDLE context, ULONG message, PVOID, PVOID throttle, PVOID) {
    // Never asks for a rerun, so each message DPC runs once.
    static_cast<Recorder*>(context)->note('D', message, throttle);
}

// Line handlers are always set; message handlers only when msi is true, which MsiSupported also
// states.
NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS characteristics(bool msi) {
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1,
                static_cast<USHORT>(sizeof(c))};
    c.InterruptHandler = line_isr;
    c.InterruptDpcHandler = line_dpc;
    c.MsiSupported = msi ? TRUE : FALSE;
    if (msi) {
        c.MessageInterruptHandler = message_isr;
        c.MessageInterruptDpcHandler = message_dpc;
    }
    return c;
}

TEST_F(MachineTest, LineInterruptRunsTheIsrAtDeviceLevelAndTheDpcAfterIt) {
    host::PciSlotSettings settings;
    // Routes the line to processor 1, where both the ISR and its DPC are expected.
    settings.line_processor = 1;
    AttachedFunction function(0x1000, 0, 0, settings);
    Recorder recorder;
    auto c = characteristics(true);  // the device offers no messages: the line is connected
    NDIS_HANDLE handle = nullptr;
    ASSERT_EQ(NdisMRegisterInterruptEx(function.adapter, &recorder, &c, &handle), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c.InterruptType, NDIS_CONNECT_LINE_BASED);
    EXPECT_EQ(c.MessageInfoTable, nullptr);

    function.slot.raise_line();
    function.slot.raise_line();  // still pending: one ISR
    machine.run_until_idle();
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0].kind, 'I');
    EXPECT_EQ(recorder.calls[0].processor, 1u);
    EXPECT_EQ(recorder.calls[0].irql, DEVICE_LEVEL);
    EXPECT_EQ(recorder.calls[1].kind, 'D');
    EXPECT_EQ(recorder.calls[1].processor, 1u);
    EXPECT_EQ(recorder.calls[1].irql, DISPATCH_LEVEL);
    EXPECT_TRUE(recorder.calls[1].throttle);  // NDIS 6.30 gives the receive throttle
    NdisMDeregisterInterruptEx(handle);
    expect_clean();
}

BOOLEAN isr_that_lowers(NDIS_HANDLE, BOOLEAN* queue, ULONG* targets) {
    *queue = FALSE;
    *targets = 0;
    // Returns at DISPATCH_LEVEL, IRQL 2, instead of DEVICE_LEVEL, which the machine reports after
    // the ISR.
    KeLowerIrql(DISPATCH_LEVEL);
    return TRUE;
}

// An interrupt service routine must return at the level it was called at (DEVICE_LEVEL).
TEST_F(MachineTest, AnIsrThatReturnsAtAnotherLevelIsCaught) {
    AttachedFunction function;
    Recorder recorder;
    auto c = characteristics(false);
    c.InterruptHandler = isr_that_lowers;
    NDIS_HANDLE handle = nullptr;
    ASSERT_EQ(NdisMRegisterInterruptEx(function.adapter, &recorder, &c, &handle), NDIS_STATUS_SUCCESS);
    function.slot.raise_line();
    machine.run_until_idle();
    expect_violation("interrupt service routine", "returned at IRQL 2");
    NdisMDeregisterInterruptEx(handle);
    expect_clean();
}

TEST(Interrupts, TargetProcessorsAndQueueDpcExQueueOneDpcPerProcessor) {
    // Declared before the function, whose constructor attaches it to the current machine's bus.
    host::Machine m4({.processors = 4});
    AttachedFunction function;
    Recorder recorder;
    recorder.queue_default = FALSE;
    // With no default DPC, mask 0b1010 queues DPCs on processors 1 and 3: the ISR plus two DPCs
    // makes three calls.
    recorder.targets = 0b1010;
    auto c = characteristics(false);
    NDIS_HANDLE handle = nullptr;
    ASSERT_EQ(NdisMRegisterInterruptEx(function.adapter, &recorder, &c, &handle), NDIS_STATUS_SUCCESS);
    function.slot.raise_line();
    m4.run_until_idle();
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[1].processor, 1u);
    EXPECT_EQ(recorder.calls[2].processor, 3u);

    recorder.calls.clear();
    GROUP_AFFINITY affinity{0b0111, 0, {}};
    // Returns the processors on which a DPC was newly queued: all of 0, 1 and 2 here.
    EXPECT_EQ(NdisMQueueDpcEx(handle, 0, &affinity, nullptr), KAFFINITY{0b0111});
    // Already queued, unless a processor ran its DPC between the calls: that one is queued again.
    const KAFFINITY again = NdisMQueueDpcEx(handle, 0, &affinity, nullptr);
    if (!m4.interleaving()) {
        EXPECT_EQ(again, KAFFINITY{0});
    }
    // Whatever is queued again lies within the requested processors.
    EXPECT_EQ(again & ~KAFFINITY{0b0111}, KAFFINITY{0});
    KeFlushQueuedDpcs();
    // The flush runs every queued DPC: three from the first request plus one per processor
    // requeued.
    ASSERT_EQ(recorder.calls.size(), 3u + static_cast<std::size_t>(std::popcount(again)));
    EXPECT_FALSE(host::any_dpc_queued());
    NdisMDeregisterInterruptEx(handle);
}

// A DPC that gives its processor up a few times before it ends (with the processors interleaved, another one runs
// meanwhile).
struct SlowDpcs {
    int started = 0;
    int ended = 0;
};

// started minus ended counts DPCs in the middle of running; each of the three switch points lets
// another processor run.
void slow_dpc(NDIS_HANDLE context, PVOID, PVOID, PVOID) {
    auto* dpcs = static_cast<SlowDpcs*>(context);
    ++dpcs->started;
    for (int turn = 0; turn < 3; ++turn) host::Machine::current().switch_point();
    ++dpcs->ended;
}

// A flush returns, and a deregistration too, only once no DPC runs anywhere: none is left half done.
TEST(Interrupts, AFlushAndADeregistrationWaitForDpcsRunningOnOtherProcessors) {
    host::Machine m4({.processors = 4});
    AttachedFunction function;
    SlowDpcs dpcs;
    auto c = characteristics(false);
    c.InterruptDpcHandler = slow_dpc;
    NDIS_HANDLE handle = nullptr;
    ASSERT_EQ(NdisMRegisterInterruptEx(function.adapter, &dpcs, &c, &handle), NDIS_STATUS_SUCCESS);
    GROUP_AFFINITY affinity{0b1110, 0, {}};
    // Mask 0b1110 queues one slow DPC on each of processors 1 to 3, so the flush must see three
    // start and three end.
    ASSERT_EQ(NdisMQueueDpcEx(handle, 0, &affinity, nullptr), KAFFINITY{0b1110});
    KeFlushQueuedDpcs();
    EXPECT_EQ(dpcs.started, 3);
    EXPECT_EQ(dpcs.ended, 3);

    // Result ignored: this batch may still be queued or running when deregistration is called.
    NdisMQueueDpcEx(handle, 0, &affinity, nullptr);
    NdisMDeregisterInterruptEx(handle);
    EXPECT_EQ(dpcs.ended, dpcs.started) << "a DPC that began ends before the deregistration returns";
    EXPECT_FALSE(host::any_dpc_queued());
}

TEST_F(MachineTest, MessagesAreConnectedWhenGrantedAndDeliveredWhereTheirAffinityPoints) {
    AttachedFunction function(0x1000, 0, 3);
    std::vector<std::byte> bytes = function.slot.requirements_list();
    auto* list = reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(bytes.data());
    IO_RESOURCE_DESCRIPTOR* descriptors = list->List[0].Descriptors;
    // Affinity is set on the requirements before assign_resources, which is where the message gets
    // its target processor.
    descriptors[3].u.Interrupt.AffinityPolicy = IrqPolicySpecifiedProcessors;
    descriptors[3].u.Interrupt.TargetedProcessors = 0x2;  // message 2 on processor 1
    function.slot.assign_resources(list);
    EXPECT_EQ(function.device.config32(0x40) & 0x80000000u, 0u);  // off until the bus starts the function
    function.slot.start();
    // On before the driver connects, so a driver that reads its MSI-X capability at initialise sees it on.
    EXPECT_EQ(function.device.configured_messages, 3u);
    // Bit 31 of the dword at 0x40 is the MSI-X enable bit in the capability's message control.
    EXPECT_NE(function.device.config32(0x40) & 0x80000000u, 0u);

    Recorder recorder;
    auto c = characteristics(true);
    NDIS_HANDLE handle = nullptr;
    ASSERT_EQ(NdisMRegisterInterruptEx(function.adapter, &recorder, &c, &handle), NDIS_STATUS_SUCCESS);
    // The device offers three messages and they are granted, so the message handlers are connected
    // rather than the line.
    ASSERT_EQ(c.InterruptType, NDIS_CONNECT_MESSAGE_BASED);
    ASSERT_NE(c.MessageInfoTable, nullptr);
    EXPECT_EQ(c.MessageInfoTable->MessageCount, 3u);
    // The processor mask pinned in the requirements comes back as message 2's target set.
    EXPECT_EQ(c.MessageInfoTable->MessageInfo[2].TargetProcessorSet, 0x2u);

    function.slot.signal_message(2);
    function.slot.signal_message(7);  // not connected: lost
    machine.run_until_idle();
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0].message, 2u);
    EXPECT_EQ(recorder.calls[0].processor, 1u);
    EXPECT_EQ(recorder.calls[1].message, 2u);

    // Routing table entry 5 to message 0.
    auto* config_msix =
        reinterpret_cast<decltype(&NdisMConfigMSIXTableEntry)>(host::find_routine("NdisMConfigMSIXTableEntry"));
    ASSERT_NE(config_msix, nullptr);
    // Parameters: header, an MSI-X table configuration operation, table entry 5 and message 0.
    NDIS_MSIX_CONFIG_PARAMETERS msix{{0x80, 1, sizeof(NDIS_MSIX_CONFIG_PARAMETERS)}, NdisPciMsixTableConfig, 5, 0};
    EXPECT_EQ(config_msix(function.adapter, &msix), NDIS_STATUS_SUCCESS);
    recorder.calls.clear();
    function.slot.signal_table_entry(5);
    machine.run_until_idle();
    ASSERT_FALSE(recorder.calls.empty());
    // A signal on table entry 5 now reaches the handlers as message 0.
    EXPECT_EQ(recorder.calls[0].message, 0u);

    NdisMDeregisterInterruptEx(handle);
    EXPECT_NE(function.device.config32(0x40) & 0x80000000u, 0u);  // the bus's, until the device stops
    function.slot.stop();
    EXPECT_EQ(function.device.configured_messages, 0u);
    EXPECT_EQ(function.device.config32(0x40) & 0x80000000u, 0u);
    expect_clean();
}

TEST_F(MachineTest, WithoutMessagesOrWithMessagesRefusedTheLineIsUsed) {
    host::PciSlotSettings settings;
    // The device offers four messages but the slot refuses them, so registration falls back to the
    // line.
    settings.messages_allowed = false;
    AttachedFunction function(0x1000, 0, 4, settings);
    Recorder recorder;
    auto c = characteristics(true);
    NDIS_HANDLE handle = nullptr;
    ASSERT_EQ(NdisMRegisterInterruptEx(function.adapter, &recorder, &c, &handle), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c.InterruptType, NDIS_CONNECT_LINE_BASED);
    NdisMDeregisterInterruptEx(handle);
    expect_clean();
}

TEST_F(MachineTest, OlderNdisGivesNoThrottleAndNewerRerunsADpcThatLeftWorkBehind) {
    AttachedFunction function;
    Recorder recorder;
    auto c = characteristics(false);
    NDIS_HANDLE handle = nullptr;
    ASSERT_EQ(NdisMRegisterInterruptEx(function.adapter, &recorder, &c, &handle), NDIS_STATUS_SUCCESS);
    recorder.more_pending_rounds = 2;
    function.slot.raise_line();
    machine.run_until_idle();
    EXPECT_EQ(recorder.calls.size(), 4u);  // ISR, DPC, DPC again, DPC again

    // From NDIS 6.1 the DPC gets no throttle, so it cannot ask for a rerun: just the ISR and one
    // DPC run.
    machine.set_ndis_version(6, 1);
    recorder.calls.clear();
    recorder.more_pending_rounds = 2;
    function.slot.raise_line();
    machine.run_until_idle();
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_FALSE(recorder.calls[1].throttle);
    NdisMDeregisterInterruptEx(handle);
    expect_clean();
}

TEST_F(MachineTest, DeregistrationCancelsWhatIsStillScheduled) {
    AttachedFunction function;
    Recorder recorder;
    auto c = characteristics(false);
    NDIS_HANDLE handle = nullptr;
    ASSERT_EQ(NdisMRegisterInterruptEx(function.adapter, &recorder, &c, &handle), NDIS_STATUS_SUCCESS);
    // Raised but not yet delivered when the handle is deregistered, so nothing reaches the
    // handlers; a later raise finds no handler either.
    function.slot.raise_line();
    NdisMDeregisterInterruptEx(handle);
    machine.run_until_idle();
    EXPECT_TRUE(recorder.calls.empty());
    function.slot.raise_line();
    machine.run_until_idle();
    EXPECT_TRUE(recorder.calls.empty());
    // A second deregistration of the same handle is reported as a violation.
    NdisMDeregisterInterruptEx(handle);
    expect_violation("NdisMDeregisterInterruptEx", "not a registered interrupt handle");
}

TEST_F(MachineTest, RegistrationChecksItsArgumentsAndCanBeFailed) {
    AttachedFunction function;
    Recorder recorder;
    NDIS_HANDLE handle = nullptr;
    auto missing = characteristics(true);
    // MsiSupported with a message DPC handler missing is rejected as invalid and reported.
    missing.MessageInterruptDpcHandler = nullptr;
    EXPECT_EQ(NdisMRegisterInterruptEx(function.adapter, &recorder, &missing, &handle), NDIS_STATUS_INVALID_PARAMETER);
    expect_violation("NdisMRegisterInterruptEx", "handler is missing");
    auto c = characteristics(false);
    // The fault plan fails the first registration with NDIS_STATUS_RESOURCES, leaving the handle
    // null; the retry succeeds.
    machine.faults().fail_call("NdisMRegisterInterruptEx", 1, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(NdisMRegisterInterruptEx(function.adapter, &recorder, &c, &handle), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(handle, nullptr);
    ASSERT_EQ(NdisMRegisterInterruptEx(function.adapter, &recorder, &c, &handle), NDIS_STATUS_SUCCESS);
    NDIS_HANDLE second = nullptr;
    // Only one interrupt registration per adapter: a second fails and is reported.
    EXPECT_EQ(NdisMRegisterInterruptEx(function.adapter, &recorder, &c, &second), NDIS_STATUS_FAILURE);
    expect_violation("NdisMRegisterInterruptEx", "already registered");
    NdisMDeregisterInterruptEx(handle);
}

BOOLEAN record_level(PVOID context) {
    *static_cast<KIRQL*>(context) = KeGetCurrentIrql();
    return TRUE;
}

TEST_F(MachineTest, SynchronisedRoutinesRunAtDeviceLevel) {
    AttachedFunction function;
    Recorder recorder;
    auto c = characteristics(false);
    NDIS_HANDLE handle = nullptr;
    ASSERT_EQ(NdisMRegisterInterruptEx(function.adapter, &recorder, &c, &handle), NDIS_STATUS_SUCCESS);
    KIRQL seen = 0;
    // Message id 0; the routine runs at DEVICE_LEVEL, its TRUE is returned, and the caller is back
    // at PASSIVE_LEVEL afterwards.
    EXPECT_TRUE(NdisMSynchronizeWithInterruptEx(handle, 0, record_level, &seen));
    EXPECT_EQ(seen, DEVICE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    NdisMDeregisterInterruptEx(handle);
    expect_clean();
}

TEST(InterruptEnd, AnInterruptLeftConnectedIsReported) {
    // Installed before the inner machine, so that machine's end-of-run report is captured rather
    // than failing the test; the previous reporter is restored afterwards.
    platform_test::CapturedFailures failures;
    {
        host::Machine machine;
        AttachedFunction function;
        Recorder recorder;
        auto c = characteristics(false);
        NDIS_HANDLE handle = nullptr;
        ASSERT_EQ(NdisMRegisterInterruptEx(function.adapter, &recorder, &c, &handle), NDIS_STATUS_SUCCESS);
    }
    ASSERT_EQ(failures.messages.size(), 1u);
    EXPECT_NE(failures.messages[0].find("never deregistered"), std::string::npos);
}

TEST_F(MachineTest, ProcessorInformationAndGroupRoutinesFollowTheTopology) {
    auto& topology = host::ProcessorTopology::current();
    // The counts expected below follow from these settings together with the machine's processor
    // count.
    topology.hyper_threads_per_core = 2;
    topology.rss_processors = 1;
    NDIS_SYSTEM_PROCESSOR_INFO info{};
    info.Header = {0x80, 1, NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1};
    ASSERT_EQ(NdisGetProcessorInformation(&info), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(info.NumCores, 2u);
    EXPECT_EQ(info.MaxHyperThreadingCpusPerCore, 2u);
    EXPECT_EQ(info.RssNumProcs, 1u);

    const char* names[] = {"NdisAllocateSharedMemory",     "NdisFreeSharedMemory",
                           "NdisMConfigMSIXTableEntry",    "NdisMQueueDpcEx",
                           "NdisCurrentProcessorIndex",    "NdisGetRssProcessorInformation",
                           "NdisCurrentGroupAndProcessor", "NdisActiveGroupCount",
                           "NdisGroupActiveProcessorCount"};
    for (const char* name : names) EXPECT_NE(host::find_routine(name), nullptr) << name;
    // Withdrawing a routine removes it from the find_routine lookup, so a driver asking for it by
    // name gets null.
    host::withdraw_routine("NdisMQueueDpcEx");
    EXPECT_EQ(host::find_routine("NdisMQueueDpcEx"), nullptr);

    machine.run_on(1, PASSIVE_LEVEL, [] { EXPECT_EQ(NdisCurrentProcessorIndex(), 1u); });
    // With two groups, group 1 reports two active processors and a group number past the last
    // reports 0.
    topology.groups = 2;
    EXPECT_EQ(NdisActiveGroupCount(), 2);
    EXPECT_EQ(NdisGroupActiveProcessorCount(1), 2u);
    EXPECT_EQ(NdisGroupActiveProcessorCount(2), 0u);
    expect_clean();
}

}  // namespace interrupt_test
