"""Flame graphs of a recording (`python -m quobe flame FILE -o OUT`).

The output's name picks the format:
  .svg              a self-contained flame graph: one section per thread, a box per call path whose
                    width is its total time, one colour family per module, the full name and the
                    times in each box's tooltip
  .html             the same picture in a page as wide as the window, one thread at a time (the
                    heaviest first in its picker); a click on a box zooms into it, a click on the
                    section's title or the reset button zooms out; the search marks matching
                    boxes and tells their share of the time; a legend names the modules'
                    colours (no network access needed)
  .speedscope.json  speedscope's file format: a shared frame table and one evented profile per
                    thread, whose open and close events nest and never go back in time
  .folded           collapsed stacks, one line "a;b;c N" per call path with its self time N in
                    whole microseconds, for flamegraph.pl, inferno and similar tools

The calls are merged by their path of span names in native code (`_quobe.StackTree`), so drawing
costs a fraction of reading the recording; the speedscope events are written by native code too.
"""

from __future__ import annotations

import html
import json
import re
import zlib
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import IO, Any, ClassVar, NamedTuple, Protocol

from _quobe import StackTree, Tree, open_close_events
from quobe.atomic import atomic_open
from quobe.conventions import functions_of
from quobe.outputs.base import FileOutput, Output, Written, pick
from quobe.units import format_duration, plural

SUFFIXES = (".svg", ".html", ".speedscope.json", ".folded")
__all__ = [
    "FORMATS",
    "SUFFIXES",
    "FlameOutput",
    "BoxLook",
    "Colouring",
    "Section",
    "build_sections",
    "functions_of",
    "outputs",
]

# Picture geometry, in pixels.
WIDTH = 1200
MARGIN = 10
ROW = 17
FONT = 12
CHAR_WIDTH = FONT * 0.59  # mean advance of the sans-serif font's characters
TITLE_ROW = 24
SECTION_GAP = 14
# Paths narrower than this are left out of the picture (with their callees).
MIN_BOX_SVG = 0.3
# The page keeps finer paths, so that zooming in shows detail.
MIN_BOX_HTML = 0.02

# Characters that XML 1.0 does not allow, even escaped.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


@dataclass
class Section:
    """The calls drawn together: one thread's, or all threads' merged."""

    title: str
    stacks: StackTree
    functions: dict[str, tuple[str, int]] = field(default_factory=dict)


# ---------------------------------------------------------------------------------------------
# Sections


def thread_title(tree: Tree, index: int) -> str:
    tid = tree.tid
    return tid if tid else f"thread {index + 1}"


def build_sections(trees: Sequence[Tree], merge: bool) -> list[Section]:
    """One section per tree, or one for all trees when `merge` is set."""
    sections: list[Section] = []
    for index, tree in enumerate(trees):
        if tree.root is None:
            continue
        if merge and sections:
            section = sections[0]
        else:
            title = "all threads" if merge else thread_title(tree, index)
            section = Section(title, StackTree())
            sections.append(section)
        section.stacks.add_calls(tree.root)
        section.functions.update(functions_of(tree))
    return sections


def counted_sections(counted: dict[str, Any], merge: bool) -> list[Section]:
    """The sections of the stack trees that `quobe.recording.load_stacks` made from a
    recording's events (`merge` as it was asked), as `build_sections` makes them from the trees
    of the same recording: threads that opened no span are left out."""
    threads = counted["threads"]
    stacks = counted["stacks"]
    places = counted["places"]
    if merge:
        if not stacks or not any(thread["opened"] for thread in threads):
            return []
        return [Section("all threads", stacks[0], dict(places))]
    return [
        Section(thread["tid"] or f"thread {index + 1}", tree, dict(places))
        for index, (thread, tree) in enumerate(zip(threads, stacks, strict=True))
        if thread["opened"]
    ]


# ---------------------------------------------------------------------------------------------
# Text helpers


def xml_text(text: str) -> str:
    return html.escape(_NOT_XML.sub("\N{REPLACEMENT CHARACTER}", text), quote=True)


def clip(name: str, width: float) -> str:
    """As much of `name` as fits in a box `width` pixels wide ("" when not even three letters)."""
    fits = int((width - 6) / CHAR_WIDTH)
    if fits < 3:
        return ""
    if len(name) <= fits:
        return name
    return name[: fits - 2].rstrip(".") + ".."


