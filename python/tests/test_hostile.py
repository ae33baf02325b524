# SPDX-License-Identifier: Apache-2.0
"""What a hostile peer sends the typed layer: descriptors that are no names, records nested past
the limit, and requests whose few bytes would make a great many objects."""

import json
import os
import sys
import time

import pytest

import plovex
from plovex import interfaces

NESTING = {
    "name": "test.INesting", "doc": "",
    "methods": [{"code": 1, "name": "depth", "oneway": False, "doc": "",
                 "in": [{"name": "tree", "type": "test.Tree"}],
                 "out": [{"name": "depth", "type": "i32"}]},
                {"code": 2, "name": "boxes", "oneway": False, "doc": "",
                 "in": [{"name": "boxes", "type": "list<test.Box>"}],
                 "out": [{"name": "count", "type": "i32"}]},
                {"code": 3, "name": "tree", "oneway": False, "doc": "",
                 "in": [], "out": [{"name": "tree", "type": "test.Tree"}]}],
    "records": [
        {"name": "test.Tree", "doc": "",
         "fields": [{"name": "children", "type": "list<test.Tree>"}]},
        {"name": "test.Empty", "doc": "", "fields": [{"name": "n", "type": "i32"}]},
        {"name": "test.Box", "doc": "",
         "fields": [{"name": "inner", "type": "test.Empty"},
                    {"name": "more", "type": "list<i32>"}]}],
}


@pytest.fixture
def nesting(tmp_path):
    path = tmp_path / "test.INesting.json"
    path.write_text(json.dumps(NESTING))
    return plovex.interface(str(path))


def deep_tree(depth):
    """The bytes of a Tree nested `depth` records deep, each holding one child but the last."""
    inner = (4).to_bytes(4, "little") + (0).to_bytes(4, "little")  # size 4, no children
    for _ in range(depth - 1):
        body = (1).to_bytes(4, "little") + inner
        inner = len(body).to_bytes(4, "little") + body
    return inner


@pytest.fixture
def served(plovex_manager, nesting, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    class Nesting(nesting.Service):
        def depth(self, tree):
            depth = 0
            while tree is not None:
                depth += 1
                tree = tree.children[0] if tree.children else None
            return depth

        def boxes(self, boxes):
            return len(boxes)

    plovex_manager.add("nesting", Nesting())
    return plovex_manager.get("nesting"), reported


@pytest.mark.parametrize("depth, answer", [
    (1, 1),
    (64, 64),
    (65, plovex.BAD_VALUE),
    (1000, plovex.BAD_VALUE),
])
def test_records_nest_at_most_64_deep_in_a_request(served, depth, answer):
    binder, reported = served
    request = plovex.Parcel().write_interface_token("test.INesting").write_raw(deep_tree(depth))
    if answer == plovex.BAD_VALUE:
        with pytest.raises(plovex.StatusError) as raised:
            binder.transact(1, request)
        assert raised.value.status == plovex.BAD_VALUE
    else:
        assert binder.transact(1, request).read_i32() == answer
    assert reported == []  # refused as bad data, with no traceback


@pytest.mark.parametrize("depth", [65, 1000])
def test_a_reply_nested_too_deep_is_bad_value_to_the_proxy(plovex_manager, mock, nesting, depth):
    mock("deep", "test.INesting", {3: lambda data: plovex.Parcel(deep_tree(depth))})
    with pytest.raises(plovex.StatusError) as raised:
        nesting.Proxy(plovex_manager.get("deep")).tree()
    assert raised.value.status == plovex.BAD_VALUE


def test_a_request_makes_no_more_records_than_its_bytes_can_hold(served):
    binder, _ = served
    # An empty Box is 4 bytes that would become three objects (a Box, its Empty, its list).
    limit = 1 << 20

    def boxes(count):
        return (plovex.Parcel().write_interface_token("test.INesting").write_i32(count)
                .write_raw(b"\x00\x00\x00\x00" * count))

    with pytest.raises(plovex.StatusError) as raised:
        binder.transact(2, boxes(limit // 4 - 16))
    assert raised.value.status == plovex.BAD_VALUE
    # As many as the bytes may hold, each sent whole, decode.
    box = (12).to_bytes(4, "little") + (4).to_bytes(4, "little") + bytes(4) + bytes(4)
    count = 20000
    request = (plovex.Parcel().write_interface_token("test.INesting").write_i32(count)
               .write_raw(box * count))
    assert binder.transact(2, request).read_i32() == count


class Answers(plovex.LocalObject):
    """An object of this process whose descriptor the test chooses."""

    def on_transact(self, code, data, reply, flags):
        return plovex.UNKNOWN_TRANSACTION


@pytest.mark.parametrize("descriptor", [
    "/dev/zero", "fifo.json", "../../../etc/passwd", "example/../../x", "example.ICalculator/",
    "a..b", ".hidden", "", "x" * 2000, "example.I Calc", "a.b\n",
])
def test_a_descriptor_is_looked_up_as_a_name_and_never_opened(tmp_path, monkeypatch,
                                                                descriptor):
    os.mkfifo(tmp_path / "fifo.json")
    monkeypatch.chdir(tmp_path)  # a relative path would find the FIFO here
    opened = []
    real_open = os.open
    monkeypatch.setattr(os, "open", lambda path, *a, **k: opened.append(path) or
                        real_open(path, *a, **k))
    binder = Answers(descriptor).binder
    with pytest.raises(LookupError):
        plovex.proxy(binder)
    # Only NAME.json in the search folders, for a descriptor that is a well-formed name.
    folders = interfaces.search_path()
    assert all(os.path.dirname(path) in folders and os.path.basename(path) == descriptor + ".json"
               for path in opened)


@pytest.mark.parametrize("make, message", [
    (lambda path: os.mkfifo(path), "not a regular file"),
    (lambda path: path.write_bytes(b" " * (interfaces.MAX_DESCRIPTION_BYTES + 1)), "more than"),
    (lambda path: path.write_text("[" * 65 + "]" * 65), "deeper than"),
    (lambda path: path.write_text("[" * 100000 + "]" * 100000), "deeper than"),
    (lambda path: path.write_text('{"name": "../x", "methods": []}'), "not a qualified name"),
    (lambda path: path.write_text('{"name": "test.IBad", "methods": [{"code": "x"}]}'),
     "not a description"),
])
def test_a_description_file_is_read_only_when_regular_bounded_and_well_formed(
        tmp_path, monkeypatch, make, message):
    make(tmp_path / "test.IBad.json")
    monkeypatch.setenv("PLOVEX_INTERFACES", str(tmp_path))
    started = time.monotonic()
    for spec in ("test.IBad", str(tmp_path / "test.IBad.json")):
        with pytest.raises(ValueError, match=message):
            plovex.interface(spec)
    assert time.monotonic() - started < 10  # a guard against a hang, not a timing
