// The core's own fixed-width types: it includes nothing of the OS side, whose types of the same names have the same
// widths, so values cross the callback table unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using CHAR = char;
using SHORT = std::int16_t;
using LONG = std::int32_t;
using ULONG_PTR = std::uintptr_t;
