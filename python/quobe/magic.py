"""IPython and Jupyter magics: `%load_ext quobe`, then

    %quobe [OPTIONS] STATEMENT       records one statement
    %%quobe [OPTIONS]                records the cell below the line

The code runs in the notebook's namespace (what it assigns is there afterwards) with the call
recorder on, as `quobe.record()` records a block: every call of every thread. Then the top
functions by self time are shown (an HTML table in a notebook, text in a terminal) above a
zoomable flame graph (the page `quobe flame -o x.html` writes, in an iframe sized to it, in a
notebook only). Options, as `quobe run` reads them:

    -o FILE, --output FILE     also save the recording to FILE
    --c-calls                  also record calls into C functions
    --min-duration US          drop calls shorter than US microseconds that made no recorded call
    --exclude PATTERN          leave out the functions PATTERN matches (repeatable)
    --top N                    rows of the table (default 10)

Code that raises still gives its recording (shown, and saved with -o), and the exception goes on
to IPython as it would without the magic. A statement's value (or a cell's last expression) is
the magic's value. The latest recording is `quobe.magic.last_recording`.

This module imports IPython; the `quobe` package does not, until `%load_ext quobe` runs.
"""

from __future__ import annotations

import ast
import html
import math
import re
from typing import Any

from IPython.core.magic import Magics, line_cell_magic, magics_class

from quobe import stats
from quobe.outputs.flame import build_sections, draw_html
from quobe.recorder import Recorder
from quobe.recording import Recording, save
from quobe.text import printable
from quobe.units import MICRO, format_duration, format_percent, plural

__all__ = ["QuobeMagics", "Report", "last_recording", "load_ipython_extension"]

DEFAULT_TOP = 10
# The iframe's height is the picture's, up to this many pixels (it scrolls beyond).
MAX_FRAME_HEIGHT = 640
# Room the page keeps above the picture (its line of help).
_PAGE_HEAD = 40

last_recording: Recording | None = None
"""The recording the latest %quobe or %%quobe made."""

_USAGE = "usage: %quobe [-o FILE] [--c-calls] [--min-duration US] [--exclude PATTERN] [--top N]"


class UsageError(ValueError):
    """Options the magic cannot read."""


class Options:
    def __init__(self) -> None:
        self.output: str | None = None
        self.c_calls = False
        self.min_duration = 0.0
        self.exclude: list[str] = []
        self.top = DEFAULT_TOP


# One word of the option part of the line: quoted (the quotes removed) or up to white space.
_WORD = re.compile(r"""\s*(?:"([^"]*)"|'([^']*)'|(\S+))""")
# Options that take a value, by every spelling.
_VALUED = {
    "-o": "output",
    "--output": "output",
    "--min-duration": "min_duration",
    "--exclude": "exclude",
    "--top": "top",
}


def _word(text: str) -> tuple[str, str]:
    """The first word of `text` and what follows it."""
    found = _WORD.match(text)
    if found is None or found.end() == 0 or not text[: found.end()].strip():
        return "", ""
    word = next(group for group in found.groups() if group is not None)
    return word, text[found.end() :]


def _set(options: Options, field: str, name: str, text: str) -> None:
    if field == "output":
        if not text:
            raise UsageError(f"{name} expects a file name")
        options.output = text
    elif field == "min_duration":
        try:
            value = float(text)
        except ValueError:
            value = -1.0
        if not (0.0 <= value < math.inf):
            raise UsageError(f"{name}: {text!r} is not a duration (us >= 0)")
        options.min_duration = value
    elif field == "exclude":
        if not text or "\0" in text:
            raise UsageError(f"{name}: {text!r} is not a pattern")
        options.exclude.append(text)
    else:
        if not text.isdigit() or int(text) < 1:
            raise UsageError(f"{name}: {text!r} is not a number of rows (1 or more)")
        options.top = int(text)


