// Frames to trees. The file is walked once: each frame's kind, length and checksum are checked
// before its payload is read, a process section's tables and events are gathered until the next
// 'P' (or the end), and then its threads are replayed through the recorder's own replay() with
// the arithmetic of assemble(), so that a streamed recording gives the trees the recorder would
// have built in memory. Counts in payloads are checked against the bytes left before anything is
// reserved for them: a lying count costs nothing.
#include "serial/stream_reader.h"

#include "analysis/task_trees.h"

#include "hook/event_log.h"
#include "hook/naming.h"
#include "hook/replay.h"
#include "py/errors.h"
#include "py/text.h"
#include "serial/records.h"
#include "serial/stream_format.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;

namespace quobe::stream {

namespace {

struct Clocks {
    int64_t ticks = 0;
    int64_t ns = 0;
};

// Nanoseconds per tick between two readings, as the recorder computes it (1 when ticks are
// nanoseconds: then both differences are equal).
double ns_per_tick(const Clocks &a, const Clocks &b) {
    if (b.ticks == a.ticks) {
        return 1.0;
    }
    return static_cast<double>(b.ns - a.ns) / static_cast<double>(b.ticks - a.ticks);
}

// Clock readings and times relative to the origin stay below this in magnitude (146 years of
// nanoseconds, decades of a time-stamp counter), so that every sum and difference of two of
// them that the replay takes fits an int64.
constexpr int64_t kTickLimit = int64_t{1} << 62;

bool tick_in_range(int64_t t) { return t > -kTickLimit && t < kTickLimit; }

struct ThreadState {
    // As compact as the recorder's log, without its chunk per thread: a file of many threads of
    // few events each costs what its events do.
    std::vector<hook::Event> events;
    // When only counted (read_profile): the payloads of its 'E' frames, decoded again one at a
    // time, and the time of its last event.
    std::vector<std::string_view> frames;
    std::optional<int64_t> last_t;
    std::string tid;
    bool ended = false;
    bool replaced = false;
    int64_t replaced_ticks = 0;
    uint64_t lost = 0;
    int64_t first_lost_ticks = 0;
    uint64_t overhead_ticks = 0;
    // Its 'W' frame: the events a ring dropped before its first, and the calls open after them.
    uint64_t dropped = 0;
    int64_t dropped_until_ticks = 0;
    std::vector<uint32_t> window_open;
    hook::AwaitedMarks marks;  // of its events read so far
};

struct Process {
    std::size_t at = 0;  // the byte of its 'P' frame
    uint64_t pid = 0;
    Clocks load;
    int64_t origin_ticks = 0;
    double wall_start_us = 0.0;
    double min_duration_us = 0.0;
    std::vector<hook::Described> described;
    std::vector<std::string> exceptions;
    std::map<uint64_t, std::unique_ptr<ThreadState>> threads;  // by thread index
    std::optional<Clocks> clock;                               // the latest 'K'
    std::optional<Clocks> stopped;                             // its 'Q'
    std::optional<int64_t> last_event;  // the latest event time of any of its threads
    std::vector<ForestStats> stats;
    uint64_t functions_named = 0;   // 1 + the largest function index an event names
    uint64_t exceptions_named = 0;  // the largest exception type an event names
    py::dict extra;                 // the members of its 'J' frames
    bool tasks = false;             // each thread's events are one task's (kProcessTasks)
};

// Nested arrays and objects deeper than this in a 'J' frame are damage: the extra stays within
// what the tree record and every later walk over it take.
constexpr int kExtraDepth = 64;

// Whether the JSON text `text` nests arrays and objects at most `limit` deep (brackets inside
// strings not counted); a linear scan, ahead of the parser.
bool json_depth_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

class Reader {
public:
    explicit Reader(std::string_view file, ReadProfile *profile = nullptr)
        : file_(file), profile_(profile) {}

