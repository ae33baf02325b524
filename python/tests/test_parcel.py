# SPDX-License-Identifier: Apache-2.0
"""plovex.Parcel on its own: the bytes each writer lays down, reads back, and reads that fail."""

import pytest

import plovex


def hexed(parcel):
    return parcel.data.hex(" ")


@pytest.mark.parametrize("write, expected", [
    (lambda p: p.write_i32(7), "07 00 00 00"),
    (lambda p: p.write_i32(-1), "ff ff ff ff"),
    (lambda p: p.write_u32(2**32 - 1), "ff ff ff ff"),
    (lambda p: p.write_i64(-2), "fe ff ff ff ff ff ff ff"),
    (lambda p: p.write_bool(True), "01 00 00 00"),
    (lambda p: p.write_s16("hi"), "02 00 00 00 68 00 69 00 00 00 00 00"),
    (lambda p: p.write_s16(""), "00 00 00 00 00 00 00 00"),
    (lambda p: p.write_s16(None), "ff ff ff ff"),
    (lambda p: p.write_null_s16(), "ff ff ff ff"),
    (lambda p: p.write_s16("\U0001f600"), "02 00 00 00 3d d8 00 de 00 00 00 00"),
    (lambda p: p.write_interface_token("a"), "01 00 00 00 61 00 00 00"),
    (lambda p: p.write_bytes(b"abcde"), "05 00 00 00 61 62 63 64 65 00 00 00"),
    (lambda p: p.write_bytes(b""), "00 00 00 00"),
    (lambda p: p.write_binder(None), " ".join(["00"] * 16)),
    (lambda p: p.write_raw(b"\x01\x02"), "01 02"),
])
def test_writers_lay_down_the_platform_encoding(write, expected):
    assert hexed(write(plovex.Parcel())) == expected


@pytest.mark.parametrize("type_, value", [
    ("i32", -2**31), ("i32", 2**31 - 1), ("u32", 0), ("u32", 2**32 - 1),
    ("i64", -2**63), ("i64", 2**63 - 1), ("bool", False), ("bool", True),
    ("s16", ""), ("s16", "Grüße \U0001f600"), ("s16", "\ud800 lone"),
    ("bytes", b""), ("bytes", bytes(range(256))),
])
def test_each_value_reads_back_as_written(type_, value):
    parcel = getattr(plovex.Parcel(), "write_" + type_)(value).write_i32(99)
    assert getattr(parcel, "read_" + type_)() == value
    assert parcel.read_i32() == 99
    assert parcel.available == 0


def test_the_null_string_reads_as_none_or_as_empty():
    parcel = plovex.Parcel().write_s16(None).write_s16(None).write_s16("x")
    assert parcel.read_nullable_s16() is None
    assert parcel.read_s16() == ""
    assert parcel.read_nullable_s16() == "x"


@pytest.mark.parametrize("type_, value, error", [
    ("i32", 2**31, ValueError), ("i32", -2**31 - 1, ValueError), ("u32", -1, ValueError),
    ("i64", 2**63, ValueError), ("i32", "7", TypeError), ("i32", True, TypeError),
    ("s16", 7, TypeError), ("binder", 7, TypeError),
])
def test_values_that_do_not_fit_their_type_are_refused(type_, value, error):
    parcel = plovex.Parcel()
    with pytest.raises(error):
        getattr(parcel, "write_" + type_)(value)
    assert len(parcel) == 0


@pytest.mark.parametrize("content, read", [
    (b"", "read_i32"),
    (b"\x01\x00", "read_i32"),
    (b"\x01\x00\x00\x00", "read_i64"),
    (b"\x05\x00\x00\x00ab", "read_s16"),
    (b"\x05\x00\x00\x00ab", "read_nullable_s16"),
    (b"\x08\x00\x00\x00abcd", "read_bytes"),
    (b"\xfe\xff\xff\xff", "read_bytes"),
    (bytes(16), "read_binder"),   # sixteen bytes, but no object record written there
])
def test_a_read_that_does_not_fit_raises_bad_value_and_the_parcel_stays_failed(content, read):
    parcel = plovex.Parcel(content)
    with pytest.raises(plovex.StatusError) as raised:
        getattr(parcel, read)()
    assert raised.value.status == plovex.BAD_VALUE
    assert parcel.status == plovex.BAD_VALUE
    parcel.position = 0
    if len(content) >= 4:
        with pytest.raises(plovex.StatusError):
            parcel.read_i32()  # it would fit, but the parcel failed already


def test_a_binder_travels_in_an_object_record():
    local = plovex.LocalObject("test.ILocal")
    parcel = plovex.Parcel().write_i32(1).write_binder(local).write_binder(None)
    assert len(parcel) == 36
    assert parcel.read_i32() == 1
    read = parcel.read_binder()
    assert read == local.binder and read.local is local
    assert parcel.read_binder() is None


def test_the_printed_form_is_the_tools():
    parcel = plovex.Parcel().write_i32(7).write_i32(2).write_raw(b"h\0i\0")
    assert str(parcel) == ("Parcel(12 bytes)\n"
                           "  00000000  07 00 00 00 02 00 00 00  68 00 69 00"
                           "              |........h.i.|")
    assert str(plovex.Parcel()) == "Parcel(0 bytes)"


def test_enforce_interface_compares_the_token():
    assert plovex.Parcel().write_interface_token("a.B").enforce_interface("a.B")
    assert not plovex.Parcel().write_interface_token("a.B").enforce_interface("a.C")
    assert not plovex.Parcel().write_null_s16().enforce_interface("")


def test_status_errors_name_their_status():
    error = plovex.StatusError(plovex.DEAD_OBJECT, "call")
    assert (error.status, error.name, str(error)) == (-32, "DEAD_OBJECT", "call: DEAD_OBJECT (-32)")
    assert plovex.StatusError(-1234).name is None
    assert issubclass(plovex.TimeoutError, TimeoutError)
    with pytest.raises(ValueError):
        plovex.StatusError(0)
