"""`quobe report`: one self-contained page of a recording, checked end to end through the command
line and in headless Chromium; and the call graph's legend and layout."""

from __future__ import annotations

import json
import re
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any

import pytest
from test_flame import build_tree, chromium, console_errors, needs_chromium, write_recording

from _quobe import Tree
from quobe.outputs.report import script_json

PROGRAM = textwrap.dedent(
    """
    import json, textwrap, threading, difflib

    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    def encode(k):
        data = [{"id": i, "text": textwrap.fill("word " * (i % 30), 25)} for i in range(80 * k)]
        assert json.loads(json.dumps(data)) == data

    def compare():
        a = [str(i) for i in range(400)]
        list(difflib.unified_diff(a, a[::2], lineterm=""))

    threads = [threading.Thread(target=encode, args=(k,), name=f"encode{k}") for k in (1, 3)]
    threads.append(threading.Thread(target=compare, name="compare"))
    for t in threads:
        t.start()
    fib(14)
    for t in threads:
        t.join()
    """
)


def quobe_cli(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quobe", *args], capture_output=True, text=True, cwd=cwd, timeout=300
    )


def page_json(page: str) -> dict[str, Any]:
    match = re.search(r'<script type="application/json" id="quobe-data">(.*?)</script>', page, re.S)
    assert match, "no data block"
    data: dict[str, Any] = json.loads(match.group(1))
    return data


@pytest.fixture(scope="module")
def recorded(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Path]:
    """A recording of a threaded stdlib program and its report."""
    folder = tmp_path_factory.mktemp("report")
    (folder / "work.py").write_text(PROGRAM, encoding="utf-8")
    done = quobe_cli("run", "-o", "work.quobe", "work.py", cwd=folder)
    assert done.returncode == 0, done.stderr
    done = quobe_cli("report", "work.quobe", "-o", "report.html", cwd=folder)
    assert done.returncode == 0, done.stderr
    assert re.fullmatch(
        r"quobe: wrote a report of [\d,]+ calls in 4 threads to report.html\n", done.stderr
    )
    return folder / "work.quobe", folder / "report.html"


def test_the_page_holds_what_stats_counts(recorded: tuple[Path, Path]) -> None:
    record, report = recorded
    page = report.read_text("utf-8")
    data = page_json(page)
    done = quobe_cli("stats", str(record), "--json", "--limit", "0", cwd=record.parent)
    assert done.returncode == 0, done.stderr
    rows = {row["function"]: row for row in json.loads(done.stdout)}
    table = {f[0]: f for f in data["functions"]}
    assert table.keys() == rows.keys()
    for name, row in rows.items():
        assert table[name][3] == row["calls"]
        assert table[name][4] == pytest.approx(row["self_us"], abs=1e-3)
        assert table[name][5] == pytest.approx(row["total_us"], abs=1e-3)
    summary = data["summary"]
    assert summary["calls"] == sum(row["calls"] for row in rows.values())
    assert (summary["threads"], summary["processes"]) == (4, 1)
    assert summary["overhead_us"] is not None and summary["overhead_us"] > 0
    # Threads heaviest first, each ran within the recording, busy no longer than it ran.
    busy = [t["busy"] for t in data["threads"]]
    assert busy == sorted(busy, reverse=True)
    for t in data["threads"]:
        assert 0 <= t["first"] <= t["last"]
        assert t["busy"] <= t["last"] - t["first"] + 1.0
        assert t["boxes"] and all(0 <= box[0] < len(data["functions"]) for box in t["boxes"])
    assert any(t["title"].startswith("encode3") for t in data["threads"])
    # Every edge joins two functions of the table.
    names = [f[0] for f in data["functions"]]
    assert ("__main__.fib", "__main__.fib") in {(names[a], names[b]) for a, b, *_ in data["edges"]}
    # Nothing on the page points to the network.
    assert re.findall(r"""(?:src|href)\s*=\s*["']?\s*https?:""", page, re.I) == []
    assert "<link" not in page and "<img" not in page


def test_a_thread_alone_and_refusals(recorded: tuple[Path, Path]) -> None:
    record, _ = recorded
    folder = record.parent
    done = quobe_cli("report", str(record), "--thread", "compare", "-o", "one.html", cwd=folder)
    assert done.returncode == 0, done.stderr
    data = page_json((folder / "one.html").read_text("utf-8"))
    assert [t["title"].split(" ")[0] for t in data["threads"]] == ["compare"]
    assert any("unified_diff" in f[0] for f in data["functions"])
    for args, message in [
        (["-o", "out.svg"], "cannot tell the format of out.svg"),
        (["--thread", "nobody", "-o", "x.html"], "no thread 'nobody'"),
    ]:
        done = quobe_cli("report", str(record), *args, cwd=folder)
        assert done.returncode == 1 and done.stderr.startswith("quobe: error: ")
        assert done.stderr.count("\n") == 1 and message in done.stderr