def parse_line(line: str) -> tuple[Options, str]:
    """The options at the start of `line`, and the statement after them (the rest of the line,
    as written). Options end at the first word that does not start with "-", or after "--"."""
    options = Options()
    rest = line.strip()
    while rest.startswith("-"):
        word, after = _word(rest)
        if word == "--":
            rest = after
            break
        name, equals, inline = word.partition("=") if word.startswith("--") else (word, "", "")
        if name.startswith("-o") and len(name) > 2 and not name.startswith("--"):
            name, equals, inline = "-o", "=", name[2:]  # -oFILE
        if name == "--c-calls" and not equals:
            options.c_calls = True
        elif name in _VALUED:
            if not equals:
                inline, after = _word(after)
                if not inline and not after:
                    raise UsageError(f"{name} expects a value")
            _set(options, _VALUED[name], name, inline)
        else:
            raise UsageError(f"unknown option {word!r}")
        rest = after.lstrip()
    return options, rest.strip()


# ---------------------------------------------------------------------------------------------
# What is shown


class Report:
    """The top functions of a recording and its flame graph. IPython shows `_repr_html_` where
    it can (a notebook) and the text of `__repr__` elsewhere (a terminal)."""

    def __init__(
        self, recording: Recording, top: int = DEFAULT_TOP, raised: BaseException | None = None
    ) -> None:
        self.recording = recording
        self.top = top
        self.raised = None if raised is None else type(raised).__name__
        self.saved_to: str | None = None
        self.profile = stats.collect(recording.trees)
        self.rows = stats.sorted_functions(self.profile.functions, "self")[:top]

    def _notes(self) -> list[str]:
        notes = []
        if self.raised is not None:
            notes.append(f"the code raised {self.raised}; the recording goes up to there")
        filtered = stats.filtered_note(self.profile, MICRO)
        if filtered is not None:
            notes.append(filtered)
        if self.saved_to is not None:
            notes.append(f"recording saved to {self.saved_to}")
        return notes

    def text(self) -> str:
        if not self.profile.functions:
            lines = ["quobe: no calls were recorded"]
        else:
            lines = [
                f"quobe: top {plural(len(self.rows), 'function')} by self time "
                f"({stats.headline(self.profile, MICRO)}):"
            ]
            lines.extend(
                "  " + line
                for line in stats.table_lines(self.rows, self.profile.recorded_us, MICRO)
            )
        lines.extend(f"quobe: {note}" for note in self._notes())
        return "\n".join(lines)

    def __repr__(self) -> str:
        return self.text()

    def _repr_pretty_(self, printer: Any, cycle: bool) -> None:
        printer.text(self.text())

    def table_html(self) -> str:
        if not self.profile.functions:
            return "<p>quobe: no calls were recorded</p>"
        total = self.profile.recorded_us
        head = "".join(
            f'<th style="text-align:{"left" if h == "function" else "right"}">{h}</th>'
            for h in ("calls", "total", "self", "self %", "mean", "max", "function", "where")
        )
        body = []
        for f in self.rows:
            cells = [
                f"{f.calls:,}",
                format_duration(f.total_us),
                format_duration(f.self_us),
                format_percent(f.self_us, total),
                format_duration(f.mean_us),
                format_duration(f.max_us),
            ]
            row = "".join(f'<td style="text-align:right">{c}</td>' for c in cells)
            name = html.escape(printable(f.function))
            row += f'<td style="text-align:left"><code>{name}</code></td>'
            row += f'<td style="text-align:left">{html.escape(printable(f.location))}</td>'
            body.append(f"<tr>{row}</tr>")
        caption = html.escape(
            f"top {plural(len(self.rows), 'function')} by self time "
            f"({stats.headline(self.profile, MICRO)})"
        )
        return (
            f'<table class="quobe-top"><caption style="text-align:left">{caption}</caption>'
            f"<thead><tr>{head}</tr></thead><tbody>{''.join(body)}</tbody></table>"
        )

    def flame_html(self) -> str:
        """The flame page in an iframe (its own document: its script and styles stay inside)."""
        sections = build_sections(self.recording.trees, False)
        if not sections:
            return ""
        page = draw_html(sections, "quobe")
        found = re.search(r'<svg[^>]* height="(\d+)"', page)
        height = min(MAX_FRAME_HEIGHT, (int(found.group(1)) if found else 400) + _PAGE_HEAD)
        return (
            f'<iframe class="quobe-flame" srcdoc="{html.escape(page, quote=True)}" '
            f'style="width:100%;height:{height}px;border:0" '
            'sandbox="allow-scripts"></iframe>'
        )

    def _repr_html_(self) -> str:
        notes = "".join(f"<p>quobe: {html.escape(note)}</p>" for note in self._notes())
        return f'<div class="quobe-report">{self.table_html()}{notes}{self.flame_html()}</div>'