def module_key(name: str, functions: dict[str, tuple[str, int]]) -> str:
    """What a span's colour family is chosen by: its source file, else its first name part."""
    where = functions.get(name)
    if where is not None and where[0] not in ("", "~"):
        return where[0]
    if name.count(":") >= 2:  # "<file>:<line>:<module>.<qualname>"
        return name.split(":", 1)[0]
    return name.split(".", 1)[0]


class Palette:
    """One hue per module, the heaviest module first, spread by the golden angle; the lightness
    and saturation vary within a module by the function's name."""

    def __init__(self) -> None:
        self.hues: dict[str, float] = {}

    def rank(self, weights: dict[str, float]) -> None:
        for key in sorted(weights, key=lambda k: (-weights[k], k)):
            self.hues.setdefault(key, (18.0 + 137.508 * len(self.hues)) % 360.0)

    def colour(self, key: str, name: str) -> str:
        hue = self.hues.setdefault(key, (18.0 + 137.508 * len(self.hues)) % 360.0)
        mix = zlib.crc32(name.encode("utf-8", "surrogatepass"))
        saturation = 55 + (mix & 0x1F) % 25
        lightness = 58 + (mix >> 5 & 0x1F) % 18
        return f"hsl({hue:.0f},{saturation}%,{lightness}%)"


class BoxLook(NamedTuple):
    """How a `Colouring` draws one box: its fill; the lines of its tooltip under the name and
    place (None keeps the times of the box); `marked` hatches and outlines the box."""

    fill: str
    lines: tuple[str, ...] | None = None
    marked: bool = False


class Colouring(Protocol):
    """Colours chosen by something other than the module (a comparison, for example). The boxes
    of each section come in depth-first order, callers before their callees."""

    def section(self, index: int, section: Section) -> None:
        """Called before the boxes of `section`."""

    def box(self, name: str, level: int, total: float, own: float, calls: int) -> BoxLook: ...

    def legend(self, x: int, y: int) -> tuple[str, int]:
        """SVG drawn under the heading at (x, y) (with any <defs> it needs) and its height."""
        ...


# Hatching over a marked box, and its outline.
_MARK_DEFS = (
    '<defs><pattern id="mark-hatch" width="6" height="6" patternUnits="userSpaceOnUse" '
    'patternTransform="rotate(45)"><rect width="2.5" height="6" fill="#000" fill-opacity="0.35"/>'
    "</pattern></defs>"
)
_MARK_STYLE = (
    ".f rect.hatch{fill:url(#mark-hatch);stroke:none}"
    ".f.marked rect{stroke:#222;stroke-width:1;stroke-dasharray:3,2}"
    ".f.marked rect.hatch{stroke:none}"
)


# ---------------------------------------------------------------------------------------------
# The picture


Box = tuple[str, int, float, float, float, float, int]


def _section_boxes(section: Section, min_px: float) -> tuple[list[Box], int]:
    total = section.stacks.total
    scale_total = total if total > 0 else 1.0
    boxes = section.stacks.boxes(scale_total * min_px / (WIDTH - 2 * MARGIN))
    depth = max((box[1] for box in boxes), default=0)
    return boxes, depth


