// The call recorder: a C-level profile function that appends one event per call and return to a
// per-thread log, and the recording session that installs it on threads and turns the logs into
// one tree per thread when recording stops. By job: hot_path.cpp (the profile function and the
// function table), install.cpp (starting, stopping, threads, fork), naming.cpp (span names),
// assemble.cpp and replay.cpp (logs to trees), cpython311.cpp (the interpreter's private parts).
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

struct Recorded {
    std::vector<TreePtr> trees;
    ForestStats stats;
    std::vector<ReplacedProfiler> replaced;
    std::vector<LostEvents> lost;
    std::size_t events = 0;       // events logged
    std::size_t log_bytes = 0;    // memory the logs held
    std::size_t lost_events = 0;  // events that found no memory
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
// to one object made once.
PyObject *thread_bootstrap_function();

// In a forked child: recording stops in the one thread the child has, and the parent's
// recording is dropped there (the child may start a recording of its own).
void after_fork_in_child();

// Makes the next growth of the calling thread's log fail, as when memory runs out (for tests).
// False when the thread is not being recorded.
bool fail_next_allocation();

}  // namespace quobe::hook
