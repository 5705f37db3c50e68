"""A recording's spans sent to an OpenTelemetry back end through the SDK's OTLP/HTTP exporter.

Each tree becomes one trace: the virtual root is not sent, the thread's top-level calls are the
trace's root spans, and every other node is a span whose parent is the span of its parent node.
Start and end become Unix nanoseconds: the tree's wall-clock start ("wall_start_us" in its extra,
microseconds since the epoch) plus the node's own microseconds. A tree without that key holds
wall-clock microseconds in its nodes already (records of the first recorder).

Attributes follow the OpenTelemetry semantic conventions: `code.function.name` (the span name
without a file:line prefix), `code.file.path` and `code.line.number` from the tree's function
table, `thread.name` and `thread.id` from the tree id; the resource names the service and the
process (`service.name`, `process.pid`). A call that ended by an exception gets the status ERROR
with the exception's type as its description, and an "exception" event carrying
`exception.type`; a call still open when recording stopped gets `quobe.unfinished`.

The SDK's span API makes its own ids and parents and costs far too much per span for recordings
of millions of calls, so the spans are built here as `ReadableSpan` objects with explicit
contexts, and handed to the exporter's `export` in batches. Attribute dictionaries are made once
per function and thread and shared by its spans. The OpenTelemetry packages are imported only by
this module, which the command line imports only for `python -m quobe otlp`.
"""

from __future__ import annotations

import logging
import math
import os
import random
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import urlsplit

from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import Event, ReadableSpan
from opentelemetry.sdk.trace.export import SpanExporter, SpanExportResult
from opentelemetry.sdk.util.instrumentation import InstrumentationScope
from opentelemetry.trace import SpanContext, SpanKind, Status, StatusCode, TraceFlags

from _quobe import Node, Tree, is_virtual_node_
from quobe.conventions import (
    EXCEPTION_KEY,
    UNFINISHED_KEY,
    function_name,
    raw_functions,
    split_tree_id,
)

DEFAULT_BATCH = 4096
DEFAULT_SERVICE = "quobe"
TRACES_PATH = "/v1/traces"

# Keys of the semantic conventions.
CODE_FUNCTION = "code.function.name"
CODE_FILE = "code.file.path"
CODE_LINE = "code.line.number"
THREAD_NAME = "thread.name"
THREAD_ID = "thread.id"
SERVICE_NAME = "service.name"
PROCESS_PID = "process.pid"
EXCEPTION_TYPE = "exception.type"
UNFINISHED_ATTRIBUTE = "quobe.unfinished"

__all__ = ["EXCEPTION_KEY", "UNFINISHED_KEY", "export_trees", "function_name", "thread_of"]

_ID_MASK = (1 << 64) - 1
_SAMPLED = TraceFlags(TraceFlags.SAMPLED)
_UNSET = Status(StatusCode.UNSET)
_NO_EVENTS: tuple[Event, ...] = ()
_NO_LINKS: tuple[Any, ...] = ()


class ExportError(Exception):
    """The back end did not take a batch; the message says which and why, in one line."""


class TimeRangeError(ValueError):
    """A tree whose times do not fit OTLP's timestamps (unsigned 64-bit nanoseconds since
    1970): a wall-clock start or a span time out of that range is bad input."""


_MAX_NS = 1 << 64  # OTLP's timestamps are fixed64 nanoseconds since 1970


def _wall_start_ns(tid: str, value: object) -> int:
    """The tree's wall-clock start in nanoseconds (0 when it has none), checked."""
    wall_start = _finite_number(value)
    if wall_start is None:
        return 0
    ns = wall_start * 1000.0
    if not 0.0 <= ns < _MAX_NS:
        raise TimeRangeError(
            f"tree {tid!r}: its wall_start_us {wall_start!r} is out of range for OTLP "
            f"(0 to {_MAX_NS // 1000:,} microseconds since 1970)"
        )
    return round(ns)


@dataclass
class ExportSummary:
    spans: int = 0
    traces: int = 0
    batches: int = 0
    left_out: int = 0
    # The trace id of each tree sent, in the order of the recording's trees.
    trace_ids: list[int] = field(default_factory=list)


def traces_endpoint(url: str) -> str:
    """The URL that receives spans: `url` itself when it names a path, else its /v1/traces."""
    parts = urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise ValueError(f"{url!r} is not an http:// or https:// URL")
    if parts.path in ("", "/"):
        return url.rstrip("/") + TRACES_PATH
    return url


