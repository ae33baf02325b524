# SPDX-License-Identifier: Apache-2.0
"""The exceptions of plovex: a failed call raises StatusError, a deadline TimeoutError."""

import builtins
from typing import Optional


def status_name(status: int) -> Optional[str]:
    """The platform's name of `status` ("OK", "BAD_VALUE", ...), or None for another value."""
    from . import _plovex  # loaded by the package once this module is

    return _plovex.status_name(int(status))


class StatusError(Exception):
    """A transaction or a request to the manager failed with `status` (an int, never 0).

    `name` is the platform's name of the status ("DEAD_OBJECT"), or None for a value that is
    not one of the platform's own (a service may answer any status). `message` is the text
    given, or what the failing service said ("division by zero"), or None. A service's
    on_transact may raise one to answer with its status, and its message goes to the caller
    (at most 512 UTF-16 units of it). `context` says which call failed ("transaction 3").
    """

    status: int
    name: Optional[str]
    message: Optional[str]
    context: Optional[str]

    def __init__(self, status: int, message: Optional[str] = None, *,
                 context: Optional[str] = None) -> None:
        status = int(status)
        if status == 0:
            raise ValueError("StatusError needs a failure status, not 0")
        self.status = status
        self.name = status_name(status)
        self.message = message
        self.context = context
        label = f"{self.name} ({status})" if self.name else f"status {status}"
        if context:
            text = f"{context}: {label}: {message}" if message else f"{context}: {label}"
        else:
            text = f"{message}: {label}" if message else label
        super().__init__(text)

    def __reduce__(self):
        return (type(self), (self.status, self.message), {"context": self.context})

    def __setstate__(self, state):
        self.context = state.get("context")


class TimeoutError(StatusError, builtins.TimeoutError):
    """A call's deadline passed before its reply came: status TIMED_OUT."""
