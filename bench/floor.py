"""Builds (once) and imports the benchmark-only no-op extension `_quobe_floor`.

It is compiled with the same pybind11 as the module, into bench/_floor/build/<interpreter tag>
(one folder per interpreter), and is never installed with the package.
"""

from __future__ import annotations

import importlib
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "_floor")
BUILD = os.path.join(SRC, "build", sys.implementation.cache_tag)


def load_floor():
    if BUILD not in sys.path:
        sys.path.insert(0, BUILD)
    try:
        return importlib.import_module("_quobe_floor")
    except ImportError:
        pass
    import pybind11

    subprocess.run(
        [
            "cmake",
            "-S",
            SRC,
            "-B",
            BUILD,
            "-DCMAKE_BUILD_TYPE=Release",
            f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            f"-DPython_EXECUTABLE={sys.executable}",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(["cmake", "--build", BUILD], check=True, stdout=subprocess.DEVNULL)
    # CMake may put the module in a configuration subfolder on some generators.
    for root, _dirs, files in os.walk(BUILD):
        if any(f.startswith("_quobe_floor") and f.endswith(".so") for f in files):
            if root not in sys.path:
                sys.path.insert(0, root)
    sys.path_importer_cache.pop(BUILD, None)
    importlib.invalidate_caches()
    return importlib.import_module("_quobe_floor")
