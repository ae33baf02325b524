# SPDX-License-Identifier: Apache-2.0
"""plovex-idl --python: typed modules of interfaces, used across processes and checked by mypy,
with whatever text the interface file holds kept inside their literals."""

import importlib.util
import os
import subprocess
import sys

import pytest

import plovex
from conftest import program

IDL_DIR = os.path.join(os.environ.get("PLOVEX_SOURCE_DIR", ""), "tests", "e2e")


def generate(out, *files):
    done = subprocess.run([program("plovex-idl"), "--python", "--out", str(out), *files],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return out


def load_module(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[path.stem] = module  # as an import does: dataclasses look their module up
    spec.loader.exec_module(module)
    return module


def test_a_typed_module_calls_the_generated_service_with_its_dataclasses(plovex_manager,
                                                                          tmp_path):
    generate(tmp_path, os.path.join(IDL_DIR, "every_type.idl"))
    everything = load_module(tmp_path / "test_IEverything.py")
    plovex_manager.spawn([program("interface-test-program"), "serve"], ready="ready")
    proxy = everything.IEverythingProxy(plovex_manager.get("everything"))
    value = everything.Everything(flag=True, small=-5, names=[None, "n"],
                                  points=[everything.Point(1, 2)],
                                  tree=everything.Tree(1, [everything.Tree(2, [])]))
    copy = proxy.same(value)
    assert type(copy) is everything.Everything and type(copy.tree.children[0]) is everything.Tree
    assert (copy.flag, copy.small, copy.names, copy.points, copy.tree) == \
        (True, -5, [None, "n"], [everything.Point(1, 2)], value.tree)
    assert everything.Everything().origin == everything.Point()  # zero values nest


def test_a_service_of_a_typed_module_serves_and_mypy_follows_the_types(plovex_manager,
                                                                        tmp_path):
    generate(tmp_path, os.path.join(IDL_DIR, "..", "..", "examples", "calculator.idl"))
    calculator = load_module(tmp_path / "example_ICalculator.py")

    class Calculator(calculator.ICalculatorService):
        def add(self, a, b):
            return a + b

    plovex_manager.add("typed", Calculator())
    proxy = calculator.ICalculatorProxy(plovex_manager.get("typed"))
    assert proxy.add(2, 3) == 5
    with pytest.raises(plovex.StatusError) as raised:
        proxy.multiply(2, 3)
    assert raised.value.status == plovex.UNKNOWN_TRANSACTION
    (tmp_path / "good.py").write_text(
        "import example_ICalculator as c\n\n\n"
        "class Calculator(c.ICalculatorService):\n"
        "    def add(self, a: int, b: int) -> int:\n"
        "        return a + b\n\n\n"
        "def total(proxy: c.ICalculatorProxy) -> int:\n"
        "    return proxy.add(2, 3) + proxy.divide(7, 2)\n")
    (tmp_path / "bad.py").write_text(
        "import example_ICalculator as c\n\n\n"
        "def total(proxy: c.ICalculatorProxy) -> str:\n"
        "    return proxy.add(\"2\", 3)\n")
    checked = {}
    for name in ("good.py", "bad.py"):
        checked[name] = subprocess.run(
            [sys.executable, "-m", "mypy", "--no-incremental", name], capture_output=True,
            text=True, timeout=240, cwd=tmp_path)
    assert checked["good.py"].returncode == 0, checked["good.py"].stdout
    assert checked["bad.py"].returncode == 1
    assert 'Argument 1 to "add" of "ICalculatorProxy" has incompatible type "str"' in \
        checked["bad.py"].stdout
    assert 'Incompatible return value type (got "int", expected "str")' in checked["bad.py"].stdout


def test_doc_text_and_file_names_stay_inside_literals(tmp_path):
    doc = 'ends """ and \\ here" + \'\nx = 1\u2028y\u202e\U0001f600 "quoted"'
    name = 'o"dd\\ \u00e9.idl'
    lines = "\n".join("/// " + line for line in doc.split("\n"))
    (tmp_path / name).write_text(
        "package odd;\n" + lines + "\ninterface odd.IOdd {\n    " + lines.replace("\n", "\n    ") +
        "\n    1: ping(s16 text) -> (s16 answer);\n}\n")
    generate(tmp_path / "out", str(tmp_path / name))
    text = (tmp_path / "out" / "odd_IOdd.py").read_text()
    assert text.isascii()
    module = load_module(tmp_path / "out" / "odd_IOdd.py")
    assert module.IOddProxy.__doc__ == doc and module.IOddProxy.ping.__doc__ == doc
    assert [line for line in text.splitlines() if line.startswith("x = 1")] == []


def test_constants_reach_the_interface_its_classes_and_the_typed_module(tmp_path):
    (tmp_path / "consts.idl").write_text(
        "package k;\n"
        "interface k.IConsts {\n"
        "    /// The most items.\n"
        "    const u32 MAX_ITEMS = 0xffffffff;\n"
        "    const i64 LOW = -9223372036854775808;\n"
        "    const bool ON = true;\n"
        "    const s16 GREETING = \"h\u00e9llo\";\n"
        "    1: ping() -> ();\n"
        "}\n")
    expected = {"MAX_ITEMS": 2**32 - 1, "LOW": -2**63, "ON": True, "GREETING": "h\u00e9llo"}
    described = subprocess.run([program("plovex-idl"), "--json", str(tmp_path / "consts.idl")],
                               capture_output=True, text=True, timeout=30, check=True).stdout
    consts = plovex.interfaces.parse_description(described)["k.IConsts"]
    generate(tmp_path / "out", str(tmp_path / "consts.idl"))
    module = load_module(tmp_path / "out" / "k_IConsts.py")
    for name, value in expected.items():
        for holder in (consts, consts.Proxy, consts.Service, module.IConstsProxy,
                       module.IConstsService):
            assert getattr(holder, name) == value and type(getattr(holder, name)) is type(value)
    # The description query's JSON carries them too, and reads back to the same.
    _, text = consts.description()
    again = plovex.interfaces.parse_description(text)["k.IConsts"]
    assert {name: v[0] for name, v in again.constants.items()} == expected
    for bad in ('"MAX_ITEMS", "type": "u32", "value": -1', '"ON", "type": "bool", "value": 1'):
        with pytest.raises(ValueError):
            plovex.interfaces.parse_description(
                '{"name": "k.IBad", "methods": [], "constants": [{"name": ' + bad + '}]}')
