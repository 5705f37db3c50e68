"""The WSGI and ASGI middleware under real servers on 127.0.0.1 (wsgiref with a thread per
request, uvicorn when installed), driven by real HTTP requests: which requests are recorded,
that each recording holds its own request's calls and no other's, and that failures of the
application, of the client and of the folder leave the responses as they were."""

from __future__ import annotations

import contextlib
import json
import os
import re
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from collections import Counter
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import Any
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

import pytest

import _quobe
import quobe
from otlp_receiver import running_receiver
from quobe.conventions import functions_of
from quobe.middleware import QuobeASGI, QuobeWSGI, file_stem
from quobe.recorder import Recorder
from quobe.recording import load_tasks

# Fifty functions with names of their own, so that a recording shows whose calls it holds.
_WORKERS: dict[str, Callable[[], int]] = {}
for _i in range(50):
    exec(f"def work_{_i}():\n    return sum(range(50))", _WORKERS)
WORKERS = {name: f for name, f in _WORKERS.items() if name.startswith("work_")}


def span_names(recording: quobe.Recording) -> set[str]:
    names: set[str] = set()
    for tree in recording.trees:
        stack = [tree.root] if tree.root is not None else []
        while stack:
            node = stack.pop()
            names.add(node.name)
            stack.extend(node.nodes)
    return names


def recordings(folder: Path) -> list[Path]:
    return sorted(folder.glob("*.quobe"))


def request_of(path: Path) -> dict[str, Any]:
    tree = quobe.load(path).trees[0]
    return dict(tree.extra["request"])


def wait_for(condition: Callable[[], bool]) -> None:
    """Waits (up to a generous limit) for what another thread finishes after the response."""
    deadline = time.monotonic() + 30
    while not condition():
        assert time.monotonic() < deadline, "waited too long"
        time.sleep(0.01)


# ---- a WSGI application and its server ---------------------------------------------------------


def wsgi_app(environ: dict[str, Any], start_response: Any) -> Any:
    """/work_N calls work_N; /fail raises; /stream yields five chunks, each made by work_1;
    /slow sleeps; /meet waits at the barrier in environ's server."""
    path = environ["PATH_INFO"].strip("/")
    if path == "fail":
        raise ZeroDivisionError("the application failed")
    if path == "stream":

        def chunks() -> Iterator[bytes]:
            for _ in range(5):
                yield b"%d\n" % WORKERS["work_1"]()

        start_response("200 OK", [("Content-Type", "text/plain")])
        return chunks()
    if path == "endless":

        def endless() -> Iterator[bytes]:
            while True:
                yield b"x" * 65536

        start_response("200 OK", [("Content-Type", "text/plain")])
        return endless()
    if path == "slow":
        time.sleep(0.3)
    name, _, meet = path.partition("/")
    body = b"ok"
    if name in WORKERS:
        if meet:
            BARRIER.wait(timeout=30)  # every request of the round is in flight
        body = b"%d" % WORKERS[name]()
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]


BARRIER = threading.Barrier(1)


class _Quiet(WSGIRequestHandler):
    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        pass


class _ThreadedServer(socketserver.ThreadingMixIn, WSGIServer):
    # server_close() joins the request threads: what a request does after its response went out
    # (closing it, writing its recording, exporting it) is done when `serving` ends.
    daemon_threads = False
    block_on_close = True


@contextlib.contextmanager
def serving(app: Any) -> Iterator[str]:
    server = make_server("127.0.0.1", 0, app, server_class=_ThreadedServer, handler_class=_Quiet)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_port}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def get(url: str, headers: dict[str, str] | None = None) -> tuple[int, bytes]:
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def meet_all(url: str, names: Iterable[str]) -> dict[str, tuple[int, bytes]]:
    """GET url/NAME/meet for every name at once, each from a thread of its own: name -> answer."""
    results: dict[str, tuple[int, bytes]] = {}
    threads = [
        threading.Thread(target=lambda n=name: results.__setitem__(n, get(f"{url}/{n}/meet")))
        for name in names
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def cut_beside_file(monkeypatch: pytest.MonkeyPatch, kind: str) -> list[quobe.Tree]:
    """Makes the recorder, whenever it makes a request's file of a `kind` ("thread", "task")
    mark, first cut the same calls as a tree: the trees cut, in order."""
    cut: list[quobe.Tree] = []
    make_file = getattr(Recorder, f"{kind}_file")
    cut_tree = getattr(Recorder, f"cut_{kind}")

    def also_cut(self: Recorder, mark: Any, extra_json: bytes = b"") -> bytes:
        cut.append(cut_tree(self, mark))
        return make_file(self, mark, extra_json)

    monkeypatch.setattr(Recorder, f"{kind}_file", also_cut)
    return cut


@pytest.fixture(autouse=True)
def _no_recording_left() -> Iterator[None]:
    yield
    assert not _quobe._recorder_active(), "the middleware left the process recording"


# ---- names -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("method", "path", "kept"),
    [
        ("GET", "/", "root"),
        ("GET", "/..", "root"),
        ("GET", "/../../etc/passwd", "etc_passwd"),
        ("POST", "/api/items/7.json", "api_items_7_json"),
        ("GET", "/%2e%2e/\\x\0y", "2e_2e_x_y"),
        ("BREW/../", "/pot", "pot"),
    ],
)
def test_file_names_hold_no_separator_or_dots_only_part(method: str, path: str, kept: str) -> None:
    stem = file_stem(method, path, 3)
    assert "/" not in stem and "\\" not in stem and "\0" not in stem and ".." not in stem
    assert stem.endswith(f"-{kept}-3")
    assert f"-{os.getpid()}-" in stem


