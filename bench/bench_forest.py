"""ForestStats: template loading against file size (linear growth) and a plain-Python read, and
the ForestStats record both ways against the binding floor and a plain-Python equivalent.

Run: python bench/bench_forest.py   (add --quick for smaller sizes)
"""

from __future__ import annotations

import functools
import os
import pickle
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quobe  # noqa: E402
from common import median_time, row  # noqa: E402
from floor import load_floor  # noqa: E402

SEP = "\U0001f183"
MIB = 1024 * 1024


def py_serialize(s) -> str:
    return "f1^" + SEP.join(
        [
            str(s.init_time_us),
            str(s.dio_bytes_r),
            str(s.dio_bytes_w),
            str(s.sio_bytes_r),
            str(s.sio_bytes_w),
            str(s.nio_bytes_r),
            str(s.nio_bytes_w),
            str(s.overhead_us),
            "1" if s.enabled else "0",
            "1" if s.attach_timestamp else "0",
            s.quobe_tpl,
            "1" if s.fast_fail else "0",
        ]
    )


def py_deserialize(text: str) -> dict:
    fields = text.split("^", 1)[1].split(SEP)
    names = [
        "init_time_us",
        "dio_bytes_r",
        "dio_bytes_w",
        "sio_bytes_r",
        "sio_bytes_w",
        "nio_bytes_r",
        "nio_bytes_w",
        "overhead_us",
    ]
    out = {name: int(fields[i]) for i, name in enumerate(names)}
    out["enabled"] = int(fields[8]) != 0
    out["attach_timestamp"] = int(fields[9]) != 0
    out["quobe_tpl"] = fields[10]
    out["fast_fail"] = int(fields[11]) != 0
    return out


def bench_load(sizes_mib: list[int]) -> None:
    print("load_tpl of a file of n MiB (median of 5)")
    stats = _quobe.ForestStats()
    with tempfile.TemporaryDirectory() as tmp:
        per_mib = []
        for size in sizes_mib:
            path = os.path.join(tmp, f"tpl{size}.txt")
            with open(path, "wb") as f:
                f.write((b"template line with some text\n" * (MIB // 29 + 1))[:MIB] * size)
            t_native = median_time(functools.partial(stats.load_tpl, path), repeat=5)

            def py_read(path=path):
                with open(path, "rb") as f:
                    return f.read()

            t_py = median_time(py_read, repeat=5)
            per_mib.append(t_native / size)
            row(
                f"{size:>3} MiB load_tpl",
                t_native * 1e3,
                "ms",
                f"{t_native / size * 1e3:.3f} ms/MiB; open().read() {t_py * 1e3:.2f} ms, "
                f"ratio {t_native / t_py:.2f}",
            )
            os.remove(path)
        row(
            f"ms/MiB at {sizes_mib[-1]} MiB / at {sizes_mib[0]} MiB (1.0 = linear)",
            per_mib[-1] / per_mib[0],
            "x",
        )


def bench_record(n: int) -> None:
    floor = load_floor()
    stats = _quobe.ForestStats()
    stats.dio_bytes_r, stats.nio_bytes_w, stats.overhead_us = 123456, -7, 99
    stats.enabled = True
    stats.quobe_tpl = "a template of modest length ^ with a caret"
    text = _quobe.serialize_forest_(stats)
    assert text == py_serialize(stats)
    assert py_deserialize(text)["quobe_tpl"] == stats.quobe_tpl
    data = pickle.dumps(stats)

    def loop(fn):
        def run():
            for _ in range(n):
                fn()

        return run

    per = 1e9 / n
    t_floor = median_time(loop(floor.str20))
    t_ser = median_time(loop(lambda: _quobe.serialize_forest_(stats)))
    t_py_ser = median_time(loop(lambda: py_serialize(stats)))
    t_noop = median_time(loop(floor.noop))
    t_de = median_time(loop(lambda: _quobe.deserialize_forest_(text)))
    t_py_de = median_time(loop(lambda: py_deserialize(text)))
    t_dumps = median_time(loop(lambda: pickle.dumps(stats)))
    t_loads = median_time(loop(lambda: pickle.loads(data)))
    print(f"ForestStats record, {n} calls per sample (median of 7), ns per call")
    row("floor str20()", t_floor * per, "ns")
    row(
        "serialize_forest_",
        t_ser * per,
        "ns",
        f"{t_ser / t_floor:.2f}x floor, {t_ser / t_py_ser:.2f}x plain Python",
    )
    row("plain-Python writer", t_py_ser * per, "ns")
    row("floor noop()", t_noop * per, "ns")
    row(
        "deserialize_forest_",
        t_de * per,
        "ns",
        f"{t_de / t_noop:.2f}x floor, {t_de / t_py_de:.2f}x plain-Python parse to a dict",
    )
    row("plain-Python reader (to a dict)", t_py_de * per, "ns")
    row("pickle.dumps(ForestStats)", t_dumps * per, "ns")
    row("pickle.loads(ForestStats)", t_loads * per, "ns")


def main() -> None:
    quick = "--quick" in sys.argv
    bench_load([4, 16] if quick else [16, 32, 64])
    bench_record(20_000 if quick else 100_000)


if __name__ == "__main__":
    main()