def draw_svg(
    sections: Sequence[Section],
    min_px: float,
    heading: str,
    colouring: Colouring | None = None,
) -> str:
    """The flame graph as one SVG document; the boxes are coloured by module, or by
    `colouring`."""
    inner = WIDTH - 2 * MARGIN
    laid_out = [_section_boxes(section, min_px) for section in sections]
    palette = Palette()
    if colouring is None:
        # The modules are ranked on the picture's own boxes, so the page and the SVG share
        # colours.
        ranked = (
            laid_out
            if min_px == MIN_BOX_SVG
            else [_section_boxes(section, MIN_BOX_SVG) for section in sections]
        )
        weights: dict[str, float] = {}
        for section, (boxes, _) in zip(sections, ranked, strict=True):
            for name, _depth, _offset, _width, _total, own, _calls in boxes:
                key = module_key(name, section.functions)
                weights[key] = weights.get(key, 0.0) + own
        palette.rank(weights)

    parts: list[str] = []
    y = MARGIN + TITLE_ROW
    if colouring is not None:
        legend, legend_height = colouring.legend(MARGIN, y)
        parts.append(_MARK_DEFS + legend)
        y += legend_height
    for number, (section, (boxes, depth)) in enumerate(zip(sections, laid_out, strict=True)):
        total = section.stacks.total
        scale = inner / total if total > 0 else 0.0
        calls = section.stacks.calls
        caption = f"{section.title} \N{EM DASH} {format_duration(total)} in {plural(calls, 'call')}"
        parts.append(
            f'<g class="section" id="section-{number}" data-total="{total!r}">'
            f'<text class="caption" x="{MARGIN}" y="{y + FONT + 2}">{xml_text(caption)}</text>'
        )
        top = y + TITLE_ROW
        if colouring is not None:
            colouring.section(number, section)
        if not boxes:
            parts.append(
                f'<text x="{MARGIN}" y="{top + FONT}" class="empty">no calls recorded</text>'
            )
        for name, level, offset, drawn, span, own, count in boxes:
            x = MARGIN + offset * scale
            width = drawn * scale
            box_y = top + (level - 1) * ROW
            share = 100.0 * span / total if total > 0 else 0.0
            where = section.functions.get(name)
            tip = [name]
            if where is not None and where[0] not in ("", "~"):
                tip.append(f"{where[0]}:{where[1]}")
            times = (
                f"total {format_duration(span)} ({share:.3g} %), self {format_duration(own)}, "
                f"{plural(count, 'call')}"
            )
            if colouring is None:
                look = BoxLook(palette.colour(module_key(name, section.functions), name))
            else:
                look = colouring.box(name, level, span, own, count)
            tip.extend((times,) if look.lines is None else look.lines)
            label = clip(name, width)
            place = f'x="{x:.2f}" y="{box_y}" width="{width:.2f}" height="{ROW - 1}" rx="2"'
            hatch = f'<rect class="hatch" {place}/>' if look.marked else ""
            parts.append(
                f'<g class="{"f marked" if look.marked else "f"}" data-o="{offset!r}" '
                f'data-w="{drawn!r}" data-d="{level}">'
                f"<title>{xml_text(chr(10).join(tip))}</title>"
                f'<rect {place} fill="{look.fill}"/>{hatch}'
                f'<text x="{x + 3:.2f}" y="{box_y + ROW - 5}">{xml_text(label)}</text></g>'
            )
        parts.append("</g>")
        y = top + max(depth, 1) * ROW + SECTION_GAP
    height = y + MARGIN
    head = (
        f'<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{WIDTH}" '
        f'height="{height}" viewBox="0 0 {WIDTH} {height}">'
        "<style>"
        "text{font-family:Verdana,DejaVu Sans,sans-serif;font-size:"
        f"{FONT}px;fill:#000;pointer-events:none}}"
        ".caption{font-weight:bold;cursor:pointer;pointer-events:all}"
        ".f rect{stroke:#fff;stroke-width:0.5}.f:hover rect{stroke:#000;stroke-width:1}"
        f"{_MARK_STYLE if colouring is not None else ''}"
        "</style>"
        f'<rect x="0" y="0" width="{WIDTH}" height="{height}" fill="#fdfbf7"/>'
        f'<text x="{MARGIN}" y="{MARGIN + FONT + 2}" font-size="{FONT + 3}">'
        f"{xml_text(heading)}</text>"
    )
    return head + "".join(parts) + "</svg>\n"