    ReadRecording run();

private:
    [[noreturn]] void corrupted(const std::string &detail) const {
        std::string where = "frame " + std::to_string(out_.frames + 1) + " ('";
        where += kind_;
        where += "' at byte " + std::to_string(at_) + "): ";
        throw Corrupted(where + detail);
    }
    void malformed(const PayloadReader &r) const {
        if (!r.done()) {
            corrupted("its payload is malformed");
        }
    }
    Process &process() {
        if (!process_) {
            corrupted("it stands outside any process section");
        }
        return *process_;
    }
    ThreadState &thread(uint64_t index) {
        auto found = process().threads.find(index);
        if (found == process_->threads.end()) {
            corrupted("it names thread " + std::to_string(index) + ", which no 'H' frame declared");
        }
        return *found->second;
    }
    std::string text(PayloadReader &r, const char *what) {
        std::string_view s;
        if (!r.string(s)) {
            corrupted("its payload is malformed");
        }
        if (!is_utf8(s)) {
            corrupted(std::string(what) + " is not UTF-8");
        }
        return std::string(s);
    }

    void on_process(std::string_view payload);
    void on_functions(std::string_view payload);
    void on_exceptions(std::string_view payload);
    void on_thread(std::string_view payload);
    void on_events(std::string_view payload);
    void on_thread_end(std::string_view payload);
    void on_window(std::string_view payload);
    Clocks clocks(std::string_view payload);
    void on_record(std::string_view payload);
    void on_extra(std::string_view payload);
    void on_trailer(std::string_view payload, uint32_t crc_before, std::size_t end);
    void finish_process();
    template <class RelativeUs>
    void count_thread(const Process &p, const ThreadState &th,
                      const std::vector<hook::ReplayFunction> &functions,
                      const hook::ReplayInput &input, const RelativeUs &relative_us);

