# SPDX-License-Identifier: Apache-2.0
"""Typed proxies and services from interface descriptions: every type across processes, the
status of each bad request, and peers that know more or less of an interface than each other."""

import hashlib
import json
import sys

import pytest

import plovex

AllTypes = plovex.interface("test.IAllTypes")
Entry = AllTypes.Entry
Box = AllTypes.Box


@pytest.fixture
def alltypes(plovex_manager, python_service):
    python_service("alltypes", "alltypes")
    return plovex.proxy(plovex_manager.get("alltypes"))


@pytest.mark.parametrize("method, args", [
    ("scalars", (False, 0, 0, 0)),
    ("scalars", (True, -2**31, 2**32 - 1, -2**63)),
    ("scalars", (True, 2**31 - 1, 0, 2**63 - 1)),
    ("texts", ("", None, b"")),
    ("texts", ("x" * 100000, "", bytes(range(256)) * 40)),
    ("texts", ("Grüße \U0001f600 \ud800", "maybe", b"\x00")),
    ("entries", ([],)),
    ("entries", ([Entry(1, 2, 3, "+"), Entry()],)),
    ("entries", ([Entry(i, -i, 0, str(i)) for i in range(2000)],)),
    ("nested", ([], Box())),
    ("nested", ([[None, "a"], [], [""]], Box("label", Entry(1, 1, 2, "+"), ["t", "u"]))),
])
def test_values_of_every_type_come_back_as_sent(alltypes, method, args):
    result = getattr(alltypes, method)(*args)
    if len(args) == 1:
        assert result == args[0]  # one output: the value itself
    else:
        assert tuple(result) == args
        assert tuple(result) == tuple(getattr(result, name) for name in result._fields)


def test_references_travel_through_a_third_process(alltypes, plovex_manager, examples):
    echo = plovex.proxy(plovex_manager.get("echo"))       # served by the C++ examples
    mine = plovex.LocalObject("test.IMine")               # an object of this process
    back = alltypes.references(echo, None, mine)
    assert back.echo == echo and back.echo.echo("hello") == "hello"
    assert back.maybe is None
    assert back.any.local is mine
    with pytest.raises(TypeError):
        alltypes.references(None, None, None)          # example.IEcho may not be null


def test_results_are_named_tuples_and_one_way_calls_return_none(alltypes):
    assert alltypes.divide(7, 2) == (3, 1)
    assert alltypes.divide(7, 2).remainder == 1
    assert alltypes.note("hi") is None
    with pytest.raises(plovex.StatusError) as raised:
        alltypes.divide(1, 0)
    assert raised.value.status == plovex.BAD_VALUE


def request(code, *write, token="test.IAllTypes"):
    parcel = plovex.Parcel().write_interface_token(token)
    for step in write:
        step(parcel)
    return code, parcel


@pytest.mark.parametrize("code, parcel, status", [
    (*request(99), plovex.UNKNOWN_TRANSACTION),
    (*request(1, token="test.IOther"), plovex.BAD_VALUE),
    (*request(3, lambda p: p.write_i32(1000)), plovex.BAD_VALUE),          # a list count too big
    (*request(3, lambda p: p.write_i32(-2)), plovex.BAD_VALUE),
    (*request(3, lambda p: p.write_i32(1).write_i32(400)), plovex.BAD_VALUE),  # a record size
    (*request(3, lambda p: p.write_i32(1).write_i32(-5)), plovex.BAD_VALUE),
    (*request(5, lambda p: p.write_binder(None)), plovex.BAD_VALUE),       # a null IEcho
    (*request(2, lambda p: p.write_i32(5)), plovex.BAD_VALUE),             # a short string
])
def test_a_bad_request_gets_its_status(plovex_manager, python_service, code, parcel, status):
    python_service("alltypes", "alltypes")
    with pytest.raises(plovex.StatusError) as raised:
        plovex_manager.get("alltypes").transact(code, parcel)
    assert raised.value.status == status


