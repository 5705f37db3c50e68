// The streaming writer: the hand-over of chunks from the recording threads, the writer thread's
// loop (encode, one write per batch of frames) and the end of the stream.
#include "hook/stream_writer.h"

#include "hook/clock.h"
#include "hook/session.h"
#include "serial/stream_format.h"

#include <Python.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quobe::hook {

namespace {

namespace st = quobe::stream;

// No 'E' frame holds more events than this, so a frame stays small whatever a batch holds.
constexpr uint64_t kFrameEvents = EventLog::kChunkEvents;

// Pre-increment in the constructor makes the first token 1, and no later writer in the process
// repeats one, even if it is allocated at an earlier writer's address.
std::atomic<uint64_t> g_tokens{0};

// Whether every index an event names is described.
inline bool described(const Event &e, uint32_t functions, uint32_t exceptions) {
    // Indexes count from 0, so with 13 functions described, index 12 passes and 13 must wait.
    // Exception indexes are shifted by one: 0 names no exception type and passes at once, while 3
    // names entry 2 and needs at least three described.
    switch (e.kind()) {
        case kCall:
        case kCCall:
            return e.index() < functions;
        case kReturnByException:
        case kCReturnByException:
            return e.index() == 0 || e.index() - 1 < exceptions;
        case kCoroutine:
            return !e.awaited() || e.index() < functions;
        default:
            return true;
    }
}

}  // namespace

void hand_off_chunk(LogStream *stream, Event *full, Event *next, std::atomic<uint32_t> &published) {
    stream->writer->hand_off(*stream, full, next, published);
}

void end_chunks(LogStream *stream, uint32_t count) { stream->writer->end_log(*stream, count); }

// The process id is kept so that later calls can tell a forked child, where this object is only a
// copy and the writer thread does not exist.
StreamWriter::StreamWriter(int fd, bool keep)
    : fd_(fd), keep_(keep), pid_(static_cast<long>(getpid())), token_(++g_tokens) {}

StreamWriter::~StreamWriter() {
    if (thread_.joinable()) {
        thread_.detach();  // never reached: finish joins it
    }
    for (auto &log : logs_) {
        for (Event *chunk : log->handed) {
            free_chunk(*log, chunk);
        }
    }
    // finish and abandon_in_child set fd_ to -1 after closing it, so a descriptor number the
    // process has since reused is not closed here.
    if (fd_ >= 0) {
        close(fd_);
    }
}

// ---- with the interpreter lock held ------------------------------------------------------------

void StreamWriter::add_log(ThreadLog &log, uint32_t index, bool held) {
    // The back pointer and index are filled in before anyone else can see the stream, because
    // hand_off_chunk and end_chunks reach this writer through it. The raw pointer stays valid
    // after the move: logs_ owns the object through a unique_ptr, so growth of the vector does not
    // relocate it.
    auto stream = std::make_unique<LogStream>();
    stream->writer = this;
    stream->index = index;
    stream->keep = keep_;
    LogStream *raw = stream.get();
    {
        // The writer thread walks logs_ under the same mutex, and a log may be added while it
        // runs.
        std::lock_guard<std::mutex> lock(mutex_);
        logs_.push_back(std::move(stream));
    }
    note_thread(index, provisional_tid(log));
    if (held) {
        log.events.hand_over(raw, &log.pending_exception);
    } else {
        log.events.stream_to(raw, keep_, &log.pending_exception);
    }
}

// A note is queued for the writer at once: the writer never waits for the interpreter to
// describe what the events it has name. Out of memory, the stream stops (as when a write fails).
void StreamWriter::note_function(const Described &d) {
    // The exception must not escape into the caller: a failed allocation costs the stream, not the
    // recorded program's call.
    try {
        fresh_functions_.push_back(d);
        publish();
    } catch (const std::bad_alloc &) {
        lose_stream();
    }
}

// Puts the whole list into one frame. Unlike note_function it catches nothing, so the caller must
// be ready for std::bad_alloc.
void StreamWriter::note_functions(const std::vector<Described> &described) {
    fresh_functions_.insert(fresh_functions_.end(), described.begin(), described.end());
    publish();
}

