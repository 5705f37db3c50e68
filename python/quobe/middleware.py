"""WSGI and ASGI middleware that record the requests of a web application, one recording file
per recorded request:

    app = QuobeWSGI(app, "recordings/")          # Flask: app.wsgi_app = QuobeWSGI(...)
    app = QuobeASGI(app, "recordings/")          # FastAPI, Starlette, any ASGI application

Which requests: every one by default; `rate` records a random share of them (0.25: one in four;
0: none), `slower_than_ms` keeps only the recordings of requests that took at least that long,
and `trigger_param` / `trigger_header` (off unless set, since they let any client start a
recording) record a request that carries that query parameter or header whatever `rate` says:
`QuobeWSGI(app, out, rate=0, trigger_header="X-Quobe")` records only requests sent with an
"X-Quobe" header.

Each recording is written into `out_dir` before the middleware's call returns (for WSGI, when the
server closes the response) through the atomic writer, under a name made of the time, the
process, the method, the path (letters, digits, "-" and "_" only) and a counter, which no two
recordings of a process share: 20240501-120000.123-4711-GET-api_items-7.quobe. Its one tree
holds the request's calls and, in its extra under "request", the method, path, query, status,
duration and, for a request whose application raised, the exception's type. A folder that
cannot be written to costs one warning on standard error; requests are served as before.
`otlp` (an OTLP/HTTP endpoint URL, or an OpenTelemetry SpanExporter) also sends each recording
written as a trace, as `quobe otlp` does; a failed export costs one warning too.

One recording runs at a time in a process, so the middleware keeps one recording of the whole
process running while at least one recorded request is in flight (started by the first, ended
when the last one ends) and reads each request's calls out of it:

- WSGI: the calls its thread made from the request's start to the closing of its response (the
  server's own code in between included), never another thread's. Servers that close a response
  on another thread than the one that called the application give no recording for it.
- ASGI (HTTP requests): requests share the event loop's thread, so its calls are cut by task:
  a request's recording holds what its own asyncio task (the one running the middleware for
  it) ran from the request's start to its end, never what other requests' tasks ran on the
  loop in between; it reads back (in `quobe.load` and every command) as the tree of that task,
  as `quobe stats --tasks` shows such trees. Calls the
  request hands to other threads (`run_in_executor`, the thread pool of synchronous handlers)
  and tasks it starts (`asyncio.create_task`) are not in its recording; nor is what a
  middleware inside QuobeASGI runs in a task of its own (Starlette's BaseHTTPMiddleware runs
  the rest of the application so): put QuobeASGI inside such a middleware.

The options of the recorder (`c_calls`, `min_duration`, `exclude`) are those of `quobe.record`;
the process's recording is started with those of the middleware whose request started it. While
a program runs a recording of its own (`quobe.record`, `quobe run`), the middleware records
nothing (one warning).

A request the middleware leaves out costs a check of `rate` (nothing with rate=0 and no trigger);
a recorded one costs the recorder's overhead on every thread of the process while it runs.
"""

from __future__ import annotations

import itertools
import json
import math
import os
import random
import re
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from typing import Any
from urllib.parse import parse_qs

from _quobe import _read_recording2
from quobe.atomic import write_pieces
from quobe.recorder import Recorder

__all__ = ["QuobeASGI", "QuobeWSGI"]

REQUEST_KEY = "request"
"""The tree's extra key of what the request was."""

# Characters of a path kept in a file name; any run of others becomes one "_".
_UNSAFE = re.compile(r"[^A-Za-z0-9_-]+")
_PATH_CHARS = 60
_METHOD_CHARS = 16


def file_stem(method: str, path: str, count: int, now: float | None = None) -> str:
    """The name (without ".quobe") of a request's recording: time, process, method, path, count.
    The path keeps letters, digits, "-" and "_" (no separator, no dot): "/" alone is "root"."""
    now = time.time() if now is None else now
    stamp = time.strftime("%Y%m%d-%H%M%S", time.localtime(now)) + f".{int(now * 1000) % 1000:03d}"
    safe_method = _UNSAFE.sub("_", method)[:_METHOD_CHARS].strip("_") or "REQUEST"
    safe_path = _UNSAFE.sub("_", path).strip("_")[:_PATH_CHARS].strip("_") or "root"
    return f"{stamp}-{os.getpid()}-{safe_method}-{safe_path}-{count}"


