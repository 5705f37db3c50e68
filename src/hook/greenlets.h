// Greenlets: many call stacks taking turns on one thread. Each greenlet's calls go to a log of
// its own (a "thread" of the recording named after its thread and the greenlet), so that a
// switch never closes or opens a span of another greenlet. Switches are followed through the
// greenlet module's own switch tracing (greenlet.settrace), which is per thread: it is put in
// place on each recorded thread when that thread is first seen (or, on the thread that starts
// the recording, at start), once the greenlet module is imported.
#pragma once

#include "hook/session.h"

#include <Python.h>

namespace quobe::hook {

// Puts the switch tracing in place on the calling thread, if the greenlet module is imported;
// other threads, and this one if greenlet is imported later, follow from their next new
// function on (greenlet_module_seen).
void follow_greenlets_here(Session &s);

// A function was seen for the first time on the calling thread: once greenlet is imported, the
// thread's switches are followed from then on.
void greenlet_module_seen(Session &s);

// At stop, on the thread that stops: its switch tracing is put back as it was. Other threads
// keep a tracer that only hands each switch on to what was there before.
void unfollow_greenlets_here();

}  // namespace quobe::hook