# ---------------------------------------------------------------------------------------------
# Running the code


def _split_last_expression(tree: ast.Module) -> tuple[ast.Module, ast.Expression | None]:
    """The statements to run, and the last one when it is an expression (whose value is the
    magic's, as IPython shows a cell's last expression)."""
    if tree.body and isinstance(tree.body[-1], ast.Expr):
        last = ast.Expression(tree.body[-1].value)
        return ast.Module(tree.body[:-1], type_ignores=[]), last
    return tree, None


@magics_class
class QuobeMagics(Magics):
    @line_cell_magic
    def quobe(self, line: str, cell: str | None = None) -> Any:
        # IPython leaves frames that set this out of the tracebacks it shows: the code's own
        # exception reads as it would without the magic.
        __tracebackhide__ = True  # noqa: F841
        try:
            options, statement = parse_line(line)
        except UsageError as error:
            print(f"quobe: error: {error}\n{_USAGE}")
            return None
        source = statement if cell is None else cell
        if cell is None and not source:
            print(f"quobe: error: nothing to record\n{_USAGE}")
            return None
        shell: Any = self.shell  # IPython's own methods are not typed
        source = shell.transform_cell(source)
        filename = _cache_source(shell, source)
        module, last = _split_last_expression(ast.parse(source, filename, "exec"))
        body = compile(module, filename, "exec") if module.body else None
        value_code = compile(last, filename, "eval") if last is not None else None
        namespace = shell.user_ns

        recorder = Recorder(
            c_calls=options.c_calls, min_duration=options.min_duration, exclude=options.exclude
        )
        raised: BaseException | None = None
        value = None
        try:
            recorder.start()
        except RuntimeError as error:  # another recording runs in this process
            print(f"quobe: error: {error}")
            return None
        try:
            if body is not None:
                exec(body, namespace)
            if value_code is not None:
                value = eval(value_code, namespace)
        except BaseException as error:
            raised = error
        finally:
            recording = recorder.stop()
        return _finish(recording, options, raised, value)


def _finish(
    recording: Recording, options: Options, raised: BaseException | None, value: Any
) -> Any:
    global last_recording
    from IPython import display as ipython_display

    display: Any = ipython_display.display  # not typed
    __tracebackhide__ = True  # noqa: F841

    last_recording = recording
    report = Report(recording, options.top, raised)
    if options.output is not None:
        try:
            save(recording, options.output)
            report.saved_to = options.output
        except OSError as error:
            print(f"quobe: error: cannot save the recording to {options.output}: {error}")
    display(report)
    if raised is not None:
        # A bare raise here would add this frame; the exception keeps its own traceback.
        raise raised.with_traceback(raised.__traceback__)
    return value


def _cache_source(shell: Any, source: str) -> str:
    """A file name under which IPython keeps `source` for tracebacks and `inspect`."""
    cache = getattr(getattr(shell, "compile", None), "cache", None)
    if cache is None:
        return "<quobe>"
    try:
        return str(cache(source))
    except Exception:
        return "<quobe>"


def load_ipython_extension(ipython: Any) -> None:
    ipython.register_magics(QuobeMagics)