    std::string_view file_;
    ReadProfile *profile_;  // counting instead of building trees (read_profile)

public:
    bool tasks = false;  // task trees instead of the threads' trees

private:
    ReadRecording out_;
    std::unique_ptr<Process> process_;
    std::size_t at_ = 0;  // the current frame's first byte
    char kind_ = '?';
};

void Reader::on_process(std::string_view payload) {
    finish_process();
    auto p = std::make_unique<Process>();
    p->at = at_;
    PayloadReader r(payload);
    uint64_t flags = 0;
    int64_t origin_ns = 0;
    r.varint(p->pid);
    r.i64(p->load.ticks);
    r.i64(p->load.ns);
    r.i64(p->origin_ticks);
    r.i64(origin_ns);
    r.f64(p->wall_start_us);
    r.f64(p->min_duration_us);
    r.varint(flags);
    malformed(r);
    p->tasks = (flags & kProcessTasks) != 0;
    if (!tick_in_range(p->load.ticks) || !tick_in_range(p->load.ns) ||
        !tick_in_range(p->origin_ticks) || !tick_in_range(origin_ns)) {
        corrupted("its clock readings are out of range");
    }
    // The start time becomes an int64 of microseconds in the statistics record.
    if (!(std::fabs(p->wall_start_us) < 4e18) || !std::isfinite(p->min_duration_us) ||
        p->min_duration_us < 0.0) {
        corrupted("its start time or shortest span is out of range");
    }
    process_ = std::move(p);
    ++out_.processes;
}

void Reader::on_functions(std::string_view payload) {
    Process &p = process();
    PayloadReader r(payload);
    uint64_t first = 0;
    uint64_t count = 0;
    r.varint(first);
    r.varint(count);
    if (!r.ok()) {
        malformed(r);
    }
    // flags, two string lengths and a line: at least four bytes each.
    if (count > r.left() / 4) {
        corrupted("it says " + std::to_string(count) + " functions in " + std::to_string(r.left()) +
                  " bytes");
    }
    if (first > p.described.size()) {
        corrupted("it continues the function table at " + std::to_string(first) + ", which holds " +
                  std::to_string(p.described.size()));
    }
    std::size_t end = static_cast<std::size_t>(first + count);
    if (end > p.described.size()) {
        p.described.resize(end);
    }
    for (std::size_t i = static_cast<std::size_t>(first); i < end; ++i) {
        hook::Described d;
        uint64_t flags = 0;
        int64_t line = 0;
        r.varint(flags);
        d.base = text(r, "a function name");
        d.file = text(r, "a file name");
        r.zigzag(line);
        if (!r.ok() || line < std::numeric_limits<int>::min() ||
            line > std::numeric_limits<int>::max()) {
            corrupted("its payload is malformed");
        }
        d.line = static_cast<int>(line);
        d.is_c = (flags & 1) != 0;
        d.skipped = (flags & 2) != 0;
        d.is_type = (flags & 4) != 0;
        hook::clean_span_name(d.base);
        p.described[i] = std::move(d);
    }
    malformed(r);
}

void Reader::on_exceptions(std::string_view payload) {
    Process &p = process();
    PayloadReader r(payload);
    uint64_t first = 0;
    uint64_t count = 0;
    r.varint(first);
    r.varint(count);
    if (!r.ok()) {
        malformed(r);
    }
    if (count > r.left()) {
        corrupted("it says " + std::to_string(count) + " exception types in " +
                  std::to_string(r.left()) + " bytes");
    }
    if (first > p.exceptions.size()) {
        corrupted("it continues the exception table at " + std::to_string(first) +
                  ", which holds " + std::to_string(p.exceptions.size()));
    }
    std::size_t end = static_cast<std::size_t>(first + count);
    if (end > p.exceptions.size()) {
        p.exceptions.resize(end);
    }
    for (std::size_t i = static_cast<std::size_t>(first); i < end; ++i) {
        std::string name = text(r, "an exception name");
        hook::clean_span_name(name);
        p.exceptions[i] = std::move(name);
    }
    malformed(r);
}

void Reader::on_thread(std::string_view payload) {
    Process &p = process();
    PayloadReader r(payload);
    uint64_t index = 0;
    r.varint(index);
    std::string tid = text(r, "a thread name");
    malformed(r);
    hook::clean_tree_id(tid);
    std::unique_ptr<ThreadState> &slot = p.threads[index];
    if (!slot) {
        slot = std::make_unique<ThreadState>();
    }
    slot->tid = std::move(tid);  // the latest name wins
}

void Reader::on_events(std::string_view payload) {
    Process &p = process();
    PayloadReader r(payload);
    uint64_t index = 0;
    uint64_t count = 0;
    r.varint(index);
    r.varint(count);
    if (!r.ok()) {
        malformed(r);
    }
    ThreadState &th = thread(index);
    if (count == 0) {
        return;
    }
    // A word and a time: at least two bytes an event.
    if (count > r.left() / 2) {
        corrupted("it says " + std::to_string(count) + " events in " + std::to_string(r.left()) +
                  " bytes");
    }
    int64_t since_origin = 0;
    r.zigzag(since_origin);
    uint64_t functions = p.functions_named;
    uint64_t exceptions = p.exceptions_named;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t word = 0;
        r.varint(word);
        if (i != 0) {
            int64_t delta = 0;
            r.zigzag(delta);
            if (__builtin_add_overflow(since_origin, delta, &since_origin)) {
                since_origin = kTickLimit;
            }
        }
        if (!r.ok()) {
            break;
        }
        if (!tick_in_range(since_origin)) {
            corrupted("an event time is out of range");
        }
        if (word > std::numeric_limits<uint32_t>::max()) {
            corrupted("an event word is out of range");
        }
        auto w = static_cast<uint32_t>(word);
        uint32_t kind = w & hook::kKindMask;
        uint64_t named = w >> hook::kKindBits;
        switch (kind) {
            case hook::kCall:
            case hook::kCCall:
                functions = std::max(functions, named + 1);
                ++out_.calls;
                break;
            case hook::kReturnByException:
            case hook::kCReturnByException:
                exceptions = std::max(exceptions, named);
                break;
            case hook::kCoroutine:
                if (th.marks.after_suspension) {
                    functions = std::max(functions, named + 1);  // an awaited type
                }
                break;
            case hook::kReturn:
            case hook::kCReturn:
            case hook::kResync:
                break;
            default:
                corrupted("an event has the unknown kind " + std::to_string(kind));
        }
        hook::Event e{p.origin_ticks + since_origin, w, 0};
        th.marks.mark(e);
        if (profile_ == nullptr) {
            th.events.push_back(e);
        }
    }
    malformed(r);
    th.last_t = p.origin_ticks + since_origin;
    if (profile_ != nullptr) {
        th.frames.push_back(payload);
    }
    p.functions_named = functions;
    p.exceptions_named = exceptions;
    const int64_t t = p.origin_ticks + since_origin;
    p.last_event = p.last_event ? std::max(*p.last_event, t) : t;
}

void Reader::on_thread_end(std::string_view payload) {
    Process &p = process();
    PayloadReader r(payload);
    uint64_t index = 0;
    uint64_t flags = 0;
    int64_t replaced = 0;
    uint64_t lost = 0;
    int64_t first_lost = 0;
    uint64_t overhead = 0;
    r.varint(index);
    r.varint(flags);
    r.zigzag(replaced);
    r.varint(lost);
    r.zigzag(first_lost);
    r.varint(overhead);
    malformed(r);
    if (!tick_in_range(replaced) || !tick_in_range(first_lost)) {
        corrupted("a time is out of range");
    }
    ThreadState &th = thread(index);
    th.ended = (flags & 1) != 0;
    th.replaced = (flags & 2) != 0;
    th.replaced_ticks = p.origin_ticks + replaced;
    th.lost = lost;
    th.first_lost_ticks = p.origin_ticks + first_lost;
    th.overhead_ticks = overhead;
}

void Reader::on_window(std::string_view payload) {
    Process &p = process();
    PayloadReader r(payload);
    uint64_t index = 0;
    uint64_t dropped = 0;
    int64_t until = 0;
    uint64_t count = 0;
    r.varint(index);
    r.varint(dropped);
    r.zigzag(until);
    r.varint(count);
    if (!r.ok()) {
        malformed(r);
    }
    if (!tick_in_range(until)) {
        corrupted("a time is out of range");
    }
    if (count > r.left()) {
        corrupted("it says " + std::to_string(count) + " open calls in " +
                  std::to_string(r.left()) + " bytes");
    }
    ThreadState &th = thread(index);
    th.window_open.clear();
    th.window_open.reserve(static_cast<std::size_t>(count));
    uint64_t functions = p.functions_named;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t word = 0;
        r.varint(word);
        if (!r.ok()) {
            break;
        }
        const uint32_t kind = static_cast<uint32_t>(word) & hook::kKindMask;
        if (word > std::numeric_limits<uint32_t>::max() ||
            (kind != hook::kCall && kind != hook::kCCall)) {
            corrupted("an open call is not a call event");
        }
        functions = std::max(functions, (word >> hook::kKindBits) + 1);
        th.window_open.push_back(static_cast<uint32_t>(word));
    }
    malformed(r);
    p.functions_named = functions;
    th.dropped = dropped;
    th.dropped_until_ticks = p.origin_ticks + until;
}

