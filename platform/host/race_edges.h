// The orderings between simulated processors a race detector may see: only those the platform's synchronisation
// gives the code that uses it (locks, interlocked words, events, queued routines, NDIS's serialisation).
#pragma once

#if defined(STAND_IN_RACE_DETECTOR)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace host {

#if defined(STAND_IN_RACE_DETECTOR)
constexpr bool kRaceDetector = true;
inline void race_acquire(const void* key) { __tsan_acquire(const_cast<void*>(key)); }
inline void race_release(const void* key) { __tsan_release(const_cast<void*>(key)); }
#else
constexpr bool kRaceDetector = false;
inline void race_acquire(const void*) {}
inline void race_release(const void*) {}
#endif

// Every DPC and timer function releases this key as it ends; a flush of the queued DPCs and an interrupt's
// deregistration acquire it once nothing they wait for runs.
inline const void* dpc_ends() {
    static const char key = 0;
    return &key;
}

}  // namespace host