# A click on a box widens it to the section's width and lays out its callees in proportion; the
# callers above it span the width, everything else is hidden. A click on the caption resets. The
# picture is laid out again to the window's width; one section is shown at a time (the heaviest
# first in the picker, or all of them); the search marks the boxes whose name holds the text and
# tells their share of the section's time (a match inside another counted once).
_ZOOM_SCRIPT = r"""
(function () {
  var MARGIN = %(margin)d, INNER = %(inner)d, CHAR = %(char)s;
  var svg = document.querySelector("svg"), query = "";
  function clip(name, width) {
    var fits = Math.floor((width - 6) / CHAR);
    if (fits < 3) return "";
    return name.length <= fits ? name : name.slice(0, fits - 2).replace(/\.+$/, "") + "..";
  }
  function nameOf(g) { return g.querySelector("title").textContent.split("\n")[0]; }
  function place(g, x, w) {
    var rects = g.querySelectorAll("rect"), text = g.querySelector("text");
    for (var r = 0; r < rects.length; r++) {
      rects[r].setAttribute("x", x.toFixed(2));
      rects[r].setAttribute("width", w.toFixed(2));
    }
    text.setAttribute("x", (x + 3).toFixed(2));
    text.textContent = clip(nameOf(g), w);
    g.style.display = "";
  }
  function zoom(section, o, t, d) {
    var boxes = section.querySelectorAll("g.f"), eps = t * 1e-9;
    for (var i = 0; i < boxes.length; i++) {
      var g = boxes[i], go = +g.dataset.o, gt = +g.dataset.w, gd = +g.dataset.d;
      if (gd < d && go <= o + eps && go + gt >= o + t - eps) {
        place(g, MARGIN, INNER);
      } else if (gd >= d && go >= o - eps && go + gt <= o + t + eps && t > 0) {
        place(g, MARGIN + (go - o) / t * INNER, gt / t * INNER);
      } else {
        g.style.display = "none";
      }
    }
    section.dataset.zoomed = d > 1 ? "yes" : "no";
    section.dataset.view = [o, t, d].join(" ");
  }
  function reset(section) { zoom(section, 0, +section.dataset.total, 1); }
  var sections = Array.prototype.slice.call(document.querySelectorAll("g.section"));
  sections.forEach(function (section) {
    section.addEventListener("click", function (event) {
      var g = event.target.closest("g.f");
      if (g) {
        zoom(section, +g.dataset.o, +g.dataset.w, +g.dataset.d);
      } else if (event.target.classList.contains("caption")) {
        reset(section);
      }
    });
  });
  // Where each section was drawn, to move the one picked to the top.
  var firstTop = 0, places = sections.map(function (section) {
    var box = section.getBBox();
    return {y: box.y, h: box.height};
  });
  if (places.length) firstTop = places[0].y;
  var fullHeight = +svg.getAttribute("height");
  function fit() {
    var width = Math.max(document.documentElement.clientWidth, 300);
    INNER = width - 2 * MARGIN;
    svg.setAttribute("width", width);
    svg.querySelector("rect").setAttribute("width", width);
    sections.forEach(function (section) {
      var view = (section.dataset.view || "").split(" ");
      if (view.length === 3) zoom(section, +view[0], +view[1], +view[2]);
      else reset(section);
    });
    svg.setAttribute("viewBox", "0 0 " + width + " " + svg.getAttribute("height"));
  }
  function show(which) {
    var height = fullHeight;
    sections.forEach(function (section, k) {
      var shown = which === "all" || +which === k;
      section.style.display = shown ? "" : "none";
      section.setAttribute("transform", which === "all" ? "" :
        "translate(0," + (firstTop - places[k].y) + ")");
      if (shown && which !== "all") height = firstTop + places[k].h + 2 * MARGIN;
    });
    svg.setAttribute("height", height);
    svg.setAttribute("viewBox", "0 0 " + svg.getAttribute("width") + " " + height);
    svg.querySelectorAll("rect")[0].setAttribute("height", height);
    mark();
  }
  function mark() {
    var out = [];
    sections.forEach(function (section) {
      var found = [], total = +section.dataset.total, sum = 0, until = -Infinity;
      section.querySelectorAll("g.f").forEach(function (g) {
        var hit = query !== "" && nameOf(g).toLowerCase().indexOf(query) >= 0;
        g.classList.toggle("match", hit);
        if (hit) found.push(g);
      });
      if (!query || section.style.display === "none") return;
      found.sort(function (a, b) {
        return a.dataset.o - b.dataset.o || a.dataset.d - b.dataset.d;
      });
      found.forEach(function (g) {
        if (+g.dataset.o >= until - 1e-9 * total) sum += +g.dataset.w;
        until = Math.max(until, +g.dataset.o + +g.dataset.w);
      });
      var share = total > 0 ? (100 * sum / total).toPrecision(3) : "0";
      var caption = section.querySelector(".caption").textContent;
      out.push(share + " %% of " + caption.split(" \u2014 ")[0]);
    });
    document.getElementById("matched").textContent = query ? "matched: " + out.join(", ") : "";
  }
  var picker = document.getElementById("thread");
  sections.map(function (section, k) { return k; }).sort(function (a, b) {
    return sections[b].dataset.total - sections[a].dataset.total || a - b;
  }).forEach(function (k) {
    var option = document.createElement("option");
    option.value = k;
    option.textContent = sections[k].querySelector(".caption").textContent;
    picker.appendChild(option);
  });
  if (sections.length > 1) {
    var all = document.createElement("option");
    all.value = "all";
    all.textContent = "all " + sections.length + " sections, one after another";
    picker.appendChild(all);
  }
  picker.addEventListener("change", function () { show(picker.value); });
  document.getElementById("search").addEventListener("input", function () {
    query = this.value.trim().toLowerCase();
    mark();
  });
  document.getElementById("reset").addEventListener("click", function () {
    document.getElementById("search").value = "";
    query = "";
    sections.forEach(reset);
    mark();
  });
  var resizing = 0;
  window.addEventListener("resize", function () {
    clearTimeout(resizing);
    resizing = setTimeout(fit, 100);
  });
  fit();
  if (sections.length) show(picker.value);
})();
"""


