// Fuzz target: what the management processor's firmware publishes: the event area's place and size, its
// status words and the three records in its shared memory, as the record scan, the periodic exchange into the host
// windows, event posting and memory reads take them, on each chip family with a management processor.
//
// Memory reads name places inside the 64 KB the records' offsets reach, as the driver's callers do.
//
// Input: the chip family (byte 0), the words at 0x401c, 0x4020, 0x400c, 0x4004 and 0x00b0, an event's class and
// data length, a memory read's offset and length, then the shared memory (records first).
#include <algorithm>
#include <memory>

#include "chip/chip_probe.h"
#include "chip_bench.h"
#include "fuzz_support.h"

namespace {

constexpr std::uint16_t kManagedDevices[] = {0x4700, 0x4710, 0x4720, 0x4730, 0x4740};

struct Words {
    std::uint32_t area_offset, area_size, status, revision, timer;
};

fuzz::Bytes script(std::uint8_t device, Words w, std::uint8_t event_class, std::uint32_t event_length,
                   std::uint16_t read_offset, std::uint16_t read_length, const fuzz::Bytes& memory) {
    fuzz::Bytes seed = {device};
    for (std::uint32_t word : {w.area_offset, w.area_size, w.status, w.revision, w.timer})
        fuzz::put32(seed, seed.size(), word);
    seed.push_back(event_class);
    fuzz::put32(seed, seed.size(), event_length);
    fuzz::put16(seed, seed.size(), read_offset);
    fuzz::put16(seed, seed.size(), read_length);
    seed.insert(seed.end(), memory.begin(), memory.end());
    return seed;
}

// Three records, each asking for service of an area A at 0x400 and an area B at 0x500 of 64 bytes.
fuzz::Bytes records() {
    fuzz::Bytes m(0x600, 0);
    for (std::size_t n = 0; n < 3; ++n) {
        const std::size_t at = 64 * n;
        fuzz::put32(m, at, 0x5253434f);
        fuzz::put16(m, at + 4, 1 | 2);
        fuzz::put32(m, at + 0x0c, 1);
        fuzz::put32(m, at + 0x10, 0x100000);
        fuzz::put16(m, at + 0x14, 0x400);
        fuzz::put16(m, at + 0x16, 64);
        fuzz::put16(m, at + 0x18, 0x500);
        fuzz::put16(m, at + 0x1a, 64);
        fuzz::put16(m, at + 0x1e, 0x100);
    }
    fuzz::put16(m, 128 + 0x20, 0x200);
    fuzz::put16(m, 128 + 0x22, 0x208);
    return m;
}

// Host memory of exactly the size a record's window would map, or none.
struct Window {
    std::unique_ptr<std::uint8_t[]> bytes;
    void* map(std::size_t length) {
        if (length == 0) return nullptr;
        bytes = std::make_unique<std::uint8_t[]>(length);
        return bytes.get();
    }
};

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    const Words sound{0x600, 0x800, 0x100, 200, 1000};
    return {script(0, sound, 3, 6, 0x100, 0x40, records()), script(1, sound, 3, 0, 0, 4, records()),
            script(3, Words{0x600, 0x40, 0x100, 100, 0}, 1, 0x30, 0x80, 0x100, records()),
            script(4, sound, 0, 4, 0x10, 0x900, fuzz::Bytes(0x200, 0x11))};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::trap_stand_in_reports();
    fuzz::Input input(data, size);
    auto board = devices::board_for(kManagedDevices[input.u8() % 5]);
    if (!board) return 0;
    board->chip.boot_config = 1u << 21;           // management firmware enabled
    board->chip.mproc.shared_memory_size = 0x10000;  // all that a record's 16-bit offsets can name
    chip_test::ChipBench bench(*board);
    AdapterContext* ctx = bench.ctx();
    if (hw_probe(ctx) != 0 || !ctx->mproc_enabled || bench.chip().mproc() == nullptr) return 0;
    devices::EthMproc& mproc = *bench.chip().mproc();
    for (std::uint32_t offset : {0x401cu, 0x4020u, 0x400cu, 0x4004u, 0x00b0u}) mproc.set_word(offset, input.u32());
    const std::uint8_t event_class = input.u8();
    const std::uint32_t event_length = input.u32();
    const std::uint16_t read_offset = input.u16();
    const std::uint32_t read_length = std::min<std::uint32_t>(input.u16(), 0x10000 - read_offset);  // as callers
    const fuzz::Bytes memory = input.take(mproc.shared_memory().size());
    std::copy(memory.begin(), memory.end(), mproc.shared_memory().begin());

    ctx->kw_EnableAsf = 1;
    mproc_scan_records(ctx);
    Window windows[3][4];
    for (ULONG n = 0; n < MGMT_RECORD_COUNT; ++n) {
        if (!ctx->mgmt_record_valid[n]) continue;
        const UCHAR* record = ctx->mgmt_record[n];
        if (n != 0) ctx->mgmt_area_a[n] = windows[n][0].map(le16_at(record, 0x16));
        ctx->mgmt_area_b[n] = windows[n][1].map(le16_at(record, 0x1a));
        if (n == 2) {
            ctx->mgmt_state_byte = static_cast<UCHAR*>(windows[n][2].map(1));
            ctx->mgmt_control = static_cast<ULONG*>(windows[n][3].map(8));
        }
    }
    fuzz::note("records %d%d%d", ctx->mgmt_record_valid[0], ctx->mgmt_record_valid[1], ctx->mgmt_record_valid[2]);
    ctx->AdapterState = ADAPTER_STATE_RUNNING;
    for (int pass = 0; pass < 3; ++pass) {
        mproc_periodic_exchange(ctx);
        mproc.set_word(0x00b0, mproc.word(0x00b0) + 0x10000);
        bench.machine.advance(host::kNsPerMs);
    }

    // An event whose buffer holds exactly what its length announces, up to 4 KB.
    const ULONG carried = event_length < 4096 ? event_length : 4096;
    fuzz::Bytes event(MPROC_EVENT_HEADER_SIZE + carried, 0x6b);
    auto* message = reinterpret_cast<MprocEventMessage*>(event.data());
    message->code_low = 0x10;
    message->code_high = 0x05;
    message->event_class = event_class;
    message->data_length = event_length;
    fuzz::note("event: 0x%x", static_cast<unsigned>(mproc_send_event(ctx, message, static_cast<ULONG>(event.size()))));
    bench.machine.advance(host::kNsPerMs);

    Window read;
    void* destination = read.map(read_length);
    if (destination != nullptr) fuzz::note("read: %u", mproc_mem_read(ctx, destination, read_offset, read_length));

    for (ULONG n = 0; n < MGMT_RECORD_COUNT; ++n) ctx->mgmt_area_a[n] = ctx->mgmt_area_b[n] = nullptr;
    ctx->mgmt_state_byte = nullptr;
    ctx->mgmt_control = nullptr;
    return 0;
}
