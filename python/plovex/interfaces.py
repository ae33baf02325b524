# SPDX-License-Identifier: Apache-2.0
"""Typed proxies and service base classes, made from the JSON descriptions of interfaces.

    ICalculator = plovex.interface("example.ICalculator")
    calc = ICalculator.Proxy(manager.get("calculator"))   # or plovex.proxy(binder)
    calc.add(2, 3)                                        # 5

    class Calculator(ICalculator.Service):
        def add(self, a, b):
            return a + b

A description is what `plovex-idl --json FILE` prints ({"interfaces": [...], "records": [...]})
or what is installed as share/plovex/interfaces/NAME.json (one interface, with the records it
uses). interface(NAME) looks for NAME.json in the folders of $PLOVEX_INTERFACES (separated by
':'), then share/plovex/interfaces under the prefix this package is installed in, then
/usr/share/plovex/interfaces.

Each type is encoded as docs/interfaces.md lays it out: a request is the interface token, then
the inputs in order; a reply the outputs in order. A request that lacks an input, or a reply
that lacks an output, does not decode; data after the last one is ignored. A record carries
its byte count first, so that either side may know more fields than the other (those past the
count get their zero value). A decoding failure is StatusError BAD_VALUE: raised to the caller
of a proxy, answered as the status by a service.

What comes from a peer is checked before anything is built of it: a list's count against the
bytes that remain, a record's size against its data, records nested at most MAX_RECORD_DEPTH
(64) deep, as the C++ codec reads them, and one request or reply makes at most one record or
list per 4 bytes of its data plus MAX_DECODED_EXTRA (65536), zero values of missing fields
included. A descriptor that a service answers is a name, never a path: proxy() looks it up by
name only, once it is a well-formed qualified name.
"""

import collections
import dataclasses
import enum
import hashlib
import inspect
import json
import keyword
import os
import pathlib
import re
import stat
import struct
import threading
from typing import Any, Dict, List, Optional, Tuple, Union

from . import _plovex
from .errors import StatusError

BAD_VALUE = _plovex.BAD_VALUE
UNKNOWN_TRANSACTION = _plovex.UNKNOWN_TRANSACTION
# The description query: answered with the digest (String16) and the JSON description (bytes).
INTERFACE_DESCRIPTION_CODE = 0x5F445343

_I32 = (-2**31, 2**31 - 1)


MAX_RECORD_DEPTH = 64
MAX_DECODED_EXTRA = 65536
MAX_DESCRIPTION_BYTES = 1 << 20
MAX_DESCRIPTION_NESTING = 64

# A qualified name as interface files write one: NAME { "." NAME }.
_QUALIFIED = re.compile(r"[A-Za-z][A-Za-z0-9_]{0,127}(?:\.[A-Za-z][A-Za-z0-9_]{0,127})*")
_MAX_NAME = 1024


_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]{0,127}")


def _checked_name(text):
    if not isinstance(text, str) or _NAME.fullmatch(text) is None:
        raise ValueError(f"{text!r} is not a name")
    return text


def is_qualified_name(text: object) -> bool:
    """Whether `text` is a qualified name (example.ICalculator) as interface files write one."""
    return (isinstance(text, str) and len(text) <= _MAX_NAME
            and _QUALIFIED.fullmatch(text) is not None)


def _padded(length):
    return (length + 3) & ~3


def _bad(what):
    return StatusError(BAD_VALUE, what)


class _Budget:
    """What one decode may still make: records nested so deep, and so many records and lists."""

    __slots__ = ("depth", "left")

    def __init__(self, parcel):
        self.depth = 0
        self.left = MAX_DECODED_EXTRA + len(parcel) // 4

    def spend(self, what):
        self.left -= 1
        if self.left < 0:
            raise _bad(f"more records and lists than the data could hold ({what})")

    def enter(self, what):
        self.depth += 1
        if self.depth > MAX_RECORD_DEPTH:
            raise _bad(f"records nested deeper than {MAX_RECORD_DEPTH} ({what})")
        self.spend(what)


