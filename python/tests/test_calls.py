# SPDX-License-Identifier: Apache-2.0
"""Python clients of C++ services: raw transactions, typed proxies, statuses and deadlines."""

import builtins
import math

import pytest

import plovex

CALC = "example.ICalculator"


def request(*values, token=CALC):
    parcel = plovex.Parcel().write_interface_token(token)
    for value in values:
        parcel.write_i32(value)
    return parcel


def test_a_raw_transaction_reaches_the_cpp_calculator(plovex_manager, examples):
    calculator = plovex_manager.get("calculator")
    assert calculator.descriptor() == CALC
    reply = calculator.transact(2, request(6, 7))
    assert reply.read_i32() == 42
    assert reply.available == 0


@pytest.mark.parametrize("code, values, token, status", [
    (3, (1, 0), CALC, plovex.BAD_VALUE),                 # division by zero
    (1, (2**31 - 1, 1), CALC, plovex.BAD_VALUE),         # past int32
    (1, (2,), CALC, plovex.BAD_VALUE),                   # an argument missing
    (1, (2, 3), "example.IEcho", plovex.BAD_VALUE),      # another interface's token
    (9, (), CALC, plovex.UNKNOWN_TRANSACTION),
])
def test_a_failed_call_raises_the_status_it_got(plovex_manager, examples, code, values, token,
                                                status):
    calculator = plovex_manager.get("calculator")
    with pytest.raises(plovex.StatusError) as raised:
        calculator.transact(code, request(*values, token=token))
    assert raised.value.status == status
    assert raised.value.name == plovex.status_name(status)
    assert not isinstance(raised.value, builtins.TimeoutError)


def test_the_typed_proxy_calls_the_cpp_calculator(plovex_manager, examples):
    calc = plovex.proxy(plovex_manager.get("calculator"))
    assert type(calc).descriptor == CALC
    assert calc.add(2, 3) == 5
    assert calc.multiply(a=-6, b=7) == -42
    assert calc.divide(-7, 2) == -3
    with pytest.raises(plovex.StatusError) as raised:
        calc.divide(1, 0)
    assert raised.value.status == plovex.BAD_VALUE
    with pytest.raises(TypeError):
        calc.add(1)
    with pytest.raises(ValueError):
        calc.add(2**31, 0)


def test_a_deadline_raises_timeout_error(plovex_manager, python_service):
    python_service("slow", "slow")
    slow = plovex_manager.get("slow")
    with pytest.raises(plovex.TimeoutError) as raised:
        slow.transact(1, plovex.Parcel().write_s16("test.ISlow").write_i32(3000), timeout=0.05)
    assert raised.value.status == plovex.TIMED_OUT
    assert isinstance(raised.value, plovex.StatusError)
    assert isinstance(raised.value, builtins.TimeoutError)
    # The same call with room to finish, and with no deadline at all.
    quick = plovex.Parcel().write_s16("test.ISlow").write_i32(1)
    assert slow.transact(1, quick, timeout=20).read_i32() == 0
    assert slow.transact(1, quick, timeout=math.inf).read_i32() == 0


@pytest.mark.parametrize("timeout", [0, -1, float("nan")])
def test_a_deadline_must_be_positive(plovex_manager, examples, timeout):
    with pytest.raises(ValueError):
        plovex_manager.get("calculator").transact(1, request(1, 2), timeout=timeout)


def test_a_one_way_call_returns_none_at_once(plovex_manager, python_service):
    python_service("slow", "slow")
    slow = plovex_manager.get("slow")
    assert slow.transact(1, plovex.Parcel().write_s16("").write_i32(1), oneway=True) is None


def test_calls_from_many_python_threads_share_the_connection(plovex_manager, examples):
    import concurrent.futures
    calc = plovex.proxy(plovex_manager.get("calculator"))
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        sums = list(pool.map(lambda i: calc.add(i, i), range(400)))
    assert sums == [2 * i for i in range(400)]
