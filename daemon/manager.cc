// SPDX-License-Identifier: Apache-2.0
// The service manager: the node behind handle 0 of every connection, served inside the daemon.
// Its requests carry no interface token (codes in platform/ipc/wire.h); it answers at once,
// never waiting for anything.
#include <algorithm>

#include "daemon/body_codec.h"
#include "daemon/router.h"
#include "daemon/log_text.h"

namespace plovex::daemon {
namespace {


// Room in one LIST_SERVICES reply for names: the data limit less the two counts.
size_t listRoom(uint32_t maxData) { return maxData > 8 ? maxData - 8 : 0; }

}  // namespace

void Router::serveManager(Connection& from, uint32_t id, const wire::TransactHeader& header,
                          const wire::Payload& payload) {
  const bool twoWay = (header.flags & FLAG_ONE_WAY) == 0;
  if (serveWaitingRequest(from, id, header, payload)) return;
  if (header.code == wire::ADD_SERVICE) {
    status_t status = addService(from, payload);
    if (twoWay) sendReply(from, id, status);
    return;
  }
  // The other requests only answer; one-way, they have nobody to answer.
  if (!twoWay) return;

  BodyReader reader(payload.data);
  BodyWriter writer;
  switch (header.code) {
    case INTERFACE_DESCRIPTOR_CODE:
      writer.writeString16(wire::MANAGER_DESCRIPTOR);
      break;
    case wire::CHECK_SERVICE: {
      std::u16string name;
      if (!reader.readString16(name)) {
        sendReply(from, id, BAD_VALUE);
        return;
      }
      ObjectRecord record;
      if (std::shared_ptr<Node> node = registry_.findService(name)) {
        record = recordFor(from, node);
        if (record.kind == ObjectRecord::NONE) {
          sendReply(from, id, LIMIT_EXCEEDED);
          return;
        }
      }
      writer.writeRecord(record);
      break;
    }
    case wire::LIST_SERVICES: {
      int32_t start = 0;
      if (!reader.readInt32(start) || start < 0) {
        sendReply(from, id, BAD_VALUE);
        return;
      }
      std::vector<uint8_t> page = listingPage(static_cast<size_t>(start));
      sendReply(from, id, OK, page);
      return;
    }
    case wire::GET_STATS: {
      if (from.peer().uid != 0 && from.peer().uid != daemonUid_) {
        sendReply(from, id, PERMISSION_DENIED);
        return;
      }
      // No request data, or int32 0: the text; int32 1: the JSON document.
      int32_t form = wire::STATS_TEXT;
      if (!payload.data.empty() &&
          (!reader.readInt32(form) || (form != wire::STATS_TEXT && form != wire::STATS_JSON))) {
        sendReply(from, id, BAD_VALUE);
        return;
      }
      const size_t most = listRoom(limits_.maxTransactionData) / 2;
      std::u16string report;
      if (form == wire::STATS_JSON) {
        // For programs: whole, with the entries that do not fit left out and counted. It is
        // ASCII, one UTF-16 unit a byte.
        report = utf8ToUtf16(formatStatsJson(statsSnapshot(), most));
      } else {
        // For people: a report too big for one reply is cut.
        report = utf8ToUtf16(statsReport());
        if (report.size() > most) report.resize(most);
      }
      writer.writeString16(report);
      break;
    }
    case wire::MONITOR:
      startMonitor(from, id, payload);
      return;
    default:
      sendReply(from, id, UNKNOWN_TRANSACTION);
      return;
  }
  sendReply(from, id, OK, writer.data(), writer.offsets());
}

std::vector<uint8_t> Router::listingPage(size_t start) {
  // Rebuilt only when a name came or went, and then only the order and the sizes: the bytes
  // of a page are encoded from the names it holds, so churn costs a walk over the names, not
  // the encoding of all of them for every page.
  if (listing_.generation != registry_.namesGeneration()) {
    listing_.names.clear();
    listing_.ends.clear();
    listing_.names.reserve(registry_.size());
    listing_.ends.reserve(registry_.size());
    size_t end = 0;
    registry_.forEachName([&](const std::u16string& name, const Node&) {
      listing_.names.push_back(&name);
      end += encodedString16Size(name);
      listing_.ends.push_back(end);
    });
    listing_.generation = registry_.namesGeneration();
  }
  const std::vector<size_t>& ends = listing_.ends;
  size_t count = 0;
  if (start < ends.size()) {
    size_t begin = start == 0 ? 0 : ends[start - 1];
    // As many names as fit in the room, and at least one.
    auto past = std::upper_bound(ends.begin() + static_cast<std::ptrdiff_t>(start), ends.end(),
                                 begin + listRoom(limits_.maxTransactionData));
    count = std::max<size_t>(1, static_cast<size_t>(past - ends.begin()) - start);
  }
  BodyWriter page;
  page.writeInt32(static_cast<int32_t>(ends.size()));
  page.writeInt32(static_cast<int32_t>(count));
  for (size_t i = start; i < start + count; ++i) page.writeString16(*listing_.names[i]);
  return page.data();
}

status_t Router::addService(Connection& from, const wire::Payload& payload) {
  BodyReader reader(payload.data);
  std::u16string name;
  if (!reader.readString16(name) || name.empty()) return BAD_VALUE;
  // Names are shown in listings and logs, one a line: a line end or an escape sequence in one
  // would forge lines there, and a long one costs every listing.
  if (!isWellFormedName(name, limits_.maxNameLength)) {
    logVerbose(describe(from) + ": name refused (" + std::to_string(name.size()) +
               " units, or a control character or lone surrogate): \"" + escapeForLog(name) +
               "\"");
    return BAD_VALUE;
  }
  auto offset = static_cast<uint32_t>(reader.position());
  // The record must be one the parcel lists, or it is only bytes that look like one.
  if (std::find(payload.offsets.begin(), payload.offsets.end(), offset) == payload.offsets.end()) {
    return BAD_PARCEL;
  }
  ObjectRecord record = wire::readRecord(payload.data.data(), offset);
  std::shared_ptr<Node> node;
  if (record.kind == ObjectRecord::LOCAL) {
    node = from.nodeFor(record.value);
  } else if (record.kind == ObjectRecord::HANDLE && record.value != 0) {
    if (record.value > UINT32_MAX) return BAD_PARCEL;
    node = from.handles().lookup(static_cast<uint32_t>(record.value));
    if (!node) return BAD_PARCEL;
  } else {
    return BAD_VALUE;  // the null reference, or the manager itself
  }
  if (node->dead) return DEAD_OBJECT;

  const uid_t uid = from.peer().uid;
  const std::string printable = escapeForLog(name);
  if (policy_ != nullptr && !policy_->allows(uid, name)) {
    log(describe(from) + ": uid " + std::to_string(uid) + " may not register \"" + printable +
        "\" (policy)");
    return PERMISSION_DENIED;
  }
  status_t status = registry_.addService(name, node, uid, from.id());
  if (status == PERMISSION_DENIED) {
    log(describe(from) + ": uid " + std::to_string(uid) + " may not replace \"" + printable +
        "\", held by another uid");
  } else if (status == LIMIT_EXCEEDED) {
    log(describe(from) + ": uid " + std::to_string(uid) + " has " +
        std::to_string(registry_.namesOf(uid)) + " names, the most allowed; \"" + printable +
        "\" refused");
  } else {
    logVerbose(describe(from) + " registered \"" + printable + "\"");
    releaseServiceWaiters(name);
  }
  return status;
}

}  // namespace plovex::daemon
