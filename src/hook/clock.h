// The recorder's clocks. Events are stamped in ticks: the processor's time-stamp counter where
// the kernel's own clock is built on it (an invariant counter, read in a few nanoseconds), else
// the monotonic clock in nanoseconds. Ticks become nanoseconds of the monotonic clock through
// two readings of both clocks, one taken when the module loads and one when recording stops.
#pragma once

#include <cstdint>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define QUOBE_HAVE_TSC 1
#else
#define QUOBE_HAVE_TSC 0
#endif

namespace quobe::hook {

inline int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whether ticks are time-stamp counter readings; decided once, when the module loads.
extern const bool g_ticks_are_tsc;

inline int64_t ticks() {
#if QUOBE_HAVE_TSC
    if (g_ticks_are_tsc) {
        return static_cast<int64_t>(__rdtsc());
    }
#endif
    return monotonic_ns();
}

// A reading of both clocks at (nearly) one moment.
struct ClockPair {
    int64_t ticks;
    int64_t ns;
};

ClockPair read_clock_pair();

// The reading taken when the module loaded.
const ClockPair &load_clock_pair();

// Nanoseconds per tick between two readings (1 when ticks are nanoseconds).
double ns_per_tick(const ClockPair &a, const ClockPair &b);

}  // namespace quobe::hook
