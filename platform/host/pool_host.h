// Host side of pool memory: the fill patterns of fresh and freed blocks, and how much freed memory is held back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

constexpr std::uint8_t kFreshPoolFill = 0xA5;  // a new block that the caller did not ask to be zeroed
constexpr std::uint8_t kFreedPoolFill = 0xDD;  // a freed block while it waits in quarantine
constexpr std::uint8_t kPoolGuardFill = 0xFD;  // guard bytes around every block
constexpr std::size_t kPoolGuardBytes = 16;
// Freed blocks stay out of reuse until this many are held or their bytes pass the limit.
constexpr std::size_t kPoolQuarantineBlocks = 256;
constexpr std::size_t kPoolQuarantineBytes = 8u << 20;

}  // namespace host