@pytest.mark.parametrize(
    "value",
    [
        "</script><script>alert(1)</script>",
        "<!-- <script>",
        "a\u2028b\u2029c & d > e",
        "\ud800 lone half",
    ],
)
def test_script_json_keeps_markup_out_of_the_block(value: str) -> None:
    text = script_json({"name": value})
    assert "<" not in text and ">" not in text and "&" not in text
    assert json.loads(text) == {"name": value}


# ---------------------------------------------------------------------------------------------
# In the browser

# Runs after the page's own script: drives the page and writes what it saw into <pre id=probe>.
PROBE = textwrap.dedent(
    """
    <script>
    window.addEventListener("load", function () {
      var out = {errors: []};
      window.onerror = function (m) { out.errors.push(String(m)); };
      try {
        function names() {
          return Array.from(document.querySelectorAll("#table tbody tr td.name"))
            .map(function (td) { return td.textContent; });
        }
        function column(k) {
          return Array.from(document.querySelectorAll("#table tbody tr")).map(function (tr) {
            return tr.children[k].textContent; });
        }
        var svg = document.getElementById("flame");
        out.rows = names().length;
        out.boxes = +svg.dataset.boxes;
        out.thread = svg.dataset.thread;
        out.options = Array.from(document.querySelectorAll("#thread option"))
          .map(function (o) { return o.textContent; });
        var search = document.getElementById("search");
        search.value = QUERY;
        search.dispatchEvent(new Event("input"));
        out.found = names();
        out.matched = document.getElementById("matched").textContent;
        out.marked = svg.querySelectorAll("rect.match").length;
        search.value = "";
        search.dispatchEvent(new Event("input"));
        var calls = document.querySelector('#table th[data-key="3"]');
        calls.click();
        out.calls_first = column(1);
        calls.click();
        out.calls_second = column(1);
        // A click on the widest box below the top: the graph zooms into it.
        var target = null, widest = -1;
        svg.querySelectorAll("g.box").forEach(function (g) {
          var r = g.querySelector("rect"), w = +r.getAttribute("width");
          if (+r.getAttribute("y") > 0 && w < svg.clientWidth - 10 && w > widest) {
            widest = w; target = g; }
        });
        if (target) {
          out.clicked = target.querySelector("title").textContent.split("\\n")[0];
          target.querySelector("rect").dispatchEvent(new MouseEvent("click", {bubbles: true}));
          out.zoom = svg.dataset.zoom;
          var now = svg.querySelector("g.box title");
          out.zoomed_width = Array.from(svg.querySelectorAll("g.box")).filter(function (g) {
            return g.querySelector("title").textContent.split("\\n")[0] === out.clicked;
          }).map(function (g) { return +g.querySelector("rect").getAttribute("width"); });
          out.picked = document.getElementById("graph").dataset.picked;
          out.graph_nodes = document.querySelectorAll("#graph .node").length;
        }
        document.getElementById("reset").click();
        out.reset_zoom = svg.dataset.zoom;
        var picker = document.getElementById("thread");
        if (picker.options.length > 1) {
          picker.value = "1";
          picker.dispatchEvent(new Event("change"));
          out.thread_after = svg.dataset.thread;
        }
        out.images = document.querySelectorAll("img").length;
        out.title = document.title;
        out.empty_hidden = document.getElementById("empty").hidden;
        out.empty_text = document.getElementById("empty").textContent;
        out.width = svg.clientWidth;
        out.body = document.body.clientWidth;
      } catch (e) { out.errors.push(String(e)); }
      var pre = document.createElement("pre");
      pre.id = "probe";
      pre.textContent = JSON.stringify(out);
      document.body.appendChild(pre);
    });
    </script>
    """
)


def probe(page: Path, query: str) -> dict[str, Any]:
    """Load `page` with the probe in headless Chromium and return what it saw."""
    probed = page.with_name("probed-" + page.name)
    script = PROBE.replace("QUERY", json.dumps(query))
    probed.write_text(page.read_text("utf-8").replace("</body>", script + "</body>"), "utf-8")
    done = chromium(
        "--virtual-time-budget=5000",
        "--window-size=1300,900",
        "--dump-dom",
        probed.resolve().as_uri(),
    )
    assert console_errors(done.stderr) == []
    match = re.search(r'<pre id="probe">(.*?)</pre>', done.stdout, re.S)
    assert match, done.stdout[-2000:]
    import html

    seen: dict[str, Any] = json.loads(html.unescape(match.group(1)))
    assert seen["errors"] == []
    return seen


