"""uuid(): the month-and-day prefix of the load date and a pool of 16-character bodies.

The pool's cursor is process-wide, so the cases that need to know where it stands (the first
call, the refill) run in a fresh interpreter.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import _quobe

POOL_ENTRIES = 102400
SERVED_PER_FILL = POOL_ENTRIES - 1
BODY_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
MODULUS = 2**31 - 1
MULTIPLIER = 48271
# The pool turns a generator output x in 1 .. 2^31 - 2 into the alphabet index (x - 1) // RUN.
RUN = (MODULUS - 1) // 62
IDENTIFIER = re.compile(r"[0-9]{2,4}[a-zA-Z0-9]{16}")

UUID_DOC = (
    "\na fast uuid generator by caching.\n\ncall uuid() for the first time will pre-generate "
    "10240 uuids in memory\n\ncall it before the business logic starts to run\n"
)


def run_fresh(script: str, env_extra: dict[str, str] | None = None) -> str:
    """Runs `script` in a new interpreter that imports the module built for this test run."""
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(_quobe.__file__))
    env["PYTHONPATH"] = os.pathsep.join([module_dir, env.get("PYTHONPATH", "")])
    env.update(env_extra or {})
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def date_prefix(t) -> str:
    return f"{t.tm_mon}{t.tm_mday}"


def body_of(draws: list[int]) -> str:
    return "".join(BODY_ALPHABET[(x - 1) // RUN] for x in draws)


def recover_state(body: str) -> int:
    """The generator output behind the first character of `body`, found from the 16 characters.

    The first character confines x to one run of 34,636,833 values; the second to the x whose
    successor 48271 x mod (2^31 - 1) lies in its run, which are about 780 short intervals computed
    directly; the remaining characters leave a single candidate.
    """
    idx = [BODY_ALPHABET.index(c) for c in body]
    lo0, hi0 = 1 + idx[0] * RUN, (idx[0] + 1) * RUN
    lo1, hi1 = 1 + idx[1] * RUN, (idx[1] + 1) * RUN
    found = []
    for q in range(MULTIPLIER * lo0 // MODULUS, MULTIPLIER * hi0 // MODULUS + 1):
        first = max(lo0, -(-(lo1 + q * MODULUS) // MULTIPLIER))
        last = min(hi0, (hi1 + q * MODULUS) // MULTIPLIER)
        for x in range(first, last + 1):
            y = x
            for j in range(1, 16):
                y = MULTIPLIER * y % MODULUS
                if (y - 1) // RUN != idx[j]:
                    break
            else:
                found.append(x)
    assert len(found) == 1, found
    return found[0]


def predicted_body(first_state: int, fill: int, entry: int) -> str:
    """Body of pool entry `entry` in fill number `fill` (0-based), one generator sequence."""
    position = (fill * POOL_ENTRIES + entry) * 16
    x = first_state * pow(MULTIPLIER, position, MODULUS) % MODULUS
    draws = [x]
    for _ in range(15):
        x = MULTIPLIER * x % MODULUS
        draws.append(x)
    return body_of(draws)


def test_docstring_and_signature():
    assert UUID_DOC in _quobe.uuid.__doc__
    with pytest.raises(TypeError):
        _quobe.uuid(1)


def test_identifier_format_in_this_process():
    ids = [_quobe.uuid() for _ in range(5000)]
    assert all(IDENTIFIER.fullmatch(i) for i in ids)
    assert len({len(i) for i in ids}) == 1
    assert len({i[:-16] for i in ids}) == 1
    assert all(i[-16:] != "0" * 16 for i in ids)
    assert len(set(ids)) == len(ids)


@pytest.fixture(scope="module")
def first_two_fills():
    """A fresh process: the local date around the import, then 102,439 identifiers."""
    out = run_fresh(
        f"""
        import sys, time
        before = time.localtime()
        import _quobe
        after = time.localtime()
        ids = [_quobe.uuid() for _ in range({SERVED_PER_FILL + 40})]
        print(before.tm_mon, before.tm_mday, after.tm_mon, after.tm_mday)
        print("\\n".join(ids))
        """
    )
    lines = out.split("\n")
    m0, d0, m1, d1 = lines[0].split()
    return (m0 + d0, m1 + d1), lines[1 : 1 + SERVED_PER_FILL + 40]


def test_first_call_prefix_is_the_local_date_at_load(first_two_fills):
    (before, after), ids = first_two_fills
    prefix = ids[0][:-16]
    # Guard against the date changing between the two readings (an import at midnight).
    assert prefix == before if before == after else prefix in (before, after)
    assert all(i.startswith(prefix) and len(i) == len(ids[0]) for i in ids)
    assert all(IDENTIFIER.fullmatch(i) for i in ids)
    assert ids[0][-16:] != "0" * 16


def test_refill_after_102399_calls_continues_the_generator(first_two_fills):
    _, ids = first_two_fills
    bodies = [i[-16:] for i in ids]
    x0 = recover_state(bodies[0])
    # Calls 1 .. 102,399 serve entries 0 .. 102,398 of the first fill, in order.
    for call in list(range(1, 300)) + list(range(SERVED_PER_FILL - 50, SERVED_PER_FILL + 1)):
        assert bodies[call - 1] == predicted_body(x0, 0, call - 1), call
    # Entry 102,399 is never served; call 102,400 refills and serves entry 0 of the new fill,
    # whose characters continue the same generator sequence (no reseeding).
    for k in range(40):
        assert bodies[SERVED_PER_FILL + k] == predicted_body(x0, 1, k), k
    assert predicted_body(x0, 0, SERVED_PER_FILL) not in bodies
    assert len(set(bodies)) == len(bodies)


@pytest.mark.parametrize("tz", ["AAA+12", "BBB-14"])
def test_prefix_follows_the_local_time_zone(tz):
    # At one instant these zones are a day or two apart: the prefix follows the local date.
    out = run_fresh(
        """
        import time
        before = time.localtime()
        import _quobe
        after = time.localtime()
        print(before.tm_mon, before.tm_mday, after.tm_mon, after.tm_mday, _quobe.uuid())
        """,
        {"TZ": tz},
    )
    m0, d0, m1, d1, identifier = out.split()
    prefix = identifier[:-16]
    assert prefix == m0 + d0 if (m0, d0) == (m1, d1) else prefix in (m0 + d0, m1 + d1)


DEVICE_BLOCKER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Opening /dev/urandom fails while the file named by QUOBE_BLOCK_URANDOM exists. */
static int blocked(const char *path) {
    const char *flag = getenv("QUOBE_BLOCK_URANDOM");
    return flag && path && strcmp(path, "/dev/urandom") == 0 && access(flag, F_OK) == 0;
}

#define WRAP(name)                                                              \
    int name(const char *path, int flags, ...) {                                \
        static int (*real)(const char *, int, ...);                             \
        if (!real) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        if (blocked(path)) { errno = EACCES; return -1; }                       \
        va_list ap; va_start(ap, flags); int mode = va_arg(ap, int); va_end(ap); \
        return real(path, flags, mode);                                         \
    }
WRAP(open)
WRAP(open64)
"""