Clocks Reader::clocks(std::string_view payload) {
    PayloadReader r(payload);
    Clocks c;
    r.i64(c.ticks);
    r.i64(c.ns);
    malformed(r);
    if (!tick_in_range(c.ticks) || !tick_in_range(c.ns)) {
        corrupted("its clock readings are out of range");
    }
    return c;
}

// A 'T' or 'S' frame: a record text, read by the record readers. What they refuse is damage.
void Reader::on_record(std::string_view payload) {
    const bool tree = kind_ == kTree;
    const char *what = tree ? "its tree record" : "its statistics record";
    if (!is_utf8(payload)) {
        corrupted(std::string(what) + " is not UTF-8");
    }
    std::string failure;
    try {
        py::str record = str_from_utf8(payload);
        if (tree) {
            if (profile_ != nullptr) {
                profile_->saved_trees = true;  // counted from the trees instead
                return;
            }
            out_.trees.push_back(deserialize_tree_(record));
        } else if (process_) {
            process_->stats.push_back(deserialize_forest_(record));
        } else {
            out_.stats.push_back(deserialize_forest_(record));
        }
        return;
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_MemoryError)) {
            throw;
        }
        failure = describe_python_error(error);
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &error) {
        failure = error.what();
    }
    // One line, cut at a character boundary.
    for (char &c : failure) {
        if (static_cast<unsigned char>(c) < 0x20) {
            c = ' ';
        }
    }
    if (failure.size() > 80) {
        std::size_t cut = 77;
        while (cut > 0 && (static_cast<unsigned char>(failure[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        failure.resize(cut);
        failure += "...";
    }
    corrupted(std::string(what) + " cannot be read (" + failure + ")");
}

// A 'J' frame: a JSON object whose members go into the extra of the section's trees.
void Reader::on_extra(std::string_view payload) {
    Process &p = process();
    if (!is_utf8(payload)) {
        corrupted("its extra is not UTF-8");
    }
    if (profile_ != nullptr) {
        return;  // counting events: no tree to give it to
    }
    if (!json_depth_within(payload, kExtraDepth)) {
        corrupted("its extra nests deeper than " + std::to_string(kExtraDepth));
    }
    py::object value;
    try {
        // NaN and the infinities, which the json module takes and JSON has not: the tree
        // record could not read them back.
        py::cpp_function refuse(
            [](const py::object &) -> py::object { throw py::value_error("not a finite number"); });
        value = py::module_::import("json").attr("loads")(str_from_utf8(payload),
                                                          py::arg("parse_constant") = refuse);
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_MemoryError)) {
            throw;
        }
        corrupted("its extra is not JSON");
    }
    if (!PyDict_CheckExact(value.ptr())) {
        corrupted("its extra is not a JSON object");
    }
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
        p.extra[item.first] = item.second;
    }
}