# --- codecs: one per type string ----------------------------------------------------------------
# Each has write(parcel, value), read(parcel), size(value) (the bytes write appends, for a
# record's count), zero() and min_size (the fewest bytes a value takes, for a list's count).

class _Scalar:
    def __init__(self, name, write, read, zero, size):
        self.name, self.write, self.read_plain = name, write, read
        self.read = lambda parcel, budget: read(parcel)
        self._zero = zero
        self.min_size = size
        self._size = size

    def zero(self, budget=None):
        return self._zero

    def schema(self):
        return {"kind": self.name}

    def size(self, value):
        return self._size


def _write_bool(parcel, value):
    parcel.write_bool(bool(value))


_F32 = struct.Struct("<f")
_U32 = struct.Struct("<I")
_F64 = struct.Struct("<d")
_I64 = struct.Struct("<q")


def _write_f32(parcel, value):
    # The IEEE 754 binary32 bits; a number past its range is an error, as a Python float that
    # does not fit an f32 cannot be sent as what it is.
    parcel.write_u32(_U32.unpack(_F32.pack(float(value)))[0])


def _read_f32(parcel):
    return _F32.unpack(_U32.pack(parcel.read_u32()))[0]


def _write_f64(parcel, value):
    parcel.write_i64(_I64.unpack(_F64.pack(float(value)))[0])


def _read_f64(parcel):
    return _F64.unpack(_I64.pack(parcel.read_i64()))[0]


_SCALARS = {
    "bool": _Scalar("bool", _write_bool, _plovex.Parcel.read_bool, False, 4),
    "i32": _Scalar("i32", _plovex.Parcel.write_i32, _plovex.Parcel.read_i32, 0, 4),
    "u32": _Scalar("u32", _plovex.Parcel.write_u32, _plovex.Parcel.read_u32, 0, 4),
    "i64": _Scalar("i64", _plovex.Parcel.write_i64, _plovex.Parcel.read_i64, 0, 8),
    "f32": _Scalar("f32", _write_f32, _read_f32, 0.0, 4),
    "f64": _Scalar("f64", _write_f64, _read_f64, 0.0, 8),
}


def _utf16_units(text):
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


class _String:
    min_size = 4

    def __init__(self, nullable):
        self.nullable = nullable
        self.name = "s16?" if nullable else "s16"

    def write(self, parcel, value):
        if value is None and not self.nullable:
            raise TypeError("s16 may not be None (s16? may)")
        parcel.write_s16(value)

    def read(self, parcel, budget):
        return parcel.read_nullable_s16() if self.nullable else parcel.read_s16()

    def zero(self, budget=None):
        return None if self.nullable else ""

    def schema(self):
        return {"kind": "s16", "nullable": True} if self.nullable else {"kind": "s16"}

    def size(self, value):
        return 4 if value is None else 4 + _padded((_utf16_units(value) + 1) * 2)


class _Bytes:
    name = "bytes"
    min_size = 4

    def write(self, parcel, value):
        parcel.write_bytes(bytes(value))

    def read(self, parcel, budget):
        return parcel.read_bytes()

    def zero(self, budget=None):
        return b""

    def schema(self):
        return {"kind": "bytes"}

    def size(self, value):
        return 4 + _padded(len(value))


class _Reference:
    """binder (which may always be null), or an interface (a typed proxy when its description is
    found), with '?' when it may be null."""

    min_size = 16

    def __init__(self, interface_name, nullable):
        self.interface_name = interface_name  # None for `binder`
        self.nullable = nullable
        self.name = interface_name + ("?" if nullable else "") if interface_name else "binder"

    def write(self, parcel, value):
        if value is None and not self.nullable:
            raise TypeError(f"{self.name} may not be None")
        parcel.write_binder(value)

    def read(self, parcel, budget):
        binder = parcel.read_binder()
        if binder is None:
            if not self.nullable:
                raise _bad(f"a null reference for {self.name}")
            return None
        if self.interface_name is None:
            return binder
        found = _find(self.interface_name)
        return found.Proxy(binder) if found is not None else binder

    def zero(self, budget=None):
        return None

    def schema(self):
        if self.interface_name is None:
            return {"kind": "binder"}
        made = {"kind": "interface", "name": self.interface_name}
        if self.nullable:
            made["nullable"] = True
        return made

    def size(self, value):
        return 16


