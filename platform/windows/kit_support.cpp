// The few helpers the compiler calls in a Windows image, which has no C or C++ runtime.

extern "C" {

// __builtin_popcountll on processors the image does not assume have POPCNT.
int __popcountdi2(long long value) {
    unsigned long long v = static_cast<unsigned long long>(value);
    v = v - ((v >> 1) & 0x5555555555555555ULL);
    v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((v * 0x0101010101010101ULL) >> 56);
}

}  // extern "C"
