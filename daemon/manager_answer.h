// SPDX-License-Identifier: Apache-2.0
// What the manager (handle 0, manager.cc) made of one request: the reply, when one goes now,
// and what the monitors' MANAGER event says of the outcome. Both are built from this one value,
// so nothing has to read the daemon's own reply bytes back.
#pragma once

#include <cstdint>
#include <optional>

#include "daemon/body_codec.h"
#include "platform/status.h"

namespace plovex::daemon {

struct ManagerAnswer {
  /// A reply goes to the caller now: not for a one-way request, nor for a wait for a name
  /// that is not registered yet (answered when it is).
  bool replies = false;
  status_t status = OK;
  BodyWriter reply;  // the reply's data and records

  /// Answered OK: for CHECK_SERVICE 1 when the name was found, else 0; for LIST_SERVICES the
  /// names in the page and in all.
  uint32_t count = 0;
  uint32_t total = 0;
  /// MONITOR, allowed: the caller becomes a monitor with this snap length once the reply went.
  std::optional<uint32_t> monitorSnapLength;

  /// Replies `status` with no data.
  static ManagerAnswer of(status_t status) {
    ManagerAnswer answer;
    answer.replies = true;
    answer.status = status;
    return answer;
  }
};

}  // namespace plovex::daemon