class _Enum:
    """An enum: an int32 read as its IntEnum member, or as the number itself when no
    enumerator names it (a newer writer's value, kept and passed on as it is)."""

    min_size = 4

    def __init__(self, source):
        self.name = source["name"]
        self.source = source
        values = []
        for value in source.get("values", []):
            number = value["value"]
            if not isinstance(number, int) or isinstance(number, bool) or \
                    not _I32[0] <= number <= _I32[1]:
                raise ValueError(f"{self.name}: {number!r} is not an int32")
            values.append((_checked_name(value["name"]), number))
        self.cls = enum.IntEnum(self.name.rsplit(".", 1)[-1], values) if values else None
        if self.cls is not None:
            self.cls.__qualname__ = self.name
            self.cls.__module__ = "plovex.interfaces"
            self.cls.__doc__ = source.get("doc") or None
        self._members = {int(member): member for member in self.cls} if self.cls else {}

    def write(self, parcel, value):
        parcel.write_i32(int(value))

    def read(self, parcel, budget):
        number = parcel.read_i32()
        return self._members.get(number, number)

    def zero(self, budget=None):
        return self._members.get(0, 0)

    def schema(self):
        return {"kind": "enum", "name": self.name}

    def size(self, value):
        return 4


class _List:
    min_size = 4

    def __init__(self, element):
        self.element = element
        self.name = f"list<{element.name}>"

    def write(self, parcel, value):
        parcel.write_i32(len(value))
        write = self.element.write
        for item in value:
            write(parcel, item)

    def read(self, parcel, budget):
        budget.spend(self.name)
        count = parcel.read_i32()
        if count == -1:
            return []
        if count < 0 or count * self.element.min_size > parcel.available:
            raise _bad(f"a list count of {count} that the data cannot hold")
        element = self.element
        if isinstance(element, _Scalar):
            read = element.read_plain
            return [read(parcel) for _ in range(count)]
        read = element.read
        return [read(parcel, budget) for _ in range(count)]

    def zero(self, budget=None):
        if budget is not None:
            budget.spend(self.name)
        return []

    def schema(self):
        return {"kind": "list", "element": self.element.schema()}

    def size(self, value):
        return 4 + sum(self.element.size(item) for item in value)


class _Record:
    min_size = 4

    def __init__(self, name):
        self.name = name
        self.fields = []  # [(field name, codec)], filled once every record is known
        self.cls = None

    def write(self, parcel, value):
        parcel.write_i32(self.size(value) - 4)
        for field, codec in self.fields:
            codec.write(parcel, getattr(value, field))

    def read(self, parcel, budget):
        budget.enter(self.name)
        length = parcel.read_i32()
        if length < 0 or length > parcel.available:
            raise _bad(f"a record size of {length} for {self.name}")
        end = parcel.position + length
        values = []
        for field, codec in self.fields:
            if parcel.position >= end:
                values.append(codec.zero(budget))  # a field the writer did not know
                continue
            values.append(codec.read(parcel, budget))
            if parcel.position > end:
                raise _bad(f"{self.name}.{field} runs past the record's size")
        parcel.position = end  # past the fields this reader does not know
        budget.depth -= 1
        return self.cls(*values)

    def zero(self, budget=None):
        if budget is None:
            return self.cls()
        budget.enter(self.name)
        made = self.cls(*[codec.zero(budget) for _, codec in self.fields])
        budget.depth -= 1
        return made

    def schema(self):
        return {"kind": "record", "name": self.name}

    def size(self, value):
        return 4 + sum(codec.size(getattr(value, field)) for field, codec in self.fields)


def _split_type(text):
    text = text.strip()
    if text.startswith("list<") and text.endswith(">"):
        return "list", text[5:-1]
    return "name", text