# ---- WSGI --------------------------------------------------------------------------------------


def test_wsgi_records_each_request_into_a_file_of_its_own(tmp_path: Path) -> None:
    with serving(QuobeWSGI(wsgi_app, tmp_path)) as url:
        for name in ("work_3", "work_4", "work_3"):
            assert get(f"{url}/{name}?x=1") == (200, b"1225")
    files = recordings(tmp_path)
    assert len(files) == 3
    seen = []
    for path in files:
        recording = quobe.load(path)
        assert len(recording.trees) == 1
        request = request_of(path)
        assert request["method"] == "GET" and request["status"] == 200
        assert request["query"] == "x=1" and request["duration_ms"] > 0
        assert "exception" not in request
        own = request["path"].strip("/")
        workers = {n.rsplit(".", 1)[-1] for n in span_names(recording)} & set(WORKERS)
        assert workers == {own}
        assert any(n.endswith(f".{own}") for n in functions_of(recording.trees[0]))
        seen.append(own)
    assert sorted(seen) == ["work_3", "work_3", "work_4"]


def test_wsgi_concurrent_requests_each_get_only_their_own_calls(tmp_path: Path) -> None:
    """50 requests in flight together (they meet at a barrier), each calling its own
    function: every recording holds its function and none of the 49 others."""
    global BARRIER
    BARRIER = threading.Barrier(len(WORKERS))
    middleware = QuobeWSGI(wsgi_app, tmp_path)
    with serving(middleware) as url:
        results = meet_all(url, WORKERS)
    assert results == {name: (200, b"1225") for name in WORKERS}
    files = recordings(tmp_path)
    assert len(files) == len(WORKERS)
    owners = []
    for path in files:
        own = request_of(path)["path"].split("/")[1]
        workers = {n.rsplit(".", 1)[-1] for n in span_names(quobe.load(path))} & set(WORKERS)
        assert workers == {own}
        owners.append(own)
    assert sorted(owners) == sorted(WORKERS)


def test_wsgi_failing_application_answers_as_without_the_middleware(tmp_path: Path) -> None:
    with serving(wsgi_app) as url:
        plain = get(f"{url}/fail")
    with serving(QuobeWSGI(wsgi_app, tmp_path)) as url:
        wrapped = get(f"{url}/fail")
    assert wrapped == plain and plain[0] == 500
    (path,) = recordings(tmp_path)
    request = request_of(path)
    assert request["exception"] == "ZeroDivisionError" and request["path"] == "/fail"
    tree = quobe.load(path).trees[0]
    raised = [n for n in _walk(tree) if n.name.endswith("wsgi_app")]
    assert raised and raised[0].extra.get("exception") == "ZeroDivisionError"


def _walk(tree: quobe.Tree) -> list[quobe.Node]:
    out, stack = [], [tree.root]
    while stack:
        node = stack.pop()
        out.append(node)
        stack.extend(node.nodes)
    return out


def test_wsgi_streaming_response_records_the_calls_made_while_it_is_sent(tmp_path: Path) -> None:
    with serving(QuobeWSGI(wsgi_app, tmp_path)) as url:
        assert get(f"{url}/stream") == (200, b"1225\n" * 5)
    (path,) = recordings(tmp_path)
    calls = [n for n in _walk(quobe.load(path).trees[0]) if n.name.endswith(".work_1")]
    assert len(calls) == 5


