"""`python -m quobe diff A B`: two real recordings of one program run with different arguments,
compared end to end through a subprocess (table, JSON, the differential flame graph as SVG and
in headless Chromium), and the bad inputs."""

from __future__ import annotations

import json
import math
import re
import textwrap
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Any

import pytest
from stream_files import encode_v1
from test_analysis_cli import contract_tree, save_trees
from test_cli import assert_one_line_error, quobe_cli
from test_flame import chromium, console_errors, needs_chromium

import quobe
from quobe.outputs import flame

SVG = "{http://www.w3.org/2000/svg}"

# The program both recordings run: `leaf` runs N times, `busy` spins for S seconds, and one of
# `only_first` / `only_second` runs, as the third argument says.
WORKLOAD = textwrap.dedent(
    """
    import json, sys, time

    def leaf(i):
        return json.dumps({"i": i})

    def busy(seconds):
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            pass

    def only_first():
        return leaf(-1)

    def only_second():
        return leaf(-2)

    def main(n, seconds, which):
        for i in range(n):
            leaf(i)
        busy(seconds)
        (only_first if which == "first" else only_second)()

    main(int(sys.argv[1]), float(sys.argv[2]), sys.argv[3])
    """
)
RUN_A = ("10", "0.001", "first")
RUN_B = ("25", "0.05", "second")