// Takes whole frames only, since run finds the frame ends by walking from head to head. It does
// not wake the writer: the bytes go out with the next batch, at the latest at the next one-second
// tick.
void StreamWriter::queue_frames(const std::string &frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_ += frames;
}

void StreamWriter::note_exception(PyObject *type) {
    try {
        // The name is taken now, under the interpreter lock, because the writer thread must not
        // touch Python objects.
        fresh_exceptions_.push_back(exception_name(type));
        publish();
    } catch (const std::bad_alloc &) {
        lose_stream();
    }
}

// Only raises a flag: error_ belongs to the writer thread while that runs, and it turns the flag
// into an error on its next pass. From then on nothing more is written, but full chunks are still
// taken and released.
void StreamWriter::lose_stream() {
    std::lock_guard<std::mutex> lock(mutex_);
    out_of_memory_ = true;
}

void StreamWriter::note_thread(uint32_t index, const std::string &tid) {
    try {
        append_thread_frame(fresh_threads_, index, tid);
        // noted_threads_ is one past the highest index noted, so a log noted again under a new tid
        // does not count twice: index 2 raises it to 3, and a second note for 2 leaves it there.
        if (index + 1 > noted_threads_) {
            noted_threads_ = index + 1;
        }
        publish();
    } catch (const std::bad_alloc &) {
        lose_stream();
    }
}

// Turns the fresh descriptions into frames and queues them. The fresh and noted fields are used
// without the mutex, so callers must hold the interpreter lock. In a forked child it does nothing,
// as the mutex may have been copied while locked.
void StreamWriter::publish() {
    if (static_cast<long>(getpid()) != pid_) {
        return;
    }
    std::string frames = std::move(fresh_threads_);
    fresh_threads_.clear();
    if (!fresh_functions_.empty()) {
        // The frame carries the index of its first entry, so the count is raised only afterwards:
        // with 10 noted and 3 fresh, the frame starts at 10 and the count becomes 13.
        append_functions_frame(frames, noted_functions_, fresh_functions_);
        noted_functions_ += static_cast<uint32_t>(fresh_functions_.size());
        fresh_functions_.clear();
    }
    if (!fresh_exceptions_.empty()) {
        append_exceptions_frame(frames, noted_exceptions_, fresh_exceptions_);
        noted_exceptions_ += static_cast<uint32_t>(fresh_exceptions_.size());
        fresh_exceptions_.clear();
    }
    {
        // Frames and counts change under one lock. If the writer could see a count before the
        // frames behind it, it would write events that name functions the stream has not described
        // yet.
        std::lock_guard<std::mutex> lock(mutex_);
        queued_ += frames;
        described_functions_ = noted_functions_;
        described_exceptions_ = noted_exceptions_;
        described_threads_ = noted_threads_;
    }
}

void StreamWriter::begin(int64_t origin_ticks, std::string prefix) {
    origin_ticks_ = origin_ticks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Frames may already be queued by logs and functions noted before the start. The prefix
        // has to precede them, so it is inserted at the front rather than appended.
        queued_.insert(0, prefix);
    }
    launch();
}

void StreamWriter::launch() {
    // The thread takes no signal: SIGXFSZ past a file size limit and SIGPIPE on a closed pipe
    // then only make its write fail, and the program's handlers run on its own threads.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so the signals are blocked before it is
    // created and not from inside it, which would leave a gap. The caller's mask is put back on
    // both paths, including when std::thread throws.
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void StreamWriter::pause() {
    if (!thread_.joinable()) {
        return;
    }
    {
        // The lock is released before the join, because the writer needs it to see the flag. A
        // pass already under way finishes its write first, so the stream is left at the end of a
        // batch.
        std::lock_guard<std::mutex> lock(mutex_);
        pausing_ = true;
    }
    wake_cv_.notify_one();
    thread_.join();  // the thread never waits for the interpreter lock
}

void StreamWriter::resume() {
    // Does nothing while a writer thread is running, or in a forked child, which must not write to
    // its parent's stream. The next thread picks up where the last stopped, since positions,
    // checksum and counts are kept in members.
    if (thread_.joinable() || static_cast<long>(getpid()) != pid_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finishing_) {
            return;
        }
        pausing_ = false;
    }
    launch();
}

