"""Python companion of the native interval-tree module `_quobe`.

It re-exports the module's public classes and functions with their types, and adds the glue
that instrumentation code needs: `span` and `traced` for hand-placed spans, `record` for turning
the Python calls made inside a block into a tree, `load` and `save` for recording files, and the
command line `python -m quobe`. In IPython or Jupyter, `%load_ext quobe` adds the magics
`%quobe` and `%%quobe` (see quobe.magic); quobe.middleware records the requests of WSGI and ASGI
applications.
"""

from __future__ import annotations

from _quobe import (
    SPAN_NAME_UNSAFE,
    ForestStats,
    Node,
    StackTree,
    Tree,
    __version__,
    call_stats,
    chrome_events,
    clean_span_name,
    clock_us,
    consolidate,
    create_tmp_node,
    create_tmp_tree,
    create_virtual_node_,
    deserialize_forest_,
    deserialize_node_,
    deserialize_tree_,
    is_virtual_node_,
    mod,
    open_close_events,
    serialize_forest_,
    serialize_node_,
    serialize_tree_,
    time_ms,
    time_s,
    time_us,
    uuid,
    vesk_recover,
    vesk_transform,
)
from quobe.recorder import Recorder, record
from quobe.recording import Recording, RecordingError, load, save
from quobe.spans import EXCEPTION_KEY, Clock, Span, span, traced


def load_ipython_extension(ipython: object) -> None:
    """`%load_ext quobe`: registers the %quobe and %%quobe magics. IPython is imported only
    here, not when quobe is."""
    from quobe.magic import load_ipython_extension as load

    load(ipython)


__all__ = [
    "EXCEPTION_KEY",
    "SPAN_NAME_UNSAFE",
    "Clock",
    "ForestStats",
    "Node",
    "Recorder",
    "Recording",
    "RecordingError",
    "Span",
    "StackTree",
    "Tree",
    "__version__",
    "call_stats",
    "chrome_events",
    "clean_span_name",
    "clock_us",
    "consolidate",
    "create_tmp_node",
    "create_tmp_tree",
    "create_virtual_node_",
    "deserialize_forest_",
    "deserialize_node_",
    "deserialize_tree_",
    "is_virtual_node_",
    "load",
    "load_ipython_extension",
    "mod",
    "open_close_events",
    "record",
    "save",
    "serialize_forest_",
    "serialize_node_",
    "serialize_tree_",
    "span",
    "time_ms",
    "time_s",
    "time_us",
    "traced",
    "uuid",
    "vesk_recover",
    "vesk_transform",
]
