"""What ast.literal_eval makes of a dictionary text, and a strict comparison of such values: the
helpers shared by the dictionary reader's differential tests and its fuzz target."""

from __future__ import annotations

import ast
import math
import struct
import warnings

# Taken at import, so that tests and fuzz targets that count the reader's calls of
# ast.literal_eval by replacing it do not count these.
_literal_eval = ast.literal_eval


def expected_outcome(text: str):
    """("ok", dict, warnings) or ("error", "Type: message", warnings), as the record reader
    would give before any native reading: literal_eval, then dict() unless it is a dict."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            value = _literal_eval(text)
            if not isinstance(value, dict):
                value = dict(value)
        except Exception as err:  # noqa: BLE001 - every evaluation failure is a warning line
            return "error", f"{type(err).__name__}: {err}", [str(w.message) for w in caught]
    return "ok", value, [str(w.message) for w in caught]


def _float_bits(x: float) -> bytes:
    return struct.pack("<d", x)


def same_value(a, b) -> bool:
    """True when a and b are the same literal value: same types all the way down, floats (and
    complex parts) with the same bits (-0.0 and NaN told apart), dict items in the same order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return _float_bits(a) == _float_bits(b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, complex):
        return same_value(a.real, b.real) and same_value(a.imag, b.imag)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(
            same_value(ka, kb) and same_value(va, vb)
            for (ka, va), (kb, vb) in zip(a.items(), b.items())
        )
    if isinstance(a, (set, frozenset)):
        if len(a) != len(b):
            return False
        rest = list(b)
        for x in a:
            at = next((k for k, y in enumerate(rest) if same_value(x, y)), None)
            if at is None:
                return False
            del rest[at]
        return True
    return a == b