class _Document:
    """The records of one description, and the codecs of the types that name them."""

    def __init__(self, records, enums=()):
        self.enums = {}
        for source in enums:
            if not is_qualified_name(source["name"]):
                raise ValueError(f"{source['name']!r} is not a qualified name")
            self.enums[source["name"]] = _Enum(source)
        self.records = {}
        self.sources = {record["name"]: record for record in records}
        for record in records:
            self.records[record["name"]] = _Record(record["name"])
        for record in records:
            codec = self.records[record["name"]]
            codec.source = record
            codec.fields = [(_field_name(f["name"]), self.codec(f["type"]))
                            for f in record.get("fields", [])]
            codec.cls = _record_class(record, codec)
            codec.cls.__doc__ = record.get("doc") or None

    def codec(self, text):
        if isinstance(text, dict):
            return self._codec_of_object(text)
        kind, inner = _split_type(text)
        if kind == "list":
            return _List(self.codec(inner))
        if inner in _SCALARS:
            return _SCALARS[inner]
        if inner in ("s16", "s16?"):
            return _String(inner == "s16?")
        if inner == "bytes":
            return _Bytes()
        if inner == "binder":
            return _Reference(None, True)  # any object, or none
        if inner in self.records:
            return self.records[inner]
        if inner in self.enums:
            return self.enums[inner]
        nullable = inner.endswith("?")
        name = inner[:-1] if nullable else inner
        if not name or not all(part.isidentifier() for part in name.split(".")):
            raise ValueError(f"unknown type {text!r}")
        return _Reference(name, nullable)


    def _codec_of_object(self, value):
        # Version 2: {"kind": "list", "element": {...}}, {"kind": "record", "name": "a.R"}, ...
        kind = value["kind"]
        nullable = value.get("nullable", False) is True
        if kind == "list":
            return _List(self.codec(value["element"]))
        if kind in _SCALARS:
            return _SCALARS[kind]
        if kind == "s16":
            return _String(nullable)
        if kind == "bytes":
            return _Bytes()
        if kind == "binder":
            return _Reference(None, True)
        name = value.get("name")
        if kind == "record" and name in self.records:
            return self.records[name]
        if kind == "enum" and name in self.enums:
            return self.enums[name]
        if kind == "interface" and is_qualified_name(name):
            return _Reference(name, nullable)
        raise ValueError(f"unknown type {value!r}")


def _field_name(name):
    _checked_name(name)
    return name + "_" if keyword.iskeyword(name) else name


def _record_class(record, codec):
    short = record["name"].rsplit(".", 1)[-1]
    fields = []
    for field, field_codec in codec.fields:
        fields.append((field, object, dataclasses.field(default_factory=field_codec.zero)))
    cls = dataclasses.make_dataclass(short, fields, slots=True)
    cls.__qualname__ = record["name"]
    cls.__module__ = "plovex.interfaces"
    return cls


# --- methods, proxies, services -----------------------------------------------------------------

class Method:
    """One method of an interface: its code, name, inputs and outputs."""

    def __init__(self, description, document, interface_name=""):
        self.code = int(description["code"])
        self.interface_name = interface_name
        self.name = _checked_name(description["name"])
        self.oneway = bool(description.get("oneway", False))
        self.doc = description.get("doc", "")
        self.inputs = [(_field_name(p["name"]), document.codec(p["type"]))
                       for p in description.get("in", [])]
        self.outputs = [(_field_name(p["name"]), document.codec(p["type"]))
                        for p in description.get("out", [])]
        # The names as the description writes them (a Python keyword gets a "_" above).
        self.written_names = ([p["name"] for p in description.get("in", [])],
                              [p["name"] for p in description.get("out", [])])
        self.signature = inspect.Signature(
            [inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD) for n, _ in self.inputs])
        self.result = (collections.namedtuple(f"{self.name}_result", [n for n, _ in self.outputs],
                                              rename=True)
                       if len(self.outputs) > 1 else None)

    def __repr__(self):
        def listed(names, values):
            return ", ".join(f"{name}: {codec.name}" for name, (_, codec) in zip(names, values))

        inputs, outputs = self.written_names
        oneway = "oneway " if self.oneway else ""
        return (f"<method {oneway}{self.interface_name}.{self.name}"
                f"({listed(inputs, self.inputs)}) -> ({listed(outputs, self.outputs)})>")

    def write_inputs(self, parcel, values):
        for (_, codec), value in zip(self.inputs, values):
            codec.write(parcel, value)

    def read_values(self, parcel, values):
        # A value missing at the end fails its read: BAD_VALUE, like any bad encoding.
        budget = _Budget(parcel)
        return [codec.read(parcel, budget) for _, codec in values]

    def write_outputs(self, parcel, result):
        if not self.outputs:
            return
        if len(self.outputs) == 1:
            result = (result,)
        elif len(result) != len(self.outputs):
            raise TypeError(f"{self.name} must return {len(self.outputs)} values, not "
                            f"{len(result)}")
        for (_, codec), value in zip(self.outputs, result):
            codec.write(parcel, value)

    def wrap_outputs(self, values):
        if not self.outputs:
            return None
        if len(self.outputs) == 1:
            return values[0]
        return self.result(*values)


