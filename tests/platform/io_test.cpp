// IRPs: completion routines and their conditions, more-processing-required, pending, cancel, synchronous requests,
// and each misuse the ledger of requests catches.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

#include "fixtures.h"
#include "host/bus_device.h"
#include "platform/event.h"
#include "platform/io.h"

namespace io_test {

using platform_test::CapturedFailures;
using platform_test::MachineTest;

// A lower driver whose behaviour each test scripts: by default it completes every IRP at once with `status`.
class ScriptedLower : public host::IrpHandler {
public:
    // Records every IRP it receives. If the test set on_dispatch, that script takes over entirely.
    // Otherwise the IRP is completed on the spot with status, and the same status is returned, so
    // IofCallDriver's caller sees the outcome synchronously.
    NTSTATUS dispatch_irp(DEVICE_OBJECT*, IRP* irp) override {
        received.push_back(irp);
        if (on_dispatch) return on_dispatch(irp);
        irp->IoStatus.Status = status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // Counts the cancel and completes the IRP as cancelled. The cancel test expects this to run
    // exactly once, when IoCancelIrp meets a pended IRP whose cancel routine is
    // BusDevice::cancel_routine.
    void cancel_irp(DEVICE_OBJECT*, IRP* irp) override {
        ++cancels;
        irp->IoStatus.Status = STATUS_CANCELLED;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
    }

    NTSTATUS status = STATUS_SUCCESS;
    // When set, it replaces the immediate completion. The script then owns the IRP: it must
    // complete it, now or later, and return the matching status.
    std::function<NTSTATUS(IRP*)> on_dispatch;
    std::vector<IRP*> received;
    int cancels = 0;
};

// A snapshot of what record_completion saw when the completion routine ran, so the test can check
// it after the call returns.
struct Seen {
    int calls = 0;
    DEVICE_OBJECT* device = nullptr;
    NTSTATUS status = 0;
    BOOLEAN pending_returned = FALSE;
    KIRQL irql = PASSIVE_LEVEL;
    // The routine's return value. The default, STATUS_MORE_PROCESSING_REQUIRED, stops completion
    // at the owner, so the test keeps the IRP to reuse or free. STATUS_SUCCESS lets completion
    // carry on.
    NTSTATUS answer = STATUS_MORE_PROCESSING_REQUIRED;
};

// The completion routine for every test; context must point at a Seen. IRQL is read at call time,
// so a late completion records the completer's level, not the sender's.
NTSTATUS record_completion(DEVICE_OBJECT* device, IRP* irp, PVOID context) {
    auto* seen = static_cast<Seen*>(context);
    ++seen->calls;
    seen->device = device;
    seen->status = irp->IoStatus.Status;
    seen->pending_returned = irp->PendingReturned;
    seen->irql = KeGetCurrentIrql();
    return seen->answer;
}

class IoTest : public MachineTest {
protected:
    // Allocates an IRP with one stack location more than the lower device needs. It aims the next
    // location at the lower device and installs record_completion there with the chosen
    // conditions. EXPECT_NE is used rather than ASSERT_NE because gtest's ASSERT macros only work
    // in functions returning void.
    IRP* prepared(Seen* seen, BOOLEAN on_success = TRUE, BOOLEAN on_error = TRUE, BOOLEAN on_cancel = TRUE) {
        IRP* irp = IoAllocateIrp(static_cast<CHAR>(lower_device.device_object()->StackSize + 1), FALSE);
        EXPECT_NE(irp, nullptr);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, &record_completion, seen, on_success, on_error, on_cancel);
        return irp;
    }
    DEVICE_OBJECT* lower() { return lower_device.device_object(); }

