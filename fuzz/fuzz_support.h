// Shared pieces of the fuzz targets: a reader over the input, the stand-in's reports turned into crashes, seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

// Reads an input front to back. Reads past the end answer zero, so that every input is a whole script.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
    // At most count bytes: fewer when the input ends first.
    Bytes take(std::size_t count);
    Bytes rest() { return take(left()); }
    std::size_t left() const { return size_ - pos_; }
    bool empty() const { return pos_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

inline void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    if (bytes.size() < at + 2) bytes.resize(at + 2);
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
inline void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, static_cast<std::uint16_t>(value));
    put16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}
inline std::uint16_t get16(const Bytes& bytes, std::size_t at) {
    return at + 2 <= bytes.size() ? static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)) : 0;
}

// Every leak and violation the stand-in reports (when its machine goes away, or at once for a failure) stops the
// program with the report, so that the fuzzer keeps the input. Called at the start of every input.
void trap_stand_in_reports();

// A line on stderr about what an input did, when FUZZ_VERBOSE is set (silent while fuzzing).
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sound inputs of this target, the start of its corpus (`--write-seeds DIR` of the replay program writes them).
std::vector<Bytes> seeds();

}  // namespace fuzz