class Interface:
    """An interface from its description: its methods, a Proxy class and a Service base."""

    # Classes made at run time: a checker knows them as Any (plovex-idl --python writes a
    # module that types them).
    Proxy: Any
    Service: Any
    name: str
    doc: str
    methods: "List[Method]"
    records: "Dict[str, type]"
    enums: "Dict[str, type]"
    constants: "Dict[str, Tuple[Union[bool, int, str], Any, str]]"

    def __init__(self, description, document):
        self.name = description["name"]
        self.doc = description.get("doc", "")
        self.methods = [Method(m, document, self.name) for m in description.get("methods", [])]
        self.constants = _constants(description, document)
        self.records = {name: codec.cls for name, codec in document.records.items()}
        self.enums = {name: codec.cls for name, codec in document.enums.items()
                      if codec.cls is not None}
        self._document = document
        self._description = None  # (digest, JSON bytes), made when first asked for
        self._by_code = {m.code: m for m in self.methods}
        self.Proxy = _proxy_class(self)
        self.Service = _service_class(self)

    def description(self) -> Tuple[str, bytes]:
        """(digest, JSON bytes): this interface's description as it answers the description
        query, standing alone (version 2, with every record and interface it refers to,
        transitively, of those whose descriptions are known here)."""
        if self._description is None:
            text = json.dumps(_standalone(self), ensure_ascii=True, separators=(",", ":"))
            data = text.encode("ascii")
            self._description = ("sha256:" + hashlib.sha256(data).hexdigest(), data)
        return self._description

    def use_record(self, name: str, cls: type) -> None:
        """Makes `cls` the class that records named `name` are read into and made as (a
        dataclass with the record's fields in order, as a typed module of plovex-idl writes)."""
        codec = self._document.records[name]
        fields = [f.name for f in dataclasses.fields(cls)]
        if fields != [field for field, _ in codec.fields]:
            raise TypeError(f"{cls.__name__} has the fields {fields}, the record {name} "
                            f"{[field for field, _ in codec.fields]}")
        codec.cls = cls
        self.records[name] = cls

    def method(self, name: str) -> "Method":
        for method in self.methods:
            if method.name == name:
                return method
        raise KeyError(name)

    def __getattr__(self, name):
        # A constant by its name, a record or an enum by its short name: ICalculator.Entry.
        constants = self.__dict__.get("constants", {})
        if name in constants:
            return constants[name][0]
        for table in ("records", "enums"):
            for qualified, cls in self.__dict__.get(table, {}).items():
                if qualified.rsplit(".", 1)[-1] == name:
                    return cls
        raise AttributeError(name)

    def __repr__(self):
        return f"<plovex.Interface {self.name}>"


_CONSTANT_RANGES = {"i32": _I32, "u32": (0, 2**32 - 1), "i64": (-2**63, 2**63 - 1)}


