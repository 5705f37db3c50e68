// Starting and stopping a recording: the session's claim, its options, the hook put in place
// and taken away through the backend, and what a fork leaves in the child.
#include "hook/assemble.h"
#include "hook/backend.h"
#include "hook/clock.h"
#include "hook/greenlets.h"
#include "hook/naming.h"
#include "hook/profile_hook.h"
#include "hook/session.h"
#include "hook/stream_writer.h"
#include "py/clock.h"
#include "serial/records.h"
#include "serial/stream_format.h"

#include <pybind11/pybind11.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace py = pybind11;

namespace quobe::hook {

ProcessState g_state{nullptr, monotonic_ns(), nullptr, 0};

void begin_clock(Session &s) {
    ClockPair origin = read_clock_pair();
    s.origin_ticks = origin.ticks;
    s.origin_ns = origin.ns;
    s.wall_start_us = static_cast<double>(wall_clock_us());
    g_state.clock_origin_ns = s.origin_ns;
}

bool active() { return g_state.session != nullptr; }

double clock_us() { return static_cast<double>(monotonic_ns() - g_state.clock_origin_ns) / 1000.0; }

std::size_t log_bytes() {
    std::size_t total = 0;
    if (g_state.session != nullptr) {
        for (const auto &log : g_state.session->logs) {
            total += log->events.bytes_reserved();
        }
    }
    return total;
}

namespace {

namespace st = quobe::stream;

// The first frames of a streamed recording: the process and a clock reading.
std::string stream_prefix(const Session &s) {
    std::string out;
    append_process_frame(out, s);
    append_clock_frame(out, st::kClock, read_clock_pair());
    return out;
}

// The end of a streamed recording, after its last events: each thread's final name and end,
// the statistics and the clocks at stop.
std::string stream_tail(const Session &s, const ForestStats &stats, const ClockPair &stopped) {
    std::string out;
    for (std::size_t i = 0; i < s.logs.size(); ++i) {
        append_thread_frame(out, static_cast<uint32_t>(i), thread_tid(*s.logs[i]));
    }
    for (std::size_t i = 0; i < s.logs.size(); ++i) {
        const ThreadLog &log = *s.logs[i];
        append_thread_end_frame(out, static_cast<uint32_t>(i), log, s.origin_ticks,
                                static_cast<uint64_t>(log.overhead_ticks));
    }
    py::str record = serialize_forest_(stats);
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(record.ptr(), &size);
    if (text == nullptr) {
        throw py::error_already_set();
    }
    st::append_frame(out, st::kStats, std::string_view(text, static_cast<std::size_t>(size)));
    append_clock_frame(out, st::kProcessEnd, stopped);
    return out;
}

// A flight recorder stopped: the writer that its ring is written through, as a streamed
// recording's last events would be. The events of every log are handed over, after the
// descriptions of all they name and each thread's window.
StreamWriter *ring_to_stream(Session &s) {
    auto writer = std::make_unique<StreamWriter>(s.ring_fd, false);
    s.ring_fd = -1;  // the writer's from now on
    std::vector<Described> described;
    name_functions(s, described);
    writer->note_functions(described);
    for (PyObject *type : s.exception_types) {
        writer->note_exception(type);
    }
    std::string windows;
    std::string payload;
    for (std::size_t i = 0; i < s.logs.size(); ++i) {
        const EventLog &events = s.logs[i]->events;
        if (events.dropped() == 0) {
            continue;
        }
        payload.clear();
        st::put_varint(payload, i);
        st::put_varint(payload, events.dropped());
        st::put_zigzag(payload, events.dropped_until_t() - s.origin_ticks);
        st::put_varint(payload, events.open_at_window().size());
        for (uint32_t word : events.open_at_window()) {
            st::put_varint(payload, word);
        }
        st::append_frame(windows, st::kWindow, payload);
    }
    for (std::size_t i = 0; i < s.logs.size(); ++i) {
        writer->add_log(*s.logs[i], static_cast<uint32_t>(i), true);
    }
    writer->queue_frames(windows);
    writer->begin(s.origin_ticks, stream_prefix(s));
    return writer.release();
}

}  // namespace

void start(const StartOptions &options) {
    if (g_state.session != nullptr) {
        throw std::runtime_error(g_state.session->starting
                                     ? "a recording is starting in this process"
                                     : "a recording is already running in this process");
    }
    // Claimed before any Python code runs (imports, threading.setprofile), during which another
    // thread may call start too.
    auto session = std::make_unique<Session>();
    g_state.session = session.get();
    ++g_state.generation;
    try {
        session->options = options;
        session->excluding = !options.exclude.empty();
        session->pid = static_cast<long>(getpid());
        if (options.ring_bytes > 0) {
            session->ring = std::make_unique<Ring>();
            session->ring->max_chunks = std::max<std::size_t>(
                1, options.ring_bytes / (EventLog::kChunkEvents * sizeof(Event)));
        }
        if (options.stream_fd >= 0) {
            int fd = fcntl(options.stream_fd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                throw std::runtime_error(std::string("cannot stream the recording: ") +
                                         std::strerror(errno));
            }
            if (session->ring != nullptr) {
                session->ring_fd = fd;  // written at stop
            } else {
                session->stream = new StreamWriter(fd, options.keep_events);
            }
        }
        // Entry 0 stands for any function the table had no room for.
        FunctionEntry none;
        none.object = Py_None;
        none.is_c = true;
        Py_INCREF(Py_None);
        if (session->stream != nullptr) {
            session->stream->note_function(describe_function(none, options.own_dir));
        }
        session->functions.push_back(none);
        follow_greenlets_here(*session);
        backend::install(*session);
        if (session->stream != nullptr) {
            session->stream->begin(session->origin_ticks, stream_prefix(*session));
        }
    } catch (...) {
        ++g_state.generation;
        backend::remove(*session);
        g_state.session = nullptr;
        delete session->stream;
        session->stream = nullptr;
        throw;
    }
    session->starting = false;
    session.release();  // g_state.session owns it
}

Recorded stop(double min_duration_us) {
    Session *current = g_state.session;
    if (current == nullptr) {
        throw std::runtime_error("no recording is running");
    }
    if (current->starting) {
        throw std::runtime_error("the recording is still starting");
    }
    std::unique_ptr<Session> session(current);
    ++g_state.generation;
    const ClockPair stopped = read_clock_pair();
    backend::note_gone(*session);
    backend::remove(*session);
    g_state.session = nullptr;
    unfollow_greenlets_here();
    if (session->ring_fd >= 0) {
        session->stream = ring_to_stream(*session);
    }
    if (session->stream == nullptr) {
        return assemble(*session, stopped, min_duration_us);
    }
    std::unique_ptr<StreamWriter> writer(session->stream);
    const double scale = ns_per_tick(load_clock_pair(), stopped);
    for (auto &log : session->logs) {
        log->events.end_stream();
    }
    StreamResult written;
    try {
        std::string tail = stream_tail(*session, recording_stats(*session, scale), stopped);
        written = writer->finish(std::move(tail));
    } catch (...) {
        written = writer->finish(std::string());
        session->stream = nullptr;
        throw;
    }
    session->stream = nullptr;
    Recorded out = session->options.keep_events ? assemble(*session, stopped, min_duration_us)
                                                : summarize(*session, stopped);
    out.streamed = true;
    out.streamed_bytes = written.bytes;
    out.streamed_frames = written.frames;
    out.write_error = written.error;
    if (!written.error.empty() && out.events > written.events_written) {
        // What never reached the file is lost to the recording.
        out.lost_events += out.events - written.events_written;
    }
    return out;
}

void after_fork_in_child() {
    if (g_state.session == nullptr) {
        return;
    }
    // The child's copy of the recording is the parent's: drop the hook and the copy, never
    // build or write anything from it. A recording started in the child from now on is the
    // child's own, its new threads included.
    std::unique_ptr<Session> session(g_state.session);
    ++g_state.generation;
    backend::remove(*session);
    g_state.session = nullptr;
    if (session->stream != nullptr) {
        // The writer, its thread and its lock are the parent's: left as they are (never
        // destroyed, never locked), only the child's copy of the file is closed.
        for (auto &log : session->logs) {
            log->events.drop_stream();
        }
        session->stream->abandon_in_child();
        session->stream = nullptr;
    }
}

namespace {

int resume_stream(void *arg) {
    const auto token = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
    Session *s = g_state.session;
    if (s != nullptr && s->stream != nullptr && s->stream->token() == token &&
        s->pid == static_cast<long>(getpid())) {
        s->stream->resume();
    }
    return 0;
}

}  // namespace

void before_fork() {
    Session *s = g_state.session;
    if (s != nullptr && s->stream != nullptr && s->pid == static_cast<long>(getpid())) {
        s->stream->pause();
    }
}

void after_fork_in_parent() {
    Session *s = g_state.session;
    if (s != nullptr && s->stream != nullptr && s->pid == static_cast<long>(getpid())) {
        Py_AddPendingCall(resume_stream,
                          reinterpret_cast<void *>(static_cast<uintptr_t>(s->stream->token())));
    }
}

bool fail_next_allocation() {
    if (g_state.session == nullptr) {
        return false;
    }
    ThreadLog *log = backend::current_log(*g_state.session);
    if (log == nullptr) {
        return false;
    }
    log->events.fail_next_allocation();
    return true;
}

}  // namespace quobe::hook
