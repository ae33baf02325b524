# SPDX-License-Identifier: Apache-2.0
"""A memory check, not a timing: 100,000 typed calls grow the process by less than 1 MiB."""

import os

import pytest

import plovex
from conftest import SANITIZED

CALLS = 100_000


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' allocator keeps freed memory on purpose")
def test_a_hundred_thousand_calls_leave_the_process_the_size_it_was(plovex_manager, examples):
    calc = plovex.proxy(plovex_manager.get("calculator"))
    for i in range(5000):  # the caches and free lists of the first calls
        calc.add(i, 1)
    before = resident_bytes()
    for i in range(CALLS):
        assert calc.add(i, 1) == i + 1
    grown = resident_bytes() - before
    assert grown < 1024 * 1024, f"grew by {grown} bytes over {CALLS} calls"
