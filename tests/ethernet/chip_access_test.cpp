// Register and window access, status fields, chip locks and the management processor's locks and channels.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/phy.h"
#include "chip_bench.h"

namespace chip_access_test {

using chip_test::board_of;
using chip_test::ChipBench;
using chip_test::ChipFunction;

// Builds the board every ManagedBench starts from unless a test passes its own; the device and
// revision pick the chip variant, and callers such as the status-field table lean on the 0x4700
// revision 0x001 default when they pass nothing.
devices::EthBoard management_board(std::uint16_t device = 0x4700, std::uint32_t revision = 0x001) {
    auto board = chip_test::board_with_phy(device, revision, 0x2A00C010);
    board.chip.boot_config = 1u << 21;  // management firmware enabled
    return board;
}

// A probed chip with a management processor.
struct ManagedBench : ChipBench {
    // Probing in the constructor means a test on this bench starts with the chip already probed
    // and management enabled; the checks are EXPECT, not ASSERT, so a failed probe is reported and
    // the test still runs.
    explicit ManagedBench(const devices::EthBoard& board = management_board()) : ChipBench(board) {
        EXPECT_EQ(hw_probe(ctx()), 0u);
        EXPECT_EQ(ctx()->mproc_enabled, 1u);
    }
    // Dereferences without a check, so it needs a board whose chip has a management processor, as
    // management_board arranges.
    devices::EthMproc& mproc() { return *chip().mproc(); }
};

// ---- Registers and windows ----

TEST(ChipAccess, WindowsGoThroughTheirConfigurationRegisters) {
    // Clearing the traces after the probe leaves only the four calls' configuration writes. Each
    // write puts an address and then data (0x78 then 0x80 for registers, 0x7c then 0x84 for NIC
    // memory), while each read writes only the address register, so four calls give six offsets.
    ChipBench bench(board_of(0x4640));
    ASSERT_EQ(hw_probe(bench.ctx()), 0u);
    bench.device().clear_traces();
    reg_write_indirect(bench.ctx(), 0x6800, 0x1234);
    nic_mem_write(bench.ctx(), 0x3000, 0xcafe);
    EXPECT_EQ(nic_mem_read(bench.ctx(), 0x3000), 0xcafeu);
    EXPECT_EQ(reg_read_indirect(bench.ctx(), 0x6800), 0x1234u);
    std::vector<std::uint32_t> offsets;
    for (const auto& write : bench.device().config_trace()) offsets.push_back(write.offset);
    EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0x78, 0x80, 0x7c, 0x84, 0x7c, 0x78}));
    EXPECT_EQ(bench.device().nic_memory(0x3000), 0xcafeu);
}

// The 0x77 sentinel in reg_readback shows the dropped write to 0x400 neither reached the device
// nor updated the read-back; the write to 0x404 shows only some registers are dropped while the
// PHY is absent.
TEST(ChipAccess, AbsentPhyDropsMacModeWrites) {
    ChipBench bench(board_of(0x4640));
    ASSERT_EQ(hw_probe(bench.ctx()), 0u);
    bench.ctx()->phy_absent = 1;
    bench.ctx()->reg_readback = 0x77;
    bench.device().clear_traces();
    reg_write(bench.ctx(), 0x400, 0x8);
    EXPECT_TRUE(bench.device().write_trace().empty());
    EXPECT_EQ(bench.ctx()->reg_readback, 0x77u);
    reg_write(bench.ctx(), 0x404, 0x18);
    EXPECT_EQ(bench.device().writes_to(0x404), std::vector<std::uint32_t>{0x18});
}

// 0x3610 never settles, so each call runs to its limit: the probe used reads 1 to 201 and this
// call reads 202 to 402, and the value has moved once per read after the first, giving 0x1000 +
// 401. 0x3618 settles after three moves, so it returns 0x2003.
TEST(ChipAccess, StableReadOnTovakGivesUpAfterAHundredRounds) {
    auto board = board_of(0x4780, 0x001);
    board.chip.registers[0x3610] = 0x1000;
    board.chip.unstable_reads[0x3610] = 0xffffffff;  // changes on every read
    board.chip.registers[0x3618] = 0x2000;
    board.chip.unstable_reads[0x3618] = 3;           // settles after three moves
    ChipBench bench(board);
    ASSERT_EQ(hw_probe(bench.ctx()), 0u);
    // One read, then two per round: a call ends on its 201st read. The probe's own read took the first 201.
    EXPECT_EQ(reg_read(bench.ctx(), 0x3610), 0x1000u + 401);
    EXPECT_EQ(reg_read(bench.ctx(), 0x3618), 0x2003u);
}

