// Test helper: machines made while it lives interleave their processors under one seed.
#pragma once

#include <cstdint>

#include "host/machine.h"

namespace test_support {

class InterleaveSeed {
public:
    explicit InterleaveSeed(std::uint64_t seed) : saved_(host::Machine::default_interleave_seed()) {
        host::Machine::set_default_interleave_seed(seed);
    }
    ~InterleaveSeed() { host::Machine::set_default_interleave_seed(saved_); }
    InterleaveSeed(const InterleaveSeed&) = delete;
    InterleaveSeed& operator=(const InterleaveSeed&) = delete;

private:
    std::uint64_t saved_;
};

}  // namespace test_support