def _calls_by_reader(reader: str, path: Path) -> Counter[str]:
    """Calls per function of a request's recording, as `reader` reads the file."""
    if reader == "load":
        return Counter(n.name for n in _walk(quobe.load(path).trees[0]) if n is not None)
    if reader == "stats":
        command = ["stats", "--json", "--limit", "0", str(path)]
    else:
        out = path.with_suffix(".speedscope.json")
        command = ["flame", "-o", str(out), str(path)]
    done = subprocess.run(
        [sys.executable, "-m", "quobe", *command], capture_output=True, text=True, check=True
    )
    if reader == "stats":
        return Counter({row["function"]: row["calls"] for row in json.loads(done.stdout)})
    document = json.loads(out.read_text())
    frames = [frame["name"] for frame in document["shared"]["frames"]]
    return Counter(
        frames[event["frame"]]
        for profile in document["profiles"]
        for event in profile["events"]
        if event["type"] == "O"
    )


@pytest.mark.parametrize("reader", ["load", "stats", "flame"])
@pytest.mark.parametrize("request_path", ["work_3", "stream", "fail"])
def test_wsgi_recording_reads_as_the_tree_cut_from_the_same_calls(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, reader: str, request_path: str
) -> None:
    cut = cut_beside_file(monkeypatch, "thread")
    with serving(QuobeWSGI(wsgi_app, tmp_path)) as url:
        status, _ = get(f"{url}/{request_path}?q=1")
    (path,) = recordings(tmp_path)
    (tree,) = cut

    # The application's own functions: around them, the file also holds the calls the cut made.
    def own(calls: Counter[str]) -> Counter[str]:
        return Counter({name: n for name, n in calls.items() if name.rsplit(".", 1)[-1] in OWN})

    expected = own(Counter(n.name for n in _walk(tree)))
    assert expected and own(_calls_by_reader(reader, path)) == expected
    request = request_of(path)
    asked = (request["method"], request["path"], request["query"])
    assert asked == ("GET", f"/{request_path}", "q=1")
    failed = request_path == "fail"  # raised before start_response: no status of its own
    assert request.get("status") == (None if failed else status)
    assert request.get("exception") == ("ZeroDivisionError" if failed else None)


OWN = {"wsgi_app", "chunks", *WORKERS}


def test_wsgi_client_leaving_mid_response_still_gives_a_recording(tmp_path: Path) -> None:
    middleware = QuobeWSGI(wsgi_app, tmp_path)
    with serving(middleware) as url:
        port = int(url.rsplit(":", 1)[1])
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.sendall(b"GET /endless HTTP/1.0\r\nHost: x\r\n\r\n")
            assert client.recv(4096).startswith(b"HTTP/1.0 200")
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        wait_for(lambda: len(recordings(tmp_path)) == 1)
        assert get(f"{url}/work_2") == (200, b"1225")  # the server goes on serving
    request = request_of(recordings(tmp_path)[0])
    assert request["path"] == "/endless"
    assert "exception" not in request and request["status"] == 200


@pytest.mark.parametrize(
    ("options", "asked", "written"),
    [
        # (middleware options, requests as (path, headers), the paths recorded)
        ({"rate": 0}, [("/work_1", {}), ("/work_2?quobe=1", {})], []),
        (
            {"rate": 0, "trigger_param": "quobe"},
            [("/work_1", {}), ("/work_2?quobe", {}), ("/work_3?other=1", {})],
            ["/work_2"],
        ),
        (
            {"rate": 0, "trigger_header": "X-Quobe"},
            [("/work_1", {"X-Other": "1"}), ("/work_2", {"X-Quobe": "yes"})],
            ["/work_2"],
        ),
        ({"slower_than_ms": 150}, [("/work_1", {}), ("/slow", {})], ["/slow"]),
        ({"rate": 1.0}, [("/work_1", {}), ("/work_2", {})], ["/work_1", "/work_2"]),
    ],
)
def test_wsgi_records_the_requests_chosen(
    tmp_path: Path,
    options: dict[str, Any],
    asked: list[tuple[str, dict[str, str]]],
    written: list[str],
) -> None:
    with serving(QuobeWSGI(wsgi_app, tmp_path, **options)) as url:
        for path, headers in asked:
            assert get(url + path, headers)[0] == 200
    assert sorted(request_of(p)["path"] for p in recordings(tmp_path)) == written


