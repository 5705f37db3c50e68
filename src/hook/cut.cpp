// The calling thread's calls since a mark, replayed from its log while recording goes on (see
// cut.h). Every entry point runs with the interpreter lock held, as the hook does, so the log
// is not written while it is read.
#include "hook/cut.h"

#include "analysis/task_trees.h"
#include "hook/backend.h"
#include "hook/clock.h"
#include "hook/coroutines.h"
#include "hook/function_table.h"
#include "hook/naming.h"
#include "hook/replay.h"
#include "hook/session.h"
#include "hook/stream_writer.h"
#include "serial/stream_format.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace quobe::hook {

namespace {

Session &running_session() {
    Session *s = g_state.session;
    if (s == nullptr || s->starting) {
        throw std::runtime_error("no recording is running");
    }
    if (s->stream != nullptr) {
        throw std::runtime_error("a streamed recording keeps no events to read again");
    }
    return *s;
}

// The extra of a tree cut out of `log`: the functions its spans name (file and line), the
// recording's start and process, and its rule for short spans.
void add_cut_extra(const Session &s, const ThreadLog &log, const std::vector<bool> &used,
                   const std::vector<ReplayFunction> &functions,
                   const std::vector<Described> &described, double min_duration_us,
                   py::dict &extra) {
    py::dict table;
    for (std::size_t i = 0; i < used.size(); ++i) {
        if (used[i]) {
            table[py::str(functions[i].name)] =
                py::make_tuple(py::str(described[i].file), described[i].line);
        }
    }
    extra["functions"] = table;
    extra["wall_start_us"] = s.wall_start_us;
    extra["pid"] = py::int_(s.pid);
    if (min_duration_us > 0.0) {
        extra["min_duration_us"] = min_duration_us;
    }
    if (std::size_t lost = log.events.lost(); lost != 0) {
        extra["events_lost"] = py::int_(lost);
    }
}

// What the running recording's functions are named from, each described once (an entry of the
// table never changes), and the module.qualname that more than one place shares: a request's
// file names the few functions it holds as the whole table would, at the cost of the functions
// first seen since the last request.
struct NamingCache {
    uint64_t generation = 0;
    std::vector<Described> described;
    std::unordered_map<std::string, std::pair<std::string, int>> first_place;
    std::unordered_set<std::string> shared;

    void clear() {
        described.clear();
        first_place.clear();
        shared.clear();
    }

    void add(Described d) {
        if (!d.skipped && !d.is_type) {
            auto found = first_place.find(d.base);
            if (found == first_place.end()) {
                first_place.emplace(d.base, std::make_pair(d.file, d.line));
            } else if (found->second.first != d.file || found->second.second != d.line) {
                shared.insert(d.base);
            }
        }
        described.push_back(std::move(d));
    }

    // Describes the session's functions not described yet. Naming a C method may run Python
    // code, during which the recording may end: then it throws.
    void update(const Session &s) {
        const uint64_t generation_now = g_state.generation;
        if (generation != generation_now) {
            clear();
            generation = generation_now;
        }
        const std::size_t want = s.functions.size();
        std::vector<Described> fresh;
        for (std::size_t i = described.size(); i < want; ++i) {
            const FunctionEntry entry = s.functions[i];  // the table may grow meanwhile
            fresh.push_back(describe_function(entry, s.options.own_dir));
            if (g_state.generation != generation_now) {
                throw std::runtime_error("the recording ended while its functions were named");
            }
        }
        // Another cut on another thread may have described some of them meanwhile.
        const std::size_t from = want - fresh.size();
        for (std::size_t i = std::max(from, described.size()); i < want; ++i) {
            add(std::move(fresh[i - from]));
        }
    }

