"""Starting a program as the interpreter would: `python SCRIPT`, `python FOLDER_OR_ZIP`,
`python -m MODULE` and `python -c CODE`.

The program sees what the interpreter would give it: `__main__`, `__file__`, `__spec__`,
`sys.argv` and `sys.path[0]`. Everything the interpreter does before the program's first
statement is done here before it runs: reading and compiling a script, and for a module (or a
folder or zip file with a `__main__.py`) finding it and reading its code. So a recording that
starts just before `Program.execute` holds the program's own calls, with none of the launcher's
frames (runpy's, importlib's) at its top.

The module's packages are the program's work, though: `python -m` imports them before the
module's code runs, so the module is found here without running their code, and `execute`
imports them first, recorded as a script's own `import PACKAGE` would be.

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
        # A module to find at `enter` ("__main__" of a folder or zip file, or -m's module).
        self.module: str | None = None
        # What finding the module raised that is the program's own failure (its package's
        # code raised): raised again by `execute`, where it is the program's.
        self.pending: BaseException | None = None
        # For -m: the module found at `enter` and its full name (a package's __main__), whose
        # packages that are not imported yet are imported by `execute`, with the folders where
        # each was found to hold its modules.
        self.module_spec: Any = None
        self.module_name = ""
        self.packages: list[tuple[str, list[str]]] = []
        self.globals: dict[str, Any] = {}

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
            # As for `python -m`: the module's origin replaces "-m" once its packages ran.
            self.argv = ["-m", *self.args]
            self.path0 = os.getcwd()
            self.module = self.target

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
        here, without running any package's code (raises LaunchError when it cannot be run)."""
        sys.argv = self.argv
        sys.modules["__main__"] = self.main
        if sys.path:
            sys.path[0] = self.path0
        else:
            sys.path.append(self.path0)
        if self.module == "__main__":
            self._find_main_module()
        elif self.module is not None:
            self._find_module(self.module)

    def _find_main_module(self) -> None:
        import runpy

        # The steps of `python FOLDER` before its __main__'s code: find it (no package to
        # import). Its code then runs in __main__ with the globals that runpy would give it.
        try:
            _name, module_spec, self.code = runpy._get_main_module_details(  # type: ignore[attr-defined]
                _ModuleNotRunnable
            )
        except _ModuleNotRunnable as error:
            raise LaunchError(str(error)) from None
        except BaseException as error:  # its code cannot be read: the program's failure
            self.pending = error
            return
        self.main.__dict__.update(_module_globals(module_spec))

    def _find_module(self, name: str) -> None:
        # `python -m MODULE` imports the module's packages, then finds it. Here it is found
        # without running any package's code: `execute` imports the packages, so that their
        # import is recorded as the program's work, as a script's own `import` is.
        found: dict[str, Any] = {}
        try:
            name, module_spec, self.code, self.pending = _module_details(name, found)
        except _ModuleNotRunnable as error:
            raise LaunchError(str(error)) from None
        self.module_spec = module_spec
        self.module_name = name
        self.globals = _module_globals(
            module_spec
        )  # the ModuleSpec's properties are not to be recorded
        self.packages = [
            (package, list(found[package].submodule_search_locations))
            for package in _packages_of(name)
            if package not in sys.modules
        ]

    def execute(self) -> None:
        """Run the program's code: the first statement to the last (raises what it raises)."""
        if self.module_spec is not None:
            self._import_packages()
        pending = self.pending
        if pending is not None:
            self.pending = None
            raise pending
        assert self.code is not None
        exec(self.code, self.main.__dict__)

    def _import_packages(self) -> None:
        """The steps of `python -m MODULE` before the module's code that belong to the program:
        its packages are imported (raising what their code raises), as `import` would from the
        program's first statement, then __main__ becomes the module."""
        module_spec = self.module_spec
        self.module_spec = None
        name = self.module_name
        if self.packages:
            # Called from this package's code: the recording shows the import's own frames
            # only, as for a script's `import PACKAGE`.
            __import__(self.packages[-1][0])
        existing = sys.modules.get(name)
        if (existing is not None and "." in name and not hasattr(existing, "__path__")) or any(
            _moved(package, locations) for package, locations in self.packages
        ):
            # A package's code changed where its modules are found, or imported the module
            # itself: found again as `python -m` would find it now (and warn).
            import runpy

            _name, module_spec, self.code = runpy._get_module_details(  # type: ignore[attr-defined]
                self.target, _ModuleNotRunnable
            )
            self.pending = None
            self.globals = _module_globals(module_spec)
        sys.argv[0] = module_spec.origin
        self.main.__dict__.update(self.globals)


