"""The package's import graph has no circle: every `import` and `from ... import` of every module
of python/quobe counts, inside functions and under TYPE_CHECKING too."""

from __future__ import annotations

import ast
from pathlib import Path

PACKAGE = Path(__file__).resolve().parents[1] / "python" / "quobe"


def module_name(path: Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports(path: Path, name: str, modules: set[str]) -> set[str]:
    """The package modules that `path` (the module `name`) imports, wherever the import
    statement stands."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found: set[str] = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.rsplit(".", node.level - 1)[0] if node.level > 1 else package
                base = f"{anchor}.{base}" if base else anchor
            # `from quobe.outputs import flame` imports the module quobe.outputs.flame.
            targets = [f"{base}.{alias.name}" for alias in node.names] + [base]
            targets = [t for t in targets if t in modules][:1] or [base]
        else:
            continue
        found.update(target for target in targets if target in modules and target != name)
    return found


def import_graph() -> dict[str, set[str]]:
    paths = sorted(PACKAGE.rglob("*.py"))
    modules = {module_name(path) for path in paths}
    return {module_name(path): imports(path, module_name(path), modules) for path in paths}


def cycles(graph: dict[str, set[str]]) -> list[set[str]]:
    """The strongly connected components of more than one module (Tarjan's algorithm)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[set[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in sorted(graph[node]):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            component = set()
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.add(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(component)

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def test_the_package_has_no_import_circle() -> None:
    graph = import_graph()
    assert {"quobe.cli", "quobe.commands.common", "quobe.outputs.base"} <= graph.keys()
    assert "quobe.commands.common" in graph["quobe.commands.stats"]
    assert cycles(graph) == []


def test_a_circle_is_found_wherever_its_imports_stand(tmp_path: Path) -> None:
    # A function-local import and one under TYPE_CHECKING close a circle as well as a top one.
    graph = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}
    assert cycles(graph) == [{"a", "b", "c"}]
    source = tmp_path / "mod.py"
    source.write_text(
        "TYPE_CHECKING = False\nif TYPE_CHECKING:\n    from quobe.walk import Tick\n"
        "def f():\n    from quobe.outputs import flame\n    import quobe.stats\n",
        encoding="utf-8",
    )
    modules = {"quobe.walk", "quobe.outputs", "quobe.outputs.flame", "quobe.stats"}
    assert imports(source, "quobe.mod", modules) == {
        "quobe.walk",
        "quobe.outputs.flame",
        "quobe.stats",
    }