def test_wsgi_unwritable_folder_serves_requests_with_one_warning(
    tmp_path: Path, capfd: pytest.CaptureFixture[str]
) -> None:
    blocker = tmp_path / "a-file"
    blocker.write_text("not a folder")
    answers: list[tuple[int, bytes]] = []
    with serving(QuobeWSGI(wsgi_app, blocker / "recordings")) as url:
        threads = [
            threading.Thread(target=lambda: answers.append(get(f"{url}/work_5"))) for _ in range(8)
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert answers == [(200, b"1225")] * 8
    warnings = [line for line in capfd.readouterr().err.splitlines() if "quobe: warning" in line]
    assert len(warnings) == 1 and "cannot write recordings" in warnings[0]


def test_wsgi_records_nothing_while_the_program_records_itself(
    tmp_path: Path, capfd: pytest.CaptureFixture[str]
) -> None:
    with quobe.record() as own, serving(QuobeWSGI(wsgi_app, tmp_path)) as url:
        for _ in range(3):
            assert get(f"{url}/work_6") == (200, b"1225")
    assert recordings(tmp_path) == []
    assert any(n.endswith(".work_6") for n in span_names(own.recording))  # intact
    warnings = [line for line in capfd.readouterr().err.splitlines() if "quobe: warning" in line]
    assert len(warnings) == 1


def test_wsgi_a_request_left_out_gets_no_calls_of_another(tmp_path: Path) -> None:
    """A sampled-out request running beside a recorded one: the recorded one's file holds its
    own calls only, and the other leaves no file."""
    global BARRIER
    BARRIER = threading.Barrier(2)
    middleware = QuobeWSGI(wsgi_app, tmp_path, rate=0, trigger_header="X-Quobe")
    with serving(middleware) as url:
        threads = [
            threading.Thread(target=get, args=(f"{url}/work_7/meet", {"X-Quobe": "1"})),
            threading.Thread(target=get, args=(f"{url}/work_8/meet",)),
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    (path,) = recordings(tmp_path)
    names = span_names(quobe.load(path))
    assert any(n.endswith(".work_7") for n in names)
    assert not any(n.endswith(".work_8") for n in names)


@pytest.mark.parametrize("kind", ["wsgi", "asgi"])
def test_recordings_are_exported_to_otlp(tmp_path: Path, kind: str) -> None:
    make, app, serve = (
        (QuobeWSGI, wsgi_app, serving) if kind == "wsgi" else (QuobeASGI, asgi_app, serving_asgi)
    )
    with running_receiver() as receiver:
        middleware = make(app, tmp_path, otlp=receiver.url, service="shop")
        with serve(middleware) as url:
            assert get(f"{url}/work_9")[0] == 200
        # The export follows the response (WSGI: its close, on the server's thread).
        wait_for(lambda: any(span.name.endswith(".work_9") for span in receiver.spans))
        assert {span.resource.get("service.name") for span in receiver.spans} == {"shop"}
    assert len(recordings(tmp_path)) == 1


@pytest.mark.parametrize(
    ("options", "error"),
    [
        ({"rate": 1.5}, ValueError),
        ({"rate": -0.1}, ValueError),
        ({"slower_than_ms": float("nan")}, ValueError),
        ({"trigger_header": ""}, ValueError),
        ({"min_duration": -1}, ValueError),
        ({"exclude": "*.work_1"}, TypeError),
    ],
)
def test_wrong_options_fail_at_once(options: dict[str, Any], error: type[Exception]) -> None:
    with pytest.raises(error):
        QuobeWSGI(wsgi_app, "unused", **options)


# ---- ASGI under uvicorn ------------------------------------------------------------------------


async def asgi_app(scope: dict[str, Any], receive: Any, send: Any) -> None:
    """/work_N calls work_N; /work_N/meet calls it, waits on the loop until MEETING's number of
    requests are in, and calls it again; /fail raises; /stream sends five chunks made by work_1;
    /hold waits until RELEASE is set (a request in flight for as long as a test wants)."""
    import asyncio

    assert scope["type"] == "http"
    path, _, then = scope["path"].strip("/").partition("/")
    if path == "fail":
        raise ZeroDivisionError("the application failed")
    if path == "hold":
        while not RELEASE.is_set():
            await asyncio.sleep(0.005)
    if then == "meet":
        WORKERS[path]()
        MEETING["arrived"] += 1
        while MEETING["arrived"] < MEETING["expected"]:
            await asyncio.sleep(0.002)
    headers = [(b"content-type", b"text/plain")]
    await send({"type": "http.response.start", "status": 200, "headers": headers})
    if path == "stream":
        for _ in range(5):
            chunk = b"%d\n" % WORKERS["work_1"]()
            await send({"type": "http.response.body", "body": chunk, "more_body": True})
        await send({"type": "http.response.body", "body": b""})
        return
    body = b"%d" % WORKERS[path]() if path in WORKERS else b"ok"
    await send({"type": "http.response.body", "body": body})


RELEASE = threading.Event()
MEETING = {"expected": 0, "arrived": 0}


@contextlib.contextmanager
def serving_asgi(app: Any) -> Iterator[str]:
    uvicorn = pytest.importorskip("uvicorn")
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    config = uvicorn.Config(app, log_level="critical", access_log=False, lifespan="off")
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    try:
        wait_for(lambda: server.started)
        yield f"http://127.0.0.1:{sock.getsockname()[1]}"
    finally:
        server.should_exit = True
        thread.join()
        sock.close()


def worker_calls(path: Path) -> list[str]:
    """The names of the work_N functions the recording's spans call, in the order they ran."""
    spans = [n for n in _walk(quobe.load(path).trees[0]) if n.name.rsplit(".", 1)[-1] in WORKERS]
    return [n.name.rsplit(".", 1)[-1] for n in sorted(spans, key=lambda n: n.start)]


def test_asgi_records_each_request_into_a_file_of_its_own(tmp_path: Path) -> None:
    with serving_asgi(QuobeASGI(asgi_app, tmp_path)) as url:
        assert get(f"{url}/work_10?x=1") == (200, b"1225")
        assert get(f"{url}/stream") == (200, b"1225\n" * 5)
    by_path = {request_of(p)["path"]: p for p in recordings(tmp_path)}
    assert set(by_path) == {"/work_10", "/stream"}
    request = request_of(by_path["/work_10"])
    assert request["status"] == 200 and request["query"] == "x=1" and request["duration_ms"] > 0
    assert worker_calls(by_path["/work_10"]) == ["work_10"]
    assert any(
        n.endswith(".work_10") for n in functions_of(quobe.load(by_path["/work_10"]).trees[0])
    )
    # a streamed response: every chunk's call, made in steps of the request's task
    assert worker_calls(by_path["/stream"]) == ["work_1"] * 5


def test_asgi_concurrent_requests_each_get_only_their_own_calls(tmp_path: Path) -> None:
    """20 requests in flight together on the event loop (each waits there until all are in),
    each calling its own function before and after waiting: every recording holds its two calls
    and none of the 19 others', although the loop ran their steps in between."""
    names = list(WORKERS)[:20]
    MEETING.update(expected=len(names), arrived=0)
    with serving_asgi(QuobeASGI(asgi_app, tmp_path)) as url:
        results = meet_all(url, names)
    assert results == {name: (200, b"1225") for name in names}
    files = recordings(tmp_path)
    assert len(files) == len(names)
    owners = []
    for path in files:
        own = request_of(path)["path"].split("/")[1]
        assert worker_calls(path) == [own, own]
        owners.append(own)
    assert sorted(owners) == sorted(names)


def test_asgi_failing_application_answers_as_without_the_middleware(tmp_path: Path) -> None:
    with serving_asgi(asgi_app) as url:
        plain = get(f"{url}/fail")
    with serving_asgi(QuobeASGI(asgi_app, tmp_path)) as url:
        wrapped = get(f"{url}/fail")
        assert get(f"{url}/work_12") == (200, b"1225")  # served and recorded as before
    assert wrapped == plain and plain[0] == 500
    by_path = {request_of(p)["path"]: p for p in recordings(tmp_path)}
    assert set(by_path) == {"/fail", "/work_12"}
    assert request_of(by_path["/fail"])["exception"] == "ZeroDivisionError"
    raised = [
        n for n in _walk(quobe.load(by_path["/fail"]).trees[0]) if n.name.endswith("asgi_app")
    ]
    assert raised and raised[0].extra.get("exception") == "ZeroDivisionError"
    assert worker_calls(by_path["/work_12"]) == ["work_12"]


def test_asgi_request_arriving_while_another_runs_is_recorded_apart(tmp_path: Path) -> None:
    """The first request holds (its task wakes up again and again on the loop); a second one
    arrives, is served and recorded: each recording holds its own request's calls only."""
    RELEASE.clear()
    with serving_asgi(QuobeASGI(asgi_app, tmp_path)) as url:
        held: list[tuple[int, bytes]] = []
        first = threading.Thread(target=lambda: held.append(get(f"{url}/hold")))
        first.start()
        wait_for(lambda: _quobe._recorder_active())
        assert get(f"{url}/work_11") == (200, b"1225")
        RELEASE.set()
        first.join()
        assert held == [(200, b"ok")]
    by_path = {request_of(p)["path"]: p for p in recordings(tmp_path)}
    assert set(by_path) == {"/hold", "/work_11"}
    assert worker_calls(by_path["/hold"]) == []
    assert worker_calls(by_path["/work_11"]) == ["work_11"]
    assert "overlapping_requests" not in request_of(by_path["/hold"])
    held_names = {n.name for n in _walk(quobe.load(by_path["/hold"]).trees[0])}
    assert any(name.endswith("asgi_app") for name in held_names)


async def stepping_app(scope: dict[str, Any], receive: Any, send: Any) -> None:
    """A request's task that is resumed again and again: calls between awaits, an awaited
    coroutine that suspends and then raises."""
    import asyncio

    WORKERS["work_40"]()
    for _ in range(3):
        await asyncio.sleep(0)
        WORKERS["work_41"]()
    with contextlib.suppress(LookupError):
        await failing_step()
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"ok"})


