// Turning a stopped session's logs into one tree per thread.
#pragma once

#include "hook/clock.h"
#include "hook/profile_hook.h"
#include "hook/session.h"

namespace quobe::hook {

// The trees of a session whose profile functions are all removed; `stopped` is the clock when
// recording stopped.
Recorded assemble(const Session &s, const ClockPair &stopped, double min_duration_us);

// What assemble gives but the trees (a streamed recording's trees are read from its file).
Recorded summarize(const Session &s, const ClockPair &stopped);

// The recording's statistics record; `scale` in nanoseconds per tick.
ForestStats recording_stats(const Session &s, double scale);

}  // namespace quobe::hook
