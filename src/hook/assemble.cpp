// Logs to trees: names every function once, then replays each thread's log into its tree.
#include "hook/assemble.h"

#include "hook/naming.h"
#include "hook/replay.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>

namespace py = pybind11;

namespace quobe::hook {

// Turns each thread log of a stopped session into a tree, and gathers the session-wide totals and
// the lists of replaced, lossy and trimmed threads. Functions and exceptions are named once, then
// each log is replayed against those shared tables into its own tree, whose extra dict is filled
// from the replay's result. summarize builds the same totals and lists without naming or replaying
// anything, and both finish with recording_stats. The interpreter lock must be held during
// assemble, since it creates Python objects throughout.
Recorded assemble(const Session &s, const ClockPair &stopped, double min_duration_us) {
    // Ticks to nanoseconds over the longest baseline at hand: from the module's load to now.
    const double scale = ns_per_tick(load_clock_pair(), stopped);
    // Rounds to whole nanoseconds before dividing, so times carry at most three decimals: 10001
    // ticks at 0.4 ns each give 4000.4, then 4000 ns, then 4.0 us.
    auto relative_us = [&](int64_t t) {
        return std::nearbyint(static_cast<double>(t - s.origin_ticks) * scale) / 1000.0;
    };

    Recorded out;
    std::vector<Described> described;
    // Fills `described` in step with the returned vector: one index serves both, and `used` below.
    std::vector<ReplayFunction> functions = name_functions(s, described);
    std::vector<std::string> exceptions = exception_names(s);

    py::int_ pid(s.pid);
    for (const auto &log : s.logs) {
        out.events += log->events.size();
        out.log_bytes += log->events.bytes_reserved();
        out.lost_events += log->events.lost();

        std::string tid = thread_tid(*log);
        py::dict extra;
        // The py::dict is a handle, so the keys set after the replay land in the same dict handed
        // over here.
        auto tree = std::make_shared<Tree>(tid, extra, true, 1024, min_duration_us);
        tree->mode = 0;
        ReplayInput input;
        input.functions = &functions;
        input.exception_names = &exceptions;
        input.origin_ticks = s.origin_ticks;
        input.ns_per_tick = scale;
        input.end_ticks = stopped.ticks;
        // A takeover outranks the thread's end, and a loss can only move the end earlier: stopped
        // at 900, replaced at 700 and first lost at 650 gives 650. An ended thread with an empty
        // log keeps the stop time.
        if (log->replaced) {
            input.end_ticks = log->replaced_ticks;
        } else if (const Event *last = log->events.last(); last != nullptr && log->ended) {
            input.end_ticks = last->t;  // the thread ended: nothing of it ran later
        }
        if (log->events.lost() != 0) {
            // The log ends at its first lost event: nothing after it was kept.
            input.end_ticks = std::min(input.end_ticks, log->events.first_lost_t());
        }
        // Points into the log itself, which must stay unchanged until replay returns.
        if (log->events.dropped() != 0) {
            input.window_open = &log->events.open_at_window();
            input.window_ticks = log->events.dropped_until_t();
        }
        ReplayResult replayed = replay(log->events, input, *tree);

        py::dict table;
        // Lists only the functions this thread's replay used, so each tree carries its own small
        // table rather than the session's.
        for (std::size_t i = 0; i < replayed.used.size(); ++i) {
            if (replayed.used[i]) {
                table[py::str(functions[i].name)] =
                    py::make_tuple(py::str(described[i].file), described[i].line);
            }
        }
        extra["functions"] = table;
        extra["wall_start_us"] = s.wall_start_us;
        extra["pid"] = pid;
        if (min_duration_us > 0.0) {
            // Readers note that the callers' self time holds the calls dropped for it.
            extra["min_duration_us"] = min_duration_us;
        }
        if (log->replaced) {
            double at = relative_us(log->replaced_ticks);
            extra["profiler_replaced_us"] = at;
            out.replaced.push_back(ReplacedProfiler{tid, at});
        }
        if (!replayed.gaps.empty()) {
            py::list gaps;
            for (const auto &[from, to] : replayed.gaps) {
                gaps.append(py::make_tuple(relative_us(from), relative_us(to)));
            }
            extra["profiler_paused_us"] = gaps;
        }
        if (std::size_t lost = log->events.lost(); lost != 0) {
            extra["events_lost"] = py::int_(lost);
            out.lost.push_back(LostEvents{tid, lost, relative_us(log->events.first_lost_t())});
        }
        if (std::size_t dropped = log->events.dropped(); dropped != 0) {
            const double until = relative_us(log->events.dropped_until_t());
            extra["dropped_events"] = py::int_(dropped);
            extra["dropped_until_us"] = until;
            extra["before_window"] = py::int_(replayed.before_window);
            out.dropped.push_back(DroppedEvents{tid, dropped, until});
        }
        // Runs for every log, so a thread without events still gets a tree.
        out.trees.push_back(std::move(tree));
    }
    out.stats = recording_stats(s, scale);
    return out;
}

// Sums the overhead in ticks and converts once, so the fraction is cut once rather than per
// thread: 12345 ticks at 0.4 ns are 4938 ns, stored as 4 us.
ForestStats recording_stats(const Session &s, double scale) {
    double overhead_ticks = 0.0;
    for (const auto &log : s.logs) {
        overhead_ticks += static_cast<double>(log->overhead_ticks);
    }
    ForestStats stats;
    stats.init_time_us = static_cast<int64_t>(s.wall_start_us);
    stats.overhead_us = static_cast<int64_t>(overhead_ticks * scale / 1000.0);
    stats.enabled = true;
    return stats;
}

Recorded summarize(const Session &s, const ClockPair &stopped) {
    // The same baseline as in assemble, so both report equal times for the same `stopped`.
    const double scale = ns_per_tick(load_clock_pair(), stopped);
    auto relative_us = [&](int64_t t) {
        return std::nearbyint(static_cast<double>(t - s.origin_ticks) * scale) / 1000.0;
    };
    Recorded out;
    for (const auto &log : s.logs) {
        out.events += log->events.size();
        out.log_bytes += log->events.bytes_reserved();
        out.lost_events += log->events.lost();
        if (std::size_t dropped = log->events.dropped(); dropped != 0) {
            out.dropped.push_back(DroppedEvents{thread_tid(*log), dropped,
                                                relative_us(log->events.dropped_until_t())});
        }
        // The thread's tid is worked out only when an entry needs it; a log both replaced and
        // lossy enters both lists.
        if (log->replaced || log->events.lost() != 0) {
            std::string tid = thread_tid(*log);
            if (log->replaced) {
                out.replaced.push_back(ReplacedProfiler{tid, relative_us(log->replaced_ticks)});
            }
            if (std::size_t lost = log->events.lost(); lost != 0) {
                out.lost.push_back(LostEvents{tid, lost, relative_us(log->events.first_lost_t())});
            }
        }
    }
    out.stats = recording_stats(s, scale);
    return out;
}

}  // namespace quobe::hook
