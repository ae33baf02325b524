// SPDX-License-Identifier: Apache-2.0
#include "monitor/filter.h"

#include <algorithm>

namespace plovex::monitor {
namespace {

// Decides for each event whether it is shown: passes checks services, pids, uids and codes in turn
// and returns false at the first filter that rejects. No state is kept, and an empty filter is
// skipped.
template <typename T>
bool contains(const std::vector<T>& values, const T& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The events of a call to a node: the daemon's answers for a node's owner count as calls too.
bool isTransaction(uint32_t kind) {
  return kind == wire::EVENT_CALL || kind == wire::EVENT_REPLY || kind == wire::EVENT_REFUSED ||
         kind == wire::EVENT_ABORTED || kind == wire::EVENT_ANSWERED;
}

bool namesService(const wire::Event& event, const std::string& name) {
  const uint32_t kind = event.header.kind;
  if (isTransaction(kind)) {
    return contains(event.targetNames, name) || contains(event.callerNames, name);
  }
  // callerNames is left out here: with --service echo, a request from echo's process that names
  // clock does not pass.
  if (kind == wire::EVENT_MANAGER || kind == wire::EVENT_DISCONNECT) {
    return contains(event.targetNames, name);
  }
  return false;
}

}  // namespace

bool passes(const MonitorOptions& options, const wire::Event& event) {
  const wire::EventHeader& h = event.header;
  if (!options.services.empty() &&
      std::none_of(options.services.begin(), options.services.end(),
                   [&](const std::string& name) { return namesService(event, name); })) {
    return false;
  }
  // A calleePid of 0 is not looked up, so pid 0 can match only as the caller.
  if (!options.pids.empty() && !contains(options.pids, h.callerPid) &&
      (h.calleePid == 0 || !contains(options.pids, h.calleePid))) {
    return false;
  }
  if (!options.uids.empty() && !contains(options.uids, h.callerUid)) return false;
  // The kind is tested first: a connection event whose code is 0 must not pass a filter on code 0.
  if (!options.codes.empty() && (!(isTransaction(h.kind) || h.kind == wire::EVENT_MANAGER) ||
                                 !contains(options.codes, h.code))) {
    return false;
  }
  return true;
}

}  // namespace plovex::monitor
