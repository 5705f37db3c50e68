"""Runtime services: uuid() against the binding floor and the standard library, the cost of a
pool refill, and vesk_transform / vesk_recover against the best plain-Python chain.

Run: python bench/bench_runtime.py (with the built _quobe importable). Ratios are measured side by
side in this one process; every figure is a median of several samples.
"""

from __future__ import annotations

import binascii
import gc
import os
import random
import secrets
import statistics
import sys
import time
import uuid as std_uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quobe  # noqa: E402
from common import row  # noqa: E402
from floor import load_floor  # noqa: E402

POOL_ENTRIES = 102400
SERVED_PER_FILL = POOL_ENTRIES - 1


class PoolClock:
    """Counts our own uuid() calls so that samples can be placed relative to the refills."""

    def __init__(self) -> None:
        # The first call of the process fills the pool; after it the cursor stands at 1.
        _quobe.uuid()
        self.served = 1  # identifiers served from the current fill

    def call(self, n: int) -> None:
        f = _quobe.uuid
        for _ in range(n):
            f()
        self.advance(n)

    def advance(self, n: int) -> None:
        self.served = (self.served - 1 + n) % SERVED_PER_FILL + 1

    def to_just_before_refill(self) -> None:
        """The next call refills the pool."""
        self.call(SERVED_PER_FILL - self.served)

    def to_fresh_fill(self) -> None:
        """The next SERVED_PER_FILL - 1 calls are served without a refill."""
        self.to_just_before_refill()
        self.call(1)


def loop_of(fn, n: int):
    def run() -> None:
        for _ in range(n):
            fn()

    return run


def timed(run) -> float:
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        run()
        return time.perf_counter() - t0
    finally:
        gc.enable()