class _ModuleNotRunnable(ImportError):
    """runpy's reason why a module cannot be run with -m."""


def _module_globals(module_spec: Any) -> dict[str, Any]:
    """The globals that runpy gives the module of `module_spec` run as __main__."""
    return {
        "__name__": "__main__",
        "__file__": module_spec.origin,
        "__cached__": module_spec.cached,
        "__doc__": None,
        "__loader__": module_spec.loader,
        "__package__": module_spec.parent,
        "__spec__": module_spec,
    }


def _packages_of(name: str) -> list[str]:
    """The packages that hold module `name`, outermost first: "a.b.c" is in "a" and "a.b"."""
    parts = name.split(".")[:-1]
    return [".".join(parts[: count + 1]) for count in range(len(parts))]


def _moved(package: str, locations: list[str]) -> bool:
    """Whether `package`, just imported, no longer finds its modules in `locations`."""
    path = getattr(sys.modules.get(package), "__path__", None)
    return path is None or (type(path) is list and path != locations)


def _module_details(name: str, found: dict[str, Any]) -> tuple[str, Any, Any, Any]:
    """What `python -m NAME` runs, found as runpy finds it but without importing any package:
    (the module's full name, its ModuleSpec, its code, what reading the code raised that is the
    program's failure). Raises _ModuleNotRunnable with runpy's message. `found` gets the ModuleSpec
    of each package on the way."""
    if name.startswith("."):
        raise _ModuleNotRunnable("Relative module names not supported")
    try:
        module_spec = _find_spec(name, found, outermost=True)
    except (ImportError, AttributeError, TypeError, ValueError) as error:
        message = "Error while finding module specification for {!r} ({}: {})"
        if name.endswith(".py"):
            message += f". Try using '{name[:-3]}' instead of '{name}' as the module name."
        raise _ModuleNotRunnable(message.format(name, type(error).__name__, error)) from error
    if module_spec is None:
        raise _ModuleNotRunnable(f"No module named {name}")
    if module_spec.submodule_search_locations is not None:
        if name == "__main__" or name.endswith(".__main__"):
            raise _ModuleNotRunnable("Cannot use package as __main__ module")
        found[name] = module_spec
        try:
            return _module_details(name + ".__main__", found)
        except _ModuleNotRunnable as error:
            raise _ModuleNotRunnable(
                f"{error}; {name!r} is a package and cannot be directly executed"
            ) from None
    loader = module_spec.loader
    if loader is None:
        raise _ModuleNotRunnable(f"{name!r} is a namespace package and cannot be executed")
    try:
        code = loader.get_code(name)
    except ImportError as error:
        raise _ModuleNotRunnable(format(error)) from error
    except BaseException as error:  # a syntax error: the program's, once its packages ran
        return name, module_spec, None, error
    if code is None:
        raise _ModuleNotRunnable(f"No code object available for {name}")
    return name, module_spec, code, None


def _find_spec(name: str, found: dict[str, Any], outermost: bool = False) -> Any:
    """The ModuleSpec of module `name` that `importlib.util.find_spec` would give once the packages
    holding it were imported (raising what it would raise), found without importing them."""
    import importlib.util

    package = name.rpartition(".")[0]
    if not package or name in sys.modules or (outermost and package in sys.modules):
        return importlib.util.find_spec(name)  # its packages are imported already (or none)
    if package in sys.modules:
        locations = getattr(sys.modules[package], "__path__", None)
    else:
        package_spec = found.get(package) or _find_spec(package, found)
        if package_spec is None:
            raise ModuleNotFoundError(f"No module named {package!r}", name=package)
        found[package] = package_spec
        locations = package_spec.submodule_search_locations
    if locations is None:
        if outermost:  # the package itself imports, but has no modules to find
            raise ModuleNotFoundError(
                f"__path__ attribute not found on {package!r} while trying to find {name!r}",
                name=name,
            )
        raise ModuleNotFoundError(f"No module named {name!r}; {package!r} is not a package")
    from importlib import _bootstrap

    try:
        return _bootstrap._find_spec(name, locations)  # type: ignore[attr-defined]
    except KeyError:
        # A namespace package: its path, as the import system makes it, needs its package
        # imported. Its folders are found as a plain list here.
        from importlib.machinery import PathFinder

        module_spec = PathFinder._get_spec(name, list(locations))  # type: ignore[attr-defined]
        if (
            module_spec is None
            or module_spec.loader is not None
            or not module_spec.submodule_search_locations
        ):
            raise
        return module_spec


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
