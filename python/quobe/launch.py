"""Starting a program as the interpreter would: `python SCRIPT`, `python FOLDER_OR_ZIP`,
`python -m MODULE` and `python -c CODE`.

The program sees what the interpreter would give it: `__main__`, `__file__`, `__spec__`,
`sys.argv` and `sys.path[0]`. Everything the interpreter does before the program's first
statement is done here before it runs: reading and compiling a script, and for a module (or a
folder or zip file with a `__main__.py`) finding it, which imports its parent packages, as
`python -m` does before the module's code runs. So a recording that starts just before
`Program.execute` holds the program's own calls, with none of the launcher's frames (runpy's,
importlib's) at its top.

This module runs before the program, so it imports only what it needs.
"""

from __future__ import annotations

import os
import sys
from types import ModuleType

TYPE_CHECKING = False  # typing is not imported at run time: it costs start-up time
if TYPE_CHECKING:
    from collections.abc import Sequence
    from types import CodeType
    from typing import Any

KINDS = ("script", "module", "code")


class LaunchError(Exception):
    """The program cannot be started (a file that cannot be read, code that does not compile, a
    module that cannot be found): one line for the user."""


def printable_text(value: str) -> str:
    """`value` for a message: undecodable bytes of a file name as escapes, controls escaped."""
    return "".join(
        c if c.isprintable() and not 0xD800 <= ord(c) <= 0xDFFF else repr(c)[1:-1] for c in value
    )


class Program:
    """The program to run: `kind` is "script", "module" or "code", `target` the script's path,
    the module's name or the code's text, `args` the program's own arguments.

    `prepare` does what can fail before anything of this process changes, `enter` makes the
    process look like the interpreter started the program (and finds a module), and `execute`
    runs the program's code, raising what it raises."""

    def __init__(self, kind: str, target: str, args: Sequence[str]) -> None:
        self.kind = kind
        self.target = target
        self.args = list(args)
        self.code: CodeType | None = None
        self.main = ModuleType("__main__")
        self.argv: list[str] = []
        self.path0 = ""
        # A module to find at `enter` ("__main__" of a folder or zip file), and whether its
        # origin becomes sys.argv[0] (as for -m).
        self.module: str | None = None
        self.module_sets_argv0 = False
        # What finding the module raised that is the program's own failure (its package's
        # code raised): raised again by `execute`, where it is the program's.
        self.pending: BaseException | None = None

    def prepare(self) -> None:
        """Everything that can fail before the program's first statement and before this process
        changes."""
        main = self.main
        main.__dict__["__builtins__"] = __builtins__
        if self.kind == "script":
            self._prepare_script(self.target)
        elif self.kind == "code":
            self.argv = ["-c", *self.args]
            self.path0 = ""
            try:
                self.code = compile(self.target, "<string>", "exec", dont_inherit=True)
            except SyntaxError as error:
                raise LaunchError(
                    f"cannot compile the -c program: {error.msg} (line {error.lineno})"
                ) from None
            except ValueError as error:  # a NUL character
                raise LaunchError(f"cannot compile the -c program: {error}") from None
            main.__loader__ = sys.modules["__main__"].__loader__
        else:
            self.argv = [self.target, *self.args]
            self.path0 = os.getcwd()
            self.module = self.target
            self.module_sets_argv0 = True

    def _prepare_script(self, script: str) -> None:
        self.argv = [script, *self.args]
        path = os.path.abspath(script)
        if os.path.isdir(path) or (os.path.isfile(path) and _is_zip(path)):
            # As `python FOLDER`: the folder (or zip file) leads sys.path and its __main__ runs.
            self.path0 = path
            self.module = "__main__"
            return
        try:
            with open(path, "rb") as handle:
                source = handle.read()
        except OSError as error:
            raise LaunchError(
                f"cannot read {printable_text(script)}: {error.strerror or error}"
            ) from None
        try:
            self.code = compile(source, path, "exec", dont_inherit=True)
        except SyntaxError as error:
            raise LaunchError(
                f"cannot compile {printable_text(script)}: {error.msg} (line {error.lineno})"
            ) from None
        except ValueError as error:  # a NUL byte in the source
            raise LaunchError(f"cannot compile {printable_text(script)}: {error}") from None
        self.path0 = os.path.dirname(os.path.realpath(path))
        from importlib.machinery import SourceFileLoader  # loaded already by -m's runpy

        main = self.main
        main.__file__ = path
        main.__cached__ = None  # type: ignore[attr-defined]
        main.__loader__ = SourceFileLoader("__main__", path)

    def enter(self) -> None:
        """Make this process look like the interpreter started the program; a module is found
        here, which imports its parent packages (raises LaunchError when it cannot be run)."""
        sys.argv = self.argv
        sys.modules["__main__"] = self.main
        if sys.path:
            sys.path[0] = self.path0
        else:
            sys.path.append(self.path0)
        if self.module is not None:
            self._find_module(self.module)

    def _find_module(self, name: str) -> None:
        import runpy

        # The steps of `python -m MODULE` (and of `python FOLDER`) before the module's code:
        # find it, importing its packages. Its code then runs in __main__ with the globals that
        # runpy would give it.
        find: Any
        if name == "__main__":
            find = runpy._get_main_module_details  # type: ignore[attr-defined]
            arguments: tuple[Any, ...] = (_ModuleNotRunnable,)
        else:
            find = runpy._get_module_details  # type: ignore[attr-defined]
            arguments = (name, _ModuleNotRunnable)
        try:
            _name, spec, code = find(*arguments)
        except _ModuleNotRunnable as error:
            raise LaunchError(str(error)) from None
        except BaseException as error:  # the code of a parent package failed: the program's
            self.pending = error
            return
        self.code = code
        if self.module_sets_argv0:
            sys.argv[0] = spec.origin
        self.main.__dict__.update(
            __name__="__main__",
            __file__=spec.origin,
            __cached__=spec.cached,
            __doc__=None,
            __loader__=spec.loader,
            __package__=spec.parent,
            __spec__=spec,
        )

    def execute(self) -> None:
        """Run the program's code: the first statement to the last (raises what it raises)."""
        pending = self.pending
        if pending is not None:
            self.pending = None
            raise pending
        assert self.code is not None
        exec(self.code, self.main.__dict__)


class _ModuleNotRunnable(ImportError):
    """runpy's reason why a module cannot be run with -m."""


def _is_zip(path: str) -> bool:
    try:
        with open(path, "rb") as handle:
            handle.seek(-22, os.SEEK_END)
            return handle.read(4) == b"PK\x05\x06"
    except OSError:
        return False


def trimmed_traceback(error: BaseException, code: CodeType | None) -> Any:
    """The traceback of the program's uncaught `error` from the program's own first frame on, as
    the interpreter shows it."""
    tb = error.__traceback__
    start = tb
    while start is not None and start.tb_frame.f_code is not code:
        start = start.tb_next
    if start is not None:
        return start
    # No frame of the program's first code (an error raised while a parent package was
    # imported): skip the frames of this package.
    own = os.path.dirname(os.path.abspath(__file__))
    while tb is not None:
        folder = os.path.dirname(tb.tb_frame.f_code.co_filename)
        if folder != own and not folder.startswith(own + os.sep):
            break
        tb = tb.tb_next
    return tb