def bench_uuid() -> None:
    floor = load_floor()
    clock = PoolClock()
    n = 50000
    samples: dict[str, list[float]] = {}

    def add(name: str, value: float) -> None:
        samples.setdefault(name, []).append(value)

    # Rounds in which every contender takes its turn, so that load changes fall on all alike.
    for _ in range(9):
        clock.to_fresh_fill()
        add("uuid", timed(loop_of(_quobe.uuid, n)) / n)  # the same loop as the others
        clock.advance(n)
        add("str20", timed(loop_of(floor.str20, n)) / n)
        add("noop", timed(loop_of(floor.noop, n)) / n)
        add("token", timed(loop_of(lambda: secrets.token_hex(8), n // 5)) / (n // 5))
        add("uuid4", timed(loop_of(lambda: std_uuid.uuid4().hex, n // 10)) / (n // 10))
    for _ in range(5):
        clock.to_just_before_refill()
        add("period", timed(loop_of(_quobe.uuid, SERVED_PER_FILL)) / SERVED_PER_FILL)
        clock.advance(SERVED_PER_FILL)
        add("str20 period", timed(loop_of(floor.str20, SERVED_PER_FILL)) / SERVED_PER_FILL)
        clock.to_just_before_refill()
        add("refill", timed(_quobe.uuid))
        clock.advance(1)
    m = {name: statistics.median(values) for name, values in samples.items()}
    t_uuid, t_floor, t_loop, t_token, t_uuid4 = (
        m["uuid"],
        m["str20"],
        m["noop"],
        m["token"],
        m["uuid4"],
    )
    t_period, t_floor_period, t_refill = m["period"], m["str20 period"], m["refill"]

    print("uuid() (per call, Python loop included)")
    row("uuid() between refills", t_uuid * 1e9, "ns")
    row("floor str20() (no-op returning a 20-char str)", t_floor * 1e9, "ns")
    row("floor noop() (no-op returning None)", t_loop * 1e9, "ns")
    row("secrets.token_hex(8)", t_token * 1e9, "ns")
    row("uuid.uuid4().hex", t_uuid4 * 1e9, "ns")
    row("uuid() amortized over whole refill periods", t_period * 1e9, "ns")
    row("refill of the pool (the call that fills it)", t_refill * 1e3, "ms")
    row("ratio uuid() / str20()", t_uuid / t_floor, "x", "(target <= 1.2)")
    row(
        "ratio amortized uuid() / str20() over the same number of calls",
        t_period / t_floor_period,
        "x",
    )
    row("ratio secrets.token_hex(8) / uuid()", t_token / t_uuid, "x", "(target ~20)")
    row("ratio uuid.uuid4().hex / uuid()", t_uuid4 / t_uuid, "x", "(target ~50)")
    row("refill vs 10 ms budget", t_refill / 10e-3, "x", "(target <= 1)")


# --- vesk ---------------------------------------------------------------------------------

# The substitution map, as the plain-Python chains need it (keys and values as UTF-8 bytes).
VESK_MAP = [("/", "\U0001f300"), ("0", "\U0001f342"), ("=", "\U0001f43e"), ("Zz", "\U0001f4a4")]
MAP_BYTES = [(k.encode(), v.encode()) for k, v in VESK_MAP]


def py_transform_bytes(text: str) -> str:
    b = binascii.b2a_base64(text.encode(), newline=False)
    k = len(b) // 3
    t = (b[k:] + b[:k]).swapcase()
    for key, value in MAP_BYTES:
        t = t.replace(key, value)
    return t.decode()


def py_transform_str(text: str) -> str:
    b = binascii.b2a_base64(text.encode(), newline=False)
    k = len(b) // 3
    t = (b[k:] + b[:k]).swapcase().decode("ascii")
    for key, value in VESK_MAP:
        t = t.replace(key, value)
    return t


def py_recover_bytes(text: str) -> str:
    t = text.encode()
    for key, value in MAP_BYTES:
        t = t.replace(value, key)
    t = t.swapcase()
    n = len(t)
    if n % 4:
        return ""
    k = n - n // 3
    return binascii.a2b_base64(t[k:] + t[:k]).decode()


def py_recover_str(text: str) -> str:
    for key, value in VESK_MAP:
        text = text.replace(value, key)
    t = text.encode().swapcase()
    n = len(t)
    if n % 4:
        return ""
    k = n - n // 3
    return binascii.a2b_base64(t[k:] + t[:k]).decode()


def sample_text(n_bytes: int, seed: int = 11) -> str:
    """Mostly ASCII prose-like text with some two-, three- and four-byte characters."""
    rng = random.Random(seed)
    alphabet = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:\u00e9\u00fc\u20ac\u4e2d\U0001f333"  # noqa: E501
    weights = [8] * 26 + [14] + [2] * 26 + [2] * 10 + [2] * 4 + [1] * 5
    out = "".join(rng.choices(alphabet, weights, k=n_bytes))
    raw = out.encode()[:n_bytes]
    return raw.decode("utf-8", "ignore")


def fresh(text: str) -> str:
    """An equal str without a cached UTF-8 form (a cache would favour the second call)."""
    return text.encode().decode()


def paired_per_call(fns, inputs_factory, repeat: int = 9) -> list[float]:
    """Median seconds per call of each fn over batches of fresh inputs. The functions take turns
    within every round, so that a change in the machine's load falls on all of them alike."""
    samples: list[list[float]] = [[] for _ in fns]
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            batch = inputs_factory()
            gc.collect()
            gc.disable()
            try:
                t0 = time.perf_counter()
                for x in batch:
                    fn(x)
                samples[k].append((time.perf_counter() - t0) / len(batch))
            finally:
                gc.enable()
    return [statistics.median(s) for s in samples]


def bench_vesk() -> None:
    print("vesk (per call; each call gets a fresh str)")
    for label, n_bytes, batch in (("1 KiB", 1 << 10, 500), ("1 MiB", 1 << 20, 1)):
        text = sample_text(n_bytes)
        encoded = _quobe.vesk_transform(text)
        assert encoded == py_transform_bytes(text) == py_transform_str(text)
        assert (
            _quobe.vesk_recover(encoded)
            == text
            == py_recover_bytes(encoded)
            == py_recover_str(encoded)
        )

        def texts(t=text, b=batch):
            return [fresh(t) for _ in range(b)]

        def encodeds(e=encoded, b=batch):
            return [fresh(e) for _ in range(b)]

        t_tr, t_py_tr_bytes, t_py_tr_str = paired_per_call(
            [_quobe.vesk_transform, py_transform_bytes, py_transform_str], texts
        )
        t_py_tr = min(t_py_tr_bytes, t_py_tr_str)
        t_rc, t_py_rc_bytes, t_py_rc_str = paired_per_call(
            [_quobe.vesk_recover, py_recover_bytes, py_recover_str], encodeds
        )
        t_py_rc = min(t_py_rc_bytes, t_py_rc_str)
        row(f"vesk_transform {label}", t_tr * 1e6, "us")
        row(f"best plain-Python transform {label}", t_py_tr * 1e6, "us")
        row(f"ratio Python / vesk_transform {label}", t_py_tr / t_tr, "x", "(target >= 5)")
        row(f"vesk_recover {label}", t_rc * 1e6, "us")
        row(f"best plain-Python recover {label}", t_py_rc * 1e6, "us")
        row(f"ratio Python / vesk_recover {label}", t_py_rc / t_rc, "x", "(target >= 5)")

    print("vesk linearity (ns per input byte, and the Python chain at the same size)")
    for n_bytes in (1 << 10, 1 << 14, 1 << 17, 1 << 20, 1 << 22):
        text = sample_text(n_bytes, seed=n_bytes)
        encoded = _quobe.vesk_transform(text)
        size = len(text.encode())
        batch = max(1, (1 << 17) // n_bytes)

        def texts(t=text, b=batch):
            return [fresh(t) for _ in range(b)]

        def encodeds(e=encoded, b=batch):
            return [fresh(e) for _ in range(b)]

        t_tr, t_py_tr = (
            t / size * 1e9
            for t in paired_per_call([_quobe.vesk_transform, py_transform_bytes], texts, 5)
        )
        t_rc, t_py_rc = (
            t / size * 1e9
            for t in paired_per_call([_quobe.vesk_recover, py_recover_bytes], encodeds, 5)
        )
        row(
            f"transform at {n_bytes >> 10} KiB",
            t_tr,
            "ns/B",
            f"Python {t_py_tr:.3f} ns/B, ratio {t_py_tr / t_tr:.2f}",
        )
        row(
            f"recover at {n_bytes >> 10} KiB",
            t_rc,
            "ns/B",
            f"Python {t_py_rc:.3f} ns/B, ratio {t_py_rc / t_rc:.2f}",
        )


def main() -> None:
    bench_uuid()
    bench_vesk()


if __name__ == "__main__":
    main()