// Call with the interpreter lock held: publish relies on it, and it is released only around the
// join and the sync. The last descriptions are queued before finishing_ is set, so the final pass
// takes them.
StreamResult StreamWriter::finish(std::string tail) {
    publish();
    resume();  // paused by a fork whose resumption did not come
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tail_ = std::move(tail);
        finishing_ = true;
    }
    wake_cv_.notify_one();
    // The last writes and the sync may take a while: other threads run meanwhile.
    PyThreadState *saved = PyEval_SaveThread();
    thread_.join();
    if (fd_ >= 0) {
        // EINVAL and EROFS mean that the descriptor cannot be synced, as with a pipe, and are not
        // failures of the recording. An earlier write error is kept in preference to one from the
        // sync.
        if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && error_.empty()) {
            error_ = std::strerror(errno);
        }
        close(fd_);
        fd_ = -1;
    }
    PyEval_RestoreThread(saved);
    StreamResult result;
    result.bytes = bytes_;
    result.frames = frames_;
    result.error = error_;
    // The writer thread has been joined, so its counters are read without the mutex.
    for (const auto &log : logs_) {
        result.events_written += log->written;
    }
    return result;
}

// Closes only the child's copy of the descriptor; the parent's stays open. The mutex is left
// alone, since its owner may not exist in the child.
void StreamWriter::abandon_in_child() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

// ---- from the recording threads ----------------------------------------------------------------

void StreamWriter::hand_off(LogStream &log, Event *full, Event *next,
                            std::atomic<uint32_t> &published) {
    if (static_cast<long>(getpid()) != pid_) {
        // A forked child before its fork handlers ran: the lock may be held by a thread that is
        // not there; the chunk stays with the child's log, which is dropped.
        published.store(0, std::memory_order_relaxed);
        return;
    }
    bool dropped = false;
    {
        // The full chunk moves to handed and the next becomes current in one step, with the count
        // reset. A snapshot therefore sees the full chunk once, either as current or as handed,
        // and cannot pair the new chunk with the old chunk's count.
        std::lock_guard<std::mutex> lock(mutex_);
        published.store(0, std::memory_order_relaxed);
        log.current = next;
        log.published = &published;
        if (full != nullptr) {
            try {
                log.handed.push_back(full);
            } catch (const std::bad_alloc &) {
                dropped = true;
            }
            wake_ = true;
        }
    }
    // The chunk did not get into the list, so nobody else will release it; a log that keeps its
    // chunks still owns it.
    if (dropped && !log.keep) {
        std::free(full);
    }
    // A call without a full chunk only sets the current one, and there is nothing yet worth waking
    // the writer for.
    if (full != nullptr) {
        wake_cv_.notify_one();
    }
}

// From here on the writer uses end_count and no longer reads through the published pointer, so
// that counter need not outlive the log.
void StreamWriter::end_log(LogStream &log, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    log.ended = true;
    log.end_count = count;
}

// ---- the writer thread -------------------------------------------------------------------------

void StreamWriter::free_chunk(LogStream &log, Event *chunk) {
    if (!log.keep) {
        std::free(chunk);
    }
}