    // What function `index` is named from in a file holding only some of the table's.
    Described in_file(uint32_t index) const {
        Described d = described[index];
        if (!d.skipped && !d.is_type && shared.count(d.base) != 0) {
            std::string place = d.file + ":" + std::to_string(d.line) + ":";
            clean_span_name(place);
            d.base = place + d.base;
        }
        return d;
    }
};

NamingCache g_naming;

// What a cut reads: the calling thread's log (nullptr before its first event) from `first` up to
// `end`, the events it held when the cut began. Naming runs Python code, which this thread logs
// too: the events read are those logged before it, named by a table taken after.
struct CutRange {
    Session &s;
    ClockPair now;
    ThreadLog *log;
    bool at_mark;  // the log is the mark's; one begun after the mark is read whole
    std::size_t first;
    std::size_t end;

    std::size_t count() const { return end > first ? end - first : 0; }
};

CutRange cut_range(const ThreadMark &mark) {
    Session &s = running_session();
    if (mark.generation != g_state.generation) {
        throw std::runtime_error("the mark was taken in another recording");
    }
    const ClockPair now = read_clock_pair();
    ThreadLog *log = backend::current_log(s);
    const std::size_t end = log != nullptr ? log->events.size() : 0;
    const bool at_mark = log != nullptr && reinterpret_cast<uintptr_t>(log) == mark.log;
    return CutRange{s, now, log, at_mark, at_mark ? mark.events : 0, end};
}

// The replay's input for the events of `range`, naming from `functions` and `exceptions`.
ReplayInput replay_input(const CutRange &range, const std::vector<ReplayFunction> &functions,
                         const std::vector<std::string> &exceptions) {
    ReplayInput input;
    input.functions = &functions;
    input.exception_names = &exceptions;
    input.origin_ticks = range.s.origin_ticks;
    input.ns_per_tick = ns_per_tick(load_clock_pair(), range.now);
    input.end_ticks = range.now.ticks;
    if (range.log != nullptr && range.log->events.lost() != 0) {
        input.end_ticks = std::min(input.end_ticks, range.log->events.first_lost_t());
    }
    return input;
}

}  // namespace

ThreadMark thread_mark() {
    Session &s = running_session();
    ThreadMark mark;
    mark.generation = g_state.generation;
    ThreadLog *log = backend::current_log(s);
    if (log != nullptr) {
        mark.log = reinterpret_cast<uintptr_t>(log);
        mark.events = log->events.size();
    }
    return mark;
}

TreePtr cut_thread(const ThreadMark &mark, double min_duration_us) {
    const CutRange range = cut_range(mark);
    std::vector<Described> described;
    std::vector<ReplayFunction> functions = name_functions(range.s, described);
    std::vector<std::string> exceptions = exception_names(range.s);

    py::dict extra;
    std::string tid = range.log != nullptr ? thread_tid(*range.log) : std::string();
    auto tree = std::make_shared<Tree>(tid, extra, true, 1024, min_duration_us);
    tree->mode = 0;
    if (range.log == nullptr) {
        return tree;
    }
    const ReplayInput input = replay_input(range, functions, exceptions);
    ReplayResult replayed = replay_between(range.log->events, range.first, range.end, input, *tree);
    add_cut_extra(range.s, *range.log, replayed.used, functions, described, min_duration_us, extra);
    return tree;
}