void Reader::on_trailer(std::string_view payload, uint32_t crc_before, std::size_t end) {
    PayloadReader r(payload);
    uint64_t frames = 0;
    uint64_t crc = 0;
    r.varint(frames);
    r.varint(crc);
    malformed(r);
    if (frames != out_.frames) {
        corrupted("the trailer counts " + std::to_string(frames) + " frames before it, the file " +
                  "holds " + std::to_string(out_.frames));
    }
    if (crc != crc_before) {
        corrupted("the trailer's checksum does not match the file");
    }
    if (end != file_.size()) {
        corrupted(std::to_string(file_.size() - end) + " bytes follow the trailer");
    }
}

// A thread's events decoded again frame by frame, for a replay that counts them: only one
// frame's events are held at a time (they were checked when the file was read).
struct FramesLog {
    const std::vector<std::string_view> &frames;
    int64_t origin_ticks;

    template <class Fn>
    void for_each(Fn &&fn) const {
        std::vector<hook::Event> events;
        hook::AwaitedMarks marks;
        for (std::string_view payload : frames) {
            PayloadReader r(payload);
            uint64_t index = 0;
            uint64_t count = 0;
            int64_t since_origin = 0;
            r.varint(index);
            r.varint(count);
            r.zigzag(since_origin);
            events.clear();
            for (uint64_t i = 0; i < count && r.ok(); ++i) {
                uint64_t word = 0;
                r.varint(word);
                if (i != 0) {
                    int64_t delta = 0;
                    r.zigzag(delta);
                    since_origin += delta;
                }
                events.push_back(
                    hook::Event{origin_ticks + since_origin, static_cast<uint32_t>(word), 0});
                marks.mark(events.back());
            }
            for (const hook::Event &e : events) {
                fn(e);
            }
        }
    }
};