    // Declared before lower_device, which is constructed from it; members are initialised in
    // declaration order.
    ScriptedLower lower_driver;
    host::BusDevice lower_device{lower_driver, "lower"};
};

TEST_F(IoTest, ImmediateCompletionRunsTheRoutineBeforeTheCallReturnsAndKeepsTheIrpWithItsOwner) {
    Seen seen;
    IRP* irp = prepared(&seen);
    lower_driver.status = STATUS_INVALID_PARAMETER;
    // The lower completes inside IofCallDriver, so its status comes straight back and the routine
    // has already run once.
    EXPECT_EQ(IofCallDriver(lower(), irp), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(seen.device, nullptr);  // the originator's own location has no device object
    EXPECT_FALSE(seen.pending_returned);

    // Taken back with STATUS_MORE_PROCESSING_REQUIRED: the owner may send it again, then free it.
    IoReuseIrp(irp, STATUS_SUCCESS);
    // IoReuseIrp reinitialises the IRP, so the next location and the completion routine must be
    // set again before the second send.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, &record_completion, &seen, TRUE, TRUE, TRUE);
    lower_driver.status = STATUS_SUCCESS;
    EXPECT_EQ(IofCallDriver(lower(), irp), STATUS_SUCCESS);
    EXPECT_EQ(seen.calls, 2);
    IoFreeIrp(irp);
    // The ledger tracks the IRP from allocation to IoFreeIrp. Both sends left it with the owner,
    // so this single free empties the ledger.
    EXPECT_EQ(machine.ledger().count(), 0u);
}

TEST_F(IoTest, PendedIrpCompletesLaterAtTheLevelOfItsCompleterWithPendingReturned) {
    Seen seen;
    IRP* irp = prepared(&seen);
    lower_driver.on_dispatch = [&](IRP* pended) {
        // The IRP must be marked before STATUS_PENDING is returned; the pending_without_mark
        // misuse shows IofCallDriver catching a missing mark.
        IoMarkIrpPending(pended);
        machine.schedule_after(host::kNsPerMs, DISPATCH_LEVEL, 1, "late completion", [pended] {
            pended->IoStatus.Status = STATUS_SUCCESS;
            IofCompleteRequest(pended, IO_NO_INCREMENT);
        });
        return STATUS_PENDING;
    };
    EXPECT_EQ(IofCallDriver(lower(), irp), STATUS_PENDING);
    EXPECT_EQ(seen.calls, 0);
    // Runs the queued work, advancing the machine's clock, and that work completes the IRP.
    machine.run_until_idle();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.pending_returned);
    // The routine runs at the scheduled completion's level, not at the PASSIVE_LEVEL of the test
    // that sent the IRP.
    EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
    // The routine answered STATUS_MORE_PROCESSING_REQUIRED, so the IRP is still the owner's to
    // free.
    IoFreeIrp(irp);
}

// One row of the condition table: the lower's completion status, whether the Cancel flag is set,
// the three IoSetCompletionRoutine flags, and whether the routine should run.
struct RoutineCondition {
    const char* name;
    NTSTATUS status;
    bool cancel;
    BOOLEAN on_success, on_error, on_cancel;
    bool expect_called;
};

// Lets gtest print a parameter by its name in failure messages.
void PrintTo(const RoutineCondition& condition, std::ostream* out) { *out << condition.name; }

class CompletionConditionTest : public IoTest, public ::testing::WithParamInterface<RoutineCondition> {};

// Without its routine the owner's IRP travels past it; a built IRP makes that visible without a violation.
TEST_P(CompletionConditionTest, RoutineRunsOnlyForTheOutcomesItAskedFor) {
    const RoutineCondition& condition = GetParam();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    IRP* irp = IoBuildDeviceIoControlRequest(0x1234, lower(), nullptr, 0, nullptr, 0, TRUE, &event, &io_status);
    ASSERT_NE(irp, nullptr);
    Seen seen;
    seen.answer = STATUS_SUCCESS;  // let the I/O manager finish it
    IoSetCompletionRoutine(irp, &record_completion, &seen, condition.on_success, condition.on_error,
                           condition.on_cancel);
    // The cancel rows set the flag together with STATUS_CANCELLED; the other rows leave it clear.
    irp->Cancel = condition.cancel ? TRUE : FALSE;
    lower_driver.status = condition.status;
    EXPECT_EQ(IofCallDriver(lower(), irp), condition.status);
    EXPECT_EQ(seen.calls, condition.expect_called ? 1 : 0);
    // The status reaches the caller's IO_STATUS_BLOCK and the event is signalled, whether or not
    // the routine ran, because a routine that did run answers STATUS_SUCCESS.
    EXPECT_EQ(io_status.Status, condition.status);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(machine.ledger().count(), 0u);  // the I/O manager freed it
}

// Each not_asked row turns on the other two conditions, so only the matching flag being off keeps
// the routine silent. For example, success_not_asked completes with STATUS_SUCCESS while on_error
// and on_cancel are TRUE. The final lambda names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Conditions, CompletionConditionTest,
    ::testing::Values(RoutineCondition{"success_asked", STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
                      RoutineCondition{"success_not_asked", STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
                      RoutineCondition{"error_asked", STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, true},
                      RoutineCondition{"error_not_asked", STATUS_UNSUCCESSFUL, false, TRUE, FALSE, TRUE, false},
                      RoutineCondition{"cancel_asked", STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
                      RoutineCondition{"cancel_not_asked", STATUS_CANCELLED, true, TRUE, FALSE, FALSE, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IoTest, SynchronousRequestWaitsForAPendedCompletionAndCarriesItsStatus) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    int input = 7;
    // The TRUE argument makes this an internal device control carrying the address of input, with
    // no output buffer. The scripted lower never looks at the control code.
    IRP* irp = IoBuildDeviceIoControlRequest(0x220003, lower(), &input, sizeof input, nullptr, 0, TRUE, &event,
                                             &io_status);
    ASSERT_NE(irp, nullptr);
    const IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    EXPECT_EQ(next->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(next->Parameters.DeviceIoControl.IoControlCode, 0x220003u);
    // The input buffer's own address lands in Type3InputBuffer, as the pointer equality shows.
    EXPECT_EQ(next->Parameters.DeviceIoControl.Type3InputBuffer, &input);
    lower_driver.on_dispatch = [&](IRP* pended) {
        IoMarkIrpPending(pended);
        // Completes 5 ms later with an error status and an Information of 3, and both must reach
        // the caller's IO_STATUS_BLOCK.
        machine.schedule_after(5 * host::kNsPerMs, DISPATCH_LEVEL, 0, "slow bus", [pended] {
            pended->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
            pended->IoStatus.Information = 3;
            IofCompleteRequest(pended, IO_NO_INCREMENT);
        });
        return STATUS_PENDING;
    };
    ASSERT_EQ(IofCallDriver(lower(), irp), STATUS_PENDING);
    // Nothing else runs the scheduled completion here, so the wait must let the machine run it.
    // That is why the clock afterwards reads exactly 5 ms. The wait itself returns STATUS_SUCCESS;
    // the request's outcome is read from io_status.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(io_status.Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(io_status.Information, 3u);
    EXPECT_EQ(machine.now_ns(), 5 * host::kNsPerMs);
    EXPECT_EQ(machine.ledger().count(), 0u);
}

// The Ethernet driver reads configuration space through the lower device object with a PnP IRP.
TEST_F(IoTest, ConfigurationSpaceReadTravelsAsAPnpIrpWithItsReadWriteConfigParameters) {
    const std::uint8_t config_space[8] = {0x86, 0x80, 0x3A, 0x15, 0x06, 0x04, 0x10, 0x00};
    // Serves IRP_MN_READ_CONFIG from config_space by copying Length bytes from Offset into the
    // caller's buffer. Any other minor function or space fails with STATUS_INVALID_DEVICE_REQUEST.
    lower_driver.on_dispatch = [&](IRP* irp) {
        const IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(location->MajorFunction, IRP_MJ_PNP);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);  // preset by the sender
        NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
        if (location->MinorFunction == IRP_MN_READ_CONFIG &&
            location->Parameters.ReadWriteConfig.WhichSpace == PCI_WHICHSPACE_CONFIG) {
            std::memcpy(location->Parameters.ReadWriteConfig.Buffer,
                        config_space + location->Parameters.ReadWriteConfig.Offset,
                        location->Parameters.ReadWriteConfig.Length);
            irp->IoStatus.Information = location->Parameters.ReadWriteConfig.Length;
            status = STATUS_SUCCESS;
        }
        irp->IoStatus.Status = status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    // Built with no buffer. The read-config parameters are written into the next stack location
    // afterwards, and the lower reads them there as its current location.
    IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, lower(), nullptr, 0, nullptr, &event, &io_status);
    ASSERT_NE(irp, nullptr);
    std::uint32_t word = 0;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_READ_CONFIG;
    next->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
    next->Parameters.ReadWriteConfig.Buffer = &word;
    next->Parameters.ReadWriteConfig.Offset = 4;
    next->Parameters.ReadWriteConfig.Length = 4;
    // The sender presets STATUS_NOT_SUPPORTED, and the lower checks this before overwriting it.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    EXPECT_EQ(IofCallDriver(lower(), irp), STATUS_SUCCESS);
    EXPECT_EQ(io_status.Status, STATUS_SUCCESS);
    // Offset 4 and length 4 copy table bytes 4 to 7 into word. Read lowest byte first, as on a
    // little-endian host, they give 0x00100406.
    EXPECT_EQ(word, 0x00100406u);
}

TEST_F(IoTest, CancelRunsTheLowerDriversCancelRoutineOnlyWhileOneIsSet) {
    Seen seen;
    IRP* irp = prepared(&seen);
    // Pends the IRP with a cancel routine set and never completes it, so only cancellation can
    // finish it.
    lower_driver.on_dispatch = [](IRP* pended) {
        IoMarkIrpPending(pended);
        IoSetCancelRoutine(pended, &host::BusDevice::cancel_routine);
        return STATUS_PENDING;
    };
    ASSERT_EQ(IofCallDriver(lower(), irp), STATUS_PENDING);
    // Returns TRUE because a cancel routine was set. The lower's cancel_irp then runs once and
    // completes the IRP as cancelled, and record_completion sees that.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(lower_driver.cancels, 1);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, STATUS_CANCELLED);
    EXPECT_TRUE(irp->Cancel);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // the cancel spin lock was given back

    // Taken back: nothing to cancel any more.
    EXPECT_FALSE(IoCancelIrp(irp));
    // The second IoCancelIrp found no cancel routine, so cancel_irp was not called again.
    EXPECT_EQ(lower_driver.cancels, 1);
    IoFreeIrp(irp);
}

TEST_F(IoTest, FaultPlanFailsIrpAllocationAndBuildingByName) {
    // A named failure hits only the next call to that routine, so the following allocation
    // succeeds.
    machine.faults().fail_call("IoAllocateIrp");
    EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
    IRP* irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    IoFreeIrp(irp);

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    machine.faults().fail_call("IoBuildDeviceIoControlRequest");
    EXPECT_EQ(IoBuildDeviceIoControlRequest(1, lower(), nullptr, 0, nullptr, 0, TRUE, &event, &io_status), nullptr);
    // With allocation number 1 planned to fail, the next IoAllocateIrp returns null too, without
    // being named.
    machine.faults().fail_nth_allocation(1);
    EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
    EXPECT_EQ(machine.ledger().count(), 0u);
}

// One misuse: act performs it on the fixture. The test then expects a violation reported by call,
// with a message containing text.
struct Misuse {
    const char* name;
    std::function<void(IoTest&, host::Machine&)> act;
    const char* call;
    const char* text;
};

void PrintTo(const Misuse& misuse, std::ostream* out) { *out << misuse.name; }

// Re-exports protected fixture members as public so pended_below and the table's lambdas can reach
// them. The lambdas cast their IoTest& back to this type, which is the type the running fixture
// has.
class IoMisuseTest : public IoTest, public ::testing::WithParamInterface<Misuse> {
public:
    using IoTest::lower;
    using IoTest::lower_driver;
    using IoTest::prepared;
};

TEST_P(IoMisuseTest, IsCaughtByTheCallThatSeesIt) {
    // The misuse runs first; expect_violation then checks that the named call reported it.
    GetParam().act(*this, machine);
    expect_violation(GetParam().call, GetParam().text);
}

// Sends a prepared IRP to a lower that marks it pending and keeps it without completing. The IRP
// stays held below for the misuse to act on, and the caller must complete it later.
IRP* pended_below(IoMisuseTest& test, Seen* seen) {
    test.lower_driver.on_dispatch = [](IRP* pended) {
        IoMarkIrpPending(pended);
        return STATUS_PENDING;
    };
    IRP* irp = test.prepared(seen);
    EXPECT_EQ(IofCallDriver(test.lower(), irp), STATUS_PENDING);
    return irp;
}

// Completes the IRP as the lower would. With Seen's default answer, the owner gets it back and
// frees it.
void finish(IRP* irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    IoFreeIrp(irp);
}

const Misuse kMisuses[] = {
    {"double_free",
     [](IoTest&, host::Machine&) {
         IRP* irp = IoAllocateIrp(1, FALSE);
         IoFreeIrp(irp);
         IoFreeIrp(irp);
     },
     "IoFreeIrp", "freed twice"},
    {"free_while_below",
     [](IoTest& base, host::Machine&) {
         auto& test = static_cast<IoMisuseTest&>(base);
         // Static, so the context pointer stored in the IRP stays valid for the whole run.
         static Seen seen;
         IRP* irp = pended_below(test, &seen);
         IoFreeIrp(irp);
         finish(irp);
     },
     "IoFreeIrp", "still holds it"},
    {"sent_again_while_below",
     [](IoTest& base, host::Machine&) {
         auto& test = static_cast<IoMisuseTest&>(base);
         static Seen seen;
         IRP* irp = pended_below(test, &seen);
         IofCallDriver(test.lower(), irp);
         finish(irp);
     },
     "IofCallDriver", "sent again"},
    {"completed_twice",
     [](IoTest& base, host::Machine&) {
         auto& test = static_cast<IoMisuseTest&>(base);
         static Seen seen;
         IRP* irp = pended_below(test, &seen);
         irp->IoStatus.Status = STATUS_SUCCESS;
         IofCompleteRequest(irp, IO_NO_INCREMENT);
         // The first completion already ran the routine and handed the IRP back; the second
         // completion is the one caught.
         IofCompleteRequest(irp, IO_NO_INCREMENT);
         IoFreeIrp(irp);
     },
     "IofCompleteRequest", "completed"},
    {"completed_with_pending",
     [](IoTest& base, host::Machine&) {
         auto& test = static_cast<IoMisuseTest&>(base);
         static Seen seen;
         IRP* irp = pended_below(test, &seen);
         // STATUS_PENDING is not a final status, so completing with it is the violation.
         irp->IoStatus.Status = STATUS_PENDING;
         IofCompleteRequest(irp, IO_NO_INCREMENT);
         IoFreeIrp(irp);
     },
     "IofCompleteRequest", "STATUS_PENDING"},
    {"owner_routine_lets_it_go",
     [](IoTest& base, host::Machine&) {
         auto& test = static_cast<IoMisuseTest&>(base);
         static Seen seen;
         // The routine now answers STATUS_SUCCESS, so completion carries on past the owner of an
         // IRP the owner allocated, and IofCompleteRequest reports this.
         seen.answer = STATUS_SUCCESS;
         IRP* irp = test.prepared(&seen);
         IofCallDriver(test.lower(), irp);
         IoFreeIrp(irp);
     },
     "IofCompleteRequest", "STATUS_MORE_PROCESSING_REQUIRED"},
    {"pending_without_mark",
     [](IoTest& base, host::Machine&) {
         auto& test = static_cast<IoMisuseTest&>(base);
         static Seen seen;
         // Returns STATUS_PENDING without marking or completing the IRP. IofCallDriver reports
         // this on return, and finish then completes the IRP.
         test.lower_driver.on_dispatch = [](IRP*) { return STATUS_PENDING; };
         IRP* irp = test.prepared(&seen);
         IofCallDriver(test.lower(), irp);
         finish(irp);
     },
     "IofCallDriver", "IoMarkIrpPending"},
    {"no_location_left",
     [](IoTest& base, host::Machine&) {
         auto& test = static_cast<IoMisuseTest&>(base);
         IRP* irp = IoAllocateIrp(1, FALSE);
         // The IRP has a single location, and the owner has made it current, so none is left for
         // the lower device.
         IoSetNextIrpStackLocation(irp);  // the owner used its only location itself
         IofCallDriver(test.lower(), irp);
         IoFreeIrp(irp);
     },
     "IofCallDriver", "no stack location"},
    {"build_above_passive",
     [](IoTest& base, host::Machine& m) {
         auto& test = static_cast<IoMisuseTest&>(base);
         KEVENT event;
         KeInitializeEvent(&event, NotificationEvent, FALSE);
         IO_STATUS_BLOCK io_status{};
         // Builds on processor 0 at DISPATCH_LEVEL. The build is refused with null, and the
         // violation names the level.
         m.run_on(0, DISPATCH_LEVEL, [&] {
             EXPECT_EQ(IoBuildDeviceIoControlRequest(1, test.lower(), nullptr, 0, nullptr, 0, TRUE, &event, &io_status),
                       nullptr);
         });
     },
     "IoBuildDeviceIoControlRequest", "DISPATCH"},
};

INSTANTIATE_TEST_SUITE_P(Misuses, IoMisuseTest, ::testing::ValuesIn(kMisuses),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs without the fixture so the machine's destruction can be observed. The IRP is never freed,
// so ending the block reports it once to CapturedFailures.
TEST(IoLedgerTest, AnIrpLeftOutstandingIsReportedWhenTheMachineEnds) {
    CapturedFailures failures;
    {
        host::Machine machine;
        ASSERT_NE(IoAllocateIrp(2, FALSE), nullptr);
    }
    ASSERT_EQ(failures.messages.size(), 1u);
    EXPECT_NE(failures.messages[0].find("'Irp '"), std::string::npos) << failures.messages[0];
    EXPECT_NE(failures.messages[0].find("(irp)"), std::string::npos) << failures.messages[0];
}

}  // namespace io_test
