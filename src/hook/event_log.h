// The per-thread event log of the call recorder: fixed-size chunks of 16-byte events, appended
// without ever moving what was written, so a pointer to an event stays valid while recording.
//
// A log that streams (see stream_writer.h) hands each chunk to the writer thread when the next
// one starts, and keeps only the chunk it writes into (all of them with keep_events). Only the
// last event of a log is ever changed after it was appended (an exception-ended return learns
// its type): the events before it are final, and their count in the current chunk is published
// with release order for the writer, which reads it with acquire order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <new>
#include <vector>

namespace quobe::hook {

// What happened. A call's event names its function by index in the recording's function table;
// an exception-ended return may name the exception type by index + 1 in the type table (0: not
// known yet, or not knowable).
enum EventKind : uint32_t {
    kCall = 0,
    kReturn = 1,
    kReturnByException = 2,
    kCCall = 3,
    kCReturn = 4,
    kCReturnByException = 5,
    // The thread's profile function was off for a while and is back: what was open before is
    // closed at the event before this one, and what returns after was not seen starting.
    kResync = 6,
    // Follows the call event of a coroutine's start or resumption (at the same time) and names
    // the coroutine object by its serial number in the recording: a new one at each first start,
    // the same at every resumption. Opens and closes nothing.
    //
    // Right after the return event of a coroutine's frame that suspends, the same kind (with
    // kAwaited in its spare word) names by function index the type of the object the frame
    // yielded: what the coroutine awaited, when it is the innermost one of its chain. Only the
    // innermost frame of a chain that suspends logs it; the frames above it yield the same
    // object.
    kCoroutine = 7,
};

// The spare word of a kCoroutine event that names an awaited type (0: a coroutine's serial).
constexpr uint32_t kAwaited = 1;

// A return event's index when a coroutine's frame suspends (yield, await) rather than ends; 0
// otherwise.
constexpr uint32_t kSuspended = 1;

constexpr uint32_t kKindBits = 3;
constexpr uint32_t kKindMask = (1u << kKindBits) - 1;

struct Event {
    int64_t t;      // nanoseconds on the recorder's clock
    uint32_t word;  // kind in the low bits, function or exception type index above them
    uint32_t spare;

    EventKind kind() const { return static_cast<EventKind>(word & kKindMask); }
    uint32_t index() const { return word >> kKindBits; }
    bool awaited() const { return kind() == kCoroutine && spare == kAwaited; }
};
static_assert(sizeof(Event) == 16, "an event is two machine words");

inline uint32_t event_word(EventKind kind, uint32_t index) { return (index << kKindBits) | kind; }

// Reading a recording file's events of one thread in order, which carry no spare word: a
// kCoroutine event right after a suspending return names an awaited type, and gets kAwaited.
struct AwaitedMarks {
    bool after_suspension = false;
    void mark(Event &e) {
        if (e.kind() == kCoroutine && after_suspension) {
            e.spare = kAwaited;
        }
        after_suspension = e.kind() == kReturn && e.index() == kSuspended;
    }
};

struct LogStream;
class EventLog;

// A flight recorder's memory: the logs of the process keep at most `max_chunks` full chunks
// between them, besides the chunk each thread writes into. Once they hold more, a log that needs
// a chunk takes over the oldest full chunk of the whole process (whichever thread filled it),
// whose events are dropped: the logs always hold the process's latest max_chunks full chunks.
// Every log appends with the interpreter lock held: the ring needs no lock of its own.
struct Ring {
    std::size_t max_chunks = 1;
    std::deque<EventLog *> filled;  // the owner of each full chunk, in the order they filled
};

// Defined by the stream writer. hand_off_chunk: `full` (nullptr for a log's first chunk) is
// finished and the writer takes it; `next` is the chunk written from now on, whose published
// count is reset under the writer's lock. A chunk the writer cannot take is dropped there and
// counted as lost (freed unless the log keeps its chunks).
void hand_off_chunk(LogStream *stream, Event *full, Event *next, std::atomic<uint32_t> &published);
// The recording stopped: the current chunk holds `count` final events.
void end_chunks(LogStream *stream, uint32_t count);

class EventLog {
public:
    static constexpr std::size_t kChunkEvents = 4096;

    EventLog() = default;
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;
    ~EventLog() {
        for (Event *chunk : chunks_) {
            std::free(chunk);
        }
    }

