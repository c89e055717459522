// Crash-dump data and the boot firmware table: a simulated crash with adapters open collects each adapter's
// record, a crash during a list change or with little room writes what fits, and the boot adapter is recognised
// from a table found in low memory or through the firmware-table provider.
#include <array>
#include <cstring>

#include "boot_table.h"
#include "eth_fixture.h"
#include "host/bugcheck_host.h"
#include "host/firmware_host.h"
#include "miniport/crash_dump.h"

namespace crash_dump_test {

using eth_test::EthTest;

// Reads four bytes big-endian through at(), so an offset past the end throws std::out_of_range and
// the test fails instead of reading stray memory.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b.at(at)} << 24) | (std::uint32_t{b.at(at + 1)} << 16) | (std::uint32_t{b.at(at + 2)} << 8) |
           b.at(at + 3);
}
// High word first: bytes at..at+3 are the upper 32 bits.
std::uint64_t be64(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

// Keeps every opened controller alive: plug replaces the fixture's nic, so the earlier one is
// moved into older rather than destroyed.
class CrashDumpTest : public EthTest {
protected:
    // Plugs and initialises one more controller; the fixture's nic and adapter name the last one.
    AdapterContext* open_adapter(ULONG reg_dump_size = 0) {
        // Set before plug so that initialize reads the register dump size.
        eth_test::keywords().kw_RegDmpBufSize = reg_dump_size;
        if (nic) older.push_back(std::move(nic));
        plug(eth_test::board(eth_test::kVelka));
        EXPECT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
        // Records each adapter in opening order, which is also the order finish halts them in and
        // the order the dump lists them in.
        adapters.push_back(adapter);
        return context();
    }
    // Returns the bytes of the record whose component is "svxqz1g", the last one if several match,
    // or an empty vector when none does.
    std::vector<std::uint8_t> crash(std::uint32_t max_allowed = 0x20000) {
        std::vector<std::uint8_t> ours;
        for (const host::DumpRecord& r : host::simulate_bugcheck(max_allowed)) {
            if (r.component == "svxqz1g") ours = r.bytes;
        }
        return ours;
    }
    // Halts and unplugs every adapter opened here, then unloads the driver and requires the ledger
    // to hold nothing live.
    void finish() {
        for (host::Adapter* a : adapters) {
            a->halt();
            host::unplug_pci_device(*a);
        }
        driver->unload();
        driver = nullptr;
        EXPECT_EQ(machine.ledger().count(), 0u) << machine.ledger().describe_live();
        expect_clean();
    }
    std::vector<std::unique_ptr<devices::EthController>> older;
    std::vector<host::Adapter*> adapters;
};

TEST_F(CrashDumpTest, ACrashWithAdaptersOpenCollectsEachAdaptersRecord) {
    AdapterContext* first = open_adapter();
    AdapterContext* second = open_adapter();
    const std::vector<std::uint8_t> dump = crash();
    // A 32-byte header plus one 64-byte record per open adapter. The header holds a 4-byte tag and
    // words at 4, 8 (adapter count) and 12 (record size), followed by four words.
    ASSERT_EQ(dump.size(), 32u + 2 * 64u);
    EXPECT_EQ(std::string(dump.begin(), dump.begin() + 4), "SRvx");
    EXPECT_EQ(be32(dump, 4), 3u);
    EXPECT_EQ(be32(dump, 8), 2u);
    EXPECT_EQ(be32(dump, 12), 64u);
    const std::uint32_t version[4] = {15, 6, 1, 2};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(be32(dump, 16 + 4 * i), version[i]);
    const AdapterContext* in_order[2] = {first, second};
    for (std::size_t n = 0; n < 2; ++n) {
        // Each record gives the context address at 0, the dump buffer at 8, its size at 16, vendor
        // and device as 16-bit values at 20 and 22, a tag at 24, and PHY words from 28.
        const std::size_t at = 32 + 64 * n;
        EXPECT_EQ(be64(dump, at), reinterpret_cast<std::uint64_t>(in_order[n])) << n;
        EXPECT_EQ(be64(dump, at + 8), 0u) << "no register dump buffer";
        EXPECT_EQ(be32(dump, at + 16), 0u);
        EXPECT_EQ((dump[at + 20] << 8) | dump[at + 21], in_order[n]->pci_vendor_id);
        EXPECT_EQ((dump[at + 22] << 8) | dump[at + 23], in_order[n]->pci_device_id);
        EXPECT_EQ(std::string(dump.begin() + at + 24, dump.begin() + at + 28), "PhyD");
    }
    // The PHY registers as the last controller's PHY holds them: 0-6, then 9 and 10.
    const unsigned regs[9] = {0, 1, 2, 3, 4, 5, 6, 9, 10};
    for (int i = 0; i < 9; ++i) {
        const std::uint16_t expected = nic->chip().phy().peek(regs[i]);
        if (regs[i] == 1 || regs[i] == 5 || regs[i] == 10) continue;  // latched or resolved from the link partner
        // The second record belongs to the last controller, the one nic now names; word i holds
        // regs[i].
        EXPECT_EQ(be32(dump, 32 + 64 + 28 + 4 * i), expected) << "PHY register " << regs[i];
    }
    // Offset 28 + 8 is the third word, PHY register 2.
    EXPECT_NE(be32(dump, 32 + 64 + 28 + 8), 0u) << "the PHY identifier was read";
    // The GUID that marks the data.
    bool found = false;
    // A second bugcheck is run only to read the record's GUID; its bytes were already checked
    // above.
    for (const host::DumpRecord& r : host::simulate_bugcheck(0x20000)) {
        if (r.component != "svxqz1g") continue;
        found = true;
        EXPECT_EQ(r.guid.Data1, 0x8C50EB91u);
        EXPECT_EQ(r.guid.Data2, 0x0860);
        EXPECT_EQ(r.guid.Data3, 0x4546);
        const UCHAR tail[8] = {0x92, 0xEB, 0xA6, 0x62, 0x5A, 0xB8, 0xA7, 0xE0};
        EXPECT_EQ(std::memcmp(r.guid.Data4, tail, 8), 0);
    }
    EXPECT_TRUE(found);
    finish();
}

TEST_F(CrashDumpTest, WhatIsWrittenFollowsTheRoomAndTheListLock) {
    load();
    std::vector<std::uint8_t> empty = crash();
    ASSERT_EQ(empty.size(), 32u) << "no adapter: the header alone";
    EXPECT_EQ(be32(empty, 8), 0u);
    // With no adapter the four trailing header words are zero.
    for (int i = 16; i < 32; ++i) EXPECT_EQ(empty[i], 0) << i;
    open_adapter();
    open_adapter();
    struct Room {
        std::uint32_t max_allowed;
        std::size_t bytes;
        std::uint32_t count;
    };
    // Records are never cut: 95 bytes hold the header but not a 64-byte record, so 32 are written;
    // below 32 nothing is. The count at 8 gives the records written, not the adapters open.
    const Room rooms[] = {{31, 0, 0}, {32, 32, 0}, {95, 32, 0}, {96, 96, 1}, {159, 96, 1}, {160, 160, 2}};
    for (const Room& r : rooms) {
        const std::vector<std::uint8_t> dump = crash(r.max_allowed);
        EXPECT_EQ(dump.size(), r.bytes) << r.max_allowed;
        // A dump shorter than 12 bytes has no count word, and be32 would throw.
        if (dump.size() >= 12) {
            EXPECT_EQ(be32(dump, 8), r.count) << r.max_allowed;
        }
    }
    // A crash while an adapter is being added or removed: the list is not walked, nothing is written.
    NdisAcquireSpinLock(&driver_globals.adapter_list_lock);
    const std::vector<std::uint8_t> during_change = crash();
    NdisReleaseSpinLock(&driver_globals.adapter_list_lock);
    EXPECT_TRUE(during_change.empty());
    finish();
}

TEST_F(CrashDumpTest, TheSizingPassCopiesEachAdaptersRegisterWindow) {
    AdapterContext* ctx = open_adapter(0x800);
    ASSERT_NE(ctx->reg_dump_buffer, nullptr);
    // Written after opening, yet it shows up in the buffer, so the window is copied at crash time.
    nic->set_register(0x7F0, 0xA5A5F00D);
    const std::vector<std::uint8_t> dump = crash();
    ASSERT_EQ(dump.size(), 96u);
    EXPECT_EQ(be64(dump, 32 + 8), reinterpret_cast<std::uint64_t>(ctx->reg_dump_buffer));
    EXPECT_EQ(be32(dump, 32 + 16), 0x800u);
    const auto* words = static_cast<const ULONG*>(ctx->reg_dump_buffer);
    // The buffer is indexed by register byte offset divided by 4.
    EXPECT_EQ(words[0x7F0 / 4], 0xA5A5F00Du);
    EXPECT_EQ(words[0x400 / 4], nic->register_value(0x400));
    finish();
}

// ---- The boot firmware table ----

using Mac = std::array<std::uint8_t, 6>;

TEST(BootTable, ValidityTypeAndMatch) {
    const Mac a{0x02, 0x10, 0x20, 0x30, 0x40, 0x50}, b{0x02, 0x10, 0x20, 0x30, 0x40, 0x51};
    struct MatchCase {
        const char* name;
        std::vector<std::uint8_t> table;
        Mac mac;
        LONG match;
        ULONG type;
    };
    // Type follows the signature: iBFT 1, BIFT 2, BFFT 4. The match is the index of the NIC naming
    // the address, 1 when both do, and -1 when none does or the NIC offsets are 0.
    const MatchCase cases[] = {
        {"iBFT, NIC 0", eth_test::boot_table("iBFT", a), a, 0, 1},
        {"iBFT, NIC 1 listed second", eth_test::boot_table("iBFT", b, a), a, 1, 1},
        {"iBFT, the same on both: NIC 1", eth_test::boot_table("iBFT", a, a), a, 1, 1},
        {"BIFT, NIC 0", eth_test::boot_table("BIFT", a), a, 0, 2},
        {"BFFT, MAC 6 bytes in", eth_test::boot_table("BFFT", std::nullopt, a), a, 1, 4},
        {"no NIC names it", eth_test::boot_table("iBFT", b, b), a, -1, 1},
        {"NIC offsets 0", eth_test::boot_table("iBFT", std::nullopt), a, -1, 1},
    };
    for (const MatchCase& c : cases) {
        EXPECT_TRUE(boot_table_valid(c.table.data(), static_cast<ULONG>(c.table.size()))) << c.name;
        EXPECT_EQ(boot_table_type(c.table.data()), c.type) << c.name;
        EXPECT_EQ(boot_table_mac_match(c.table.data(), c.mac.data()), c.match) << c.name;
    }
    // A null table matches nothing.
    EXPECT_EQ(boot_table_mac_match(nullptr, a.data()), -1);

    std::vector<std::uint8_t> good = eth_test::boot_table("iBFT", a);
    EXPECT_FALSE(boot_table_valid(good.data(), 0x2FF)) << "longer than the bytes available";
    std::vector<std::uint8_t> bad_sum = good;
    bad_sum[200] ^= 1;
    EXPECT_FALSE(boot_table_valid(bad_sum.data(), 0x300));
    std::vector<std::uint8_t> other = good;
    other[0] = 'X';
    // Byte 9 is raised by as much as byte 0 is lowered, so the byte sum is unchanged and only the
    // signature can fail.
    other[9] = static_cast<std::uint8_t>(other[9] + 'i' - 'X');
    EXPECT_FALSE(boot_table_valid(other.data(), 0x300)) << "unknown signature";
    const std::vector<std::uint8_t> large = eth_test::boot_table("iBFT", a, std::nullopt, 8192);
    // 8191 bytes is the longest length accepted, as the next case shows.
    EXPECT_FALSE(boot_table_valid(large.data(), 8192)) << "8192 bytes is too long";
    const std::vector<std::uint8_t> largest = eth_test::boot_table("iBFT", a, std::nullopt, 8191);
    EXPECT_TRUE(boot_table_valid(largest.data(), 8191));
    // A table too short for the NIC it names is not used for matching.
    std::vector<std::uint8_t> cut = eth_test::boot_table("iBFT", a, std::nullopt, 0x100 + 90 + 5);
    EXPECT_TRUE(boot_table_valid(cut.data(), static_cast<ULONG>(cut.size())));
    // The table passes validity yet matches nothing, so validity and NIC bounds are checked
    // separately.
    EXPECT_EQ(boot_table_mac_match(cut.data(), a.data()), -1);
}

class BootTableTest : public CrashDumpTest {
protected:
    // Opens an adapter and returns its permanent address, so the tables can name the real board.
    Mac permanent_address() {
        // A first adapter learns the board's permanent address.
        AdapterContext* ctx = open_adapter();
        Mac mac{};
        std::copy(ctx->perm_mac_addr, ctx->perm_mac_addr + 6, mac.begin());
        return mac;
    }
};

TEST_F(BootTableTest, TheBootAdapterIsRecognisedFromATableInLowMemory) {
    load();
    const Mac mac = permanent_address();
    // Unloading here means the loads below start without a table remembered from before.
    finish();
    Mac other = mac;
    // Flips the low nibble of the last byte so the table names a different address.
    other[5] ^= 0x0F;
    for (bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "listed" : "not listed");
        // finish already halted the earlier adapters; clearing the list keeps it from halting them
        // again.
        adapters.clear();
        auto& firmware = host::FirmwareData::current();
        // The table is placed before load, because the driver looks for it when it loads.
        firmware.set_physical(0x80000 + 0x4A44, eth_test::boot_table("iBFT", listed ? mac : other));
        load();
        ASSERT_NE(driver_globals.boot_table, nullptr);
        AdapterContext* ctx = open_adapter();
        EXPECT_EQ(ctx->boot_table_match, listed ? 1u : 0u);
        finish();
    }
}