async def failing_step() -> None:
    import asyncio

    await asyncio.sleep(0)
    raise LookupError("the step failed")


def _profile_by_reader(reader: str, path: Path) -> dict[str, tuple[int, float]]:
    """(calls, total microseconds) per function of a recording of one tree without recursion,
    as `reader` reads the file."""
    if reader == "load":
        profile: dict[str, tuple[int, float]] = {}
        for node in _walk(quobe.load(path).trees[0])[1:]:
            calls, total = profile.get(node.name, (0, 0.0))
            profile[node.name] = (calls + 1, total + node.span())
        return profile
    out = path.with_suffix(".speedscope.json" if reader == "flame" else ".html")
    command = {
        "stats": ["stats", "--json", "--limit", "0", str(path)],
        "tasks": ["stats", "--tasks", "--json", "--limit", "0", str(path)],
        "flame": ["flame", "-o", str(out), str(path)],
        "report": ["report", "-o", str(out), str(path)],
    }[reader]
    done = subprocess.run(
        [sys.executable, "-m", "quobe", *command], capture_output=True, text=True, check=True
    )
    if reader in ("stats", "tasks"):
        return {row["function"]: (row["calls"], row["total_us"]) for row in json.loads(done.stdout)}
    if reader == "report":
        data = re.search(
            r'<script type="application/json" id="quobe-data">(.*?)</script>',
            out.read_text("utf-8"),
            re.S,
        )
        assert data is not None
        return {f[0]: (f[3], f[5]) for f in json.loads(data.group(1))["functions"]}
    document = json.loads(out.read_text())
    (events,) = [profile["events"] for profile in document["profiles"]]
    frames = [frame["name"] for frame in document["shared"]["frames"]]
    profile, opened = {}, []
    for event in events:
        if event["type"] == "O":
            opened.append(event["at"])
            continue
        name = frames[event["frame"]]
        calls, total = profile.get(name, (0, 0.0))
        profile[name] = (calls + 1, total + event["at"] - opened.pop())
    return profile