    // Streams the log's chunks from now on (before its first event). With `keep`, every chunk
    // also stays here, for the trees built at stop. `pending` is cleared when the event it
    // points at is handed away.
    void stream_to(LogStream *stream, bool keep, Event **pending) {
        stream_ = stream;
        keep_ = keep;
        pending_ = pending;
    }
    // The recording stopped: every event is final; the writer takes the current chunk (unless
    // kept).
    void end_stream() {
        if (stream_ == nullptr) {
            return;
        }
        uint32_t count = chunks_.empty() ? 0 : static_cast<uint32_t>(cur_ - chunks_.back());
        end_chunks(stream_, count);
        if (!keep_ && !chunks_.empty()) {
            handed_events_ += count;
            chunks_.pop_back();
            cur_ = end_ = nullptr;
        }
        stream_ = nullptr;
    }
    // Forgets the stream without touching it (a forked child: the writer is the parent's).
    void drop_stream() { stream_ = nullptr; }

    // Takes chunks from `ring` from now on (before the first event). `pending` is cleared when
    // the event it points at is dropped.
    void keep_in_ring(Ring *ring, Event **pending) {
        ring_ = ring;
        pending_ = pending;
    }
    // The recording stopped and its logs go to a stream now: the log streams to `stream`, and
    // every chunk it holds is handed to the writer at once, oldest first (the writer frees
    // them). The ring is left.
    void hand_over(LogStream *stream, Event **pending) {
        ring_ = nullptr;
        stream_ = stream;
        keep_ = false;
        pending_ = pending;
        if (chunks_.empty()) {
            return;
        }
        Event *current = chunks_.back();
        hand_off_chunk(stream_, nullptr, current, published_);
        for (std::size_t c = 0; c + 1 < chunks_.size(); ++c) {
            hand_off_chunk(stream_, chunks_[c], current, published_);
        }
        handed_events_ += (chunks_.size() - 1) * kChunkEvents;
        chunks_.erase(chunks_.begin(), chunks_.end() - 1);
        published_.store(static_cast<uint32_t>(cur_ - current), std::memory_order_release);
    }

    // Appends one event and returns it; nullptr when no memory was left (the event is lost and
    // counted). After one lost event the log takes no more: the events it holds stay a sound
    // prefix of what happened (a lost call would otherwise have its return close its caller),
    // and the thread's recording ends at first_lost_t().
    Event *append(int64_t t, uint32_t word) {
        if (cur_ == end_ && (lost_ != 0 || !grow())) {
            if (lost_++ == 0) {
                first_lost_t_ = t;
            }
            return nullptr;
        }
        Event *e = cur_++;
        e->t = t;
        e->word = word;
        e->spare = 0;
        // The events before this one are final (a plain store on x86-64).
        published_.store(static_cast<uint32_t>(e - chunks_.back()), std::memory_order_release);
        return e;
    }

    std::size_t size() const {
        if (chunks_.empty()) {
            return handed_events_;
        }
        return handed_events_ + (chunks_.size() - 1) * kChunkEvents +
               static_cast<std::size_t>(cur_ - chunks_.back());
    }
    std::size_t bytes_reserved() const { return chunks_.size() * kChunkEvents * sizeof(Event); }
    std::size_t lost() const { return lost_; }
    int64_t first_lost_t() const { return first_lost_t_; }
    // Events the ring dropped (the oldest of the log), the time of the last of them, and the
    // calls still open after it: their call events' words, outermost first (a return after
    // the window then closes the call it returns from).
    std::size_t dropped() const { return dropped_; }
    int64_t dropped_until_t() const { return dropped_until_t_; }
    const std::vector<uint32_t> &open_at_window() const { return open_at_window_; }

    // Makes the next allocation fail, as when memory runs out (for tests).
    void fail_next_allocation() { fail_next_ = true; }

    // Calls fn(const Event&) for every event in order.
    template <class Fn>
    void for_each(Fn &&fn) const {
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            const Event *begin = chunks_[c];
            const Event *stop = c + 1 == chunks_.size() ? cur_ : begin + kChunkEvents;
            for (const Event *e = begin; e != stop; ++e) {
                fn(*e);
            }
        }
    }

    // Calls fn(const Event&) for the events from the `first`-th up to the `end`-th, counted as
    // size() counts (events handed to a stream writer are not here to be read). `fn` must not
    // append to the log.
    template <class Fn>
    void for_each_between(std::size_t first, std::size_t end, Fn &&fn) const {
        end = std::min(end, size());
        first = std::max(first, handed_events_) - handed_events_;
        end = std::max(end, handed_events_) - handed_events_;
        for (std::size_t i = first; i < end;) {
            const Event *chunk = chunks_[i / kChunkEvents];
            const std::size_t stop = std::min(end, (i / kChunkEvents + 1) * kChunkEvents);
            for (; i < stop; ++i) {
                fn(chunk[i % kChunkEvents]);
            }
        }
    }

