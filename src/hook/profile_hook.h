// The call recorder: a hook that appends one event per call and return to a per-thread log, and
// the recording session that puts it in place and turns the logs into one tree per thread when
// recording stops. By job: install.cpp (starting, stopping, fork), the hook itself, one per
// mechanism (hot_path.cpp and install_profile.cpp: CPython 3.11's C profile function;
// monitoring.cpp: sys.monitoring from 3.12 on), function_table.cpp (what events name),
// naming.cpp (span names), assemble.cpp and replay.cpp (logs to trees), cpython311.cpp and
// cpython312.cpp (the interpreter's internals).
#pragma once

#include "core/tree.h"
#include "stats/forest_stats.h"

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quobe::hook {

struct StartOptions {
    bool threads = true;   // every thread, and those started later through `threading`
    bool c_calls = false;  // also calls into C functions
    // Code whose file lies directly in this folder makes no span (the recorder's own package).
    std::string own_dir;
    // Functions left out: their calls make no span, their callees are attached to the nearest
    // recorded caller. Globs on module.qualname, or on the file when they hold "/".
    std::vector<std::string> exclude;
    // A file descriptor the recording streams to while it runs (the recorder uses a duplicate
    // of its own), or -1: the events stay in memory until stop.
    int stream_fd = -1;
    // Streaming: also keep every event in memory and build the trees at stop as without.
    bool keep_events = false;
    double min_duration_us = 0.0;  // what the stream tells its reader
    // A flight recorder: only the last `ring_bytes` of events (whole chunks, at least one) are
    // kept, the oldest of the process dropped first; 0 keeps everything. With a stream_fd
    // nothing is written while recording: the ring is written there at stop.
    std::size_t ring_bytes = 0;
};

struct ReplacedProfiler {
    std::string tid;
    double at_us;
};

// A thread whose log lost events for lack of memory: its recording ends at the first of them.
struct LostEvents {
    std::string tid;
    std::size_t count;
    double at_us;
};

// A thread whose oldest events the ring dropped: `count` of them, up to `until_us`.
struct DroppedEvents {
    std::string tid;
    std::size_t count;
    double until_us;
};

struct Recorded {
    std::vector<TreePtr> trees;
    ForestStats stats;
    std::vector<ReplacedProfiler> replaced;
    std::vector<LostEvents> lost;
    std::vector<DroppedEvents> dropped;
    std::size_t events = 0;       // events logged
    std::size_t log_bytes = 0;    // memory the logs held
    std::size_t lost_events = 0;  // events that found no memory, or no room in the stream
    // Streaming: what was written, and why writing stopped (empty: it did not).
    bool streamed = false;
    uint64_t streamed_bytes = 0;
    uint64_t streamed_frames = 0;
    std::string write_error;
};

// Starts recording (with `threads`, also hands `threading.setprofile` the thread bootstrap).
// Throws std::runtime_error when a recording is already running or starting: start claims the
// process's recording before it runs any Python code, and gives it up again if it fails.
void start(const StartOptions &options);

// Stops recording and builds the trees; spans shorter than `min_duration_us` that made no
// recorded call are dropped by the trees' mode 0 rule. Throws std::runtime_error when no
// recording is running.
Recorded stop(double min_duration_us);

bool active();

// Bytes the current recording's logs hold (0 when none runs).
std::size_t log_bytes();

// Microseconds on the recorder's clock: since the start of the latest recording, or since the
// module was loaded when none has started.
double clock_us();

// The function `threading.setprofile` is given while recording: in each new thread it installs
// the profile function for that thread and logs the call it was called for. A borrowed reference
// to one object made once; nullptr where threads need no such function (sys.monitoring records
// every thread by itself).
PyObject *thread_bootstrap_function();

// The benchmark's floor: the mechanism the recorder hooks in through, with a C callback that
// returns at once. On 3.11 a profile function on the calling thread (started and stopped per
// thread); from 3.12 on sys.monitoring callbacks for the recorder's events, for every thread,
// where start throws std::runtime_error when the floor already runs or no tool id is free, and
// stop when it does not run.
void floor_start();
void floor_stop();

// In a forked child: recording stops in the one thread the child has, and the parent's
// recording is dropped there (the child may start a recording of its own).
void after_fork_in_child();

// Around os.fork in the recording process: a streaming recording's writer thread ends before
// the fork, and starts again in the parent soon after (asked for by after_fork_in_parent, run
// by the interpreter once the fork's own checks are done).
void before_fork();
void after_fork_in_parent();

// Makes the next growth of the calling thread's log fail, as when memory runs out (for tests).
// False when the thread is not being recorded.
bool fail_next_allocation();

}  // namespace quobe::hook