TEST_F(BootTableTest, TheProviderIsAskedWhenLowMemoryHoldsNoTable) {
    load();
    const Mac mac = permanent_address();
    finish();
    auto& firmware = host::FirmwareData::current();
    // A misaligned table in low memory is not found; "BIFT" from the provider is, after the buffer grew past 4 KB.
    firmware.set_physical(0x80000 + 0x102, eth_test::boot_table("iBFT", mac));
    firmware.set_acpi_table(0x54464942 /* "BIFT" */, eth_test::boot_table("BIFT", std::nullopt, mac, 5000));
    adapters.clear();
    load();
    ASSERT_NE(driver_globals.boot_table, nullptr);
    // Type 2 shows the provider's BIFT was taken, not the misaligned iBFT.
    EXPECT_EQ(boot_table_type(static_cast<const UCHAR*>(driver_globals.boot_table)), 2u);
    EXPECT_EQ(open_adapter()->boot_table_match, 1u);
    finish();
}

TEST_F(BootTableTest, ATableInLowMemoryIsPreferredToTheProvider) {
    const Mac a{0x02, 1, 2, 3, 4, 5};
    auto& firmware = host::FirmwareData::current();
    firmware.set_physical(0x9FC00, eth_test::boot_table("BFFT", a));
    firmware.set_acpi_table(0x54464269 /* "iBFT" */, eth_test::boot_table("iBFT", a));
    load();
    ASSERT_NE(driver_globals.boot_table, nullptr);
    // Both sources hold a table; type 4 shows low memory was used.
    EXPECT_EQ(boot_table_type(static_cast<const UCHAR*>(driver_globals.boot_table)), 4u);
    driver->unload();
    driver = nullptr;
    // Low memory cannot be opened: the provider's table.
    machine.faults().fail_call("ZwOpenSection");
    load();
    ASSERT_NE(driver_globals.boot_table, nullptr);
    EXPECT_EQ(boot_table_type(static_cast<const UCHAR*>(driver_globals.boot_table)), 1u);
    driver->unload();
    driver = nullptr;
    // No adapter was opened, so this checks the ledger directly instead of calling finish.
    EXPECT_EQ(machine.ledger().count(), 0u) << machine.ledger().describe_live();
    expect_clean();
}

}  // namespace crash_dump_test