// Runs once with a boot code that answers the stable-read request and once with one that stays
// silent. stable_read_unanswered is zeroed after the probe because the probe's own reads may
// already have set it.
TEST(ChipAccess, StableReadOnRevisionA000PausesTheBootCodeAndStopsAskingOnceItIsSilent) {
    for (bool answers : {true, false}) {
        auto board = board_of(0x46A0, 0x000);
        board.chip.stable_read_answers = answers;
        board.chip.registers[0x703c] = 0xabcd;
        ChipBench bench(board);
        ASSERT_EQ(hw_probe(bench.ctx()), 0u);
        AdapterContext* ctx = bench.ctx();
        bench.device().set_register(0x5000, 0);  // the probe halted processor A; the boot code runs again
        ctx->stable_read_unanswered = 0;
        bench.device().clear_traces();
        const std::uint64_t start = bench.now();
        reg_read(ctx, 0x7014);
        const std::uint64_t first = bench.now() - start;
        EXPECT_EQ(ctx->reg_readback, 0xabcdu);
        EXPECT_EQ(bench.device().nic_memory(0xb50), 0u) << "the mailbox is cleared after the read";
        // The first configuration write is 0x7c, the NIC-memory window address, as the window test
        // above shows: the read starts by going to the mailbox.
        ASSERT_GE(bench.device().config_trace().size(), 2u);
        EXPECT_EQ(bench.device().config_trace()[0].offset, 0x7cu);
        reg_read(ctx, 0x7014);
        const std::uint64_t second = bench.now() - start - first;
        // Times are in nanoseconds: 5000 polls of 100 us give the 500 ms floor for the silent
        // case; once the flag is set, the second read returns in under 1 ms.
        if (answers) {
            EXPECT_LT(first, 200'000u);
            EXPECT_EQ(ctx->stable_read_unanswered, 0u);
        } else {
            EXPECT_GE(first, 500'000'000u) << "5000 polls of 100 us";
            EXPECT_LT(second, 1'000'000u) << "the same operation does not wait again";
            EXPECT_EQ(ctx->stable_read_unanswered, 1u);
        }
    }
}

// ---- Status fields and chip locks ----

TEST(ChipAccess, PairedLegacyFunctionsSeeEachOthersStatusWordAndShareTheChipLock) {
    // The second function is the same board with another last MAC byte; share_chip_with makes both
    // see one chip, so each reads the other's status word and both contend for the same chip lock.
    auto board0 = board_of(0x4620, 0x003);
    auto board1 = board0;
    board1.mac_address[5] = 0x21;
    ChipBench bench(board0);
    ChipFunction second(bench.ndis, board1);
    second.device->share_chip_with(bench.device());
    ASSERT_EQ(hw_probe(bench.ctx()), 0u);
    ASSERT_EQ(hw_probe(second.ctx), 0u);
    function_state_set(bench.ctx(), 0x5);
    function_state_set(second.ctx, 0x3);
    ULONG own = 0;
    ULONG other = 0;
    function_state_get(bench.ctx(), &own);
    other_function_states_read(bench.ctx(), &other);
    EXPECT_EQ(own, 0x5u);
    EXPECT_EQ(other, 0x3u);

    // The legacy acquire saves the holder's status word (0x5) in function_state_saved; the restore
    // below writes it back after the word is zeroed, and until then the other function's acquire
    // at DISPATCH_LEVEL fails.
    hw_lock_acquire_legacy(bench.ctx());
    EXPECT_EQ(bench.ctx()->function_state_saved, 0x5u);
    // The holder stalls for hundreds of microseconds: it holds the chip at PASSIVE_LEVEL, and the other function
    // at DISPATCH_LEVEL is refused rather than left spinning.
    EXPECT_EQ(bench.machine.irql(), PASSIVE_LEVEL);
    bench.machine.run_on(0, DISPATCH_LEVEL, [&] { EXPECT_EQ(hw_lock_acquire(second.ctx), NDIS_STATUS_FAILURE); });
    function_state_set(bench.ctx(), 0);  // a reset clears it
    function_state_restore(bench.ctx());
    bench.machine.run_on(0, DISPATCH_LEVEL, [&] {
        EXPECT_EQ(hw_lock_acquire(second.ctx), NDIS_STATUS_SUCCESS);
        hw_lock_release(second.ctx);
    });
    function_state_get(bench.ctx(), &own);
    EXPECT_EQ(own, 0x5u);
}

// Each row gives where a function's status field lives: a management word (offset 0x8) or, for
// 0x4720, register 0x344c, and the bit shift of that function's field, 4 for function 0, 8 for
// function 1, 16 for function 3.
TEST(ChipAccess, StatusFieldsOfTheManagementChipsSitInTheirFunctionsBits) {
    struct Row {
        std::uint16_t device;
        std::uint32_t revision;
        unsigned function;
        std::uint32_t word_offset;  // management word, or register for Dunmo
        bool in_register;
        unsigned shift;
    };
    for (Row row : {Row{0x4700, 0x001, 0, 0x8, false, 4}, Row{0x4700, 0x001, 1, 0x8, false, 8},
                    Row{0x4710, 0x001, 3, 0x8, false, 16}, Row{0x4720, 0x001, 1, 0x344c, true, 8}}) {
        auto board = management_board(row.device, row.revision);
        board.chip.pci_function = row.function;
        ChipBench bench(board);
        ASSERT_EQ(hw_probe(bench.ctx()), 0u);
        ASSERT_EQ(bench.ctx()->pci_function, row.function);
        // Another function's field is set already.
        const std::uint32_t other_shift = row.shift == 4 ? 8 : 4;
        if (row.in_register) {
            bench.device().set_register(row.word_offset, 1u << other_shift);
        } else {
            bench.chip().mproc()->set_word(row.word_offset, 1u << other_shift);
        }
        function_state_set(bench.ctx(), 2);
        const std::uint32_t word = row.in_register ? bench.device().register_value(row.word_offset)
                                                   : bench.chip().mproc()->word(row.word_offset);
        EXPECT_EQ(word, (2u << row.shift) | (1u << other_shift)) << row.device << " function " << row.function;
        ULONG own = 9;
        ULONG others = 9;
        function_state_get(bench.ctx(), &own);
        other_function_states_read(bench.ctx(), &others);
        EXPECT_EQ(own, 2u);
        EXPECT_EQ(others, 1u);
        // The write to 0x10008 shows that on this chip function 1 reaches the management word
        // through the window rather than directly.
        if (row.device == 0x4700 && row.function == 1) {
            EXPECT_FALSE(bench.device().writes_to(0x10008).empty()) << "function 1 reaches it through the window";
        }
    }
}

// With phy_access_mode 2 every call here returns without touching the chip: the read count is
// unchanged, no write is traced, the 0x77 sentinel survives the get, and the lock calls report
// success with no request on lock 4, the lock the event tests treat as the event lock.
TEST(ChipAccess, ManagementUnusableLeavesStatusFieldsAndLocksAlone) {
    ManagedBench bench;
    bench.ctx()->phy_access_mode = 2;
    bench.device().clear_traces();
    const std::uint64_t reads = bench.device().register_reads();
    ULONG state = 0x77;
    function_state_get(bench.ctx(), &state);
    function_state_set(bench.ctx(), 1);
    EXPECT_EQ(state, 0x77u);
    EXPECT_EQ(mproc_lock_acquire(bench.ctx(), MPROC_LOCK_EVENT, MPROC_LOCK_DRIVER_BIT), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mproc_lock_release(bench.ctx(), MPROC_LOCK_EVENT, MPROC_LOCK_DRIVER_BIT), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bench.device().register_reads(), reads);
    EXPECT_TRUE(bench.device().write_trace().empty());
    EXPECT_EQ(bench.mproc().lock_requests(4), 0u);
}

// Three phases on lock 6: a plain grant and release, a refusal with no request when mproc_enabled
// is 0, and a time-out while the firmware holds the lock.
TEST(ChipAccess, ManagementLockGrantedRefusedAndTimedOut) {
    ManagedBench bench;
    AdapterContext* ctx = bench.ctx();
    // Granted.
    EXPECT_EQ(mproc_lock_acquire(ctx, 6, MPROC_LOCK_DRIVER_BIT), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bench.mproc().lock_grant(6, bench.now()), chip_test::kDriverLockBit);
    EXPECT_EQ(mproc_lock_release(ctx, 6, MPROC_LOCK_DRIVER_BIT), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bench.mproc().lock_grant(6, bench.now()), 0u);

    // Refused: the firmware is not enabled.
    ctx->mproc_enabled = 0;
    EXPECT_EQ(mproc_lock_acquire(ctx, 6, MPROC_LOCK_DRIVER_BIT), NDIS_STATUS_FAILURE);
    EXPECT_EQ(bench.mproc().lock_requests(6), 0u);
    ctx->mproc_enabled = 1;

    // Timed out: the firmware keeps the lock for a second; the driver gives up after 30,000 polls of 3 us and
    // withdraws its request, so the late hand-over does not go to it.
    bench.mproc().firmware_hold_lock(6, bench.now(), bench.now() + 1'000'000'000ull);
    // 30,000 polls of 3 us is 90 ms, the floor checked below. After the time-out only the
    // firmware's request bit is left, and once the firmware lets go a second later the lock goes
    // to nobody, so the driver's grant count stays at the single grant from the first phase.
    const std::uint64_t start = bench.now();
    EXPECT_EQ(mproc_lock_acquire(ctx, 6, MPROC_LOCK_DRIVER_BIT), NDIS_STATUS_FAILURE);
    EXPECT_GE(bench.now() - start, 90'000'000u);
    EXPECT_EQ(bench.mproc().lock_requests(6), devices::EthMproc::kFirmwareRequestBit);
    bench.machine.stall(1'000'000'000ull);
    EXPECT_EQ(bench.mproc().lock_grant(6, bench.now()), 0u);
    EXPECT_EQ(bench.mproc().grants_to(6, chip_test::kDriverLockBit), 1u) << "only the first, granted request";
}

// On 0x4710 function 3 the probe sets PHY address 4, and MPROC_LOCK_PHY then becomes lock 5; its
// request and grant registers, 0x5014 and 0x5034, are 0x5000 + 4 × 5 and 0x5020 + 4 × 5.
TEST(ChipAccess, PhyLockIsMappedByPhyAddressOnTheMultiFunctionChips) {
    auto board = management_board(0x4710, 0x001);
    board.chip.pci_function = 3;
    ManagedBench bench(board);
    ASSERT_EQ(bench.ctx()->phy_addr, 4u);
    bench.device().clear_traces();
    EXPECT_EQ(mproc_lock_acquire(bench.ctx(), MPROC_LOCK_PHY, MPROC_LOCK_DRIVER_BIT), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bench.mproc().lock_grant(5, bench.now()), chip_test::kDriverLockBit);
    EXPECT_EQ(bench.mproc().request_register(5), 0x5014u);
    EXPECT_EQ(bench.mproc().grant_register(5), 0x5034u);
    mproc_lock_release(bench.ctx(), MPROC_LOCK_PHY, MPROC_LOCK_DRIVER_BIT);
    EXPECT_EQ(bench.mproc().lock_grant(5, bench.now()), 0u);
}

// The chip lock is lock 7, requested with the function's own bit (bit 1, value 0x2, for function
// 1). When the firmware holds it the acquire fails and chip_lock_granted stays 0, so the following
// release sends nothing and the firmware's request is all that remains.
TEST(ChipAccess, ChipLockThatIsNotGrantedIsReportedAndNeverReleased) {
    auto board = management_board(0x4700, 0x001);
    board.chip.pci_function = 1;
    ManagedBench bench(board);
    AdapterContext* ctx = bench.ctx();
    EXPECT_EQ(hw_lock_acquire(ctx), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bench.mproc().lock_grant(7, bench.now()), 0x2u) << "function 1 asks with bit 1";
    hw_lock_release(ctx);
    EXPECT_EQ(bench.mproc().lock_grant(7, bench.now()), 0u);

    bench.mproc().firmware_hold_lock(7, bench.now());
    EXPECT_EQ(hw_lock_acquire(ctx), NDIS_STATUS_FAILURE);
    EXPECT_EQ(ctx->chip_lock_granted, 0u);
    const std::size_t stray = bench.mproc().stray_releases(7);
    hw_lock_release(ctx);
    EXPECT_EQ(bench.mproc().stray_releases(7), stray) << "no release for a lock that was not held";
    EXPECT_EQ(bench.mproc().lock_grant(7, bench.now()), devices::EthMproc::kFirmwareRequestBit);
}

// ---- Events ----

struct EventBuffer {
    // Lays out a header of MPROC_EVENT_HEADER_SIZE bytes followed by the data, with a fixed code
    // of 0x10 and 0x05; the memcpy is skipped for empty data so no pointer from an empty vector is
    // passed to it.
    explicit EventBuffer(std::vector<UCHAR> data, UCHAR event_class = 3) : bytes(MPROC_EVENT_HEADER_SIZE + data.size()) {
        auto* message = reinterpret_cast<MprocEventMessage*>(bytes.data());
        message->code_low = 0x10;
        message->code_high = 0x05;
        message->event_class = event_class;
        message->data_length = static_cast<ULONG>(data.size());
        if (!data.empty()) std::memcpy(bytes.data() + MPROC_EVENT_HEADER_SIZE, data.data(), data.size());
    }
    // Both accessors work on bytes, whose size is fixed at construction, so length() always counts
    // the header plus the data.
    MprocEventMessage* message() { return reinterpret_cast<MprocEventMessage*>(bytes.data()); }
    ULONG length() const { return static_cast<ULONG>(bytes.size()); }
    std::vector<UCHAR> bytes;
};

// The words 0x4600 to 0x460c are filled with 0xee first so that bytes the event leaves as padding
// show up as zeros rather than as leftovers.
TEST(ChipAccess, EventCarriesEveryByteOfItsDataAndIsAcknowledged) {
    ManagedBench bench(management_board(0x4730, 0x001));
    for (std::uint32_t offset = 0x4600; offset < 0x4610; offset += 4) bench.mproc().set_word(offset, 0xeeeeeeee);
    EventBuffer event({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(mproc_send_event(bench.ctx(), event.message(), event.length()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(event.message()->status, 0u);
    ASSERT_EQ(bench.mproc().events().size(), 2u);  // the probe's driver-state event came first
    const auto& posted = bench.mproc().events()[1];
    // The word packs a top bit with the class and the two code bytes: 0x80000000 | 3 << 16 | 0x05
    // << 8 | 0x10 = 0x80030510.
    EXPECT_EQ(posted.word, 0x80030510u);
    EXPECT_EQ(posted.length, 6u);
    EXPECT_EQ(posted.data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    // Six data bytes fill the word at 0x4600 with bytes 1 to 4; the word at 0x4604 takes 5 and 6
    // in its low bytes and zeros above, giving 0x00000605.
    EXPECT_EQ(bench.mproc().word(0x4604), 0x00000605u) << "the last word is padded with zeros";
    EXPECT_TRUE(bench.mproc().complaints().empty());
}

// Each row prepares one refusal and expects the call's result and the status it writes into the
// message; buffer_short_by passes a length smaller than the buffer, so the message's data length
// runs past what the caller gave.
TEST(ChipAccess, EventRefusalsSetTheirStatusAndTakeNoLockOrReleaseIt) {
    struct Row {
        const char* name;
        std::function<void(devices::EthMproc&, std::uint64_t)> prepare;
        std::vector<UCHAR> data;
        ULONG buffer_short_by;
        NDIS_STATUS result;
        ULONG status;
    };
    const std::vector<Row> rows = {
        {"longer_than_the_area", [](devices::EthMproc& m, std::uint64_t) { m.set_word(0x4020, 4); },
         std::vector<UCHAR>(6, 0x11), 0, NDIS_STATUS_INVALID_LENGTH, 17},
        {"area_beyond_the_mapping", [](devices::EthMproc& m, std::uint64_t) { m.set_word(0x401c, 0xbff8); },
         std::vector<UCHAR>(8, 0x11), 0, NDIS_STATUS_INVALID_LENGTH, 17},
        {"length_beyond_the_buffer", [](devices::EthMproc&, std::uint64_t) {}, std::vector<UCHAR>(8, 0x11), 4,
         NDIS_STATUS_INVALID_LENGTH, 17},
        {"firmware_not_ready", [](devices::EthMproc& m, std::uint64_t) { m.set_word(0x400c, 0); }, {}, 0,
         NDIS_STATUS_FAILURE, 19},
        {"previous_event_pending", [](devices::EthMproc& m, std::uint64_t) { m.set_word(0x4300, 0x80000001); }, {},
         0, NDIS_STATUS_FAILURE, 19},
        {"lock_not_granted",
         [](devices::EthMproc& m, std::uint64_t now) { m.firmware_hold_lock(4, now); }, {}, 0, NDIS_STATUS_FAILURE,
         3},
    };
    for (const Row& row : rows) {
        ManagedBench bench(management_board(0x4730, 0x001));
        row.prepare(bench.mproc(), bench.now());
        const std::size_t events = bench.mproc().events().size();
        const std::size_t grants = bench.mproc().grants_to(4, chip_test::kDriverLockBit);
        EventBuffer event(row.data);
        EXPECT_EQ(mproc_send_event(bench.ctx(), event.message(), event.length() - row.buffer_short_by), row.result)
            << row.name;
        EXPECT_EQ(event.message()->status, row.status) << row.name;
        // The 1 ms stall gives the firmware time to post anything the refusal let through, so the
        // unchanged event count means nothing was posted late.
        bench.machine.stall(1'000'000);
        EXPECT_EQ(bench.mproc().events().size(), events) << row.name;
        // Only the pending-event row gets as far as taking lock 4, and it takes it once and gives
        // it back; every other row is refused before asking, and in all rows lock 4 ends free.
        const bool locked = row.status == 19 && std::string(row.name) == "previous_event_pending";
        EXPECT_EQ(bench.mproc().grants_to(4, chip_test::kDriverLockBit), grants + (locked ? 1 : 0)) << row.name;
        EXPECT_NE(bench.mproc().lock_grant(4, bench.now()), chip_test::kDriverLockBit) << row.name << ": lock 4 is free";
        EXPECT_TRUE(bench.mproc().complaints().empty()) << row.name;
    }
}

// The firmware never acknowledges: revision 121 fails the call with status 16 in the message,
// while revision 120 is not waited on and the call succeeds.
TEST(ChipAccess, EventThatIsNeverAcknowledgedFailsWithStatus16UnlessTheFirmwareIsOld) {
    for (std::uint32_t revision : {121u, 120u}) {
        auto board = management_board(0x4730, 0x001);
        board.chip.mproc.acknowledges = false;
        board.chip.mproc.firmware_revision = revision;
        ChipBench bench(board);
        EXPECT_EQ(hw_probe(bench.ctx()), 0u);
        EventBuffer event({});
        const NDIS_STATUS status = mproc_send_event(bench.ctx(), event.message(), event.length());
        if (revision > 120) {
            EXPECT_EQ(status, NDIS_STATUS_FAILURE);
            EXPECT_EQ(event.message()->status, 16u);
        } else {
            EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        }
    }
}

// ---- Management memory commands and records ----

TEST(ChipAccess, MemoryCommandsStayInsideTheDataArea) {
    ManagedBench bench(management_board(0x4730, 0x001));
    auto& shared = bench.mproc().shared_memory();
    // The i × 7 pattern gives neighbouring bytes different values, so a chunk copied to or from
    // the wrong offset fails the comparison.
    for (std::size_t i = 0; i < shared.size(); ++i) shared[i] = static_cast<std::uint8_t>(i * 7);
    // A read longer than the area comes in chunks of the area less its 8-byte header.
    std::vector<UCHAR> read(0x900 + 3, 0);
    // 0x903 bytes do not fit in one command: the first carries 0x7f8 (a 0x800 area less its 8-byte
    // header) and the second the remaining 0x10b, hence two commands.
    EXPECT_EQ(mproc_mem_read(bench.ctx(), read.data(), 0x100, static_cast<ULONG>(read.size())), 0u);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), shared.begin() + 0x100));
    ASSERT_EQ(bench.mproc().memory_commands().size(), 2u);
    EXPECT_EQ(bench.mproc().memory_commands()[0].length, 0x7f8u);
    for (const auto& command : bench.mproc().memory_commands()) EXPECT_FALSE(command.refused);

    std::vector<UCHAR> write(0x7f8, 0x5a);
    // Writes are not split into chunks, so 0x7f8 + 4 bytes is refused outright while exactly 0x7f8
    // fits behind the header.
    EXPECT_EQ(mproc_mem_write(bench.ctx(), write.data(), 0x10, 0x7f8 + 4), 1u) << "does not fit behind the header";
    EXPECT_EQ(mproc_mem_write(bench.ctx(), write.data(), 0x10, 0x7f8), 0u);
    EXPECT_EQ(shared[0x10], 0x5a);
    EXPECT_EQ(shared[0x10 + 0x7f7], 0x5a);

    bench.mproc().set_word(0x401c, 0xc000);  // the published area would leave the 64 KB mapping
    EXPECT_EQ(mproc_mem_read(bench.ctx(), read.data(), 0, 4), 1u);
    EXPECT_TRUE(bench.mproc().complaints().empty());
}

// A published area over the words that describe it, post into it or lock it is refused before any command: a
// command's offset and length words would land on them.
TEST(ChipAccess, AnAreaOverItsOwnControlWordsIsRefused) {
    // The area starts at 0x4000 plus the published offset and runs for the published size; the
    // offset 0x00e4 with size 0x11c ends exactly at 0x4200, where the "HOST" segment begins, and
    // is taken, while size 0x120 reaches one word into it and is refused.
    struct Row {
        std::uint32_t offset, size;
        bool taken;
    };
    const Row rows[] = {
        {0x001c, 0x800, false},   // over its own size word at 0x4020
        {0x0024, 0x800, false},   // over the acknowledgement counter at 0x4078
        {0x0080, 0x800, false},   // over the transmit-filter words 0x40d4-0x40e3
        {0x00e4, 0x11c, true},    // between them and the "HOST" segment
        {0x00e4, 0x120, false},   // one word into the "HOST" segment at 0x4200
        {0x022c, 0xd4, true},     // from the end of the "HOST" segment to the event word
        {0x0304, 0x800, false},   // over the event length at 0x4304
        {0x0308, 0x800, true},
        {0x0800, 0x804, false},   // one word into the lock registers at 0x5000
        {0x1040, 0x800, true},
        {0x2ffc, 0x800, false},   // over the lock registers at 0x7000 and their grants at 0x7020
    };
    for (const Row& row : rows) {
        ManagedBench bench(management_board(0x4700, 0x001));
        bench.mproc().set_word(0x401c, row.offset);
        bench.mproc().set_word(0x4020, row.size);
        std::vector<UCHAR> read(8, 0);
        // A refused area gives 1 from the read and no command at all, and the event is refused
        // with NDIS_STATUS_INVALID_LENGTH, so the same check guards both paths.
        EXPECT_EQ(mproc_mem_read(bench.ctx(), read.data(), 0x100, 8), row.taken ? 0u : 1u) << std::hex << row.offset;
        EXPECT_EQ(bench.mproc().memory_commands().size(), row.taken ? 1u : 0u) << std::hex << row.offset;
        EventBuffer event({1, 2, 3, 4});
        EXPECT_EQ(mproc_send_event(bench.ctx(), event.message(), event.length()),
                  row.taken ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_LENGTH)
            << std::hex << row.offset;
        EXPECT_TRUE(bench.mproc().complaints().empty()) << std::hex << row.offset;
    }
}

// Stores little-endian; there is no bounds check, so callers keep at + 1 inside m.
void put_u16(std::vector<std::uint8_t>& m, std::size_t at, std::uint16_t v) {
    m[at] = static_cast<std::uint8_t>(v);
    m[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Stores little-endian; callers keep at + 3 inside m.
void put_u32(std::vector<std::uint8_t>& m, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Records steer host memory writes, so only records whose areas stay small and apart are taken.
TEST(ChipAccess, RecordScanTakesOnlySaneRecordsAndPublishesTheOffloadWord) {
    // Three 64-byte records are built alike: area A is 64 bytes at 0x400 going to host offset 0,
    // and area B is 64 bytes at 0x500 going to host offset 0x100.
    auto board = management_board(0x4700, 0x001);
    ManagedBench bench(board);
    auto& m = bench.mproc().shared_memory();
    for (std::size_t n = 0; n < 3; ++n) {
        put_u32(m, 64 * n, 0x5253434f);
        put_u16(m, 64 * n + 4, 1);
        put_u32(m, 64 * n + 0x10, 0x100000);
        put_u16(m, 64 * n + 0x14, 0x400);  // area A: 64 bytes at 0x400, host offset 0
        put_u16(m, 64 * n + 0x16, 64);
        put_u16(m, 64 * n + 0x1c, 0);
        put_u16(m, 64 * n + 0x18, 0x500);  // area B: 64 bytes at 0x500, host offset 0x100
        put_u16(m, 64 * n + 0x1a, 64);
        put_u16(m, 64 * n + 0x1e, 0x100);
    }
    // Moving record 1's area B to host offset 0x20 puts it inside area A's host bytes 0 to 0x3f,
    // so that record is refused; record 2's state byte and control block are moved to 0x200 and
    // 0x208, and it is still taken.
    put_u16(m, 64 * 1 + 0x1e, 0x20);         // record 1: area B overlaps area A in host memory
    put_u16(m, 128 + 0x20, 0x200);           // record 2: state byte and control block apart from the areas
    put_u16(m, 128 + 0x22, 0x208);
    bench.ctx()->kw_TCPChecksumOffloadIPv4 = 1;
    mproc_scan_records(bench.ctx());
    EXPECT_EQ(bench.ctx()->mgmt_records_found, 1u);
    EXPECT_EQ(bench.ctx()->mgmt_record_valid[0], 1);
    EXPECT_EQ(bench.ctx()->mgmt_record_valid[1], 0);
    EXPECT_EQ(bench.ctx()->mgmt_record_valid[2], 1);
    // The published offload word lands in record 2's own bytes; with only IPv4 checksum offload
    // set in the keywords it reads 1.
    EXPECT_EQ(m[128 + 0x2c], 1) << "function 0: checksum offload on, large send off";
    EXPECT_EQ(bench.machine.irql(), PASSIVE_LEVEL);
}

// Firmware that withholds its event lock, or never takes the commands: the scan holds the driver-wide spin lock,
// so all its waits end within the stretch a processor may spend at DISPATCH (the machine reports one beyond it).
TEST(ChipAccess, RecordScanGivesUpWithinTheDispatchBudgetWhenTheFirmwareDoesNotAnswer) {
    // One row has the firmware keep lock 4; in the other the firmware takes the lock but never
    // consumes the commands. Both must return in under 10 ms and leave nothing read.
    struct Row {
        const char* name;
        bool withhold_lock;
        bool consumes;
    };
    for (const Row& row : {Row{"event lock withheld", true, true}, Row{"commands never taken", false, false}}) {
        SCOPED_TRACE(row.name);
        auto board = management_board(0x4700, 0x001);
        board.chip.mproc.consumes = row.consumes;
        ManagedBench bench(board);
        auto& m = bench.mproc().shared_memory();
        for (std::size_t n = 0; n < 3; ++n) {
            put_u32(m, 64 * n, 0x5253434f);
            put_u16(m, 64 * n + 4, 1);
        }
        if (row.withhold_lock) bench.mproc().firmware_hold_lock(4, bench.now());
        const std::size_t grants = bench.mproc().grants_to(4, chip_test::kDriverLockBit);
        const std::uint64_t start = bench.now();
        mproc_scan_records(bench.ctx());
        EXPECT_LT(bench.now() - start, 10'000'000u);
        EXPECT_EQ(bench.ctx()->mgmt_records_found, 0u) << "nothing was read";
        // mgmt_exchange_deadline is back at 0, lock 4 is not left with the driver, and the IRQL is
        // PASSIVE_LEVEL again after the scan ends.
        EXPECT_EQ(bench.ctx()->mgmt_exchange_deadline, 0u) << "the budget closes with the scan";
        EXPECT_NE(bench.mproc().lock_grant(4, bench.now()), chip_test::kDriverLockBit) << "lock 4 is not left held";
        if (row.withhold_lock) {
            EXPECT_EQ(bench.mproc().grants_to(4, chip_test::kDriverLockBit), grants);
        }
        EXPECT_EQ(bench.machine.irql(), PASSIVE_LEVEL);
    }
}

// At DISPATCH_LEVEL a management lock is waited for 1,000 polls of 3 us; below it for 30,000.
TEST(ChipAccess, ManagementLockWaitsLessAtDispatch) {
    // 1,000 polls of 3 us take 3 ms, so the DISPATCH_LEVEL wait lands between 3 and 10 ms; the
    // 30,000 polls below take at least 90 ms.
    ManagedBench bench(management_board(0x4730, 0x001));
    bench.mproc().firmware_hold_lock(6, bench.now());
    std::uint64_t start = bench.now();
    bench.machine.run_on(0, DISPATCH_LEVEL, [&] {
        EXPECT_EQ(mproc_lock_acquire(bench.ctx(), 6, MPROC_LOCK_DRIVER_BIT), NDIS_STATUS_FAILURE);
    });
    EXPECT_GE(bench.now() - start, 3'000'000u);
    EXPECT_LT(bench.now() - start, 10'000'000u);
    start = bench.now();
    EXPECT_EQ(mproc_lock_acquire(bench.ctx(), 6, MPROC_LOCK_DRIVER_BIT), NDIS_STATUS_FAILURE);
    EXPECT_GE(bench.now() - start, 90'000'000u);
}

// The record sets bits 1 and 2 at offset 4, requests service at 0x0c and points area B at 16 bytes
// at 0x500; the host area is attached only after the scan has taken the record.
TEST(ChipAccess, PeriodicExchangeServesRequestsIntoTheHostAreas) {
    ManagedBench bench(management_board(0x4700, 0x001));
    auto& m = bench.mproc().shared_memory();
    put_u32(m, 0, 0x5253434f);
    put_u16(m, 4, 1 | 2);
    put_u32(m, 0x0c, 1);  // service requested
    put_u32(m, 0x10, 0x100000);
    put_u16(m, 0x18, 0x500);
    put_u16(m, 0x1a, 16);
    for (int i = 0; i < 16; ++i) m[0x500 + i] = static_cast<std::uint8_t>(0xa0 + i);
    mproc_scan_records(bench.ctx());
    ASSERT_EQ(bench.ctx()->mgmt_record_valid[0], 1);
    std::array<UCHAR, 16> host_area{};
    bench.ctx()->mgmt_area_b[0] = host_area.data();
    bench.ctx()->mgmt_area_b_length[0] = 16;

    // The first exchange runs while the adapter is not running and copies nothing; once
    // AdapterState is running the 16 bytes 0xa0 to 0xaf arrive and the request word is cleared.
    mproc_periodic_exchange(bench.ctx());
    EXPECT_EQ(host_area[0], 0) << "nothing while the adapter is not running";
    bench.ctx()->AdapterState = ADAPTER_STATE_RUNNING;
    mproc_periodic_exchange(bench.ctx());
    EXPECT_EQ(host_area[0], 0xa0);
    EXPECT_EQ(host_area[15], 0xaf);
    EXPECT_EQ(m[0x0c], 0) << "the request is cleared";
    // Detaching the pointer before host_area goes out of scope keeps any later exchange during
    // teardown from writing into a dead stack array.
    bench.ctx()->mgmt_area_b[0] = nullptr;
}

// The record's length is the firmware's word; the copy never runs past what the host mapped for the area.
TEST(ChipAccess, PeriodicExchangeCopiesNoMoreThanTheAreaMapped) {
    ManagedBench bench(management_board(0x4700, 0x001));
    auto& m = bench.mproc().shared_memory();
    put_u32(m, 0, 0x5253434f);
    put_u16(m, 4, 1 | 2);
    put_u32(m, 0x0c, 1);
    put_u32(m, 0x10, 0x100000);
    put_u16(m, 0x18, 0x500);
    put_u16(m, 0x1a, 16);  // the record asks for 16 bytes
    for (int i = 0; i < 16; ++i) m[0x500 + i] = static_cast<std::uint8_t>(0xa0 + i);
    mproc_scan_records(bench.ctx());
    ASSERT_EQ(bench.ctx()->mgmt_record_valid[0], 1);
    std::array<UCHAR, 16> host_area{};
    bench.ctx()->mgmt_area_b[0] = host_area.data();
    bench.ctx()->mgmt_area_b_length[0] = 8;  // 8 were mapped
    bench.ctx()->AdapterState = ADAPTER_STATE_RUNNING;
    mproc_periodic_exchange(bench.ctx());
    EXPECT_EQ(host_area[7], 0xa7);
    EXPECT_EQ(host_area[8], 0) << "a byte past the mapping was written";
    bench.ctx()->mgmt_area_b[0] = nullptr;
}

// Each of up to three dot-separated numbers fills one byte from the top, with missing parts zero:
// "15.6" becomes 0x0f060000. A part above 255, a non-digit, a fourth part or an empty string gives
// 0.
TEST(ChipAccess, VersionStringBecomesTheFirmwaresVersionWordOnlyWhenItIsOne) {
    struct Row {
        const char* text;
        ULONG word;
    };
    for (Row row : {Row{"1.2.3", 0x01020300}, Row{"15.6", 0x0f060000}, Row{"255.0.7", 0xff000700},
                    Row{"256.1.1", 0}, Row{"1.x.3", 0}, Row{"1.2.3.4", 0}, Row{"", 0}}) {
        ChipBench bench(board_of(0x4640));
        AdapterContext* ctx = bench.ctx();
        // The length counts the terminating zero, which is copied into product_version along with
        // the text.
        const std::size_t length = std::strlen(row.text) + 1;
        std::memcpy(ctx->product_version, row.text, length);
        ctx->product_version_length = static_cast<ULONG>(length);
        EXPECT_EQ(parse_version_string(ctx), row.word) << row.text;
    }
}

}  // namespace chip_access_test
