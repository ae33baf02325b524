// SPDX-License-Identifier: Apache-2.0
// Transaction statuses. 0 is success; the platform's own failures are the negative values
// below, fixed on the wire (docs/protocol.md lists them). A status that a service returns
// reaches its caller unchanged, whatever its value.
#pragma once

#include <cstdint>

#include "platform/export.h"

namespace plovex {

using status_t = int32_t;

constexpr status_t OK = 0;
/// The platform's statuses are negated Linux errno values, so they read well in a log.
constexpr status_t PERMISSION_DENIED = -1;     // EPERM: the caller may not do this
constexpr status_t NAME_NOT_FOUND = -2;        // ENOENT
constexpr status_t WOULD_BLOCK = -11;          // EAGAIN: the callee's queue is full
constexpr status_t NO_MEMORY = -12;            // ENOMEM
constexpr status_t BAD_VALUE = -22;            // EINVAL: a malformed request
constexpr status_t TOO_LARGE = -27;            // EFBIG: over the transaction size limit
constexpr status_t DEAD_OBJECT = -32;          // EPIPE: the object's process is gone
constexpr status_t NOT_CONNECTED = -107;       // ENOTCONN: this process has no manager connection
constexpr status_t UNKNOWN_TRANSACTION = -74;  // EBADMSG: the object does not know the code
constexpr status_t BAD_PARCEL = -71;           // EPROTO: object records or offsets are invalid
constexpr status_t LIMIT_EXCEEDED = -105;      // ENOBUFS: a per-connection or per-uid limit
constexpr status_t TIMED_OUT = -110;           // ETIMEDOUT
constexpr status_t FDS_NOT_ALLOWED = -9;       // EBADF: file descriptors cannot be sent
constexpr status_t INVALID_OPERATION = -38;    // ENOSYS: not something this object can do

/// A short upper-case name for a status ("DEAD_OBJECT"), or null for a value that is not one of
/// the platform's own.
PLOVEX_EXPORT const char* statusName(status_t status);

}  // namespace plovex
