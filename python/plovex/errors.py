# SPDX-License-Identifier: Apache-2.0
"""The exceptions of plovex: a failed call raises StatusError, a deadline TimeoutError."""

import builtins


def status_name(status):
    """The platform's name of `status` ("OK", "BAD_VALUE", ...), or None for another value."""
    from . import _plovex  # loaded by the package once this module is

    return _plovex.status_name(int(status))


class StatusError(Exception):
    """A transaction or a request to the manager failed with `status` (an int, never 0).

    `name` is the platform's name of the status ("DEAD_OBJECT"), or None for a value that is
    not one of the platform's own (a service may answer any status). A service's on_transact
    may raise one to answer with its status.
    """

    def __init__(self, status, message=None):
        status = int(status)
        if status == 0:
            raise ValueError("StatusError needs a failure status, not 0")
        self.status = status
        self.name = status_name(status)
        label = f"{self.name} ({status})" if self.name else f"status {status}"
        super().__init__(f"{message}: {label}" if message else label)

    def __reduce__(self):
        return (type(self), (self.status,))


class TimeoutError(StatusError, builtins.TimeoutError):
    """A call's deadline passed before its reply came: status TIMED_OUT."""
