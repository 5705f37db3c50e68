"""`otlp FILE [--endpoint URL] [--service NAME]`: send a recording's spans to an
OpenTelemetry back end over OTLP/HTTP (see quobe.otlp).

The OpenTelemetry SDK is an optional extra (`pip install "quobe[otel]"`): this module imports it
only when the command runs, and says how to install it when it is missing.
"""

from __future__ import annotations

import argparse
import sys

from quobe.commands.common import CliError, Subparsers, add_file, add_progress, load_recording
from quobe.progress import Progress
from quobe.text import shorten

INSTALL_HINT = 'the otlp command needs the OpenTelemetry SDK: pip install "quobe[otel]"'


def register(subparsers: Subparsers) -> None:
    otlp = subparsers.add_parser(
        "otlp",
        help="send a recording's spans to an OpenTelemetry back end (OTLP/HTTP)",
        description="Send every span of a recording as OpenTelemetry spans over OTLP/HTTP: one "
        "trace per thread's tree, the top-level calls as root spans.",
    )
    add_file(otlp, "recording to send")
    otlp.add_argument(
        "--endpoint",
        metavar="URL",
        help="receiver URL; a URL without a path gets /v1/traces (default: the "
        "OTEL_EXPORTER_OTLP_* environment variables, else http://localhost:4318/v1/traces)",
    )
    otlp.add_argument(
        "--service",
        metavar="NAME",
        help="service.name of the spans (default: $OTEL_SERVICE_NAME, else quobe)",
    )
    otlp.add_argument(
        "--batch-size",
        type=int,
        default=None,
        metavar="N",
        help="spans per request (default 4096)",
    )
    otlp.add_argument(
        "--timeout",
        type=float,
        default=None,
        metavar="SECONDS",
        help="time each request may take, retries included (default: the exporter's, 10)",
    )
    add_progress(otlp)
    otlp.set_defaults(handler=run)


def run(args: argparse.Namespace) -> int:
    if args.batch_size is not None and args.batch_size < 1:
        raise CliError("--batch-size takes a number of 1 or more")
    if args.timeout is not None and not args.timeout > 0:
        raise CliError("--timeout takes a number of seconds above 0")
    try:
        from quobe import otlp  # only now: the OpenTelemetry SDK is an optional extra
    except ImportError as error:
        raise CliError(f"{INSTALL_HINT} ({shorten(str(error), 60)})") from None
    try:
        exporter = otlp.http_exporter(args.endpoint, args.timeout)
    except ValueError as error:
        raise CliError(f"--endpoint: {error}") from None
    recording = load_recording(args.file, args.progress, "quobe otlp")
    endpoint = otlp.exporter_endpoint(exporter)
    progress = Progress("quobe otlp", args.progress)
    try:
        summary = otlp.export_trees(
            recording.trees,
            exporter,
            service=args.service or otlp.default_service(),
            batch_size=args.batch_size or otlp.DEFAULT_BATCH,
            tick=progress.tick,
        )
    except otlp.ExportError as error:
        raise CliError(shorten(f"{endpoint}: {error}", 240)) from None
    except otlp.TimeRangeError as error:
        raise CliError(shorten(f"{args.file}: {error}", 240)) from None
    finally:
        exporter.shutdown()
    progress.done(summary.spans)
    left_out = f"; left out {summary.left_out:,} nodes without a span" if summary.left_out else ""
    print(
        f"quobe: sent {summary.spans:,} spans in {summary.traces:,} traces to {endpoint} "
        f"({summary.batches:,} requests){left_out}",
        file=sys.stderr,
    )
    return 0