def legend(sections: Sequence[Section], count: int = 12) -> list[tuple[str, str]]:
    """The heaviest modules of the picture and their colour family's middle shade, in the
    order `draw_svg` hands out the hues (by self time of the boxes it draws)."""
    weights: dict[str, float] = {}
    for section in sections:
        boxes, _ = _section_boxes(section, MIN_BOX_SVG)
        for name, _depth, _offset, _width, _total, own, _calls in boxes:
            key = module_key(name, section.functions)
            weights[key] = weights.get(key, 0.0) + own
    palette = Palette()
    palette.rank(weights)
    ranked = sorted(weights, key=lambda k: (-weights[k], k))[:count]
    return [(key, f"hsl({palette.hues[key]:.0f},65%,66%)") for key in ranked]


def draw_html(sections: Sequence[Section], heading: str, colouring: Colouring | None = None) -> str:
    svg = draw_svg(sections, MIN_BOX_HTML, heading, colouring)
    script = _ZOOM_SCRIPT % {
        "margin": MARGIN,
        "inner": WIDTH - 2 * MARGIN,
        "char": repr(CHAR_WIDTH),
    }
    # A picture coloured otherwise (a differential flame graph) carries its own legend.
    swatches = (
        ""
        if colouring is not None
        else "".join(
            f'<span title="{xml_text(key)}"><i style="background:{colour}"></i>'
            f"{xml_text(key.rsplit('/', 1)[-1])}</span>"
            for key, colour in legend(sections)
        )
    )
    legend_bar = f'<div class="bar legend">colour by module: {swatches}</div>\n' if swatches else ""
    return (
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
        f"<title>{xml_text(heading)}</title>"
        "<style>body{margin:0;background:#fdfbf7;font-family:sans-serif}"
        "p,.bar{margin:8px 10px;font-size:13px;color:#444}svg{display:block}"
        ".bar{display:flex;flex-wrap:wrap;gap:6px 12px;align-items:center}"
        "#search{width:22em}#matched{color:#7a2a8a}"
        ".legend i{display:inline-block;width:11px;height:11px;margin-right:4px;"
        "border-radius:2px;vertical-align:-1px}"
        ".f{cursor:pointer}.f.match rect{fill:#d13fe0}</style></head>\n<body>\n"
        '<div class="bar"><label>thread <select id="thread"></select></label>'
        '<input id="search" type="search" placeholder="search names" autocomplete="off">'
        '<button id="reset" type="button">reset</button><span id="matched"></span></div>\n'
        "<p>Click a box to zoom into it; click a section's title to zoom out. "
        "Hover over a box for its full name and times.</p>\n"
        f"{legend_bar}{svg}<script>{script}</script>\n</body></html>\n"
    )


# ---------------------------------------------------------------------------------------------
# Other formats


def write_folded(sections: Sequence[Section], out: IO[str]) -> None:
    several = len(sections) > 1
    for section in sections:
        section.stacks.write_folded(out.write, section.title if several else "")


def write_speedscope(trees: Sequence[Tree], out: IO[str], name: str) -> None:
    trees = [tree for tree in trees if tree.root is not None]
    names, profiles = open_close_events([tree.root for tree in trees if tree.root is not None])
    functions: dict[str, tuple[str, int]] = {}
    for tree in trees:
        functions.update(functions_of(tree))
    frames: list[dict[str, Any]] = []
    for frame_name in names:
        frame: dict[str, Any] = {"name": frame_name}
        where = functions.get(frame_name)
        if where is not None and where[0] not in ("", "~"):
            frame["file"] = where[0]
            frame["line"] = where[1]
        frames.append(frame)
    out.write('{"$schema":"https://www.speedscope.app/file-format-schema.json",')
    out.write(f'"exporter":"quobe","name":{json.dumps(name)},"activeProfileIndex":0,')
    out.write(f'"shared":{{"frames":{json.dumps(frames, separators=(",", ":"))}}},')
    out.write('"profiles":[')
    for index, (tree, (events, first, last)) in enumerate(zip(trees, profiles, strict=True)):
        if index:
            out.write(",")
        head = {
            "type": "evented",
            "name": thread_title(tree, index),
            "unit": "microseconds",
            "startValue": first,
            "endValue": last,
        }
        out.write(json.dumps(head, separators=(",", ":"))[:-1])
        out.write(',"events":[')
        out.write(events)
        out.write("]}")
    out.write("]}\n")


