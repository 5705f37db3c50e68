// How the recorder hooks the interpreter, one implementation per mechanism: the C profile
// function of each thread (install_profile.cpp, CPython 3.11) or sys.monitoring's callbacks
// (monitoring.cpp, CPython 3.12 and newer). The session's life around it is in install.cpp.
#pragma once

#include "hook/session.h"

namespace quobe::hook::backend {

// Hooks the interpreter for the session g_state.session points at, whose options are set;
// reads the recording's origin (begin_clock) just before the first event can be logged. Throws
// (py::error_already_set or std::runtime_error); the caller then calls remove().
void install(Session &s);

// When recording stops, before remove(): notes the threads whose recording ended before (the
// thread ended, or the program took the hook over).
void note_gone(Session &s);

// Unhooks everything install() hooked, as far as it got. Never throws; keeps the thread's error
// indicator.
void remove(Session &s);

// The log of the calling thread's events, or nullptr when it is not recorded.
ThreadLog *current_log(Session &s);

// Sends the calling thread's events to `log` from now on (a greenlet switch); `log` is of the
// calling thread, and current_log gave non-null.
void set_current_log(Session &s, ThreadLog *log);

}  // namespace quobe::hook::backend

namespace quobe::hook {

// Reads the session's origin on both clocks and the wall clock.
void begin_clock(Session &s);

}  // namespace quobe::hook
