// SPDX-License-Identifier: Apache-2.0
#include "platform/status.h"

namespace plovex {

// Maps a status to a string literal, which the caller must not free. Cases match by value alone,
// so a service that returns -32 for its own reasons is named DEAD_OBJECT, while 42 falls to the
// default and gives null. Check for null before printing.
const char* statusName(status_t status) {
  switch (status) {
    case OK: return "OK";
    case PERMISSION_DENIED: return "PERMISSION_DENIED";
    case NAME_NOT_FOUND: return "NAME_NOT_FOUND";
    case WOULD_BLOCK: return "WOULD_BLOCK";
    case NO_MEMORY: return "NO_MEMORY";
    case BAD_VALUE: return "BAD_VALUE";
    case TOO_LARGE: return "TOO_LARGE";
    case DEAD_OBJECT: return "DEAD_OBJECT";
    case NOT_CONNECTED: return "NOT_CONNECTED";
    case UNKNOWN_TRANSACTION: return "UNKNOWN_TRANSACTION";
    case BAD_PARCEL: return "BAD_PARCEL";
    case LIMIT_EXCEEDED: return "LIMIT_EXCEEDED";
    case TIMED_OUT: return "TIMED_OUT";
    case FDS_NOT_ALLOWED: return "FDS_NOT_ALLOWED";
    case INVALID_OPERATION: return "INVALID_OPERATION";
    default: return nullptr;
  }
}

}  // namespace plovex