def _constants(description, document):
    """The interface's constants by name: a bool, an int within its type, or a str."""
    made = {}
    for constant in description.get("constants", []):
        name = _checked_name(constant["name"])
        codec = document.codec(constant["type"])
        value = constant["value"]
        kind = codec.name
        if kind == "bool" and isinstance(value, bool):
            pass
        elif kind in _CONSTANT_RANGES and isinstance(value, int) and not isinstance(value, bool):
            low, high = _CONSTANT_RANGES[kind]
            if not low <= value <= high:
                raise ValueError(f"the constant {name} = {value} is not a {kind}")
        elif kind == "s16" and isinstance(value, str):
            pass
        else:
            raise ValueError(f"the constant {name} is not a {kind}: {value!r}")
        made[name] = (value, codec, constant.get("doc", ""))
    return made


def _method_object(method):
    def parameters(names, codecs):
        return [{"name": name, "type": codec.schema()} for name, (_, codec) in zip(names, codecs)]

    return {"code": method.code, "name": method.name, "oneway": method.oneway, "doc": method.doc,
            "in": parameters(method.written_names[0], method.inputs),
            "out": parameters(method.written_names[1], method.outputs)}


def _standalone(subject):
    """The version 2 description of `subject`, with what it refers to, transitively."""
    records, interfaces, enums = {}, {}, {}
    pending = [codec for method in subject.methods for _, codec in method.inputs + method.outputs]
    while pending:
        codec = pending.pop()
        if isinstance(codec, _Enum):
            enums[codec.name] = codec
        elif isinstance(codec, _List):
            pending.append(codec.element)
        elif isinstance(codec, _Record):
            if codec.name not in records:
                records[codec.name] = codec
                pending.extend(field for _, field in codec.fields)
        elif isinstance(codec, _Reference) and codec.interface_name is not None:
            name = codec.interface_name
            if name != subject.name and name not in interfaces:
                other = _find(name)
                interfaces[name] = other
                if other is not None:
                    pending.extend(c for m in other.methods for _, c in m.inputs + m.outputs)

    def record_object(codec):
        source = codec.source
        fields = [{"name": field["name"], "type": field_codec.schema(),
                   "doc": field.get("doc", "")}
                  for field, (_, field_codec) in zip(source.get("fields", []), codec.fields)]
        return {"name": codec.name, "doc": source.get("doc", ""), "fields": fields}

    def interface_object(interface):
        return {"name": interface.name, "doc": interface.doc,
                "methods": [_method_object(m) for m in interface.methods],
                "constants": [{"name": name, "type": codec.schema(), "value": value,
                               "doc": doc}
                              for name, (value, codec, doc) in interface.constants.items()]}

    made = {"version": 2}
    made.update(interface_object(subject))
    made["records"] = [record_object(records[name]) for name in sorted(records)]
    if enums:
        made["enums"] = [{"name": name, "doc": enums[name].source.get("doc", ""),
                          "values": [{"name": v["name"], "value": v["value"],
                                      "doc": v.get("doc", "")}
                                     for v in enums[name].source.get("values", [])]}
                         for name in sorted(enums)]
    made["interfaces"] = [interface_object(interfaces[name]) for name in sorted(interfaces)
                          if interfaces[name] is not None]
    return made


def _proxy_method(interface, method):
    descriptor = interface.name
    signature = method.signature
    code, oneway = method.code, method.oneway
    inputs = method.inputs

    def call(self, *args, **kwargs):
        if kwargs or len(args) != len(inputs):
            args = signature.bind(*args, **kwargs).args
        request = _plovex.Parcel()
        request.write_interface_token(descriptor)
        method.write_inputs(request, args)
        reply = self.binder.transact(code, request, oneway=oneway, timeout=self.timeout)
        if oneway:
            return None
        return method.wrap_outputs(method.read_values(reply, method.outputs))

    call.__name__ = method.name
    call.__qualname__ = f"{interface.name}.Proxy.{method.name}"
    call.__doc__ = method.doc or None
    call.__signature__ = inspect.Signature(
        [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)] +
        list(signature.parameters.values()))
    return call


