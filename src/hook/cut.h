// Reading the calling thread's calls out of a recording that goes on: a place in its log taken
// at one moment, and the tree of what it logged since (or of what one coroutine of it ran
// since), while other threads keep recording. A server records every request this way in one
// recording that stays running while requests overlap; and a recording whose events nobody
// wants is ended without building its trees.
#pragma once

#include "core/tree.h"
#include "hook/event_log.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// A recording file (serial/stream_format.h) of the calls the calling thread made since `mark`:
// one process section of one thread holding the thread's events since the mark as they were
// logged (returns of frames running at the mark close nothing when read back), the functions
// and exception types they name (renumbered, named as the whole table names them), and an 'J'
// frame holding `extra_json` unless it is empty. Read back, it gives the tree cut_thread gives.
// In three pieces, to be written one after the other.
struct ThreadFile {
    std::string head;    // the header, 'P', 'J', 'N', 'X', 'H'
    std::string events;  // 'E' frames
    std::string tail;    // 'G', 'Q', 'Z'
};
ThreadFile thread_file(const ThreadMark &mark, std::string_view extra_json);

// A place in the calling thread's log taken inside a coroutine (an asyncio task's), whose calls
// alone are read out later, while the thread runs other tasks' steps besides.
struct TaskMark {
    ThreadMark thread;
    int64_t t = 0;          // when it was taken (ticks)
    uint32_t serial = 0;    // of the coroutine
    uint32_t function = 0;  // the index of the coroutine's function
    // The logged frames that were running at the mark, from the innermost Python frame to the
    // coroutine's, both counted: the coroutine's frame leaves at the last of their returns.
    uint32_t frames = 0;
};

// Where the calling thread's log is now, and the coroutine of the innermost frame that is one
// (the frame's generator: its serial from the recording's table, a new one if it has none).
// Throws std::runtime_error as thread_mark does, and when no coroutine is running or its
// function is left out of the recording.
TaskMark task_mark();

// The calls that ran for the coroutine of `mark` since the mark, as the tree of one task (see
// analysis/task_trees.h): those of the rest of the step running at the mark and those of each
// later resumption of the coroutine, never those of other tasks the thread ran in between. Calls
// still running are finished now, unfinished. May be called from another coroutine of the
// thread (after the marked one ended). Throws std::runtime_error as cut_thread does.
TreePtr cut_task(const TaskMark &mark, double min_duration_us);

// The events of the calls that ran for the coroutine of `mark` among the log's events from the
// `first`-th to the `end`-th (`first` the mark's when `at_mark`), as one coroutine's: the step
// running at the mark opens as a resumption of it at the mark's time.
std::vector<Event> task_events(const EventLog &log, std::size_t first, std::size_t end,
                               const TaskMark &mark, bool at_mark);

// A recording file (as thread_file's) of the events task_events keeps for the coroutine of
// `mark` since the mark, the events cut_task builds its tree from, as one thread's, in a process
// section flagged as holding one task per thread (serial/stream_format.h): read back, it gives
// the tree cut_task gives, with the members of `extra_json` (unless empty) in its extra.
ThreadFile task_file(const TaskMark &mark, std::string_view extra_json);

// Ends the recording and drops its events. Throws std::runtime_error when none runs.
void discard();

}  // namespace quobe::hook
