"""The package's face: every public name documented, and the compiled module's
names, methods and properties all in its stubs (and no stub without them)."""

from __future__ import annotations

import ast
import inspect
import pathlib

import pytest

import pel
from pel import _pel

STUBS = pathlib.Path(pel.__file__).with_name("_pel.pyi")


def stub_names() -> dict[str, set[str]]:
    """Module-level names of the stubs, and each stub class's members."""
    tree = ast.parse(STUBS.read_text())
    names: dict[str, set[str]] = {"": set()}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[""].add(node.name)
            names[node.name] = {item.name for item in node.body
                                if isinstance(item, ast.FunctionDef)}
        elif isinstance(node, ast.FunctionDef):
            names[""].add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target,
                                                             ast.Name):
            names[""].add(node.target.id)
    return names


def public(names: list[str]) -> set[str]:
    return {name for name in names
            if not name.startswith("_") or name in ("__enter__", "__exit__")}


def test_the_stubs_name_what_the_module_has() -> None:
    stubs = stub_names()
    aliases = {"WritableBuffer", "ReadableBuffer"}
    assert public(dir(_pel)) == stubs[""] - aliases
    for name in ("RegService", "Board", "Shell", "BoardInfo", "ServiceInfo"):
        members = public(dir(getattr(_pel, name))) - public(dir(object))
        assert members == stubs[name] - {"__init__"}, name


@pytest.mark.parametrize("name", sorted(pel.__all__))
def test_every_public_name_is_documented(name: str) -> None:
    value = getattr(pel, name)
    if isinstance(value, (int, tuple, float)):
        return        # constants: documented where they are defined
    assert inspect.getdoc(value), name
    if inspect.isclass(value):
        for member, attribute in vars(value).items():
            if not member.startswith("_"):
                assert inspect.getdoc(attribute), f"{name}.{member}"
