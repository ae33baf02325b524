# SPDX-License-Identifier: Apache-2.0
"""The extension under the package plovex: the platform library's parcels, references and
connection. Import plovex, not this module."""

from typing import Any, Callable, List, Literal, Optional, Tuple, TypeVar, overload

_T = TypeVar("_T")

OK: int
PERMISSION_DENIED: int
NAME_NOT_FOUND: int
WOULD_BLOCK: int
NO_MEMORY: int
BAD_VALUE: int
TOO_LARGE: int
DEAD_OBJECT: int
NOT_CONNECTED: int
UNKNOWN_TRANSACTION: int
BAD_PARCEL: int
LIMIT_EXCEEDED: int
TIMED_OUT: int
FDS_NOT_ALLOWED: int
INVALID_OPERATION: int
FLAG_ONE_WAY: int
INTERFACE_DESCRIPTOR_CODE: int
SYSTEM_SOCKET: str
VERSION: str


class Parcel:
    """A transaction's data: values written one after another, 4-byte aligned, little-endian
    (docs/protocol.md), and read back in the same order. Writers return the parcel, so that
    calls chain; a read that does not fit raises StatusError BAD_VALUE and leaves the parcel
    failed (status)."""

    def __init__(self, data: bytes = ...) -> None:
        """An empty parcel, or one holding `data`, read from the start."""
    def write_i32(self, value: int) -> "Parcel":
        """Appends an int32; ValueError outside -2**31 .. 2**31-1."""
    def write_u32(self, value: int) -> "Parcel":
        """Appends a uint32; ValueError outside 0 .. 2**32-1."""
    def write_i64(self, value: int) -> "Parcel":
        """Appends an int64 (8 bytes)."""
    def write_bool(self, value: bool) -> "Parcel":
        """Appends an int32 0 or 1."""
    def write_s16(self, text: Optional[str]) -> "Parcel":
        """Appends a String16 (UTF-16, a lone surrogate kept); None writes the null string."""
    def write_null_s16(self) -> "Parcel":
        """Appends the null string (int32 -1)."""
    def write_interface_token(self, descriptor: str) -> "Parcel":
        """Appends the interface token that opens a request to `descriptor`."""
    def write_binder(self, binder: Any) -> "Parcel":
        """Appends a reference: a Binder, a LocalObject, a typed proxy, or None for null."""
    def write_bytes(self, value: bytes) -> "Parcel":
        """Appends int32 count, the bytes, zero padding to a multiple of 4."""
    def write_raw(self, raw: bytes) -> "Parcel":
        """Appends the bytes as they are, with no count and no padding."""
    def read_i32(self) -> int: ...
    def read_u32(self) -> int: ...
    def read_i64(self) -> int: ...
    def read_bool(self) -> bool:
        """An int32: any non-zero value is True."""
    def read_s16(self) -> str:
        """The string; the null string reads as the empty string."""
    def read_nullable_s16(self) -> Optional[str]:
        """The string, or None for the null string."""
    def read_binder(self) -> Optional["Binder"]:
        """The reference whose record starts here: a Binder, or None for null."""
    def read_bytes(self) -> bytes:
        """A count and that many bytes (padded); -1 reads as empty."""
    def enforce_interface(self, descriptor: str) -> bool:
        """Reads an interface token; whether it is `descriptor`."""
    @property
    def data(self) -> bytes:
        """The whole of the parcel's data."""
    def __bytes__(self) -> bytes: ...
    def __len__(self) -> int: ...
    position: int
    """The offset of the next read."""
    @property
    def available(self) -> int:
        """The bytes left to read."""
    @property
    def status(self) -> int:
        """OK, or BAD_VALUE once a read did not fit."""
    def clear(self) -> None: ...


class Binder:
    """One strong reference to an object, local or remote; equal to another for the same
    object."""

    @overload
    def transact(self, code: int, parcel: Optional[Parcel] = None, *,
                 oneway: Literal[False] = False, timeout: Optional[float] = None) -> Parcel: ...
    @overload
    def transact(self, code: int, parcel: Optional[Parcel] = None, *, oneway: Literal[True],
                 timeout: Optional[float] = None) -> None: ...
    @overload
    def transact(self, code: int, parcel: Optional[Parcel] = None, *, oneway: bool,
                 timeout: Optional[float] = None) -> Optional[Parcel]:
        """Sends one transaction and returns the reply (None for a one-way call); raises
        StatusError with the status (and the service's message) when it fails, TimeoutError
        when `timeout` seconds (None: the process's call timeout, math.inf: no limit) pass."""
    @overload
    async def transact_async(self, code: int, parcel: Optional[Parcel] = None, *,
                             oneway: Literal[False] = False,
                             timeout: Optional[float] = None) -> Parcel: ...
    @overload
    async def transact_async(self, code: int, parcel: Optional[Parcel] = None, *,
                             oneway: bool, timeout: Optional[float] = None) -> Optional[Parcel]:
        """transact(), awaited: the call waits on a thread of its own, not on the event loop;
        a cancelled task stops waiting at once (see plovex.aio)."""
    def descriptor(self) -> str:
        """The interface the object says it speaks (the descriptor query)."""
    def link_to_death(self, callback: Callable[["Binder"], Any]) -> None:
        """callback(binder) once when the object's process dies."""
    def unlink_to_death(self, callback: Callable[["Binder"], Any]) -> None: ...
    @property
    def binder(self) -> "Binder":
        """Itself, as a proxy's .binder is its reference."""
    @property
    def local(self) -> Any:
        """The plovex.LocalObject of this process behind this reference, or None."""
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...


class _CallCancel:
    def cancel(self) -> None: ...
    @property
    def cancelled(self) -> bool: ...
    def run(self, function: Callable[[], _T]) -> _T: ...


class _Manager:
    def list(self) -> List[str]: ...
    def check(self, name: str) -> Optional[Binder]: ...
    def wait(self, name: str, timeout: float) -> Optional[Binder]: ...
    def get(self, name: str) -> Binder: ...
    def add(self, name: str, obj: Any) -> None: ...
    def remove(self, name: str) -> None: ...


def status_name(status: int) -> Optional[str]: ...
def default_manager() -> Optional[_Manager]: ...
def set_manager_socket(path: str) -> None: ...
def manager_socket() -> str: ...
def connected_socket() -> Optional[str]: ...
def disconnect() -> None: ...
def in_handler() -> bool: ...
def local_binder(instance: Any) -> Binder: ...
def run_serve_loop() -> int: ...
def stop_serve_loop() -> None: ...
def start_thread_pool(threads: int) -> int: ...
def join_thread_pool() -> int: ...
def calling_identity() -> Tuple[int, int, int]: ...
def process_call_timeout_ms() -> int: ...
def death_links() -> int: ...