def test_random_device_failure_raises_and_the_next_call_retries(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("needs a C compiler to build the device blocker")
    source = tmp_path / "block.c"
    source.write_text(DEVICE_BLOCKER)
    shim = tmp_path / "block.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"], check=True)
    flag = tmp_path / "blocked"
    flag.write_text("")
    out = run_fresh(
        f"""
        import os, _quobe
        results = []
        for _ in range(2):
            try:
                _quobe.uuid()
            except RuntimeError as e:
                results.append("RuntimeError")
        os.remove({str(flag)!r})
        first = _quobe.uuid()
        print(" ".join(results), first, _quobe.uuid())
        """,
        {
            "LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), str(shim)])),
            "QUOBE_BLOCK_URANDOM": str(flag),
        },
    )
    e1, e2, first, second = out.split()
    assert (e1, e2) == ("RuntimeError", "RuntimeError")
    assert IDENTIFIER.fullmatch(first) and first[-16:] != "0" * 16
    # After the failures the pool is filled and served from entry 0, as on a first call.
    x0 = recover_state(first[-16:])
    assert second[-16:] == predicted_body(x0, 0, 1)


@pytest.mark.parametrize("used_before_fork", [False, True], ids=["fresh", "used"])
def test_forked_children_hand_out_their_own_identifiers(used_before_fork):
    out = run_fresh(
        f"""
        import os, _quobe
        ids = [_quobe.uuid()] if {used_before_fork} else []
        for _ in range(4):
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.write(write, " ".join(_quobe.uuid() for _ in range(3)).encode())
                os._exit(0)
            os.close(write)
            ids += os.read(read, 4096).decode().split()
            os.close(read)
            os.waitpid(pid, 0)
        ids += [_quobe.uuid(), _quobe.uuid()]
        print(" ".join(ids))
        """
    )
    ids = out.split()
    assert len(ids) == 14 + used_before_fork
    assert all(IDENTIFIER.fullmatch(i) for i in ids)
    assert len(set(ids)) == len(ids)
