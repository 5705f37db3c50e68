// Reading the calling thread's calls out of a recording that goes on: a place in its log taken
// at one moment, and the tree of what it logged since, while other threads keep recording. A
// server records every request this way in one recording that stays running while requests
// overlap; and a recording whose events nobody wants is ended without building its trees.
#pragma once

#include "core/tree.h"

#include <cstddef>
#include <cstdint>

namespace quobe::hook {

// A place in the calling thread's log.
struct ThreadMark {
    uint64_t generation = 0;  // of the recording it was taken in
    uintptr_t log = 0;        // the thread's log (0: the thread is not recorded)
    std::size_t events = 0;   // how many events the log held then
};

// Where the calling thread's log is now. Throws std::runtime_error when no recording runs, or
// when it streams its events away (they are not kept to be read again).
ThreadMark thread_mark();

// The calls the calling thread made since `mark`, as one tree (calls still running are finished
// now, unfinished), with the extra a tree of a stopped recording has. Returns of frames that
// were running at the mark close nothing. Throws std::runtime_error when the recording is not
// the one the mark was taken in.
TreePtr cut_thread(const ThreadMark &mark, double min_duration_us);

// Ends the recording and drops its events. Throws std::runtime_error when none runs.
void discard();

}  // namespace quobe::hook