@pytest.mark.parametrize("reader", ["load", "tasks", "stats", "flame", "report"])
def test_asgi_recording_reads_as_the_task_tree_cut_from_the_same_calls(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, reader: str
) -> None:
    """A request's file, written from its task's events while another task ran on the loop,
    reads in every command as the tree the recorder cuts of the task: its calls, and its
    coroutine counted once over all its steps, the time it awaited included."""
    import asyncio

    cut = cut_beside_file(monkeypatch, "task")
    middleware = QuobeASGI(stepping_app, tmp_path)
    sent: list[dict[str, Any]] = []

    async def receive() -> dict[str, Any]:
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message: dict[str, Any]) -> None:
        sent.append(message)

    async def sibling() -> None:
        for _ in range(6):
            WORKERS["work_42"]()
            await asyncio.sleep(0)

    async def serve() -> None:
        scope = {"type": "http", "method": "GET", "path": "/steps", "query_string": b"a=1"}
        await asyncio.gather(middleware(scope, receive, send), sibling())

    asyncio.run(serve())
    assert [m["type"] for m in sent] == ["http.response.start", "http.response.body"]
    (path,) = recordings(tmp_path)
    (tree,) = cut
    own = {"stepping_app", "failing_step", "work_40", "work_41", "work_42"}
    expected = Counter(n.name for n in _walk(tree)[1:] if n.name.rsplit(".", 1)[-1] in own)
    assert expected[next(n for n in expected if n.endswith(".work_41"))] == 3
    assert not any(n.endswith(".work_42") for n in expected)
    profile = _profile_by_reader(reader, path)
    read = Counter({n: calls for n, (calls, _) in profile.items() if n.rsplit(".", 1)[-1] in own})
    assert read == expected
    # The coroutine: one call over its four steps, as long as its span in the file's tree,
    # which holds its awaits.
    nodes = _walk(quobe.load(path).trees[0])
    (app,) = [n for n in nodes if n.name.endswith(".stepping_app")]
    awaited = sum(n.span() for n in nodes if n.name.startswith("await"))
    calls, total = profile[app.name]
    assert calls == 1 and total == pytest.approx(app.span(), abs=2e-3)
    assert total > awaited > 0
    assert request_of(path) | {"duration_ms": 0} == {
        "method": "GET",
        "path": "/steps",
        "query": "a=1",
        "status": 200,
        "duration_ms": 0,
    }


