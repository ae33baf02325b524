// SPDX-License-Identifier: Apache-2.0
// `plovexd --stats`: asks the daemon at a socket for its GET_STATS report, as a client would.
#pragma once

#include <string>

#include "platform/status.h"
#include "platform/wire/wire.h"

namespace plovex::daemon {

/// Connects to `socketPath`, says HELLO and sends GET_STATS for the report in `form` (text or
/// JSON). OK with the report in `report`; otherwise a status and a one-line reason in `error`
/// (no daemon there, refused, denied...).
status_t fetchStats(const std::string& socketPath, wire::StatsForm form, std::string& report,
                    std::string& error);

}  // namespace plovex::daemon
