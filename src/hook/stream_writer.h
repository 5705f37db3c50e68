// The recording streamed to a file while the program runs (the format of
// serial/stream_format.h): a writer thread of the recorder, which never takes the interpreter
// lock, encodes the events of each thread's full chunks (and, once a second, of the chunks still
// being written) and writes them, so that memory stays bounded by a few chunks per thread.
//
// What the events name is noted when first seen, with the interpreter lock held: a function's
// description (function_table.cpp), an exception type's name, a thread's provisional name (its
// final name is written again at stop). Each note becomes a frame queued for the writer before
// any event can name it, so the writer never waits for the interpreter; the writer still keeps
// back any event that names something not yet described.
#pragma once

#include "hook/clock.h"
#include "hook/event_log.h"
#include "hook/naming.h"
#include "serial/stream_format.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quobe::hook {

class StreamWriter;

// One thread's log as the writer sees it.
struct LogStream {
    StreamWriter *writer = nullptr;
    uint32_t index = 0;
    bool keep = false;
    // Under the writer's lock.
    std::vector<Event *> handed;  // full chunks, oldest first
    Event *current = nullptr;     // the chunk the thread writes into
    const std::atomic<uint32_t> *published = nullptr;
    bool ended = false;
    uint32_t end_count = 0;  // once ended: the events of the current chunk
    // The writer thread's own.
    std::deque<Event *> taken;  // handed chunks moved over, oldest first
    Event *at_chunk = nullptr;  // the next event to encode: at_chunk[at]
    uint32_t at = 0;
    int64_t last_ticks = 0;
    uint64_t written = 0;  // events in frames written whole
};

struct StreamResult {
    uint64_t bytes = 0;
    uint64_t frames = 0;
    std::string error;  // empty: every write succeeded
    uint64_t events_written = 0;
};

class StreamWriter {
public:
    // Takes `fd` (the writer's own descriptor, closed by finish or abandon).
    StreamWriter(int fd, bool keep);
    StreamWriter(const StreamWriter &) = delete;
    StreamWriter &operator=(const StreamWriter &) = delete;
    // Only after finish (the thread joined) or before begin.
    ~StreamWriter();

    // ---- with the interpreter lock held ----
    // A thread's log, at index `index` of the session's logs, streams from now on; with
    // `held`, the events it holds (a ring's, at stop) are handed over at once.
    void add_log(ThreadLog &log, uint32_t index, bool held = false);
    // The next function of the table (in index order), as first seen.
    void note_function(const Described &d);
    // Every function of a table at once (a ring written at stop), in index order.
    void note_functions(const std::vector<Described> &described);
    // Frames written after everything noted so far and before any event.
    void queue_frames(const std::string &frames);
    void note_exception(PyObject *type);
    void note_thread(uint32_t index, const std::string &tid);
    // Queues frames for what was noted since the last time (each note does).
    void publish();
    // Starts the thread; the header and then `prefix` ('P', 'K') are the first things written,
    // `origin_ticks` the recording's origin.
    void begin(int64_t origin_ticks, std::string prefix);
    // Writes all that is left, then `tail` and the trailer; joins the thread, syncs and closes
    // the file. Every log's end_stream() was called.
    StreamResult finish(std::string tail);
    // Around os.fork: the thread ends before (a process with threads is warned against
    // forking, and a child must find no lock held), what it had not written stays queued, and
    // a new thread goes on with it in the parent (resume, asked for after the fork).
    void pause();
    void resume();
    // In a forked child: closes the child's copy of the file and touches nothing else (the
    // thread and the lock are the parent's).
    void abandon_in_child();

    // Called by the event log (hand_off_chunk, end_chunks).
    void hand_off(LogStream &log, Event *full, Event *next, std::atomic<uint32_t> &published);
    void end_log(LogStream &log, uint32_t count);

    uint64_t token() const { return token_; }

private:
    void run();
    void launch();
    void lose_stream();
    void write_batch(const std::string &batch,
                     const std::vector<std::pair<std::size_t, LogStream *>> &ends,
                     const std::vector<uint64_t> &events);
    void free_chunk(LogStream &log, Event *chunk);

