// Fuzz target: the wake packet the chip saves in NIC memory, read by the wake-reason indication when the adapter
// returns to D0. The descriptor (0xd6c: block address and length), the pattern index (0xd80) and the blocks are
// the chip's, so every field may hold anything; the stored pattern comes through the pattern OID.
//
// Input: the chip family (byte 0), a control byte (bit 0: the receive free list is empty at the wake), the
// descriptor (u32), the pattern index (u32), the mask length (byte, 1-16 used), 16 mask bytes, the pattern bytes
// (8 per mask byte), then the words of the saved packet, 30 per 128-byte block from the descriptor's address.
#include "eth_rig.h"
#include "host/ndis_pnp.h"
#include "miniport/power.h"

namespace {

constexpr std::uint8_t kEmptyFreeList = 0x01;
constexpr std::uint32_t kDescriptor = 0xd6c;
constexpr std::uint32_t kPatternIndex = 0xd80;
constexpr std::uint32_t kBlockBytes = 128;
constexpr std::uint32_t kWordsPerBlock = 30;
constexpr std::uint32_t kMaxWords = 35 * kWordsPerBlock;  // a 12-bit length spans at most 35 blocks

fuzz::Bytes u32le(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

// A frame of `length` bytes with its check sequence in NIC-memory words (first byte in bits 31-24).
fuzz::Bytes packet_words(std::size_t length) {
    fuzz::Bytes out;
    for (std::size_t p = 0; p < length + 4; p += 4) {
        std::uint32_t word = 0;
        for (std::size_t b = 0; b < 4; ++b) word |= std::uint32_t((p + b) * 7 + 1) << (24 - 8 * b);
        const fuzz::Bytes w = u32le(word);
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

fuzz::Bytes seed(std::uint8_t family, std::uint8_t control, std::uint32_t descriptor, std::uint32_t index,
                 std::size_t frame) {
    fuzz::Bytes s = {family, control};
    for (std::uint32_t v : {descriptor, index}) {
        const fuzz::Bytes w = u32le(v);
        s.insert(s.end(), w.begin(), w.end());
    }
    s.push_back(2);                       // mask length
    s.insert(s.end(), 16, 0);             // no byte selected: any packet matches
    s.insert(s.end(), 16, 0x5A);          // pattern bytes
    const fuzz::Bytes words = packet_words(frame);
    s.insert(s.end(), words.begin(), words.end());
    return s;
}

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    return {
        seed(6, 0, 0x6000u << 12 | 64, 0, 60),
        seed(13, 0, 0x6000u << 12 | 1518, 3, 1514),
        seed(1, 0, 0xACE00002, 0, 0),
        seed(17, 0, 0x6000u << 12 | 0xFFF, 0, 200),
        seed(22, kEmptyFreeList, 0x6000u << 12 | 100, 1, 96),
        seed(4, 0, 0x6000u << 12 | 2, 9, 8),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint16_t device = fuzz::eth_family_device(input.u8());
    const std::uint8_t control = input.u8();
    const std::uint32_t descriptor = input.u32();
    const std::uint32_t index = input.u32();
    const std::uint32_t mask_length = 1 + input.u8() % 16;
    const fuzz::Bytes mask = input.take(16);
    const fuzz::Bytes pattern = input.take(8 * mask_length);

    fuzz::EthRig rig;
    eth_test::keywords().kw_PMARPOffload = 1;
    eth_test::keywords().kw_GenTimeoutMs = 0;  // no watchdog: the scheduler runs until it is idle
    const auto board = devices::board_for(device);
    if (!board) return 0;
    host::Adapter& adapter = rig.plug(*board);
    if (adapter.start() != NDIS_STATUS_SUCCESS) return 0;
    AdapterContext* ctx = rig.context();
    ctx->wake_flags = 0x3;

    // The stored pattern, through its OID: id 1, the mask and then the pattern after the 176-byte record.
    fuzz::Bytes record(176, 0);
    fuzz::put32(record, 12, 1);
    fuzz::put32(record, 148, 1);
    fuzz::put32(record, 160, 176);
    fuzz::put32(record, 164, mask_length);
    fuzz::put32(record, 168, 176 + mask_length);
    fuzz::put32(record, 172, static_cast<std::uint32_t>(pattern.size()));
    fuzz::Bytes full_mask = mask;
    full_mask.resize(mask_length, 0);
    record.insert(record.end(), full_mask.begin(), full_mask.end());
    record.insert(record.end(), pattern.begin(), pattern.end());
    fuzz::note("pattern add: 0x%x", static_cast<unsigned>(adapter.set(OID_PM_ADD_WOL_PATTERN, record).status));
    adapter.set(OID_PNP_ENABLE_WAKE_UP, u32le(2));
    adapter.set(OID_PNP_SET_POWER, u32le(NdisDeviceStateD3));

    // The chip's wake record and the packet blocks.
    rig.nic->set_nic_memory(kDescriptor, descriptor);
    rig.nic->set_nic_memory(kPatternIndex, index);
    std::uint32_t address = descriptor >> 12;
    for (std::uint32_t word = 0; word < kMaxWords && !input.empty(); ++word) {
        if (word != 0 && word % kWordsPerBlock == 0) address += kBlockBytes - 4 * kWordsPerBlock;
        rig.nic->set_nic_memory(address, input.u32());
        address += 4;
    }

    RxBuffer* head = nullptr;
    RxBuffer* tail = nullptr;
    ULONG count = 0;
    if (control & kEmptyFreeList) {
        head = ctx->rx_free_head;
        tail = ctx->rx_free_tail;
        count = ctx->rx_free_count;
        ctx->rx_free_head = ctx->rx_free_tail = nullptr;
        ctx->rx_free_count = 0;
        indicate_wake_reason(ctx);
        ctx->rx_free_head = head;
        ctx->rx_free_tail = tail;
        ctx->rx_free_count = count;
    }
    const NDIS_STATUS resumed = adapter.set(OID_PNP_SET_POWER, u32le(NdisDeviceStateD0)).status;
    rig.machine.advance(500 * host::kNsPerMs);
    rig.machine.run_until_idle();
    adapter.return_receives();
    fuzz::note("device 0x%04x: descriptor 0x%08x index %u, resume 0x%x, wake report 0x%x", device, descriptor, index,
               static_cast<unsigned>(resumed), static_cast<unsigned>(ctx->wake_report));
    return 0;
}
