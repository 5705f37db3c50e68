// Turning a stopped session's logs into one tree per thread.
#pragma once

#include "hook/clock.h"
#include "hook/profile_hook.h"
#include "hook/session.h"

namespace quobe::hook {

// The trees of a session whose profile functions are all removed; `stopped` is the clock when
// recording stopped.
Recorded assemble(const Session &s, const ClockPair &stopped, double min_duration_us);

}  // namespace quobe::hook