namespace {

// A recording file of one thread (thread index 0) of the running session, holding the events
// `each` gives (each(fn) calls fn with every event in order; `count` of them at most), the
// functions and exception types they name renumbered in the order first named, and an 'J' frame
// of `extra_json` unless it is empty. `flags` go into the 'P' frame besides the options'.
template <class Each>
ThreadFile write_thread_file(Session &s, uint64_t generation, ThreadLog *log, const ClockPair &now,
                             std::size_t count, Each &&each, std::string_view extra_json,
                             uint64_t flags) {
    namespace st = quobe::stream;
    // The file's tables hold what the events name, in the order first named; entry 0 stays the
    // stand-in.
    constexpr uint32_t kAbsent = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> function_at(s.functions.size(), kAbsent);
    std::vector<uint32_t> functions;  // the session's index of each of the file's
    std::vector<uint32_t> exception_at(s.exception_types.size(), kAbsent);
    std::vector<uint32_t> exceptions;
    auto function = [&](uint32_t index) {
        if (index >= function_at.size()) {
            index = 0;
        }
        uint32_t &at = function_at[index];
        if (at == kAbsent) {
            at = static_cast<uint32_t>(functions.size());
            functions.push_back(index);
        }
        return at;
    };
    if (!function_at.empty()) {
        function(0);
    }
    auto exception = [&](uint32_t index) {  // index + 1 of the type, 0: not known
        if (index == 0 || index > exception_at.size()) {
            return uint32_t{0};
        }
        uint32_t &at = exception_at[index - 1];
        if (at == kAbsent) {
            at = static_cast<uint32_t>(exceptions.size());
            exceptions.push_back(index - 1);
        }
        return at + 1;
    };

    ThreadFile file;
    std::size_t frames = 0;
    if (count != 0) {
        file.events.reserve(count * 4 + 64);
        // Encoded in place, a frame's worth at most: no bounds check per event.
        std::string body(std::min(count, EventLog::kChunkEvents) * kEventBytes, '\0');
        char *at = body.data();
        uint64_t in_frame = 0;
        int64_t last_ticks = 0;
        auto emit = [&] {
            append_events_frame(
                file.events, 0, in_frame,
                std::string_view(body.data(), static_cast<std::size_t>(at - body.data())));
            ++frames;
            at = body.data();
            in_frame = 0;
        };
        each([&](const Event &e) {
            Event out = e;
            switch (e.kind()) {
                case kCall:
                case kCCall:
                    out.word = event_word(e.kind(), function(e.index()));
                    break;
                case kReturnByException:
                case kCReturnByException:
                    out.word = event_word(e.kind(), exception(e.index()));
                    break;
                case kCoroutine:
                    if (e.awaited()) {
                        out.word = event_word(kCoroutine, function(e.index()));
                    }
                    break;
                default:
                    break;
            }
            at = put_event(at, out, in_frame, s.origin_ticks, last_ticks);
            if (++in_frame == EventLog::kChunkEvents) {
                emit();
            }
        });
        if (in_frame != 0) {
            emit();
        }
    }

    g_naming.update(s);
    std::vector<Described> described;
    described.reserve(functions.size());
    for (uint32_t index : functions) {
        described.push_back(g_naming.in_file(index));
    }
    std::vector<std::string> exception_texts;
    exception_texts.reserve(exceptions.size());
    for (uint32_t index : exceptions) {
        exception_texts.push_back(exception_name(s.exception_types[index]));
    }
    const std::string tid = log != nullptr ? thread_tid(*log) : std::string();
    if (generation != g_state.generation) {
        throw std::runtime_error("the recording ended while its functions were named");
    }

    file.head = st::kHeader;
    append_process_frame(file.head, s, flags);
    ++frames;
    if (!extra_json.empty()) {
        st::append_frame(file.head, st::kExtra, extra_json);
        ++frames;
    }
    append_functions_frame(file.head, 0, described);
    ++frames;
    if (!exception_texts.empty()) {
        append_exceptions_frame(file.head, 0, exception_texts);
        ++frames;
    }
    append_thread_frame(file.head, 0, tid);
    ++frames;
    if (log != nullptr) {
        // The thread's overhead is the whole recording's, not the request's: none is told.
        append_thread_end_frame(file.tail, 0, *log, s.origin_ticks, 0);
        ++frames;
    }
    append_clock_frame(file.tail, st::kProcessEnd, now);
    ++frames;
    uint32_t crc = st::crc32(file.head.data(), file.head.size());
    // The events' payloads were checksummed once, for their frames: only their heads are read.
    const auto *events = reinterpret_cast<const unsigned char *>(file.events.data());
    for (std::size_t at = 0; at < file.events.size();) {
        const uint32_t length = st::get_u32(events + at + 1);
        crc = st::crc32(events + at, st::kFrameHead, crc);
        crc = st::crc32_combine(crc, st::get_u32(events + at + 5), length);
        at += st::kFrameHead + length;
    }
    crc = st::crc32(file.tail.data(), file.tail.size(), crc);
    append_trailer(file.tail, frames, crc);
    return file;
}

}  // namespace