    // Whether the last event is a coroutine frame's suspension (its return, or the awaited type
    // after it): a frame that suspends now is further up the same chain.
    bool after_suspension() const {
        const Event *e = last();
        return e != nullptr && (e->awaited() || (e->kind() == kReturn && e->index() == kSuspended));
    }

    // Logs the type a suspending coroutine frame yielded, by function index, after its return.
    void append_awaited(int64_t t, uint32_t function) {
        if (Event *e = append(t, (function << kKindBits) | kCoroutine)) {
            e->spare = kAwaited;
        }
    }

    const Event *last() const {
        return chunks_.empty() || cur_ == chunks_.back() ? nullptr : cur_ - 1;
    }

private:
    bool grow() {
        if (fail_next_) {
            fail_next_ = false;
            return false;
        }
        if (ring_ != nullptr) {
            return grow_in_ring();
        }
        void *memory = std::malloc(kChunkEvents * sizeof(Event));
        if (memory == nullptr) {
            return false;
        }
        Event *full = chunks_.empty() ? nullptr : chunks_.back();
        try {
            chunks_.push_back(static_cast<Event *>(memory));
        } catch (const std::bad_alloc &) {
            std::free(memory);
            return false;
        }
        cur_ = chunks_.back();
        end_ = cur_ + kChunkEvents;
        if (stream_ != nullptr) {
            if (full != nullptr && pending_ != nullptr && *pending_ >= full &&
                *pending_ < full + kChunkEvents) {
                *pending_ = nullptr;  // its memory goes to the writer
            }
            hand_off_chunk(stream_, full, cur_, published_);
            if (full != nullptr && !keep_) {
                // The writer frees it (or freed it, when it could not take it).
                handed_events_ += kChunkEvents;
                chunks_.erase(chunks_.end() - 2);
            }
        }
        return true;
    }

    bool grow_in_ring() {
        Ring &ring = *ring_;
        if (!chunks_.empty()) {
            try {
                ring.filled.push_back(this);  // the chunk just filled
            } catch (const std::bad_alloc &) {
                return false;
            }
        }
        Event *memory = nullptr;
        if (ring.filled.size() > ring.max_chunks) {
            EventLog *owner = ring.filled.front();
            ring.filled.pop_front();
            memory = owner->drop_oldest();
        } else {
            memory = static_cast<Event *>(std::malloc(kChunkEvents * sizeof(Event)));
            if (memory == nullptr) {
                return false;
            }
        }
        try {
            chunks_.push_back(memory);
        } catch (const std::bad_alloc &) {
            std::free(memory);
            return false;
        }
        cur_ = memory;
        end_ = cur_ + kChunkEvents;
        return true;
    }

    // Gives the log's oldest chunk (a full one) to the ring; its events are dropped, and the
    // calls open after them are carried over (as replay_spans pairs calls and returns).
    Event *drop_oldest() {
        Event *chunk = chunks_.front();
        chunks_.erase(chunks_.begin());
        for (const Event *e = chunk; e != chunk + kChunkEvents; ++e) {
            switch (e->kind()) {
                case kCall:
                case kCCall:
                    try {
                        open_at_window_.push_back(e->word);
                    } catch (const std::bad_alloc &) {
                        // Out of memory: the window opens on nothing, as a resync does.
                        open_at_window_.clear();
                    }
                    break;
                case kResync:
                    open_at_window_.clear();
                    break;
                case kCoroutine:
                    break;
                default:
                    if (!open_at_window_.empty()) {
                        open_at_window_.pop_back();
                    }
                    break;
            }
        }
        dropped_ += kChunkEvents;
        dropped_until_t_ = chunk[kChunkEvents - 1].t;
        if (pending_ != nullptr && *pending_ >= chunk && *pending_ < chunk + kChunkEvents) {
            *pending_ = nullptr;
        }
        return chunk;
    }

    std::vector<Event *> chunks_;
    Ring *ring_ = nullptr;
    std::size_t dropped_ = 0;
    int64_t dropped_until_t_ = 0;
    std::vector<uint32_t> open_at_window_;
    LogStream *stream_ = nullptr;
    bool keep_ = true;
    Event **pending_ = nullptr;
    std::size_t handed_events_ = 0;  // events of chunks the writer took
    std::atomic<uint32_t> published_{0};
    Event *cur_ = nullptr;
    Event *end_ = nullptr;
    std::size_t lost_ = 0;
    int64_t first_lost_t_ = 0;
    bool fail_next_ = false;
};

}  // namespace quobe::hook