class _ProcessRecording:
    """The one recording of the process that every middleware's recorded requests share."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.recorder: Recorder | None = None
        self.in_flight = 0

    def enter(self, make: Callable[[], Recorder], task: bool = False) -> tuple[Recorder, Any, bool]:
        """Counts a recorded request in, starting the recording if it is the first; the
        calling thread's place in it (with `task`, called in a coroutine: that coroutine's,
        see Recorder.task_mark). Raises RuntimeError when the process records otherwise (its
        own recording, or one that failed to start) or the place cannot be taken."""
        with self.lock:
            recorder = self.recorder
            if recorder is None:
                recorder = make()
                recorder.warn = False
                recorder.start()  # RuntimeError when the program records on its own
                self.recorder = recorder
            self.in_flight += 1
            try:
                return recorder, recorder.task_mark() if task else recorder.thread_mark(), task
            except BaseException:
                self._leave_locked()
                raise

    def leave(
        self,
        recorder: Recorder,
        mark: Any,
        task: bool,
        read: bool = True,
        extra_json: bytes | None = None,
    ) -> Any:
        """The calls since `mark` of the calling thread (of the marked coroutine, for a `task`
        mark) as a tree, or with `extra_json` as the bytes of a recording file holding them and
        that extra (Recorder.thread_file, Recorder.task_file); None when the recording is not
        the one the mark was taken in, or not `read`. Counts the request out, ending the
        recording after the last."""
        with self.lock:
            try:
                if recorder is not self.recorder or not read:
                    return None
                if extra_json is not None:
                    if task:
                        return recorder.task_file(mark, extra_json)
                    return recorder.thread_file(mark, extra_json)
                return recorder.cut_task(mark) if task else recorder.cut_thread(mark)
            finally:
                if recorder is self.recorder:
                    self._leave_locked()

    def _leave_locked(self) -> None:
        self.in_flight -= 1
        if self.in_flight == 0 and self.recorder is not None:
            recorder, self.recorder = self.recorder, None
            recorder.discard()


_process_recording = _ProcessRecording()
_counter = itertools.count(1)


class _Middleware:
    """What both middlewares share: the choice of requests, writing and exporting."""

    def __init__(
        self,
        app: Any,
        out_dir: str | os.PathLike[str],
        *,
        rate: float = 1.0,
        slower_than_ms: float | None = None,
        trigger_param: str | None = None,
        trigger_header: str | None = None,
        c_calls: bool = False,
        min_duration: float = 0.0,
        exclude: Iterable[str] = (),
        otlp: Any = None,
        service: str | None = None,
    ) -> None:
        rate = float(rate)
        if not 0.0 <= rate <= 1.0:
            raise ValueError(f"rate must be between 0 and 1, not {rate!r}")
        if slower_than_ms is not None:
            slower_than_ms = float(slower_than_ms)
            if not math.isfinite(slower_than_ms) or slower_than_ms < 0:
                raise ValueError(f"slower_than_ms must be a number >= 0, not {slower_than_ms!r}")
        for name, value in (("trigger_param", trigger_param), ("trigger_header", trigger_header)):
            if value is not None and (not isinstance(value, str) or not value):
                raise ValueError(f"{name} must be a non-empty str")
        # Checked here, so that a wrong option fails at once, not at the first request.
        Recorder(c_calls=c_calls, min_duration=min_duration, exclude=exclude)
        self.app = app
        self.out_dir = os.fspath(out_dir)
        self.rate = rate
        self.slower_than_ms = slower_than_ms
        self.trigger_param = trigger_param
        self.trigger_header = trigger_header
        self.c_calls = bool(c_calls)
        self.min_duration = float(min_duration)
        self.exclude = list(exclude)
        self.service = service
        self.exporter = otlp
        if isinstance(otlp, str):
            from quobe.otlp import http_exporter

            self.exporter = http_exporter(otlp)
        # No request is ever chosen: the application is called as it is.
        self.never = rate == 0.0 and trigger_param is None and trigger_header is None
        self._warned: set[str] = set()
        self._warn_lock = threading.Lock()  # concurrent requests failing alike warn once

    def _make_recorder(self) -> Recorder:
        return Recorder(c_calls=self.c_calls, min_duration=self.min_duration, exclude=self.exclude)

    def _sampled(self) -> bool:
        rate = self.rate
        return rate >= 1.0 or (rate > 0.0 and random.random() < rate)

    def _asked(self, query: str, header: Callable[[str], str | None]) -> bool:
        if (
            self.trigger_param is not None
            and query
            and self.trigger_param in parse_qs(query, keep_blank_values=True)
        ):
            return True
        return self.trigger_header is not None and header(self.trigger_header) is not None

    def _warn_once(self, kind: str, message: str) -> None:
        with self._warn_lock:
            if kind in self._warned:
                return
            self._warned.add(kind)
        sys.stderr.write(f"quobe: warning: {message}\n")

    def _start(self, task: bool = False) -> tuple[Recorder, Any, bool] | None:
        try:
            return _process_recording.enter(self._make_recorder, task)
        except RuntimeError as error:
            self._warn_once("start", f"requests are not recorded: {error}")
            return None

    def _finish(self, started: tuple[Recorder, Any, bool], request: dict[str, Any]) -> None:
        """Reads the request's calls out of the process's recording and writes them as the
        events logged for them (a recording file made natively, whose extra frame holds the
        request): a thread's since the mark, or a task's (read back as the task's tree)."""
        took_ms = request["duration_ms"]
        if self.slower_than_ms is not None and took_ms < self.slower_than_ms:
            _process_recording.leave(*started, read=False)  # its calls are never read
            return
        extra_json = json.dumps({REQUEST_KEY: request}).encode()
        try:
            read = _process_recording.leave(*started, extra_json=extra_json)
        except RuntimeError as error:
            self._warn_once("cut", f"a request's calls could not be read: {error}")
            return
        if read is None:
            return
        stem = file_stem(request["method"], request["path"], next(_counter))
        path = os.path.join(self.out_dir, stem + ".quobe")
        try:
            # Not flushed to disk: the response waits for this write, and a flush costs
            # milliseconds; a crash of the machine itself is all it could lose.
            write_pieces([read], path, durable=False)
        except OSError as error:
            self._warn_once(
                "write", f"cannot write recordings to {self.out_dir}: {error.strerror or error}"
            )
        if self.exporter is not None:
            self._export(_read_recording2(read)[0][0])  # the file's one tree, the request in it

    def _export(self, tree: Any) -> None:
        from quobe.otlp import ExportError, default_service, export_trees

        try:
            export_trees([tree], self.exporter, service=self.service or default_service())
        except (ExportError, OSError, ValueError) as error:
            self._warn_once("otlp", f"cannot export a recording: {error}")


# ---------------------------------------------------------------------------------------------
# WSGI


class QuobeWSGI(_Middleware):
    """Records the requests of the WSGI application `app` into `out_dir` (see the module)."""

    def __call__(self, environ: dict[str, Any], start_response: Callable[..., Any]) -> Any:
        if self.never:
            return self.app(environ, start_response)
        query = environ.get("QUERY_STRING", "")
        if not self._sampled() and not self._asked(query, _environ_header(environ)):
            return self.app(environ, start_response)
        return self._record(environ, start_response, query)

    def _record(
        self, environ: dict[str, Any], start_response: Callable[..., Any], query: str
    ) -> Any:
        request: dict[str, Any] = {
            "method": str(environ.get("REQUEST_METHOD", "")),
            "path": str(environ.get("SCRIPT_NAME", "")) + str(environ.get("PATH_INFO", "")),
            "query": str(query),
        }
        started = self._start()
        if started is None:
            return self.app(environ, start_response)
        response = _RecordedResponse(self, started, request)

        def recorded_start_response(status: str, headers: Any, exc_info: Any = None) -> Any:
            request["status"] = int(status.split(None, 1)[0]) if status[:3].isdigit() else status
            if exc_info is None:
                return start_response(status, headers)
            return start_response(status, headers, exc_info)

        try:
            response.body = self.app(environ, recorded_start_response)
        except BaseException as error:
            response.end(error)
            raise
        return response


def _environ_header(environ: dict[str, Any]) -> Callable[[str], str | None]:
    def header(name: str) -> str | None:
        key = "HTTP_" + name.upper().replace("-", "_")
        value = environ.get(key)
        return None if value is None else str(value)

    return header


class _RecordedResponse:
    """The application's response, handed to the server as it is; closing it ends the
    request's recording (once, however the server ends: closed, or the iteration failed)."""

    def __init__(
        self, middleware: QuobeWSGI, started: tuple[Recorder, Any, bool], request: dict[str, Any]
    ) -> None:
        self.middleware = middleware
        self.started: tuple[Recorder, Any, bool] | None = started
        self.request = request
        self.body: Any = ()
        self.began = time.perf_counter()
        self.thread = threading.get_ident()

    def __iter__(self) -> Iterator[bytes]:
        try:
            yield from self.body
        except GeneratorExit:
            raise  # the server stopped iterating (a client that left): it closes the response
        except BaseException as error:
            self.end(error)
            raise

    def close(self) -> None:
        try:
            close = getattr(self.body, "close", None)
            if close is not None:
                close()
        except BaseException as error:
            self.end(error)
            raise
        self.end(None)

    def end(self, error: BaseException | None) -> None:
        started = self.started
        if started is None:
            return
        self.started = None
        request = self.request
        request["duration_ms"] = (time.perf_counter() - self.began) * 1000.0
        if error is not None:
            request["exception"] = type(error).__name__
        if threading.get_ident() != self.thread:
            # Another thread's log holds nothing of this request: count it out unread.
            _process_recording.leave(*started, read=False)
            return
        self.middleware._finish(started, request)


# ---------------------------------------------------------------------------------------------
# ASGI


class QuobeASGI(_Middleware):
    """Records the HTTP requests of the ASGI application `app` into `out_dir`, each with the
    calls of its own asyncio task only, however many run together (see the module)."""

    async def __call__(self, scope: dict[str, Any], receive: Any, send: Any) -> None:
        if (
            self.never
            or scope.get("type") != "http"
            or not (self._sampled() or self._asked_scope(scope))
        ):
            await self.app(scope, receive, send)
            return
        await self._record(scope, receive, send)

    def _asked_scope(self, scope: dict[str, Any]) -> bool:
        raw = scope.get("query_string", b"")
        query = raw.decode("latin-1") if isinstance(raw, bytes | bytearray) else str(raw)

        def header(name: str) -> str | None:
            wanted = name.lower().encode("latin-1")
            for key, value in scope.get("headers", ()):
                if bytes(key).lower() == wanted:
                    return bytes(value).decode("latin-1")
            return None

        return self._asked(query, header)

    async def _record(self, scope: dict[str, Any], receive: Any, send: Any) -> None:
        raw = scope.get("query_string", b"")
        request: dict[str, Any] = {
            "method": str(scope.get("method", "")),
            "path": str(scope.get("root_path", "")) + str(scope.get("path", "")),
            "query": raw.decode("latin-1") if isinstance(raw, bytes | bytearray) else str(raw),
        }
        # The mark names this coroutine: the request's calls are those made while it runs.
        started = self._start(task=True)
        if started is None:
            await self.app(scope, receive, send)
            return
        began = time.perf_counter()

        async def recorded_send(message: dict[str, Any]) -> None:
            if message.get("type") == "http.response.start":
                request["status"] = message.get("status")
            await send(message)

        error: BaseException | None = None
        try:
            await self.app(scope, receive, recorded_send)
        except BaseException as raised:
            error = raised
            raise
        finally:
            request["duration_ms"] = (time.perf_counter() - began) * 1000.0
            if error is not None:
                request["exception"] = type(error).__name__
            self._finish(started, request)