@pytest.fixture(scope="module")
def pair(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A folder with work.py and its recordings a.quobe (RUN_A) and b.quobe (RUN_B)."""
    folder = tmp_path_factory.mktemp("diff")
    (folder / "work.py").write_text(WORKLOAD, encoding="utf-8")
    for name, argv in (("a", RUN_A), ("b", RUN_B)):
        done = quobe_cli("run", "-q", "-o", f"{name}.quobe", "work.py", *argv, cwd=folder)
        assert done.returncode == 0, done.stderr
    return folder


def diff_json(folder: Path, *args: str) -> list[dict[str, Any]]:
    done = quobe_cli("diff", *args, "--json", "--limit", "0", cwd=folder)
    assert done.returncode == 0, done.stderr
    rows = json.loads(done.stdout)
    assert isinstance(rows, list)
    return rows


def stats_of(folder: Path, name: str) -> dict[str, dict[str, Any]]:
    done = quobe_cli("stats", name, "--json", "--limit", "0", cwd=folder)
    assert done.returncode == 0, done.stderr
    return {row["function"]: row for row in json.loads(done.stdout)}


# ---------------------------------------------------------------------------------------------
# The comparison


KEYS = {
    "function",
    "status",
    "calls_a",
    "calls_b",
    "self_us_a",
    "self_us_b",
    "total_us_a",
    "total_us_b",
    "calls_diff",
    "self_us_diff",
    "total_us_diff",
    "calls_rel",
    "self_rel",
    "total_rel",
}


def test_json_rows_agree_with_each_recordings_stats(pair: Path) -> None:
    rows = {row["function"]: row for row in diff_json(pair, "a.quobe", "b.quobe")}
    a, b = stats_of(pair, "a.quobe"), stats_of(pair, "b.quobe")
    assert set(rows) == set(a) | set(b)
    for name, row in rows.items():
        assert set(row) == KEYS
        before, after = a.get(name), b.get(name)
        assert row["status"] == {(True, True): "both", (True, False): "only A"}.get(
            (before is not None, after is not None), "only B"
        )
        for side, stats in (("a", before), ("b", after)):
            assert row[f"calls_{side}"] == (stats["calls"] if stats else 0)
            assert row[f"self_us_{side}"] == pytest.approx(stats["self_us"] if stats else 0.0)
            assert row[f"total_us_{side}"] == pytest.approx(stats["total_us"] if stats else 0.0)
        for measure in ("calls", "self_us", "total_us"):
            assert row[f"{measure}_diff"] == pytest.approx(
                row[f"{measure}_b"] - row[f"{measure}_a"]
            )
        for measure, rel in (
            ("calls", "calls_rel"),
            ("self_us", "self_rel"),
            ("total_us", "total_rel"),
        ):
            if row[f"{measure}_a"] == 0:
                assert row[rel] is None
            else:
                expected = (row[f"{measure}_b"] - row[f"{measure}_a"]) / row[f"{measure}_a"]
                assert row[rel] == pytest.approx(expected)


def test_call_differences_follow_the_programs_arguments_exactly(pair: Path) -> None:
    rows = {row["function"]: row for row in diff_json(pair, "a.quobe", "b.quobe")}
    n_a, n_b = int(RUN_A[0]), int(RUN_B[0])
    # `leaf` runs N times from main and once more from only_first / only_second.
    leaf = rows["__main__.leaf"]
    assert (leaf["calls_a"], leaf["calls_b"], leaf["calls_diff"]) == (n_a + 1, n_b + 1, n_b - n_a)
    assert leaf["calls_rel"] == pytest.approx((n_b - n_a) / (n_a + 1))
    assert rows["json.dumps"]["calls_diff"] == n_b - n_a
    assert rows["__main__.busy"]["calls_diff"] == 0
    first, second = rows["__main__.only_first"], rows["__main__.only_second"]
    assert (first["status"], first["calls_a"], first["calls_b"]) == ("only A", 1, 0)
    assert (second["status"], second["calls_a"], second["calls_b"]) == ("only B", 0, 1)
    assert second["calls_rel"] is None and second["self_rel"] is None
    assert first["calls_rel"] == -1.0 and first["self_us_diff"] == -first["self_us_a"]


def test_the_table_marks_exact_counts_and_one_sided_functions(pair: Path) -> None:
    done = quobe_cli("diff", "a.quobe", "b.quobe", "--limit", "0", cwd=pair)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("A: a.quobe: ") and lines[1].startswith("B: b.quobe: ")
    assert "call counts are exact" in done.stdout
    rows = {}
    for line in lines:
        row = re.search(r"  (\S+)(  \[only [AB]\])?$", line)
        if line.startswith(" ") and row:
            rows[row[1]] = line
    n_a, n_b = int(RUN_A[0]), int(RUN_B[0])
    assert re.match(rf"\s*{n_a + 1}\s+{n_b + 1}\s+\+{n_b - n_a}\s", rows["__main__.leaf"])
    assert rows["__main__.only_first"].endswith("[only A]")
    assert rows["__main__.only_second"].endswith("[only B]")
    assert " new " in rows["__main__.only_second"] and " gone " in rows["__main__.only_first"]


@pytest.mark.parametrize("form", ["table", "json"])
def test_a_recording_against_itself_changes_nothing(pair: Path, form: str) -> None:
    if form == "json":
        rows = diff_json(pair, "b.quobe", "b.quobe")
        assert rows and all(row["status"] == "both" for row in rows)
        assert {(r["calls_diff"], r["self_us_diff"], r["total_us_diff"]) for r in rows} == {
            (0, 0.0, 0.0)
        }
        assert {r["self_rel"] for r in rows} <= {0.0, None}
        return
    done = quobe_cli("diff", "b.quobe", "b.quobe", "--limit", "0", cwd=pair)
    assert done.returncode == 0, done.stderr
    assert "0 only in A, 0 only in B; 0 functions called a different number of times" in done.stdout
    table = [line for line in done.stdout.splitlines() if line.startswith(" ")]
    assert table
    for line in table:
        cells = line.split()
        # Δcalls, Δself, Δself %, Δtotal
        assert (cells[2], cells[7], cells[8], cells[-2]) == ("0", "0", "0", "0"), line


def test_a_version_1_file_compares_equal_to_the_streamed_recording(pair: Path) -> None:
    recording = quobe.load(pair / "a.quobe")
    (pair / "a-v1.quobe").write_bytes(encode_v1(recording.trees, recording.stats))
    rows = diff_json(pair, "a.quobe", "a-v1.quobe")
    assert rows and all(row["status"] == "both" and row["calls_diff"] == 0 for row in rows)
    for row in rows:
        assert row["self_us_diff"] == pytest.approx(0.0, abs=1e-6 * max(1.0, row["self_us_a"]))


@pytest.mark.parametrize(
    "places_a, places_b",
    [
        ({"app.work": ("/home/a/app.py", 3)}, {"app.work": ("C:/src/app.py", 3)}),
        ({"/m1/app.py:3:app.work": ("/m1/app.py", 3)}, {"app.work": ("/m2/app.py", 9)}),
    ],
    ids=["different files", "located name"],
)
def test_functions_are_matched_by_name_not_by_file(
    tmp_path: Path, places_a: dict[str, Any], places_b: dict[str, Any]
) -> None:
    [name_a], [name_b] = places_a, places_b
    save_trees(tmp_path / "a.quobe", [contract_tree("T (1)", [(name_a, 0.0, 10.0)], places_a)])
    save_trees(
        tmp_path / "b.quobe",
        [contract_tree("T (1)", [(name_b, 0.0, 30.0), (name_b, 40.0, 50.0)], places_b)],
    )
    [row] = diff_json(tmp_path, "a.quobe", "b.quobe")
    assert (row["function"], row["status"], row["calls_diff"]) == ("app.work", "both", 1)
    assert row["self_us_diff"] == pytest.approx(30.0)


def test_recordings_with_no_function_in_common(tmp_path: Path) -> None:
    save_trees(tmp_path / "a.quobe", [contract_tree("T (1)", [("x.old", 0.0, 5.0)], {})])
    save_trees(tmp_path / "b.quobe", [contract_tree("T (1)", [("y.new", 0.0, 7.0)], {})])
    done = quobe_cli("diff", "a.quobe", "b.quobe", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "0 functions in both, 1 only in A, 1 only in B" in done.stdout
    rows = [line for line in done.stdout.splitlines() if line.startswith(" ")]
    assert len(rows) == 2
    assert any(line.endswith("x.old  [only A]") for line in rows)
    assert any(line.endswith("y.new  [only B]") for line in rows)


# ---------------------------------------------------------------------------------------------
# Choosing and ordering rows


def _measure(row: dict[str, Any], key: str) -> float:
    if key == "relative":
        return math.inf if row["self_rel"] is None else abs(row["self_rel"])
    return abs(row[{"self": "self_us_diff", "total": "total_us_diff", "calls": "calls_diff"}[key]])


@pytest.mark.parametrize("key", ["self", "total", "calls", "relative"])
def test_rows_come_largest_change_first(pair: Path, key: str) -> None:
    rows = diff_json(pair, "a.quobe", "b.quobe", "--sort", key)
    changed = [row for row in rows if key != "relative" or row["self_us_diff"]]
    measures = [_measure(row, key) for row in changed]
    assert measures == sorted(measures, reverse=True)


def test_rows_by_name_and_the_default_order(pair: Path) -> None:
    by_name = [row["function"] for row in diff_json(pair, "a.quobe", "b.quobe", "--sort", "name")]
    assert by_name == sorted(by_name)
    default = diff_json(pair, "a.quobe", "b.quobe")
    # busy spins 50 times longer in B: the largest change of self time.
    assert default[0]["function"] == "__main__.busy"


@pytest.mark.parametrize(
    "options, expected",
    [
        (["--filter", "__main__.*"], lambda f: f.startswith("__main__.")),
        (["--filter", "only_"], lambda f: "only_" in f),
        (["--filter", "*.only_[fs]*"], lambda f: f.startswith("__main__.only_")),
    ],
)
def test_filter_keeps_the_functions_whose_name_matches(
    pair: Path, options: list[str], expected: Any
) -> None:
    every = {row["function"] for row in diff_json(pair, "a.quobe", "b.quobe")}
    kept = {row["function"] for row in diff_json(pair, "a.quobe", "b.quobe", *options)}
    assert kept and kept == {name for name in every if expected(name)}


def test_limit_keeps_the_first_rows(pair: Path) -> None:
    every = diff_json(pair, "a.quobe", "b.quobe")
    done = quobe_cli("diff", "a.quobe", "b.quobe", "--json", "--limit", "3", cwd=pair)
    assert json.loads(done.stdout) == every[:3]
    done = quobe_cli("diff", "a.quobe", "b.quobe", "--limit", "3", cwd=pair)
    assert f"the first 3 of {len(every):,}" in done.stdout
    assert len([line for line in done.stdout.splitlines() if line.startswith(" ")]) == 3


@pytest.mark.parametrize("name, form", [("out.txt", "table"), ("out.json", "json")])
def test_output_file_holds_what_standard_output_would(pair: Path, name: str, form: str) -> None:
    extra = ["--json"] if form == "json" else []
    shown = quobe_cli("diff", "a.quobe", "b.quobe", *extra, cwd=pair)
    done = quobe_cli("diff", "a.quobe", "b.quobe", "-o", name, cwd=pair)
    assert done.returncode == 0 and done.stdout == "", done.stderr
    assert (pair / name).read_text(encoding="utf-8") == shown.stdout


# ---------------------------------------------------------------------------------------------
# Bad input


@pytest.mark.parametrize(
    "args, fragments",
    [
        (["missing.quobe", "b.quobe"], ["cannot read missing.quobe"]),
        (["a.quobe", "garbage.quobe"], ["garbage.quobe"]),
        (["a.quobe", "cut-v1.quobe"], ["cut-v1.quobe", "truncated"]),
        (["a.quobe", "b.quobe", "--limit", "-1"], ["--limit"]),
        (["a.quobe", "b.quobe", "--thread", "nosuchthread"], ["a.quobe", "nosuchthread"]),
        (["a.quobe", "b.quobe", "--json", "-o", "d.svg"], ["--json", "d.svg"]),
        (["a.quobe", "b.quobe", "-o", "no/such/folder/d.txt"], ["cannot write"]),
        (["a.quobe", "b.quobe", "-o", "no/such/folder/d.svg"], ["cannot write"]),
    ],
    ids=["missing", "garbage", "cut", "limit", "thread", "json-svg", "folder", "folder-svg"],
)
def test_bad_input_is_one_line(pair: Path, args: list[str], fragments: list[str]) -> None:
    (pair / "garbage.quobe").write_bytes(b"quobe-recording 2\n\x00\xff not a recording")
    recording = quobe.load(pair / "b.quobe")
    data = encode_v1(recording.trees, recording.stats)
    (pair / "cut-v1.quobe").write_bytes(data[: len(data) // 2])
    done = quobe_cli("diff", *args, cwd=pair)
    assert_one_line_error(done, *fragments)
    assert done.stdout == ""


@pytest.mark.parametrize(
    "args", [["a.quobe"], ["a.quobe", "b.quobe", "--sort", "max"], ["a.quobe", "b.quobe", "-x"]]
)
def test_usage_errors(pair: Path, args: list[str]) -> None:
    done = quobe_cli("diff", *args, cwd=pair)
    assert done.returncode == 2 and "usage:" in done.stderr and "Traceback" not in done.stderr


# ---------------------------------------------------------------------------------------------
# The differential flame graph


def svg_boxes(root: ET.Element) -> dict[str, list[ET.Element]]:
    """The boxes of a picture by their name (first line of their tooltip)."""
    boxes: dict[str, list[ET.Element]] = {}
    for g in root.iter(f"{SVG}g"):
        if "f" in g.get("class", "").split():
            title = g.find(f"{SVG}title")
            assert title is not None and title.text is not None
            boxes.setdefault(title.text.split("\n")[0], []).append(g)
    return boxes


def rgb(fill: str) -> tuple[int, int, int]:
    match = re.fullmatch(r"rgb\((\d+),(\d+),(\d+)\)", fill)
    assert match, fill
    r, g, b = (int(v) for v in match.groups())
    return r, g, b


def fill_of(g: ET.Element) -> tuple[int, int, int]:
    rect = g.find(f"{SVG}rect")
    assert rect is not None
    return rgb(rect.get("fill", ""))


def test_the_svg_colours_changes_and_marks_new_paths(pair: Path) -> None:
    done = quobe_cli("diff", "a.quobe", "b.quobe", "-o", "d.svg", cwd=pair)
    assert done.returncode == 0, done.stderr
    assert "differential flame graph" in done.stderr
    root = ET.parse(pair / "d.svg").getroot()
    boxes = svg_boxes(root)
    # B's stacks are drawn: a function only A called has no box.
    assert "__main__.only_first" not in boxes
    [busy] = boxes["__main__.busy"]
    r, g, b = fill_of(busy)
    assert r > b + 80 and r > g + 80, (r, g, b)
    tip = busy.find(f"{SVG}title").text  # type: ignore[union-attr]
    assert "B (b.quobe): total" in tip and "A (a.quobe): total" in tip and "calls +0" in tip
    # only_second: a function A never called, hatched and outlined, and said so.
    [new] = boxes["__main__.only_second"]
    assert "marked" in new.get("class", "")
    assert len(new.findall(f"{SVG}rect")) == 2
    assert "new function in B" in new.find(f"{SVG}title").text  # type: ignore[union-attr]
    # leaf under only_second: A called leaf, but never from only_second.
    leaves = boxes["__main__.leaf"]
    tips = [g.find(f"{SVG}title").text for g in leaves]  # type: ignore[union-attr]
    assert sum("new path in B" in t for t in tips) == 1  # type: ignore[operator]
    assert sum("marked" in g.get("class", "") for g in leaves) == 1
    # The calls under main that A made too are not marked.
    assert "marked" not in boxes["__main__.main"][0].get("class", "")
    assert root.find(f".//{SVG}linearGradient") is not None


def test_the_svg_of_a_recording_against_itself_is_grey(pair: Path) -> None:
    done = quobe_cli("diff", "b.quobe", "b.quobe", "-o", "same.svg", cwd=pair)
    assert done.returncode == 0, done.stderr
    boxes = svg_boxes(ET.parse(pair / "same.svg").getroot())
    fills = {fill_of(g) for group in boxes.values() for g in group}
    assert len(fills) == 1 and len(set(fills.pop())) == 1
    assert not any("marked" in g.get("class", "") for group in boxes.values() for g in group)


@needs_chromium
def test_the_page_loads_cleanly_and_zooms(pair: Path) -> None:
    done = quobe_cli("diff", "a.quobe", "b.quobe", "-o", "d.html", cwd=pair)
    assert done.returncode == 0, done.stderr
    page = pair / "d.html"
    probe = textwrap.dedent(
        """
        <script>
        window.addEventListener("load", function () {
          var report = [];
          window.onerror = function (m) { report.push("error " + m); };
          function find(name) {
            return Array.from(document.querySelectorAll("#section-0 g.f")).find(function (g) {
              return g.querySelector("title").textContent.split("\\n")[0] === name;
            });
          }
          function where(g) {
            return Array.from(g.querySelectorAll("rect")).map(function (r) {
              return r.getAttribute("x") + "+" + r.getAttribute("width");
            }).join(",") + (g.style.display === "none" ? " hidden" : "");
          }
          var target = find("__main__.only_second");
          target.querySelector("rect").dispatchEvent(new MouseEvent("click", {bubbles: true}));
          report.push("zoomed " + where(target));
          report.push("busy " + where(find("__main__.busy")));
          var pre = document.createElement("pre");
          pre.id = "probe";
          pre.textContent = report.join("\\n");
          document.body.appendChild(pre);
        });
        </script>
        """
    )
    page.write_text(
        page.read_text(encoding="utf-8").replace("</body>", probe + "</body>"), encoding="utf-8"
    )
    done = chromium(
        "--virtual-time-budget=5000",
        "--run-all-compositor-stages-before-draw",
        # The page fills the window: one as wide as the picture is drawn keeps its units.
        f"--window-size={flame.WIDTH},800",
        "--dump-dom",
        page.resolve().as_uri(),
    )
    assert console_errors(done.stderr) == []
    match = re.search(r'<pre id="probe">(.*?)</pre>', done.stdout, re.S)
    assert match, done.stdout[-2000:]
    lines = match.group(1).splitlines()
    full = f"{flame.MARGIN:.2f}+{flame.WIDTH - 2 * flame.MARGIN:.2f}"
    # The clicked box, its hatching included, spans the width; a box beside it is hidden.
    assert lines[0] == f"zoomed {full},{full}", lines
    assert lines[1].startswith("busy ") and lines[1].endswith(" hidden"), lines