ThreadFile thread_file(const ThreadMark &mark, std::string_view extra_json) {
    const CutRange range = cut_range(mark);
    auto each = [&](auto &&fn) { range.log->events.for_each_between(range.first, range.end, fn); };
    return write_thread_file(range.s, mark.generation, range.log, range.now, range.count(), each,
                             extra_json, 0);
}

TaskMark task_mark() {
    Session &s = running_session();
    TaskMark mark;
    mark.thread = thread_mark();
    mark.t = ticks();
    // Up the calling frames to the first coroutine's, counting those whose returns are logged.
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed
    Py_XINCREF(frame);
    bool found = false;
    bool excluded_coroutine = false;
    while (frame != nullptr && !found) {
        PyCodeObject *code = PyFrame_GetCode(frame);  // new reference
        const uint32_t id = code_id(s, code, [&] {
            PyObject *globals = PyFrame_GetGlobals(frame);  // new reference
            Py_XDECREF(globals);                            // the frame holds them
            PyErr_Clear();
            return globals;
        });
        const bool logged = !excluded(s, id);
        mark.frames += logged ? 1 : 0;
        if (is_coroutine_code(code)) {
            if (PyObject *coroutine = PyFrame_GetGenerator(frame)) {  // new reference
                mark.serial = coroutine_serial(s, coroutine, false);
                Py_DECREF(coroutine);
                mark.function = id;
                found = true;
                excluded_coroutine = !logged;
            }
        }
        Py_DECREF(code);
        PyFrameObject *back = found ? nullptr : PyFrame_GetBack(frame);  // new reference
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    if (!found) {
        throw std::runtime_error("no coroutine is running");
    }
    if (excluded_coroutine) {
        throw std::runtime_error("the running coroutine's function is excluded");
    }
    return mark;
}

namespace {

// task_events, handing each event kept to `keep` in order instead of gathering them.
template <class Keep>
void each_task_event(const EventLog &log, std::size_t first, std::size_t end, const TaskMark &mark,
                     bool at_mark, Keep &&keep) {
    enum class State { kAtMark, kOutside, kInside };
    State state = State::kOutside;
    if (at_mark && mark.frames != 0) {
        state = State::kAtMark;
        keep(Event{mark.t, event_word(kCall, mark.function), 0});
        keep(Event{mark.t, event_word(kCoroutine, mark.serial), 0});
    }
    std::size_t open = 0;            // calls opened since what is kept began
    uint32_t running = mark.frames;  // frames running at the mark, not returned yet
    bool after_call = false;         // the event before was a Python call's
    bool left = false;               // the event before was the kept coroutine's leaving
    Event call{};
    log.for_each_between(first, end, [&](const Event &e) {
        const EventKind kind = e.kind();
        const bool returns = kind == kReturn || kind == kReturnByException || kind == kCReturn ||
                             kind == kCReturnByException;
        const bool just_left = left;
        left = false;
        switch (state) {
            case State::kOutside:
                // What the coroutine awaited, logged right after its frame suspended.
                if (just_left && e.awaited()) {
                    keep(e);
                    after_call = false;
                    return;
                }
                // A resumption of the coroutine: a call event, then the coroutine's serial.
                if (kind == kCoroutine && after_call && e.index() == mark.serial) {
                    keep(call);
                    keep(e);
                    state = State::kInside;
                    open = 1;
                }
                after_call = kind == kCall;
                call = e;
                return;
            case State::kAtMark:
                if (returns && open == 0) {
                    // A frame running at the mark: those inside the coroutine's close nothing
                    // kept, the coroutine's own (the last) closes its step.
                    if ((kind == kReturn || kind == kReturnByException) && --running == 0) {
                        keep(e);
                        state = State::kOutside;
                        left = true;
                    }
                    return;
                }
                break;
            case State::kInside:
                if (returns && open == 1) {  // the coroutine's frame leaves
                    keep(e);
                    open = 0;
                    state = State::kOutside;
                    left = true;
                    return;
                }
                break;
        }
        keep(e);
        if (kind == kCall || kind == kCCall) {
            ++open;
        } else if (returns) {
            --open;
        } else if (kind == kResync) {
            // What ran is closed by the replay; where the coroutine stands is not known: its
            // next resumption starts again.
            open = 0;
            state = State::kOutside;
            after_call = false;
        }
    });
}

}  // namespace

std::vector<Event> task_events(const EventLog &log, std::size_t first, std::size_t end,
                               const TaskMark &mark, bool at_mark) {
    std::vector<Event> out;
    each_task_event(log, first, end, mark, at_mark, [&](const Event &e) { out.push_back(e); });
    return out;
}

TreePtr cut_task(const TaskMark &mark, double min_duration_us) {
    const CutRange range = cut_range(mark.thread);
    std::vector<Event> events;
    if (range.log != nullptr) {
        events = task_events(range.log->events, range.first, range.end, mark, range.at_mark);
    }
    std::vector<Described> described;
    std::vector<ReplayFunction> functions = name_functions(range.s, described);
    std::vector<std::string> exceptions = exception_names(range.s);
    const std::string tid = range.log != nullptr ? thread_tid(*range.log) : std::string();

    const ReplayInput input = replay_input(range, functions, exceptions);
    TreePtr tree = analysis::one_task_tree(events, input, tid, min_duration_us);
    if (tree == nullptr) {
        py::dict extra;
        extra["task"] = mark.serial;
        extra["thread"] = tid;
        tree = std::make_shared<Tree>(tid, extra, true, 64, min_duration_us);
        tree->mode = 0;
    }
    if (range.log != nullptr) {
        add_cut_extra(range.s, *range.log, analysis::functions_in(*tree, functions), functions,
                      described, min_duration_us, tree->extra);
    }
    return tree;
}

ThreadFile task_file(const TaskMark &mark, std::string_view extra_json) {
    const CutRange range = cut_range(mark.thread);
    // The events are filtered as they are encoded, never gathered: at most the log's since the
    // mark, and the two that open the step running at the mark.
    const std::size_t most = range.log != nullptr ? range.count() + 2 : 0;
    // A file's reader takes a coroutine event for an awaited type exactly when it follows a
    // suspending return. One the filter kept elsewhere (after a return it dropped) tells the
    // task's tree nothing: it is left out rather than read as a coroutine's resumption.
    auto each = [&](auto &&fn) {
        bool after_suspension = false;
        each_task_event(range.log->events, range.first, range.end, mark, range.at_mark,
                        [&](const Event &e) {
                            if (!e.awaited() || after_suspension) {
                                fn(e);
                            }
                            after_suspension = e.kind() == kReturn && e.index() == kSuspended;
                        });
    };
    return write_thread_file(range.s, mark.thread.generation, range.log, range.now, most, each,
                             extra_json, stream::kProcessTasks);
}

void discard() {
    Session *current = g_state.session;
    if (current == nullptr || current->starting) {
        throw std::runtime_error("no recording is running");
    }
    if (current->stream != nullptr) {
        throw std::runtime_error("a streamed recording ends with stop");
    }
    std::unique_ptr<Session> session(current);
    ++g_state.generation;
    g_naming.clear();
    backend::note_gone(*session);
    backend::remove(*session);
    g_state.session = nullptr;
}

}  // namespace quobe::hook
