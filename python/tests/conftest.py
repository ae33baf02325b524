# SPDX-License-Identifier: Apache-2.0
import os
import sys

import pytest

pytest_plugins = ["plovex.testing"]

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("PLOVEX_BIN_DIR", "")
SANITIZED = os.environ.get("PLOVEX_SANITIZE") == "1"


def program(name):
    return os.path.join(BIN, name)


@pytest.fixture
def python_service(plovex_manager):
    """python_service(KIND, NAME, threads=1): services.py in a process of its own, ready."""
    def start(kind, name, threads=1):
        return plovex_manager.spawn(
            [sys.executable, os.path.join(HERE, "services.py"), "--threads", str(threads), kind,
             name], ready="ready")
    return start


@pytest.fixture
def examples(plovex_manager):
    """The C++ example services (calculator, echo), in a process of their own, ready."""
    return plovex_manager.spawn([program("plovex-examples")], ready="ready")