def test_a_missing_input_is_bad_value_and_extra_data_is_ignored(alltypes):
    binder = alltypes.binder
    with pytest.raises(plovex.StatusError) as raised:
        binder.transact(1, plovex.Parcel().write_interface_token("test.IAllTypes")
                        .write_bool(True))
    assert raised.value.status == plovex.BAD_VALUE
    reply = binder.transact(7, plovex.Parcel().write_interface_token("test.IAllTypes")
                            .write_i32(9).write_i32(4).write_s16("extra"))
    assert [reply.read_i32(), reply.read_i32(), reply.available] == [2, 1, 0]


def test_a_reply_that_lacks_an_output_is_bad_value(plovex_manager, mock):
    mock("short", "test.IAllTypes", {7: lambda data: plovex.Parcel().write_i32(3)})
    with pytest.raises(plovex.StatusError) as raised:
        plovex.proxy(plovex_manager.get("short")).divide(7, 2)
    assert raised.value.status == plovex.BAD_VALUE


def test_service_methods_answer_with_the_status_they_raise(plovex_manager, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    class Partial(AllTypes.Service):
        def scalars(self, *args):
            raise RuntimeError("a bug")

        def divide(self, a, b):
            return 1  # two outputs expected

    plovex_manager.add("partial", Partial())
    partial = plovex.proxy(plovex_manager.get("partial"))
    for call, status in [(lambda: partial.scalars(True, 1, 2, 3), plovex.INVALID_OPERATION),
                         (lambda: partial.divide(1, 1), plovex.INVALID_OPERATION),
                         (lambda: partial.texts("", None, b""), plovex.UNKNOWN_TRANSACTION)]:
        with pytest.raises(plovex.StatusError) as raised:
            call()
        assert raised.value.status == status
    assert [type(r.exc_value) for r in reported] == [RuntimeError, TypeError]


def write_description(path, fields, more_methods=()):
    put = {"code": 1, "name": "put", "oneway": False, "doc": "",
           "in": [{"name": "item", "type": "test.Item"}],
           "out": [{"name": "item", "type": "test.Item"}]}
    document = {"name": "test.IStore", "doc": "", "methods": [put, *more_methods],
                "records": [{"name": "test.Item", "doc": "", "fields": fields}]}
    path.write_text(json.dumps(document))
    return plovex.interface(str(path))


@pytest.fixture
def old_and_new(tmp_path):
    # The new interface has two more fields at the end of its record, and one more method.
    old = write_description(tmp_path / "old.json",
                            [{"name": "a", "type": "i32"}, {"name": "name", "type": "s16"}])
    count = {"code": 2, "name": "count", "oneway": False, "doc": "", "in": [],
             "out": [{"name": "count", "type": "i32"}]}
    new = write_description(tmp_path / "new.json",
                            [{"name": "a", "type": "i32"}, {"name": "name", "type": "s16"},
                             {"name": "tags", "type": "list<s16>"}, {"name": "b", "type": "i64"}],
                            [count])
    return old, new


def test_an_old_service_and_a_new_client_understand_each_other(plovex_manager, old_and_new):
    old, new = old_and_new

    class OldStore(old.Service):
        def put(self, item):
            return old.Item(item.a + 1, item.name + "!")

    plovex_manager.add("store", OldStore())
    store = new.Proxy(plovex_manager.get("store"))
    # The new fields are skipped by the old service, and come back as zero values.
    assert store.put(new.Item(1, "x", ["t"], 7)) == new.Item(2, "x!", [], 0)
    with pytest.raises(plovex.StatusError) as raised:
        store.count()
    assert raised.value.status == plovex.UNKNOWN_TRANSACTION


def test_a_new_service_and_an_old_client_understand_each_other(plovex_manager, old_and_new):
    old, new = old_and_new
    seen = []

    class NewStore(new.Service):
        def put(self, item):
            seen.append(item)
            return new.Item(item.a, item.name, ["tag"] * 3, 2**40)

    plovex_manager.add("store", NewStore())
    store = old.Proxy(plovex_manager.get("store"))
    assert store.put(old.Item(5, "y")) == old.Item(5, "y")
    assert seen == [new.Item(5, "y", [], 0)]


def test_descriptions_are_found_by_name_or_path(tmp_path, monkeypatch):
    assert plovex.interface("example.ICalculator").method("divide").code == 3
    with pytest.raises(LookupError):
        plovex.interface("test.INowhere")
    document = {"interfaces": [{"name": "a.IOne", "methods": []}, {"name": "a.ITwo", "methods": []}],
                "records": []}
    (tmp_path / "both.json").write_text(json.dumps(document))
    with pytest.raises(LookupError):
        plovex.interface(str(tmp_path / "both.json"))
    assert plovex.interface(str(tmp_path / "both.json"), name="a.ITwo").name == "a.ITwo"
    (tmp_path / "a.IThree.json").write_text(json.dumps({"name": "a.IThree", "methods": []}))
    monkeypatch.setenv("PLOVEX_INTERFACES", str(tmp_path))
    assert plovex.interface("a.IThree").name == "a.IThree"


def test_a_proxy_for_an_undescribed_interface_is_a_lookup_error(plovex_manager):
    plovex_manager.add("plain", plovex.LocalObject("test.IUndescribed"))
    with pytest.raises(LookupError):
        plovex.proxy(plovex_manager.get("plain"))


def test_mangled_requests_are_answered_bad_value_never_anything_else(monkeypatch):
    # Valid requests of every method, cut short, with bytes changed, and with int32 values put
    # in, given to the service in this process: each is answered OK or BAD_VALUE, and nothing
    # escapes the decoder as another exception.
    import random
    import services

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    binder = services.AllTypes().binder
    samples = {"scalars": (True, -5, 7, 2**40), "texts": ("text", None, b"raw"),
               "entries": ([Entry(1, 2, 3, "+")] * 3,), "nested": ([["a", None]], Box("b")),
               "divide": (7, 2)}
    chooser = random.Random(21)
    for name, args in samples.items():
        method = AllTypes.method(name)
        valid = plovex.Parcel().write_interface_token(AllTypes.name)
        method.write_inputs(valid, args)
        for _ in range(300):
            data = bytearray(valid.data)
            for _ in range(chooser.randint(1, 3)):
                change = chooser.choice(["cut", "flip", "insert"])
                at = chooser.randrange(len(data) + 1)
                if change == "cut":
                    del data[at:]
                elif change == "flip" and at < len(data):
                    data[at] = chooser.randrange(256)
                else:
                    value = chooser.choice([-1, -2, 0, 1, 2**31 - 1, 0x40000000])
                    data[at:at] = value.to_bytes(4, "little", signed=True)
            try:
                binder.transact(method.code, plovex.Parcel(bytes(data)))
            except plovex.StatusError as error:
                assert error.status == plovex.BAD_VALUE, bytes(data).hex()
    assert reported == []


def test_a_python_service_answers_the_description_query(alltypes):
    reply = alltypes.binder.transact(0x5F445343)
    digest, text = reply.read_s16(), reply.read_bytes()
    assert reply.available == 0
    assert digest == "sha256:" + hashlib.sha256(text).hexdigest()
    document = json.loads(text)
    assert (document["version"], document["name"]) == (2, "test.IAllTypes")
    # It stands alone: read back, it makes the same interface, and what it refers to is in it.
    again = plovex.interfaces.parse_description(text)["test.IAllTypes"]
    assert [(m.code, m.name, m.oneway, [c.schema() for _, c in m.inputs + m.outputs])
            for m in again.methods] == \
        [(m.code, m.name, m.oneway, [c.schema() for _, c in m.inputs + m.outputs])
         for m in AllTypes.methods]
    assert sorted(r["name"] for r in document["records"]) == ["test.Box", "test.Entry"]
    assert [i["name"] for i in document["interfaces"]] == ["example.IEcho"]
    assert [(f["name"], f["type"]) for f in next(r for r in document["records"]
                                                 if r["name"] == "test.Box")["fields"]] == \
        [("label", {"kind": "s16"}), ("entry", {"kind": "record", "name": "test.Entry"}),
         ("tags", {"kind": "list", "element": {"kind": "s16"}})]


def test_an_object_without_a_description_answers_unknown_transaction(plovex_manager, mock):
    mock("plain", "test.IPlain", {1: lambda data: None})
    with pytest.raises(plovex.StatusError) as raised:
        plovex_manager.get("plain").transact(0x5F445343)
    assert raised.value.status == plovex.UNKNOWN_TRANSACTION
