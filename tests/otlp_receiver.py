"""A small OTLP/HTTP receiver for the export tests: an HTTP server on 127.0.0.1 that decodes each
POST to /v1/traces with the protobuf classes of `opentelemetry-proto` and keeps the spans."""

from __future__ import annotations

import gzip
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import (
    ExportTraceServiceRequest,
    ExportTraceServiceResponse,
)


def plain(value: Any) -> Any:
    """An OTLP AnyValue as a Python value."""
    kind = value.WhichOneof("value")
    if kind is None:
        return None
    if kind == "array_value":
        return [plain(item) for item in value.array_value.values]
    if kind == "kvlist_value":
        return {item.key: plain(item.value) for item in value.kvlist_value.values}
    return getattr(value, kind)


@dataclass
class ReceivedSpan:
    trace_id: bytes
    span_id: bytes
    parent_span_id: bytes
    name: str
    start_ns: int
    end_ns: int
    attributes: dict[str, Any]
    resource: dict[str, Any]
    scope: str
    status_code: int
    status_message: str
    events: list[tuple[str, int, dict[str, Any]]]


@dataclass
class Receiver:
    url: str
    spans: list[ReceivedSpan] = field(default_factory=list)
    requests: int = 0
    # Status of the answers; anything but 200 makes the exporter fail.
    status: int = 200


def _handler(receiver: Receiver, lock: threading.Lock) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self) -> None:  # noqa: N802 (the http.server protocol)
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.headers.get("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
            if self.path != "/v1/traces" or receiver.status != 200:
                self.send_response(404 if self.path != "/v1/traces" else receiver.status)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            request = ExportTraceServiceRequest()
            request.ParseFromString(body)
            spans = []
            for resource_spans in request.resource_spans:
                resource = {
                    item.key: plain(item.value) for item in resource_spans.resource.attributes
                }
                for scope_spans in resource_spans.scope_spans:
                    for span in scope_spans.spans:
                        spans.append(
                            ReceivedSpan(
                                trace_id=span.trace_id,
                                span_id=span.span_id,
                                parent_span_id=span.parent_span_id,
                                name=span.name,
                                start_ns=span.start_time_unix_nano,
                                end_ns=span.end_time_unix_nano,
                                attributes={a.key: plain(a.value) for a in span.attributes},
                                resource=resource,
                                scope=scope_spans.scope.name,
                                status_code=span.status.code,
                                status_message=span.status.message,
                                events=[
                                    (
                                        event.name,
                                        event.time_unix_nano,
                                        {a.key: plain(a.value) for a in event.attributes},
                                    )
                                    for event in span.events
                                ],
                            )
                        )
            with lock:
                receiver.spans.extend(spans)
                receiver.requests += 1
            answer = ExportTraceServiceResponse().SerializeToString()
            self.send_response(200)
            self.send_header("Content-Type", "application/x-protobuf")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
            pass

    return Handler


class running_receiver:  # noqa: N801 (used as a context manager, like open)
    """`with running_receiver() as receiver:` serves on a free port of 127.0.0.1 until the end of
    the block; `receiver.url` is its base URL."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.receiver = Receiver(url="")
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _handler(self.receiver, self.lock))
        host, port = self.server.server_address[:2]
        self.receiver.url = f"http://{host}:{port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self) -> Receiver:
        self.thread.start()
        return self.receiver

    def __exit__(self, *exc: object) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