def _proxy_class(interface):
    def __init__(self, binder, timeout=None):
        self.binder = binder.binder  # a Binder, or whatever holds one
        self.timeout = timeout

    def __eq__(self, other):
        return isinstance(other, type(self)) and other.binder == self.binder

    def __hash__(self):
        return hash(self.binder)

    def __repr__(self):
        return f"<{interface.name} proxy {self.binder!r}>"

    namespace = {"__init__": __init__, "__eq__": __eq__, "__hash__": __hash__,
                 "__repr__": __repr__, "descriptor": interface.name, "interface": interface,
                 "__doc__": interface.doc or None, "_plovex_proxy": True}
    for name, (value, _, _) in interface.constants.items():
        namespace[name] = value
    for method in interface.methods:
        namespace[method.name] = _proxy_method(interface, method)
    return type(interface.name.rsplit(".", 1)[-1] + "Proxy", (), namespace)


def _service_class(interface):
    from . import LocalObject  # the package defines it before it imports this module

    by_code = interface._by_code

    def on_transact(self, code, data, reply, flags):
        method = by_code.get(code)
        if method is None:
            if code == INTERFACE_DESCRIPTION_CODE and reply is not None:
                digest, text = interface.description()
                reply.write_s16(digest).write_bytes(text)
                return None
            return UNKNOWN_TRANSACTION
        if not data.enforce_interface(interface.name):
            return BAD_VALUE
        args = method.read_values(data, method.inputs)
        result = getattr(self, method.name)(*args)
        if reply is not None:
            method.write_outputs(reply, result)
        return None

    def unimplemented(name):
        def method(self, *args):
            raise StatusError(UNKNOWN_TRANSACTION, f"{interface.name}.{name} is not implemented")
        method.__name__ = name
        return method

    namespace = {"descriptor": interface.name, "interface": interface,
                 "on_transact": on_transact, "__doc__": interface.doc or None}
    for name, (value, _, _) in interface.constants.items():
        namespace[name] = value
    for method in interface.methods:
        namespace[method.name] = unimplemented(method.name)
    return type(interface.name.rsplit(".", 1)[-1] + "Service", (LocalObject,), namespace)


# --- finding descriptions -----------------------------------------------------------------------

_lock = threading.RLock()
_known = {}  # name -> Interface


def search_path() -> List[str]:
    """The folders interface(NAME) looks in, in order."""
    folders = [p for p in os.environ.get("PLOVEX_INTERFACES", "").split(os.pathsep) if p]
    # PREFIX/lib/python3/dist-packages/plovex/interfaces.py -> PREFIX/share/plovex/interfaces
    here = pathlib.Path(__file__).resolve()
    if here.parents[1].name in ("dist-packages", "site-packages"):
        folders.append(str(here.parents[4] / "share" / "plovex" / "interfaces"))
    folders.append("/usr/share/plovex/interfaces")
    return folders


