// Reading a recording file of version 2 (see stream_format.h): every frame checked, process
// sections replayed into one tree per thread exactly as the recorder builds them when it stops,
// saved tree and statistics records read back.
#pragma once

#include "analysis/event_stats.h"
#include "core/tree.h"
#include "stats/forest_stats.h"

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quobe::stream {

// A file that is damaged: a frame whose checksum, kind or content is wrong, a trailer that does
// not match. what() is the one-line detail ("frame 12 ('E' at byte 4711): ...").
struct Corrupted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ReadRecording {
    std::vector<TreePtr> trees;
    std::vector<ForestStats> stats;
    std::size_t frames = 0;     // whole frames read, the trailer included
    std::size_t processes = 0;  // process sections
    bool complete = false;      // ends with its trailer
    bool torn = false;          // ends inside a frame (else, when not complete: after one)
    // What the recorded sections hold: call events, threads, and the longest time a process
    // section covers (from its start to its last event or clock reading), in microseconds.
    std::size_t calls = 0;
    std::size_t threads = 0;
    double covered_us = 0.0;
};

// One thread of a recording counted by read_profile: what the trees' extras would tell.
struct ProfileThread {
    std::string tid;
    uint64_t pid = 0;
    uint64_t opened = 0;  // spans opened (the tree's count)
    std::optional<double> replaced_us;
    std::vector<std::pair<double, double>> gaps;
    uint64_t lost = 0;
    double lost_at_us = 0.0;
    uint64_t dropped = 0;  // events a ring dropped before its first, up to dropped_until_us
    double dropped_until_us = 0.0;
    // The times of its first and last events (none without events).
    std::optional<double> first_us;
    std::optional<double> last_us;
};

// What read_profile counts: the call statistics of every thread, or with `stacks` set their
// stack trees (one per thread, or one for all threads with `merge_stacks`), counted from the
// events without building trees, and what each thread's tree would tell besides.
struct ReadProfile {
    explicit ReadProfile(CallStatsOptions options) : calls(std::move(options)) {}
    EventCallStats calls;
    bool stacks = false;
    bool merge_stacks = false;
    bool stack_calls = false;  // with `stacks`: the call statistics too, from the same frames
    std::vector<StackTree> stack_trees;  // in the order of `threads` (merged: at most one)
    std::vector<ProfileThread> threads;
    std::map<std::string, std::pair<std::string, int>> places;  // span name -> file, line
    double min_duration_us = 0.0;
    bool saved_trees = false;  // the file holds tree records: count its trees instead
    // The file holds sections of one task per thread (kProcessTasks), left uncounted: their
    // trees are the tasks' trees, not replays of the threads, and are counted instead.
    bool task_sections = false;
};

// Reads the whole file `file` (header included). Throws Corrupted for damage; a file cut short
// (no trailer, or a last frame that is not whole) is read up to its last whole frame and comes
// back with `complete` false. Memory: the trees, and the decoded events of one process section.
// With `tasks`, each thread of a process section gives its task trees (analysis/task_trees.h)
// instead of its tree. A thread of a section of one task per thread (kProcessTasks) gives that
// task's tree either way.
ReadRecording read_recording(std::string_view file, bool tasks = false);

// The same reading, with the threads of process sections counted into `profile` instead of
// replayed into trees (the result holds no trees of them); memory: one frame's events at a time
// besides what the statistics hold. Tree records are skipped (profile.saved_trees tells).
ReadRecording read_profile(std::string_view file, ReadProfile &profile);

}  // namespace quobe::stream