// Writes the batch, repeating after short writes and EINTR. The first error is final: later
// batches return at once, so nothing follows a torn frame. Used only by the writer thread.
void StreamWriter::write_batch(const std::string &batch,
                               const std::vector<std::pair<std::size_t, LogStream *>> &ends,
                               const std::vector<uint64_t> &events) {
    if (batch.empty() || !error_.empty()) {
        return;
    }
    std::size_t done = 0;
    while (done < batch.size()) {
        ssize_t n = write(fd_, batch.data() + done, batch.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_ = std::strerror(errno);
            break;
        }
        // Treated as an error because done would not advance and the loop would spin.
        if (n == 0) {
            error_ = "nothing written";
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Only bytes that were written enter the checksum and totals, and only frames written whole
    // are counted. With ends at 100 and 250 and a failure after 180 bytes, bytes_ grows by 180 and
    // frames_ by 1.
    crc_ = st::crc32(batch.data(), done, crc_);
    bytes_ += done;
    for (std::size_t i = 0; i < ends.size() && ends[i].first <= done; ++i) {
        ++frames_;
        if (ends[i].second != nullptr) {
            ends[i].second->written += events[i];
        }
    }
}

void StreamWriter::run() {
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now() + std::chrono::seconds(1);
    struct Snapshot {
        LogStream *log;
        Event *current;
        uint32_t count;
    };
    std::vector<Snapshot> snapshot;
    // A thread started by resume continues the same stream, which must not get a second header.
    // The header counts towards bytes and checksum but not as a frame.
    if (!header_written_) {
        header_written_ = true;
        write_batch(std::string(st::kHeader), {}, {});
    }
    for (;;) {
        std::string batch;
        bool tick = false;
        bool last = false;
        uint32_t functions = 0;
        uint32_t exceptions = 0;
        uint32_t threads = 0;
        snapshot.clear();
        {
            // Everything a pass needs is taken in one critical section; encoding and writing then
            // run without the lock, so recording threads do not wait for the disk. A full chunk
            // ends the wait early, otherwise the tick does.
            std::unique_lock<std::mutex> lock(mutex_);
            wake_cv_.wait_until(lock, next_tick, [&] { return wake_ || finishing_ || pausing_; });
            if (pausing_ && !finishing_) {
                return;  // everything not taken stays queued for the next thread
            }
            wake_ = false;
            tick = finishing_ || Clock::now() >= next_tick;
            last = finishing_;
            if (out_of_memory_ && error_.empty()) {
                error_ = "out of memory for the stream";
            }
            tick = tick || last;
            batch.swap(queued_);
            functions = described_functions_;
            exceptions = described_exceptions_;
            threads = described_threads_;
            for (auto &log : logs_) {
                for (Event *chunk : log->handed) {
                    // handed is shared with the recording threads, while taken is used by the
                    // writer alone and can be worked through unlocked. Chunks keep their order,
                    // and those not finished in this pass stay for the next.
                    log->taken.push_back(chunk);
                }
                log->handed.clear();
                uint32_t count = 0;
                if (log->ended) {
                    count = log->end_count;
                } else if (log->published != nullptr) {
                    count = log->published->load(std::memory_order_acquire);
                }
                snapshot.push_back(Snapshot{log.get(), log->current, count});
            }
        }
        if (tick) {
            // Counted from now, not from the missed deadline, so a slow write is not followed by a
            // burst of overdue ticks.
            next_tick = Clock::now() + std::chrono::seconds(1);
        }

        // Frame ends in the batch, with the log and events of each 'E' frame.
        std::vector<std::pair<std::size_t, LogStream *>> ends;
        std::vector<uint64_t> events;
        {
            // The queued frames: walk their heads to count them.
            std::size_t at = 0;
            while (at + st::kFrameHead <= batch.size()) {
                // The payload length stands one byte into the head, after the kind. A frame at 0
                // with a length of 20 ends at kFrameHead + 20, where the next begins.
                at += st::kFrameHead +
                      st::get_u32(reinterpret_cast<const unsigned char *>(batch.data()) + at + 1);
                ends.emplace_back(at, nullptr);
                events.push_back(0);
            }
        }
        const bool failed = !error_.empty();
        for (const Snapshot &snap : snapshot) {
            LogStream &log = *snap.log;
            // A log's events wait until its thread frame is queued. On the last pass nothing
            // waits, neither for this nor for descriptions, so no taken chunk is left behind.
            const bool ready = last || log.index < threads;
            std::string body;
            uint64_t count = 0;
            auto emit = [&] {
                if (count == 0) {
                    return;
                }
                append_events_frame(batch, log.index, count, body);
                ends.emplace_back(batch.size(), &log);
                events.push_back(count);
                body.clear();
                count = 0;
            };
            // Encodes chunk[from, to) up to the first event not yet described; returns where it
            // stopped.
            auto take = [&](Event *chunk, uint32_t from, uint32_t to) -> uint32_t {
                if (failed) {
                    return to;  // nothing is written any more: the events are dropped
                }
                for (uint32_t i = from; i < to; ++i) {
                    const Event &e = chunk[i];
                    if (!ready || (!last && !described(e, functions, exceptions))) {
                        // Stops instead of skipping, because a log's events must stay in order;
                        // the caller remembers the position and a later pass continues there.
                        return i;
                    }
                    put_event(body, e, count, origin_ticks_, log.last_ticks);
                    if (++count == kFrameEvents) {
                        emit();
                    }
                }
                return to;
            };
            bool blocked = false;
            while (!log.taken.empty()) {
                Event *chunk = log.taken.front();
                // A tick may already have written part of this chunk while it was current. If
                // events 0 to 39 went out then, at is 40 and the full chunk continues from there;
                // any other chunk starts at 0.
                uint32_t from = chunk == log.at_chunk ? log.at : 0;
                uint32_t stopped = take(chunk, from, EventLog::kChunkEvents);
                if (stopped < EventLog::kChunkEvents) {
                    log.at_chunk = chunk;
                    log.at = stopped;
                    blocked = true;
                    break;
                }
                log.taken.pop_front();
                free_chunk(log, chunk);
                // The allocator may return the same address for a later chunk, which would then be
                // mistaken for this one and begin at a stale position.
                if (log.at_chunk == chunk) {
                    log.at_chunk = nullptr;
                }
            }
            // The current chunk is read only on a tick, and only when the full chunks before it
            // are done, since its events come after theirs.
            if (!blocked && tick && snap.current != nullptr) {
                uint32_t from = snap.current == log.at_chunk ? log.at : 0;
                if (from < snap.count) {
                    log.at = take(snap.current, from, snap.count);
                    log.at_chunk = snap.current;
                }
                if (last && !log.keep) {
                    std::free(snap.current);  // the log gave it over at its end
                }
            }
            // Sends the remainder, so that a frame does not mix the events of two logs.
            emit();
        }
        if (tick) {
            append_clock_frame(batch, st::kClock, read_clock_pair());
            ends.emplace_back(batch.size(), nullptr);
            events.push_back(0);
        }
        if (last) {
            std::size_t at = batch.size();
            // The tail goes behind the last events and clock reading, and its frames are counted
            // like the queued ones.
            batch += tail_;
            while (at + st::kFrameHead <= batch.size()) {
                at += st::kFrameHead +
                      st::get_u32(reinterpret_cast<const unsigned char *>(batch.data()) + at + 1);
                ends.emplace_back(at, nullptr);
                events.push_back(0);
            }
        }
        write_batch(batch, ends, events);
        if (last) {
            if (error_.empty()) {
                std::string trailer;
                // Frame count and checksum cover everything before the trailer and not the trailer
                // itself, so they are read after the final batch is written. After an error no
                // trailer is added.
                append_trailer(trailer, frames_, crc_);
                write_batch(trailer, {{trailer.size(), nullptr}}, {0});
            }
            return;
        }
    }
}

// ---- sessions ----------------------------------------------------------------------------------

void stream_new_log(Session &s, ThreadLog &log) {
    if (s.ring != nullptr) {
        log.events.keep_in_ring(s.ring.get(), &log.pending_exception);
    }
    if (s.stream != nullptr) {
        // The log must already be the last element of s.logs, as its position there becomes its
        // index in the stream.
        s.stream->add_log(log, static_cast<uint32_t>(s.logs.size() - 1));
    }
}

// ---- frames ------------------------------------------------------------------------------------

void append_process_frame(std::string &out, const Session &s, uint64_t flags) {
    const ClockPair &load = load_clock_pair();
    std::string payload;
    st::put_varint(payload, static_cast<uint64_t>(s.pid));
    st::put_i64(payload, load.ticks);
    st::put_i64(payload, load.ns);
    st::put_i64(payload, s.origin_ticks);
    st::put_i64(payload, s.origin_ns);
    st::put_f64(payload, s.wall_start_us);
    st::put_f64(payload, s.options.min_duration_us);
    flags |= (s.options.c_calls ? st::kProcessCCalls : 0) |
             (s.options.threads ? st::kProcessThreads : 0);
    st::put_varint(payload, flags);
    st::append_frame(out, st::kProcess, payload);
}

void append_functions_frame(std::string &out, uint32_t first,
                            const std::vector<Described> &described) {
    std::string payload;
    st::put_varint(payload, first);
    st::put_varint(payload, described.size());
    for (const Described &d : described) {
        // The three flags share one value: a skipped C function gives 1 + 2 = 3, a type that is
        // neither gives 4.
        st::put_varint(payload, (d.is_c ? 1u : 0u) | (d.skipped ? 2u : 0u) | (d.is_type ? 4u : 0u));
        st::put_string(payload, d.base);
        st::put_string(payload, d.file);
        st::put_zigzag(payload, d.line);
    }
    st::append_frame(out, st::kFunctions, payload);
}

void append_exceptions_frame(std::string &out, uint32_t first,
                             const std::vector<std::string> &names) {
    std::string payload;
    st::put_varint(payload, first);
    st::put_varint(payload, names.size());
    for (const std::string &name : names) {
        st::put_string(payload, name);
    }
    st::append_frame(out, st::kExceptions, payload);
}

void append_thread_frame(std::string &out, uint32_t index, const std::string &tid) {
    std::string payload;
    st::put_varint(payload, index);
    st::put_string(payload, tid);
    st::append_frame(out, st::kThread, payload);
}

void append_clock_frame(std::string &out, st::Kind kind, const ClockPair &clocks) {
    std::string payload;
    st::put_i64(payload, clocks.ticks);
    st::put_i64(payload, clocks.ns);
    st::append_frame(out, kind, payload);
}

void append_thread_end_frame(std::string &out, uint32_t index, const ThreadLog &log,
                             int64_t origin_ticks, uint64_t overhead_ticks) {
    std::string payload;
    st::put_varint(payload, index);
    st::put_varint(payload, (log.ended ? 1u : 0u) | (log.replaced ? 2u : 0u));
    // Ticks are stored relative to the recording's origin. Zero is also written when nothing was
    // replaced; the flag bit above tells the two apart, as the lost count does for the first lost
    // time.
    st::put_zigzag(payload, log.replaced ? log.replaced_ticks - origin_ticks : 0);
    st::put_varint(payload, log.events.lost());
    st::put_zigzag(payload, log.events.lost() != 0 ? log.events.first_lost_t() - origin_ticks : 0);
    st::put_varint(payload, overhead_ticks);
    st::append_frame(out, st::kThreadEnd, payload);
}

// The body is not copied into a payload first: its checksum continues that of the frame's
// first two varints.
void append_events_frame(std::string &out, uint32_t index, uint64_t count, std::string_view body) {
    std::string lead;
    st::put_varint(lead, index);
    st::put_varint(lead, count);
    char head[st::kFrameHead];
    head[0] = static_cast<char>(st::kEvents);
    // The length covers both varints and the body, as does the checksum, in the order in which
    // they are appended below.
    st::put_u32(head + 1, static_cast<uint32_t>(lead.size() + body.size()));
    st::put_u32(head + 5, st::crc32(body.data(), body.size(), st::crc32(lead.data(), lead.size())));
    out.reserve(out.size() + st::kFrameHead + lead.size() + body.size());
    out.append(head, st::kFrameHead);
    out += lead;
    out.append(body.data(), body.size());
}

void append_trailer(std::string &out, uint64_t frames, uint32_t crc) {
    std::string payload;
    st::put_varint(payload, frames);
    st::put_varint(payload, crc);
    st::append_frame(out, st::kTrailer, payload);
}

}  // namespace quobe::hook
