# SPDX-License-Identifier: Apache-2.0
"""Python against the C++ code that plovex-idl generates, from the same interface files
(tests/e2e/every_type.idl, store_v1.idl, store_v2.idl): a Python proxy of the generated
services, the generated proxy of a Python service, and a Python object called by generated
C++ through a third process."""

import dataclasses
import json
import math
import os
import struct
import subprocess
import sys

import pytest

import plovex
from conftest import program

IDL_DIR = os.path.join(os.environ.get("PLOVEX_SOURCE_DIR", ""), "tests", "e2e")


def describe(tmp_path, name):
    """The description plovex-idl --json gives of tests/e2e/NAME.idl, loaded."""
    done = subprocess.run([program("plovex-idl"), "--json", os.path.join(IDL_DIR, name + ".idl")],
                          capture_output=True, text=True, timeout=30, check=True)
    path = tmp_path / (name + ".json")
    path.write_text(done.stdout)
    return {i.name: i for i in plovex.interfaces.load(str(path)).values()}


@pytest.fixture
def generated(plovex_manager):
    """interface-test-program serve: the generated test.IEverything and compat.IStore (v1)."""
    return plovex_manager.spawn([program("interface-test-program"), "serve"], ready="ready")


def test_a_python_proxy_round_trips_every_type_through_the_generated_service(
        plovex_manager, generated, tmp_path):
    everything = describe(tmp_path, "every_type")["test.IEverything"]
    Everything, Point, Tree = (everything.records[f"test.{n}"] for n in
                               ("Everything", "Point", "Tree"))
    proxy = everything.Proxy(plovex_manager.get("everything"))
    mine = plovex.LocalObject("test.IRelay")
    values = [
        Everything(),
        Everything(flag=True, small=-2**31, count=2**32 - 1, big=-2**63, text="Grüße \U0001f600",
                   maybe="", blob=bytes(range(256)), numbers=[2**31 - 1, -1],
                   names=[None, "", "n"], switches=[True, False], points=[Point(1, -1)] * 3,
                   grid=[[], [2**63 - 1]], origin=Point(5, 6),
                   tree=Tree(1, [Tree(2, [Tree(3, [])]), Tree(4, [])]), any=mine, relay=None),
    ]
    for value in values:
        copy = proxy.same(value)
        assert copy.any == (value.any.binder if value.any is not None else None)
        assert dataclass_fields(copy, skip="any") == dataclass_fields(value, skip="any")
    assert tuple(proxy.scalars(True, -7, 7, 2**40)) == (True, -7, 7, 2**40)
    assert tuple(proxy.strings("x" * 5000, None, b"")) == ("x" * 5000, None, b"")


def test_numbers_of_both_widths_round_trip_through_the_generated_service(
        plovex_manager, generated, tmp_path):
    new_types = describe(tmp_path, "new_types")["test.INewTypes"]
    Reals = new_types.records["test.Reals"]
    proxy = new_types.Proxy(plovex_manager.get("new-types"))
    f32_max = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]
    for narrow, wide in [(0.0, 0.0), (0.1, 0.1), (-f32_max, sys.float_info.max),
                         (float("inf"), float("-inf")), (5e-45, 5e-324)]:
        sent = (narrow, wide, [narrow, -narrow], Reals(narrow, wide))
        got = proxy.reals(*sent)
        narrow32 = struct.unpack("<f", struct.pack("<f", narrow))[0]  # what an f32 holds
        assert tuple(got) == (narrow32, wide, [narrow32, -narrow32], Reals(narrow32, wide))
    nan = proxy.reals(float("nan"), float("nan"), [], Reals())
    assert math.isnan(nan.narrow2) and math.isnan(nan.wide2)


def test_enums_round_trip_by_member_and_an_unknown_value_as_its_number(
        plovex_manager, generated, tmp_path):
    new_types = describe(tmp_path, "new_types")["test.INewTypes"]
    Color, Palette = new_types.enums["test.Color"], new_types.records["test.Palette"]
    proxy = new_types.Proxy(plovex_manager.get("new-types"))
    for one, others in [(Color.RED, [Color.BLUE, Color.GREEN]), (7, [-2**31, Color.BLUE])]:
        got = proxy.colors(one, Palette(one, others))
        assert tuple(got) == (one, Palette(one, others))
        assert [type(v) for v in got.palette2.others] == [type(v) for v in others]
    zero = proxy.colors(0, Palette())
    assert zero.one2 == 0 and type(zero.one2) is int  # 0 names no enumerator of Color
    assert [m.name for m in Color] == ["RED", "GREEN", "BLUE"] and Color.BLUE == -3


def dataclass_fields(value, skip):
    return {f.name: getattr(value, f.name) for f in dataclasses.fields(value) if f.name != skip}


def test_the_generated_proxy_calls_a_python_service(plovex_manager, tmp_path):
    # The Python service speaks the newer interface; the generated client, the older one.
    store = describe(tmp_path, "store_v2")["compat.IStore"]
    items = []

    class Store(store.Service):
        def put(self, item):
            items.append(item)
            return len(items)

        def get(self, index):
            if not 0 <= index < len(items):
                raise plovex.StatusError(plovex.BAD_VALUE)
            return items[index]

    plovex_manager.add("pystore", Store())
    done = subprocess.run([program("interface-test-program"), "store-v1", "pystore"],
                          capture_output=True, text=True, timeout=30)
    assert (done.stdout, done.returncode) == ("count 1\nitem 7 seven\n", 0)
    assert items == [store.records["compat.Item"](7, "seven", [], store.records["compat.Where"]())]


def test_generated_cpp_calls_a_python_object_it_was_handed(plovex_manager, generated, tmp_path):
    # This process hands its IRelay to the generated service, which keeps it; another process
    # fetches it from there and calls it, all on generated C++: three processes, one Python.
    described = describe(tmp_path, "every_type")

    class Relay(described["test.IRelay"].Service):
        def relay(self, value):
            return value + 1000

    everything = described["test.IEverything"].Proxy(plovex_manager.get("everything"))
    relay = Relay()
    everything.keep(relay)
    plovex.start_thread_pool(2)
    done = subprocess.run([program("interface-test-program"), "relay", "5"],
                          capture_output=True, text=True, timeout=30)
    assert (done.stdout, done.returncode) == ("result 1005\n", 0)
    assert everything.callBack(relay, 7) == 1007