# ---- reading a thread's calls out of a running recording ---------------------------------------


def test_cut_thread_takes_this_threads_calls_since_the_mark_only() -> None:
    """Calls before the mark and calls of another thread stay out; the frame running at the
    mark (this test) closes nothing; a call still running at the cut is unfinished."""
    work_20, work_21, work_22 = WORKERS["work_20"], WORKERS["work_21"], WORKERS["work_22"]
    other_started = threading.Event()
    stop_other = threading.Event()

    def other() -> None:
        other_started.set()
        while not stop_other.is_set():
            work_22()
            time.sleep(0.001)

    recorder = quobe.record().start()
    thread = threading.Thread(target=other)
    try:
        work_20()
        thread.start()
        other_started.wait()
        mark = recorder.thread_mark()
        work_21()
        holder: list[quobe.Tree] = []

        def running() -> None:
            holder.append(recorder.cut_thread(mark))

        running()
        stop_other.set()
        thread.join()
        later = recorder.cut_thread(mark)
    finally:
        recorder.discard()
    assert not _quobe._recorder_active()
    (tree,) = holder
    nodes = _walk(tree)[1:]
    names = [n.name.rsplit(".", 1)[-1] for n in nodes]
    assert names.count("work_21") == 1
    assert "work_20" not in names and "work_22" not in names
    # the function that called cut_thread was still running: finished there, unfinished
    (open_call,) = [n for n in nodes if n.name.endswith(".running")]
    assert open_call.extra.get("unfinished") is True
    # a later cut from the same mark holds the earlier calls too, and the thread's join
    later_names = {n.name.rsplit(".", 1)[-1] for n in _walk(later)[1:]}
    assert {"work_21", "running"} <= later_names and "work_22" not in later_names
    # a new recording starts after discard, and the old mark is refused in it
    with quobe.record() as again:
        with pytest.raises(RuntimeError, match="another recording"):
            again.cut_thread(mark)


def _outline(node: quobe.Node, leave_out: str = "\0") -> list[tuple[int, str, Any, Any]]:
    """(depth, name, exception, unfinished) of a node and everything under it, in order; the
    nodes named ending with `leave_out` left out with what is under them."""
    out, stack = [], [(0, node)]
    while stack:
        depth, top = stack.pop()
        if top.name.endswith(leave_out):
            continue
        out.append((depth, top.name, top.extra.get("exception"), top.extra.get("unfinished")))
        stack.extend((depth + 1, child) for child in reversed(top.nodes))
    return out


def test_thread_file_reads_back_as_the_tree_cut_from_the_same_calls() -> None:
    """Events over several frames, exception types and functions renumbered for the file, a
    frame running at the mark whose return closes nothing, a call still running at the end."""
    work_23 = WORKERS["work_23"]

    def fail(kind: type[Exception]) -> None:
        raise kind("x")

    def busy() -> None:
        for i in range(3000):  # more events than one frame holds
            work_23() if i % 500 else fail_caught(KeyError if i % 1000 else LookupError)

    def fail_caught(kind: type[Exception]) -> None:
        with contextlib.suppress(Exception):
            fail(kind)

    def running_at_mark(recorder: Any) -> Any:
        return recorder.thread_mark()

    recorder = quobe.record().start()
    try:
        WORKERS["work_24"]()  # named before the mark: not in the file's table
        mark = running_at_mark(recorder)
        busy()

        def still_running() -> tuple[bytes, quobe.Tree]:
            data = recorder.thread_file(mark, b'{"request": {"path": "/x"}, "pid": -1}')
            return data, recorder.cut_thread(mark)

        data, cut = still_running()
    finally:
        recorder.discard()
    (tree,) = _quobe._read_recording2(data)[0]
    assert tree.extra["request"] == {"path": "/x"}
    assert tree.extra["pid"] == os.getpid()  # what the reader tells wins
    assert not any(name.endswith(".work_24") for name in tree.extra["functions"])

    def part(t: quobe.Tree, name: str) -> quobe.Node:
        (node,) = [n for n in _walk(t) if n.name.endswith(name)]
        return node

    assert _outline(part(tree, ".busy")) == _outline(part(cut, ".busy"))
    raised = {e for _, _, e, _ in _outline(part(tree, ".busy"))} - {None}
    assert raised == {"KeyError", "LookupError"}
    assert part(tree, ".still_running").extra.get("unfinished") is True
    assert not any(n.name.endswith("running_at_mark") for n in _walk(tree))


