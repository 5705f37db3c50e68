"""Hand-placed spans: a context manager and a function decorator over `Tree.discover`/`finish`.

A span opens a node with `discover` when it is entered and closes it with `finish` when it is
left, whether the block returns or raises. Values come from a clock, by default the call
recorder's (`clock_us`, microseconds as a float), so that hand-placed spans and recorded calls
share one time line; any callable returning a number will do.
"""

from __future__ import annotations

import functools
from collections.abc import Callable
from types import TracebackType

from _quobe import Tree, clock_us
from quobe.conventions import EXCEPTION_KEY

TYPE_CHECKING = False  # typing is not imported at run time: `python -m quobe run` starts faster
if TYPE_CHECKING:
    from typing import Any, ParamSpec, TypeVar

    _P = ParamSpec("_P")
    _R = TypeVar("_R")

Clock = Callable[[], float]
"""A callable returning the current value (a timestamp) as a number."""

__all__ = ["EXCEPTION_KEY", "Clock", "Span", "span", "traced"]


class Span:
    """Context manager that records one span in `tree`.

    On enter it calls `tree.discover(name, clock(), extra)` and returns `extra`, the very dict
    the new node keeps as its extra information, so entries added inside the block stay with the
    node. On exit it calls `tree.finish(name, clock(), ...)`; when the block raised, the finish
    extra holds the exception's type name under `EXCEPTION_KEY`, and the exception propagates.
    Errors of the tree itself (a name with a comma, a finish that does not match the open node)
    propagate as the tree raises them.
    """

    __slots__ = ("clock", "extra", "name", "tree")

    def __init__(
        self,
        tree: Tree,
        name: str,
        extra: dict[str, Any] | None = None,
        clock: Clock = clock_us,
    ) -> None:
        self.tree = tree
        self.name = name
        # A node keeps the dict it is given, so every span needs a dict of its own.
        self.extra: dict[str, Any] = {} if extra is None else extra
        self.clock = clock

    def __enter__(self) -> dict[str, Any]:
        self.tree.discover(self.name, self.clock(), self.extra)
        return self.extra

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        closing: dict[str, Any] = {} if exc_type is None else {EXCEPTION_KEY: exc_type.__name__}
        self.tree.finish(self.name, self.clock(), closing)


def span(
    tree: Tree,
    name: str,
    extra: dict[str, Any] | None = None,
    clock: Clock = clock_us,
) -> Span:
    """Record the `with` block as a span named `name` in `tree` (see `Span`)."""
    return Span(tree, name, extra, clock)


def traced(
    tree: Tree,
    name: str | None = None,
    *,
    clock: Clock = clock_us,
) -> Callable[[Callable[_P, _R]], Callable[_P, _R]]:
    """Decorator: record every call of the function as a span in `tree`.

    The span is named `name`, or the function's qualified name when `name` is None. Generator
    and coroutine functions are refused with TypeError: their bodies run in pieces interleaved
    with the caller's, which cannot be one nested span.
    """

    def decorate(func: Callable[_P, _R]) -> Callable[_P, _R]:
        import inspect  # not at module level: `python -m quobe run` starts without it

        if (
            inspect.isgeneratorfunction(func)
            or inspect.iscoroutinefunction(func)
            or inspect.isasyncgenfunction(func)
        ):
            raise TypeError(f"traced() cannot time {func!r}: its calls do not run as one block")
        span_name = name if name is not None else _qualified_name(func)
        if "," in span_name:
            # Refuse at decoration time what discover would refuse at every call.
            raise RuntimeError("name cannot contain comma")

        @functools.wraps(func)
        def wrapper(*args: _P.args, **kwargs: _P.kwargs) -> _R:
            with Span(tree, span_name, None, clock):
                return func(*args, **kwargs)

        return wrapper

    return decorate


def _qualified_name(func: Callable[..., Any]) -> str:
    qualname = getattr(func, "__qualname__", None)
    if isinstance(qualname, str):
        return qualname
    return type(func).__qualname__