template <class RelativeUs>
void Reader::count_thread(const Process &p, const ThreadState &th,
                          const std::vector<hook::ReplayFunction> &functions,
                          const hook::ReplayInput &input, const RelativeUs &relative_us) {
    const FramesLog log{th.frames, p.origin_ticks};
    EventCallStats::Thread counted;
    if (profile_->stacks) {
        if (!profile_->merge_stacks || profile_->stack_trees.empty()) {
            profile_->stack_trees.emplace_back();
        }
        StackTree &stacks = profile_->stack_trees.back();
        if (profile_->stack_calls) {
            // Both from one replay of the thread's events.
            counted = profile_->calls.add_thread(log, input, p.min_duration_us, stacks);
        } else {
            counted.opened = add_thread_stacks(stacks, log, input, p.min_duration_us);
        }
    } else {
        counted = profile_->calls.add_thread(log, input, p.min_duration_us);
    }
    ProfileThread thread;
    thread.tid = th.tid;
    thread.pid = p.pid;
    thread.opened = counted.opened;
    if (th.replaced) {
        thread.replaced_us = relative_us(th.replaced_ticks);
    }
    for (const auto &[from, to] : counted.gaps) {
        thread.gaps.emplace_back(relative_us(from), relative_us(to));
    }
    thread.lost = th.lost;
    if (th.lost != 0) {
        thread.lost_at_us = relative_us(th.first_lost_ticks);
    }
    thread.dropped = th.dropped;
    if (th.dropped != 0) {
        thread.dropped_until_us = relative_us(th.dropped_until_ticks);
    }
    // The first event is the first of the first frame that holds any (a frame's header: its
    // thread index, its count of events and the first event's time).
    for (std::string_view payload : th.frames) {
        PayloadReader r(payload);
        uint64_t index = 0;
        uint64_t count = 0;
        int64_t since_origin = 0;
        r.varint(index);
        r.varint(count);
        r.zigzag(since_origin);
        if (count != 0 && r.ok()) {
            thread.first_us = relative_us(p.origin_ticks + since_origin);
            break;
        }
    }
    if (thread.first_us && th.last_t) {
        thread.last_us = relative_us(*th.last_t);
    }
    profile_->threads.push_back(std::move(thread));
    for (std::size_t i = 0; i < functions.size(); ++i) {
        if (p.described[i].is_type) {
            continue;  // not a function: an awaited type
        }
        profile_->places.emplace(functions[i].name,
                                 std::make_pair(p.described[i].file, p.described[i].line));
    }
    profile_->min_duration_us = std::max(profile_->min_duration_us, p.min_duration_us);
}