def thread_of(tid: str) -> tuple[int | None, str, int | None]:
    """(pid or None, thread name, thread ident or None) of a tree id."""
    pid, name, ident = split_tree_id(tid)
    if ident is None:
        return None, tid, None
    return pid, name, ident


def _finite_number(value: object) -> float | None:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    number = float(value)
    return number if math.isfinite(number) else None


class _TraceBuilder:
    """Turns the trees of one recording into ReadableSpans, with resources made once per
    process and attribute dictionaries made once per function and thread."""

    def __init__(self, service: str, rng: random.Random) -> None:
        self.service = service
        self.rng = rng
        self.scope = InstrumentationScope("quobe", _version())
        self.resources: dict[int | None, Resource] = {}
        self.left_out = 0

    def resource(self, pid: int | None) -> Resource:
        resource = self.resources.get(pid)
        if resource is None:
            attributes: dict[str, Any] = {SERVICE_NAME: self.service}
            if pid is not None:
                attributes[PROCESS_PID] = pid
            resource = self.resources[pid] = Resource.create(attributes)
        return resource

    def new_id(self, bits: int) -> int:
        value = 0
        while not value:
            value = self.rng.getrandbits(bits)
        return value

    def spans(self, tree: Tree, trace_id: int) -> Iterator[ReadableSpan]:
        extra = tree.extra
        tid_pid, thread_name, thread_ident = thread_of(tree.tid)
        pid = extra.get("pid")
        if isinstance(pid, bool) or not isinstance(pid, int):
            pid = tid_pid
        resource = self.resource(pid)
        scope = self.scope
        base_ns = _wall_start_ns(tree.tid, extra.get("wall_start_us"))
        functions = raw_functions(tree)
        thread_attributes: dict[str, Any] = {THREAD_NAME: thread_name}
        if thread_ident is not None:
            thread_attributes[THREAD_ID] = thread_ident

        by_name: dict[str, dict[str, Any]] = {}

        def attributes_of(name: str, node: Node) -> dict[str, Any]:
            attributes: dict[str, Any] = {CODE_FUNCTION: function_name(name)}
            location = functions.get(name)
            if not (isinstance(location, tuple) and len(location) == 2):
                # Records of the first recorder keep the location in each node.
                location = (node.extra.get("file"), node.extra.get("line"))
            file, line = location
            if isinstance(file, str) and file != "~":
                attributes[CODE_FILE] = file
                if isinstance(line, int) and not isinstance(line, bool) and line > 0:
                    attributes[CODE_LINE] = line
            attributes.update(thread_attributes)
            by_name[name] = attributes
            return attributes

        root = tree.root
        if root is None:
            return
        top = root.nodes if is_virtual_node_(root) else [root]
        span_id = self.new_id(64)
        isfinite = math.isfinite
        make_context = SpanContext
        make_span = ReadableSpan
        internal = SpanKind.INTERNAL
        sampled = _SAMPLED
        unset = _UNSET
        no_events = _NO_EVENTS
        no_links = _NO_LINKS
        stack: list[tuple[Node, SpanContext | None]] = [(node, None) for node in reversed(top)]
        pop = stack.pop
        push_all = stack.extend
        while stack:
            node, parent = pop()
            start = node.start
            end = node.end
            if not (isfinite(start) and isfinite(end) and end >= start):
                # A node that stands for no span of its own (a virtual node, a node never
                # finished): its children hang from its parent's span.
                self.left_out += 1
                children = node.nodes
                if children:
                    push_all([(child, parent) for child in reversed(children)])
                continue
            span_id = (span_id + 1) & _ID_MASK or 1
            context = make_context(trace_id, span_id, False, sampled)
            name = node.name
            attributes = by_name.get(name)
            if attributes is None:
                attributes = attributes_of(name, node)
            try:
                start_ns = base_ns + round(start * 1000.0)
                end_ns = base_ns + round(end * 1000.0)
            except OverflowError:
                start_ns = end_ns = _MAX_NS
            if not 0 <= start_ns <= end_ns < _MAX_NS:
                raise TimeRangeError(
                    f"tree {tree.tid!r}: span {name!r} from {start!r} to {end!r} microseconds "
                    "is out of range for OTLP (before 1970 or past 2554)"
                )
            status = unset
            events = no_events
            node_extra = node.extra
            if node_extra:
                exception = node_extra.get(EXCEPTION_KEY)
                if exception is not None:
                    kind = str(exception)
                    status = Status(StatusCode.ERROR, kind)
                    events = (Event("exception", {EXCEPTION_TYPE: kind}, end_ns),)
                if node_extra.get(UNFINISHED_KEY) is True:
                    attributes = {**attributes, UNFINISHED_ATTRIBUTE: True}
            yield make_span(
                name,
                context,
                parent,
                resource,
                attributes,
                events,
                no_links,
                internal,
                None,
                status,
                start_ns,
                end_ns,
                scope,
            )
            children = node.nodes
            if children:
                push_all([(child, context) for child in reversed(children)])


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("quobe")
    except PackageNotFoundError:
        return "0"