def numbers(cells: list[str]) -> list[int]:
    return [int(cell.replace(",", "")) for cell in cells]


@needs_chromium
def test_the_report_works_in_the_browser(recorded: tuple[Path, Path]) -> None:
    _, report = recorded
    seen = probe(report, "textwrap")
    data = page_json(report.read_text("utf-8"))
    assert seen["rows"] == len(data["functions"])
    assert seen["options"][0].startswith(data["threads"][0]["title"])
    assert len(seen["options"]) == len(data["threads"])
    # The search keeps the matching rows only and marks their boxes.
    assert seen["found"] and all("textwrap" in name for name in seen["found"])
    expected = [f[0] for f in data["functions"] if "textwrap" in f[0] or "textwrap" in (f[1] or "")]
    assert sorted(seen["found"]) == sorted(expected)
    assert "% of the time of" in seen["matched"]
    # Sorted by calls: most first, then fewest first.
    assert numbers(seen["calls_first"]) == sorted(numbers(seen["calls_first"]), reverse=True)
    assert numbers(seen["calls_second"]) == sorted(numbers(seen["calls_second"]))
    # The box clicked fills the width, and its callers and callees are shown.
    assert seen["zoom"] == seen["clicked"] and seen["picked"] == seen["clicked"]
    assert max(seen["zoomed_width"]) >= seen["width"] - 10
    assert seen["graph_nodes"] >= 2
    assert seen["reset_zoom"] == ""
    assert seen["thread_after"] == data["threads"][1]["title"] != seen["thread"]
    # The picture fills the window's width.
    assert seen["width"] >= seen["body"] - 60 > 1000


HOSTILE = {
    "<img src=x onerror=\"document.title='pwned'\">": ("<b>evil</b>.py", 3),
    "</script><img src=y onerror=alert(1)>": ("x.py", 1),
    "app.main": ("/app/main.py", 1),
}


@needs_chromium
def test_hostile_names_stay_text(tmp_path: Path) -> None:
    evil, closer, main = HOSTILE
    tree = build_tree(
        "MainThread (1)",
        [(main, 0.0, 100.0, [(evil, 10.0, 60.0, [(closer, 20.0, 40.0, [])])])],
        HOSTILE,
    )
    write_recording(tmp_path / "evil.quobe", [tree])
    done = quobe_cli("report", "evil.quobe", "-o", "evil.html", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    page = (tmp_path / "evil.html").read_text("utf-8")
    assert "<img" not in page and "</script><img" not in page
    seen = probe(tmp_path / "evil.html", "img")
    assert seen["images"] == 0 and "pwned" not in seen["title"]
    assert sorted(seen["found"]) == sorted([evil, closer])
    assert seen["marked"] == 2


@needs_chromium
def test_an_empty_recording_says_so(tmp_path: Path) -> None:
    write_recording(tmp_path / "empty.quobe", [Tree("MainThread (1)", {"pid": 1})])
    done = quobe_cli("report", "empty.quobe", "-o", "empty.html", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == "quobe: wrote a report of 0 calls in 0 threads to empty.html\n"
    seen = probe(tmp_path / "empty.html", "x")
    assert seen["empty_hidden"] is False and "holds no calls" in seen["empty_text"]


# ---------------------------------------------------------------------------------------------
# The call graph's drawing


def test_the_call_graph_has_a_legend_and_starts_at_its_root(recorded: tuple[Path, Path]) -> None:
    record, _ = recorded
    done = quobe_cli("graph", str(record), "-o", "calls.dot", cwd=record.parent)
    assert done.returncode == 0, done.stderr
    dot = (record.parent / "calls.dot").read_text("utf-8")
    assert re.search(r'size="[\d.]+,[\d.]+" ratio=compress', dot)
    # The heaviest function (the first node) is on the top rank.
    assert "{rank=source; f0}" in dot
    assert "legend [shape=plain" in dot and "self time (fill colour)" in dot
    done = quobe_cli("graph", str(record), "-o", "calls.svg", cwd=record.parent)
    assert done.returncode == 0, done.stderr
    svg = (record.parent / "calls.svg").read_text("utf-8")
    size = re.search(r'<svg width="([\d.]+)pt" height="([\d.]+)pt"', svg)
    assert size is not None
    width, height = float(size[1]), float(size[2])
    assert width <= 14 * 72 + 1 and height <= 20 * 72 + 1