void Reader::finish_process() {
    if (!process_) {
        return;
    }
    std::unique_ptr<Process> owned = std::move(process_);
    Process &p = *owned;
    if (p.functions_named > p.described.size()) {
        throw Corrupted("the process section at byte " + std::to_string(p.at) +
                        ": an event names function " + std::to_string(p.functions_named - 1) +
                        ", its table holds " + std::to_string(p.described.size()));
    }
    if (p.exceptions_named > p.exceptions.size()) {
        throw Corrupted("the process section at byte " + std::to_string(p.at) +
                        ": an event names exception type " + std::to_string(p.exceptions_named) +
                        ", its table holds " + std::to_string(p.exceptions.size()));
    }

    // Where recording stopped; a section cut short ends at the last time it tells of.
    const bool cut = !p.stopped.has_value();
    Clocks stopped = p.load;
    if (p.stopped) {
        stopped = *p.stopped;
    } else {
        stopped.ticks = p.origin_ticks;
        if (p.clock) {
            stopped = *p.clock;
        }
        if (p.last_event && (!p.clock || *p.last_event > p.clock->ticks)) {
            stopped.ticks = *p.last_event;
        }
    }
    // The scale comes from clock readings only; the end may be a later event.
    const double scale = ns_per_tick(p.load, p.stopped ? *p.stopped : p.clock.value_or(p.load));
    auto relative_us = [&](int64_t t) {
        return std::nearbyint(static_cast<double>(t - p.origin_ticks) * scale) / 1000.0;
    };
    out_.covered_us = std::max(out_.covered_us, relative_us(stopped.ticks));
    out_.threads += p.threads.size();

    std::vector<hook::ReplayFunction> functions = hook::final_names(p.described);
    py::int_ pid(p.pid);
    // The members of the section's 'J' frames, after what the reader tells itself.
    auto add_extra = [&p](Tree &tree) {
        for (auto item : p.extra) {
            if (!tree.extra.contains(item.first)) {
                tree.extra[item.first] = item.second;
            }
        }
    };
    double overhead_ticks = 0.0;
    for (auto &[index, state] : p.threads) {
        ThreadState &th = *state;
        overhead_ticks += static_cast<double>(th.overhead_ticks);
        hook::ReplayInput input;
        input.functions = &functions;
        input.exception_names = &p.exceptions;
        input.origin_ticks = p.origin_ticks;
        input.ns_per_tick = scale;
        input.end_ticks = stopped.ticks;
        bool at_cut = cut;
        if (th.replaced) {
            input.end_ticks = th.replaced_ticks;
            at_cut = false;
        } else if (th.last_t && th.ended) {
            input.end_ticks = *th.last_t;  // the thread ended: nothing of it ran later
            at_cut = false;
        }
        if (th.lost != 0) {
            // The log ends at its first lost event: nothing after it was kept.
            input.end_ticks = std::min(input.end_ticks, th.first_lost_ticks);
            at_cut = false;
        }
        if (th.dropped != 0) {
            input.window_open = &th.window_open;
            input.window_ticks = th.dropped_until_ticks;
        }
        if (profile_ != nullptr) {
            if (p.tasks) {
                profile_->task_sections = true;  // its trees are the tasks': read them instead
            } else {
                count_thread(p, th, functions, input, relative_us);
            }
            state.reset();
            continue;
        }
        if (p.tasks) {
            // One task's events: its tree, as the recorder cut it (with task trees asked for or
            // not, this thread holds that one task).
            TreePtr tree = analysis::one_task_tree(th.events, input, th.tid, p.min_duration_us);
            if (tree == nullptr) {
                py::dict extra;
                extra["thread"] = th.tid;
                tree = std::make_shared<Tree>(th.tid, extra, true, 64, p.min_duration_us);
                tree->mode = 0;
            }
            const std::vector<bool> used = analysis::functions_in(*tree, functions);
            py::dict table;
            for (std::size_t i = 0; i < used.size(); ++i) {
                if (used[i]) {
                    table[py::str(functions[i].name)] =
                        py::make_tuple(py::str(p.described[i].file), p.described[i].line);
                }
            }
            tree->extra["functions"] = table;
            tree->extra["wall_start_us"] = p.wall_start_us;
            tree->extra["pid"] = pid;
            if (p.min_duration_us > 0.0) {
                tree->extra["min_duration_us"] = p.min_duration_us;
            }
            if (th.lost != 0) {
                tree->extra["events_lost"] = py::int_(th.lost);
            }
            add_extra(*tree);
            out_.trees.push_back(std::move(tree));
            state.reset();
            continue;
        }
        if (tasks) {
            for (TreePtr &task :
                 analysis::task_trees(th.events, input, th.tid, p.min_duration_us)) {
                task->extra["wall_start_us"] = p.wall_start_us;
                task->extra["pid"] = pid;
                add_extra(*task);
                out_.trees.push_back(std::move(task));
            }
            state.reset();
            continue;
        }
        py::dict extra;
        auto tree = std::make_shared<Tree>(th.tid, extra, true, 1024, p.min_duration_us);
        tree->mode = 0;
        hook::ReplayResult replayed = hook::replay(th.events, input, *tree);

        py::dict table;
        for (std::size_t i = 0; i < replayed.used.size(); ++i) {
            if (replayed.used[i]) {
                table[py::str(functions[i].name)] =
                    py::make_tuple(py::str(p.described[i].file), p.described[i].line);
            }
        }
        extra["functions"] = table;
        extra["wall_start_us"] = p.wall_start_us;
        extra["pid"] = pid;
        if (p.min_duration_us > 0.0) {
            extra["min_duration_us"] = p.min_duration_us;
        }
        if (th.replaced) {
            extra["profiler_replaced_us"] = relative_us(th.replaced_ticks);
        }
        if (!replayed.gaps.empty()) {
            py::list gaps;
            for (const auto &[from, to] : replayed.gaps) {
                gaps.append(py::make_tuple(relative_us(from), relative_us(to)));
            }
            extra["profiler_paused_us"] = gaps;
        }
        if (th.lost != 0) {
            extra["events_lost"] = py::int_(th.lost);
        }
        if (th.dropped != 0) {
            extra["dropped_events"] = py::int_(th.dropped);
            extra["dropped_until_us"] = relative_us(th.dropped_until_ticks);
            extra["before_window"] = py::int_(replayed.before_window);
        }
        if (at_cut && replayed.unfinished != 0) {
            // Spans the recording was cut inside of: closed at the last time it tells of.
            extra["unfinished"] = py::int_(replayed.unfinished);
        }
        add_extra(*tree);
        out_.trees.push_back(std::move(tree));
        state.reset();  // its events are replayed: give their memory back now
    }
    if (p.stats.empty()) {
        ForestStats stats;
        stats.init_time_us = static_cast<int64_t>(p.wall_start_us);
        // A scale from damaged clock readings may be anything: only a value an int64 holds.
        double overhead_us = overhead_ticks * scale / 1000.0;
        stats.overhead_us = std::fabs(overhead_us) < 9e18 ? static_cast<int64_t>(overhead_us) : 0;
        stats.enabled = true;
        out_.stats.push_back(std::move(stats));
    } else {
        for (ForestStats &stats : p.stats) {
            out_.stats.push_back(std::move(stats));
        }
    }
}