def _read_description_file(path):
    """The bytes of a description file: opened without blocking and read only when it is a
    regular file of at most MAX_DESCRIPTION_BYTES."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0)
    fd = os.open(path, flags)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise ValueError(f"{path} is not a regular file")
        if info.st_size > MAX_DESCRIPTION_BYTES:
            raise ValueError(f"{path} holds more than {MAX_DESCRIPTION_BYTES} bytes")
        chunks, total = [], 0
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            total += len(chunk)
            if total > MAX_DESCRIPTION_BYTES:
                raise ValueError(f"{path} holds more than {MAX_DESCRIPTION_BYTES} bytes")
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


def _nesting(value):
    """How deep lists and objects nest in a parsed JSON value (walked without recursion)."""
    deepest, stack = 0, [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, dict):
            items = item.values()
        elif isinstance(item, list):
            items = item
        else:
            continue
        deepest = max(deepest, depth)
        if deepest > MAX_DESCRIPTION_NESTING:
            break
        stack.extend((child, depth + 1) for child in items)
    return deepest


def parse_description(text: Union[str, bytes],
                      origin: str = "a description") -> Dict[str, "Interface"]:
    """The Interfaces a JSON description (str or bytes) defines, by name; ValueError naming
    `origin` when it is not one. Nothing is kept: load() and interface() keep what they read."""
    try:
        document = json.loads(text)
    except RecursionError:
        raise ValueError(f"{origin}: nested deeper than {MAX_DESCRIPTION_NESTING}") from None
    except ValueError as error:
        raise ValueError(f"{origin}: not JSON: {error}") from None
    if _nesting(document) > MAX_DESCRIPTION_NESTING:
        raise ValueError(f"{origin}: nested deeper than {MAX_DESCRIPTION_NESTING}")
    try:
        return _build(document)
    except (KeyError, TypeError, AttributeError, IndexError, ValueError) as error:
        raise ValueError(f"{origin}: not a description of interfaces: {error!r}") from None


def _build(document):
    if not isinstance(document, dict):
        raise TypeError("the description is not a JSON object")
    if "name" in document:
        # One interface's description: its records, and (version 2) the interfaces it uses.
        interfaces = [document] + list(document.get("interfaces", []))
        records = list(document.get("records", []))
        enums = list(document.get("enums", []))
    else:
        interfaces, records = list(document["interfaces"]), list(document.get("records", []))
        enums = list(document.get("enums", []))
        imported = document.get("imported", {})
        interfaces += list(imported.get("interfaces", []))
        records += list(imported.get("records", []))
        enums += list(imported.get("enums", []))
        # Records a description of one interface carries along, as the installed files do.
        known = {r["name"] for r in records}
        for one in interfaces:
            for record in one.get("records", []):
                if record["name"] not in known:
                    records.append(record)
                    known.add(record["name"])
    for definition in interfaces + records:
        if not is_qualified_name(definition["name"]):
            raise ValueError(f"{definition['name']!r} is not a qualified name")
    shared = _Document(records, enums)
    return {d["name"]: Interface(d, shared) for d in interfaces}


def load(path: "Union[str, os.PathLike[str]]") -> Dict[str, "Interface"]:
    """Reads a description file and returns the Interfaces it defines, by name."""
    made = parse_description(_read_description_file(path), os.fspath(path))
    with _lock:
        _known.update(made)
    return made


def _find(name):
    """The Interface called `name` (a qualified name, checked by the caller), or None."""
    with _lock:
        if name in _known:
            return _known[name]
        for folder in search_path():
            candidate = os.path.join(folder, name + ".json")
            try:
                made = load(candidate)
            except FileNotFoundError:
                continue
            if name in made:
                return made[name]
        return None


def _is_path(spec):
    return not isinstance(spec, str) or os.sep in spec or spec.endswith(".json")


def interface(name_or_path: "Union[str, os.PathLike[str]]",
              name: Optional[str] = None) -> "Interface":
    """The Interface named `name_or_path` (found as described above), or the one that the
    description file at `name_or_path` (a path-like object, or text holding a '/' or ending in
    '.json') defines (`name` chooses among several). LookupError when there is no description
    of it; ValueError when the name is not a qualified name or the file not a description."""
    if _is_path(name_or_path):
        spec = os.fspath(name_or_path)
        made = load(spec)
        if name is not None:
            if name not in made:
                raise LookupError(f"{spec} does not describe {name}")
            return made[name]
        if len(made) != 1:
            raise LookupError(f"{spec} describes {len(made)} interfaces: name one of "
                              f"{sorted(made)}")
        return next(iter(made.values()))
    return _interface_named(name_or_path)


def _interface_named(name):
    if not is_qualified_name(name):
        raise ValueError(f"{name!r} is not a qualified interface name")
    found = _find(name)
    if found is None:
        raise LookupError(f"no description of {name} in {':'.join(search_path())}")
    return found


def proxy(binder: Any, timeout: Optional[float] = None) -> Any:
    """A typed proxy for `binder`, of the interface its descriptor names; a proxy given is
    returned as it is. LookupError when that interface has no description."""
    if binder is None:
        raise TypeError("plovex.proxy needs a Binder (or a proxy), not None")
    if getattr(binder, "_plovex_proxy", False):
        return binder
    if not isinstance(binder, _plovex.Binder):
        raise TypeError(f"plovex.proxy needs a Binder (or a proxy), not {type(binder).__name__}")
    descriptor = binder.descriptor()
    if not is_qualified_name(descriptor):
        raise LookupError(f"the service's descriptor {descriptor[:200]!r} is not an interface "
                          "name")
    return _interface_named(descriptor).Proxy(binder, timeout=timeout)