def take_mark(recorder: Any) -> Any:
    """A frame of its own between the coroutine and the mark (left out of the recording when
    the test excludes it)."""
    return recorder.task_mark()


def file_and_cut(recorder: Any, mark: Any) -> tuple[bytes, quobe.Tree]:
    """The task's file and its tree from the same place (this frame, when called inside the
    task, is in both, unfinished)."""
    return recorder.task_file(mark, b'{"request": {"path": "/t"}}'), recorder.cut_task(mark)


@pytest.mark.parametrize(
    ("awaited", "helper", "exclude", "c_calls", "cut_inside"),
    [
        (False, False, (), False, False),  # the task's own coroutine, cut after it ended
        (True, True, (), False, True),  # a coroutine the task awaits, cut while it runs
        (True, True, ("*take_mark",), True, False),  # a frame between them is not logged
        (False, True, ("*take_mark",), False, True),
        (True, False, (), True, False),
    ],
)
def test_cut_task_takes_the_marked_coroutines_calls_only(
    tmp_path: Path,
    awaited: bool,
    helper: bool,
    exclude: tuple[str, ...],
    c_calls: bool,
    cut_inside: bool,
) -> None:
    """Two coroutines gathered on one loop within one recording take turns; the cut of the one
    that took the mark holds its calls after the mark (in the step running at the mark and in
    each later one), not those before the mark, and none of its sibling's. The task's file,
    taken at the same place, reads back as that tree."""
    import asyncio

    before, own, sibling_work = WORKERS["work_30"], WORKERS["work_31"], WORKERS["work_32"]

    async def marked(recorder: Any, out: list[Any]) -> None:
        before()
        mark = take_mark(recorder) if helper else recorder.task_mark()
        own()
        for _ in range(3):
            await asyncio.sleep(0)
            own()
        # awaited by the marked coroutine itself: the suspension's await span names it
        future = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_soon(future.set_result, None)
        await future
        with contextlib.suppress(LookupError):
            await failing_step()
        out.append(file_and_cut(recorder, mark) if cut_inside else mark)

    async def outer(recorder: Any, out: list[Any]) -> None:
        await marked(recorder, out)

    async def sibling() -> None:
        for _ in range(4):
            sibling_work()
            await asyncio.sleep(0)
            sibling_work()

    async def main(recorder: Any) -> tuple[bytes, quobe.Tree, quobe.Tree]:
        thread_mark = recorder.thread_mark()
        out: list[Any] = []
        await asyncio.gather((outer if awaited else marked)(recorder, out), sibling())
        data, tree = out[0] if cut_inside else file_and_cut(recorder, out[0])
        return data, tree, recorder.cut_thread(thread_mark)

    recorder = quobe.record(exclude=list(exclude), c_calls=c_calls).start()
    try:
        with pytest.raises(RuntimeError, match="no coroutine"):
            recorder.task_mark()
        data, tree, thread_tree = asyncio.run(main(recorder))
    finally:
        recorder.discard()
    # the sibling did run on the thread while the marked coroutine was waiting
    thread_names = [n.name.rsplit(".", 1)[-1] for n in _walk(thread_tree)]
    assert thread_names.count("work_32") == 8
    names = [n.name.rsplit(".", 1)[-1] for n in _walk(tree)[1:]]
    assert names.count("work_31") == 4
    assert "work_30" not in names and "work_32" not in names and "sibling" not in names
    # the marked coroutine is the tree's one top span, running at the cut or not
    (top,) = tree.root.nodes
    assert top.name.endswith(".marked")
    assert top.extra.get("unfinished", False) is cut_inside
    assert [n.name for n in top.nodes if n.name.startswith("await")] == ["await _asyncio.Future"]
    assert any(n.endswith(".work_31") for n in functions_of(tree))
    # The file: the same tree, read by quobe.load and as task trees alike.
    path = tmp_path / "task.quobe"
    path.write_bytes(data)
    (read,) = quobe.load(path).trees
    (as_task,) = load_tasks(path).trees
    outline = _outline(tree.root, leave_out=".file_and_cut")
    assert ("LookupError", None) in {(e, u) for _, name, e, u in outline if "failing_step" in name}
    assert _outline(read.root, leave_out=".file_and_cut") == outline
    assert _outline(as_task.root) == _outline(read.root)
    assert read.tid == tree.tid and read.extra["request"] == {"path": "/t"}
    if not cut_inside:  # nothing of the cut itself in either: the same extra
        assert {k: v for k, v in read.extra.items() if k != "request"} == dict(tree.extra)