    int fd_;
    bool keep_;
    int64_t origin_ticks_ = 0;
    long pid_;
    uint64_t token_;
    std::thread thread_;

    // With the interpreter lock held.
    std::vector<Described> fresh_functions_;
    std::vector<std::string> fresh_exceptions_;
    std::string fresh_threads_;  // 'H' frames
    uint32_t noted_functions_ = 0;
    uint32_t noted_exceptions_ = 0;
    uint32_t noted_threads_ = 0;

    // Under the lock.
    std::mutex mutex_;
    std::condition_variable wake_cv_;
    std::string queued_;  // frames ready to write ahead of any event
    std::vector<std::unique_ptr<LogStream>> logs_;
    uint32_t described_functions_ = 0;
    uint32_t described_exceptions_ = 0;
    uint32_t described_threads_ = 0;
    bool out_of_memory_ = false;  // a note found no memory: the stream stops
    bool wake_ = false;
    bool finishing_ = false;
    bool pausing_ = false;
    std::string tail_;

    // The writer thread's own (the caller's after finish joined it).
    bool header_written_ = false;
    uint32_t crc_ = 0;
    uint64_t bytes_ = 0;
    uint64_t frames_ = 0;
    std::string error_;
};

// Streams `log` (just appended to the session's logs) when the session streams, or keeps its
// events in the session's ring.
void stream_new_log(Session &s, ThreadLog &log);

// ---- the frames of a recording file (serial/stream_format.h), for the writer and for a file
// made at once of one thread's calls (cut.h)

// 'P': the session's process, with `flags` besides those its options tell (kProcessTasks).
void append_process_frame(std::string &out, const Session &s, uint64_t flags = 0);
// 'N': the functions `described`, from index `first` of the table on.
void append_functions_frame(std::string &out, uint32_t first,
                            const std::vector<Described> &described);
// 'X': the exception type names `names`, from index `first` of the table on.
void append_exceptions_frame(std::string &out, uint32_t first,
                             const std::vector<std::string> &names);
// 'H': thread `index` is named `tid`.
void append_thread_frame(std::string &out, uint32_t index, const std::string &tid);
// 'K' or 'Q': a reading of both clocks.
void append_clock_frame(std::string &out, stream::Kind kind, const ClockPair &clocks);
// 'G': how thread `index` (logged in `log`) ended, with `overhead_ticks` as its overhead.
void append_thread_end_frame(std::string &out, uint32_t index, const ThreadLog &log,
                             int64_t origin_ticks, uint64_t overhead_ticks);

// The body of 'E' frames: writes at `at` (room for kEventBytes) the encoding of `e` after
// `count` events of the frame in progress (0: it begins the frame), the one before at
// `last_ticks`; returns the end of what it wrote.
constexpr std::size_t kEventBytes = 15;  // a word's varint and a time's zigzag varint
inline char *put_event(char *at, const Event &e, uint64_t count, int64_t origin_ticks,
                       int64_t &last_ticks) {
    if (count == 0) {
        at = stream::put_varint(at, stream::zigzag(e.t - origin_ticks));
        at = stream::put_varint(at, e.word);
    } else {
        at = stream::put_varint(at, e.word);
        at = stream::put_varint(at, stream::zigzag(e.t - last_ticks));
    }
    last_ticks = e.t;
    return at;
}

inline void put_event(std::string &body, const Event &e, uint64_t count, int64_t origin_ticks,
                      int64_t &last_ticks) {
    char buf[kEventBytes];
    body.append(buf,
                static_cast<std::size_t>(put_event(buf, e, count, origin_ticks, last_ticks) - buf));
}

// 'E': the `count` events of thread `index` whose encoding put_event wrote into `body`.
void append_events_frame(std::string &out, uint32_t index, uint64_t count, std::string_view body);

// 'Z': the trailer after `frames` frames whose bytes (header included) have the CRC-32 `crc`.
void append_trailer(std::string &out, uint64_t frames, uint32_t crc);

}  // namespace quobe::hook