# ---------------------------------------------------------------------------------------------
# The formats


class FlameOutput(FileOutput):
    """A flame graph format; `name` is what the picture is called after (the recording)."""

    # Whether the format draws from the calls merged by path (`sections`) alone; a format that
    # needs the trees themselves says False.
    from_stacks: ClassVar[bool] = True

    def __init__(self, *, merge: bool = False, name: str = "quobe") -> None:
        self.merge = merge
        self.name = name
        # Sections already made (from a recording's events): the trees are not read then.
        self.counted: list[Section] | None = None

    def sections(self, trees: Sequence[Tree]) -> list[Section]:
        if self.counted is not None:
            return self.counted
        return build_sections(trees, self.merge)

    def draw(self, sections: Sequence[Section], trees: Sequence[Tree], out: IO[Any]) -> None:
        raise NotImplementedError

    def write(self, trees: Sequence[Tree], out: IO[Any]) -> Written:
        sections = self.sections(trees)
        self.draw(sections, trees, out)
        calls = sum(section.stacks.calls for section in sections)
        return Written(
            f"a flame graph of {plural(calls, 'call')} in {plural(len(sections), 'section')}"
        )


class FlameSvg(FlameOutput):
    suffixes: ClassVar[tuple[str, ...]] = (".svg",)

    def draw(self, sections: Sequence[Section], trees: Sequence[Tree], out: IO[Any]) -> None:
        out.write(draw_svg(sections, MIN_BOX_SVG, f"Flame graph of {self.name}"))


class FlameHtml(FlameOutput):
    suffixes: ClassVar[tuple[str, ...]] = (".html",)

    def draw(self, sections: Sequence[Section], trees: Sequence[Tree], out: IO[Any]) -> None:
        out.write(draw_html(sections, f"Flame graph of {self.name}"))


class Speedscope(FlameOutput):
    """One profile per thread, whatever `merge` says."""

    suffixes: ClassVar[tuple[str, ...]] = (".speedscope.json",)
    from_stacks: ClassVar[bool] = False  # an evented profile: every call in order

    def sections(self, trees: Sequence[Tree]) -> list[Section]:
        return build_sections(trees, merge=False)

    def draw(self, sections: Sequence[Section], trees: Sequence[Tree], out: IO[Any]) -> None:
        write_speedscope(trees, out, self.name)


class Folded(FlameOutput):
    suffixes: ClassVar[tuple[str, ...]] = (".folded",)

    def draw(self, sections: Sequence[Section], trees: Sequence[Tree], out: IO[Any]) -> None:
        write_folded(sections, out)


FORMATS = (FlameSvg, FlameHtml, Speedscope, Folded)


def outputs(*, merge: bool = False, name: str = "quobe") -> list[Output]:
    return [kind(merge=merge, name=name) for kind in FORMATS]


def output_suffix(path: str) -> str | None:
    lower = path.lower()
    for suffix in SUFFIXES:
        if lower.endswith(suffix):
            return suffix
    return None


def write_flame(
    trees: Sequence[Tree], out_path: str, *, merge: bool = False, name: str = "quobe"
) -> tuple[int, int]:
    """Writes the flame graph in the format named by `out_path`'s suffix (atomically); returns
    the number of calls and of sections drawn. Raises ValueError for a suffix of no format."""
    output = pick(out_path, outputs(merge=merge, name=name))
    if output is None:
        raise ValueError(f"cannot tell the format of {out_path}: {format_list()}")
    assert isinstance(output, FlameOutput)
    sections = output.sections(trees)
    with atomic_open(out_path) as out:
        output.draw(sections, trees, out)
    return sum(section.stacks.calls for section in sections), len(sections)


def format_list(suffixes: Iterable[str] = SUFFIXES) -> str:
    return "the output must end with " + ", ".join(suffixes)