ReadRecording Reader::run() {
    if (file_.substr(0, kHeader.size()) != kHeader) {
        throw Corrupted("its header is not \"quobe-recording 2\"");
    }
    std::size_t pos = kHeader.size();
    uint32_t crc = crc32(file_.data(), pos);
    const auto *bytes = reinterpret_cast<const unsigned char *>(file_.data());
    while (pos < file_.size()) {
        at_ = pos;
        kind_ = file_[pos];
        if (!known_kind(kind_)) {
            kind_ = '?';
            corrupted("its kind is not a frame kind");
        }
        if (file_.size() - pos < kFrameHead) {
            out_.torn = true;
            break;
        }
        uint32_t length = get_u32(bytes + pos + 1);
        if (length > kMaxFrame) {
            corrupted("its length " + std::to_string(length) + " is beyond any frame's");
        }
        if (length > file_.size() - pos - kFrameHead) {
            out_.torn = true;  // the file ends inside this frame
            break;
        }
        std::string_view payload = file_.substr(pos + kFrameHead, length);
        if (crc32(payload.data(), payload.size()) != get_u32(bytes + pos + 5)) {
            corrupted("its checksum does not match its content");
        }
        const std::size_t end = pos + kFrameHead + length;
        switch (kind_) {
            case kProcess:
                on_process(payload);
                break;
            case kFunctions:
                on_functions(payload);
                break;
            case kExceptions:
                on_exceptions(payload);
                break;
            case kThread:
                on_thread(payload);
                break;
            case kEvents:
                on_events(payload);
                break;
            case kClock:
                process().clock = clocks(payload);
                break;
            case kThreadEnd:
                on_thread_end(payload);
                break;
            case kWindow:
                on_window(payload);
                break;
            case kProcessEnd:
                process().stopped = clocks(payload);
                break;
            case kStats:
            case kTree:
                on_record(payload);
                break;
            case kExtra:
                on_extra(payload);
                break;
            case kTrailer:
                on_trailer(payload, crc, end);
                out_.complete = true;
                break;
            default:
                break;
        }
        ++out_.frames;
        crc = crc32(file_.data() + pos, end - pos, crc);
        pos = end;
    }
    finish_process();
    return std::move(out_);
}

}  // namespace

ReadRecording read_recording(std::string_view file, bool tasks) {
    Reader reader(file);
    reader.tasks = tasks;
    return reader.run();
}

ReadRecording read_profile(std::string_view file, ReadProfile &profile) {
    return Reader(file, &profile).run();
}

}  // namespace quobe::stream