def recording_spans(
    trees: Iterable[Tree],
    *,
    service: str = DEFAULT_SERVICE,
    rng: random.Random | None = None,
    summary: ExportSummary | None = None,
) -> Iterator[ReadableSpan]:
    """The spans of every tree, tree after tree, each tree with a trace id of its own; the
    trace ids and the count of nodes left out go to `summary`."""
    builder = _TraceBuilder(service, rng if rng is not None else random.Random())
    summary = summary if summary is not None else ExportSummary()
    for tree in trees:
        trace_id = builder.new_id(128)
        summary.trace_ids.append(trace_id)
        summary.traces += 1
        yield from builder.spans(tree, trace_id)
        summary.left_out = builder.left_out


class _LastMessages(logging.Handler):
    """Keeps the exporter's warnings and errors for the one-line failure report."""

    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        try:
            self.messages.append(record.getMessage())
        except Exception:  # a record that cannot format itself says nothing useful
            pass


def export_trees(
    trees: Sequence[Tree],
    exporter: SpanExporter,
    *,
    service: str = DEFAULT_SERVICE,
    batch_size: int = DEFAULT_BATCH,
    tick: Callable[[int], None] | None = None,
    rng: random.Random | None = None,
) -> ExportSummary:
    """Send every span of `trees` through `exporter`, `batch_size` spans a call; `tick` hears
    the number of spans sent after each batch. Raises ExportError when a batch is refused."""
    if batch_size < 1:
        raise ValueError("the batch size must be 1 or more")
    summary = ExportSummary()
    spans = recording_spans(trees, service=service, rng=rng, summary=summary)
    messages = _LastMessages()
    otel_logger = logging.getLogger("opentelemetry")
    saved_propagate = otel_logger.propagate
    otel_logger.addHandler(messages)
    otel_logger.propagate = False
    try:
        batch: list[ReadableSpan] = []
        append = batch.append
        for span in spans:
            append(span)
            if len(batch) >= batch_size:
                _send(exporter, batch, summary, messages)
                batch.clear()
                if tick is not None:
                    tick(summary.spans)
        if batch:
            _send(exporter, batch, summary, messages)
            if tick is not None:
                tick(summary.spans)
    finally:
        otel_logger.removeHandler(messages)
        otel_logger.propagate = saved_propagate
    return summary


def _send(
    exporter: SpanExporter,
    batch: list[ReadableSpan],
    summary: ExportSummary,
    messages: _LastMessages,
) -> None:
    result = exporter.export(batch)
    if result is not SpanExportResult.SUCCESS:
        why = messages.messages[-1] if messages.messages else "no reason given"
        raise ExportError(
            f"the exporter refused a batch of {len(batch):,} spans after {summary.spans:,} "
            f"were sent ({why})"
        )
    summary.spans += len(batch)
    summary.batches += 1


def http_exporter(endpoint: str | None, timeout: float | None = None) -> SpanExporter:
    """The SDK's OTLP/HTTP span exporter; without `endpoint` it follows the OTEL_EXPORTER_OTLP_*
    environment variables, as every OpenTelemetry exporter does."""
    from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter

    url = traces_endpoint(endpoint) if endpoint is not None else None
    return OTLPSpanExporter(endpoint=url, timeout=timeout)


def exporter_endpoint(exporter: SpanExporter) -> str:
    return str(getattr(exporter, "_endpoint", "the OTLP endpoint"))


def default_service() -> str:
    return os.environ.get("OTEL_SERVICE_NAME") or DEFAULT_SERVICE
