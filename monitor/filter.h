// SPDX-License-Identifier: Apache-2.0
// Which events plovex-monitor shows: the filters of MonitorOptions, AND across options and OR
// within one option.
#pragma once

#include "monitor/options.h"
#include "platform/event/event.h"

namespace plovex::monitor {

/// Whether `event` passes every filter of `options` (no filter: every event does).
///  --service NAME: calls, replies, refusals, failed calls and calls the daemon answered for
///    the node's owner, whose target node is registered as NAME or whose caller's own nodes
///    are; manager requests naming NAME; the closing of the connection that dropped NAME.
///    Connections accepted never match.
///  --pid: the caller's or the callee's pid.  --uid: the caller's uid.
///  --code: those calls and manager requests with that code.
bool passes(const MonitorOptions& options, const wire::Event& event);

}  // namespace plovex::monitor
