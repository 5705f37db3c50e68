// Choosing and calibrating the recorder's tick source.
#include "hook/clock.h"

#include <cstdio>
#include <cstring>

namespace quobe::hook {

namespace {

// The time-stamp counter is used only when the kernel keeps its own clock with it: then it is
// invariant and synchronised across processors, or the kernel would have switched away from it.
bool kernel_clock_is_tsc() {
#if QUOBE_HAVE_TSC
    std::FILE *f =
        std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
    if (f == nullptr) {
        return false;
    }
    char name[32] = {};
    bool tsc = std::fgets(name, sizeof name, f) != nullptr && std::strncmp(name, "tsc\n", 4) == 0;
    std::fclose(f);
    return tsc;
#else
    return false;
#endif
}

}  // namespace

const bool g_ticks_are_tsc = kernel_clock_is_tsc();

ClockPair read_clock_pair() {
    if (!g_ticks_are_tsc) {
        int64_t ns = monotonic_ns();
        return ClockPair{ns, ns};
    }
    // The counter read on both sides of the clock: their midpoint is the clock's moment.
    int64_t before = ticks();
    int64_t ns = monotonic_ns();
    int64_t after = ticks();
    return ClockPair{before + (after - before) / 2, ns};
}

namespace {

// After g_ticks_are_tsc in this file, so initialised after it.
const ClockPair g_load_pair = read_clock_pair();

}  // namespace

const ClockPair &load_clock_pair() { return g_load_pair; }

double ns_per_tick(const ClockPair &a, const ClockPair &b) {
    if (!g_ticks_are_tsc || b.ticks == a.ticks) {
        return 1.0;
    }
    return static_cast<double>(b.ns - a.ns) / static_cast<double>(b.ticks - a.ticks);
}

}  // namespace quobe::hook
