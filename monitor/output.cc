// SPDX-License-Identifier: Apache-2.0
#include "monitor/output.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "platform/binder.h"
#include "platform/event/untrusted_text.h"
#include "platform/parcel.h"
#include "platform/parcel_access.h"
#include "platform/text_output.h"
#include "platform/wire/wire.h"

namespace plovex::monitor {
namespace {

// Appends to a string, spilled (output.h) as it fills; once a spill failed, takes nothing more.
class StringOutput : public TextOutput {
 public:
  // Keeps references to both arguments, so the string and the spill must outlive this object.
  StringOutput(std::string& out, const Spill& spill) : out_(out), spill_(spill) {}
  void write(const char* text, size_t length) override {
    if (!ok_) return;
    out_.append(text, length);
    // The size is tested after the append, so `out` can pass SPILL_AT by up to one write. Text
    // that stood in `out` before the parcel counts too. An empty Spill tests false, and then
    // everything simply gathers in the string.
    if (spill_ && out_.size() >= SPILL_AT) ok_ = spill_(out_);
  }
  bool ok() const { return ok_; }

 private:
  std::string& out_;
  const Spill& spill_;
  bool ok_ = true;
};

// Two overloads, signed and unsigned. A 32-bit unsigned argument would be ambiguous between them,
// which is why callers widen with braces, as in uint64_t{h.code}; the braces also reject a
// conversion that could lose the sign.
std::string number(uint64_t value) { return std::to_string(value); }
std::string number(int64_t value) { return std::to_string(value); }

std::string hex(uint32_t value) {
  // The longest result, 0xffffffff, takes 10 characters and the terminator, so 16 bytes are
  // enough.
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// "2026-12-18T21:50:01.123456Z": UTC, to the microsecond. Events come many to a second, so
// the date and time of the last second are kept.
std::string timeText(uint64_t ns) {
  // No nanosecond count divided down to seconds gives -1, so the first call always fills
  // secondText. Both statics are shared by all callers without a lock, so calls must come from one
  // thread at a time.
  static time_t lastSecond = -1;
  static char secondText[32];
  time_t seconds = static_cast<time_t>(ns / 1000000000ull);
  if (seconds != lastSecond) {
    tm parts{};
    gmtime_r(&seconds, &parts);
    strftime(secondText, sizeof secondText, "%Y-%m-%dT%H:%M:%S", &parts);
    lastSecond = seconds;
  }
  unsigned micros = static_cast<unsigned>(ns % 1000000000ull / 1000);
  char fraction[9] = {'.', 0, 0, 0, 0, 0, 0, 'Z', 0};
  // Fills the digits from right to left, so small values keep their leading zeros: 44 microseconds
  // become ".000044Z". The nanoseconds below a microsecond were cut off by the division, not
  // rounded.
  for (int i = 6; i >= 1; --i, micros /= 10) fraction[i] = static_cast<char>('0' + micros % 10);
  return std::string(secondText) + fraction;
}

// Seconds to the microsecond: "0.000044".
std::string secondsText(uint64_t ns) {
  char text[32];
  // Cuts to whole microseconds as well: 44999 ns gives 0 and 44, printed as "0.000044".
  std::snprintf(text, sizeof text, "%llu.%06llu",
                static_cast<unsigned long long>(ns / 1000000000ull),
                static_cast<unsigned long long>(ns % 1000000000ull / 1000));
  return text;
}

std::string statusText(int32_t status) {
  const char* name = statusName(status);
  std::string value = std::to_string(status);
  // A status without a name is shown as the bare number, such as "-1000"; a known one as
  // "DEAD_OBJECT (-32)".
  return name != nullptr ? std::string(name) + " (" + value + ")" : value;
}

std::string joined(const std::vector<std::string>& names) {
  // A dash stands for an empty list, so the word before it, such as "service" or "dropped", is
  // still followed by something.
  if (names.empty()) return "-";
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ",";
    // Each name is escaped before it is joined, so a line end inside a name cannot split the
    // event's line.
    text += escapeText(name);
  }
  return text;
}

// A transaction's code: the name of a platform query with its number, else the number.
std::string codeText(uint32_t code) {
  const char* query = platformQueryName(code);
  std::string value = std::to_string(code);
  return query != nullptr ? std::string(query) + " (" + value + ")" : value;
}

std::string way(uint32_t flags) { return (flags & FLAG_ONE_WAY) != 0 ? "one-way" : "two-way"; }

// Appends every piece to `out`, without building the line first.
template <typename... Pieces>
void put(std::string& out, const Pieces&... pieces) {
  (out.append(pieces), ...);
}

// "pid 12 uid 1000 conn 17", and " serving NAMES" when the caller has names of its own.
void putCaller(std::string& out, const wire::Event& event) {
  const wire::EventHeader& h = event.header;
  put(out, "pid ", number(int64_t{h.callerPid}), " uid ", number(uint64_t{h.callerUid}), " conn ",
      number(h.callerConnection));
  if (!event.callerNames.empty()) put(out, " serving ", joined(event.callerNames));
}

void putCallee(std::string& out, const wire::Event& event) {
  const wire::EventHeader& h = event.header;
  put(out, "service ", joined(event.targetNames));
  // Connection 0 means there is no callee process to show. The pid is then left out as well,
  // whatever calleePid holds.
  if (h.calleeConnection != 0) {
    put(out, " pid ", number(int64_t{h.calleePid}), " conn ", number(h.calleeConnection));
  }
}

void appendParcel(std::string& out, const wire::Event& event, const Spill& spill) {
  Parcel parcel;
  ParcelAccess::setContent(parcel, event.data.data(), event.data.size(), {}, {});
  StringOutput stream(out, spill);
  parcel.print(stream, 0);
  // The printed rows do not end with a line end, so it is added here. After a failed spill nothing
  // more is added, and the text stops where it was.
  if (stream.ok()) out += '\n';
}

void appendJsonNames(std::string& out, const std::vector<std::string>& names) {
  out += '[';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, names[i], JSON_CONTROLS);
  }
  out += ']';
}

template <typename T>
void appendLittleEndian(std::string& out, T value) {
  // Copies the value's bytes in memory order, which is little-endian on a little-endian host.
  // Callers name T explicitly, so the width written follows the file format and not the type of
  // the literal.
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

}  // namespace

std::string escapeText(std::string_view text) { return escapeUntrusted(text); }

const char* managerRequestName(uint32_t code) {
  switch (code) {
    case wire::ADD_SERVICE: return "ADD_SERVICE";
    case wire::CHECK_SERVICE: return "CHECK_SERVICE";
    case wire::LIST_SERVICES: return "LIST_SERVICES";
    case wire::GET_STATS: return "GET_STATS";
    case wire::MONITOR: return "MONITOR";
    case wire::WAIT_FOR_SERVICE: return "WAIT_FOR_SERVICE";
    case wire::REMOVE_SERVICE: return "REMOVE_SERVICE";
    case wire::REQUEST_DEATH_NOTICE: return "REQUEST_DEATH_NOTICE";
    case wire::CLEAR_DEATH_NOTICE: return "CLEAR_DEATH_NOTICE";
    case wire::LIST_SERVICE_HOLDERS: return "LIST_SERVICE_HOLDERS";
    case INTERFACE_DESCRIPTOR_CODE: return "INTERFACE_DESCRIPTOR";
    default: return nullptr;
  }
}

void appendText(std::string& out, const wire::Event& event, const DecodedParcel* decoded,
                const Spill& spill) {
  const wire::EventHeader& h = event.header;
  put(out, timeText(h.timeNs), " ");
  const std::string tx = number(uint64_t{h.transactionId});
  auto sizes = [&] {
    put(out, " data ", number(uint64_t{h.dataSize}), " objects ", number(uint64_t{h.objectCount}));
  };
  bool parcel = false;
  switch (h.kind) {
    case wire::EVENT_CALL:
      put(out, "CALL tx ", tx, " ");
      putCaller(out, event);
      out += " -> ";
      putCallee(out, event);
      put(out, " handle ", number(uint64_t{h.handle}), " code ", codeText(h.code), " ",
          way(h.flags));
      sizes();
      parcel = true;
      break;
    case wire::EVENT_REPLY:
      put(out, "REPLY tx ", tx, " ");
      putCaller(out, event);
      out += " <- ";
      putCallee(out, event);
      put(out, " code ", codeText(h.code), " status ", statusText(h.status), " latency ",
          secondsText(h.latencyNs), " s");
      sizes();
      parcel = true;
      break;
    case wire::EVENT_REFUSED:
      put(out, "REFUSED tx ", tx, " ");
      putCaller(out, event);
      out += " -> ";
      putCallee(out, event);
      put(out, " handle ", number(uint64_t{h.handle}), " code ", codeText(h.code), " ",
          way(h.flags), " status ", statusText(h.status));
      sizes();
      break;
    case wire::EVENT_ANSWERED:
      // The node's owner never saw it: the parcel is the reply the daemon gave in its place.
      put(out, "ANSWERED tx ", tx, " ");
      putCaller(out, event);
      out += " -> ";
      putCallee(out, event);
      put(out, " handle ", number(uint64_t{h.handle}), " code ", codeText(h.code), " ",
          way(h.flags), " status ", statusText(h.status), " by the daemon");
      sizes();
      parcel = true;
      break;
    case wire::EVENT_ABORTED:
      put(out, "ABORTED tx ", tx, " ");
      putCaller(out, event);
      out += " -> ";
      putCallee(out, event);
      put(out, " code ", codeText(h.code), " status ", statusText(h.status), " after ",
          secondsText(h.latencyNs), " s");
      break;
    case wire::EVENT_MANAGER: {
      const char* request = managerRequestName(h.code);
      if (request != nullptr) {
        out += request;
      } else {
        put(out, "MANAGER code ", hex(h.code));
      }
      put(out, " tx ", tx, " ");
      putCaller(out, event);
      if (h.code == wire::ADD_SERVICE || h.code == wire::WAIT_FOR_SERVICE ||
          h.code == wire::REMOVE_SERVICE) {
        put(out, " service ", joined(event.targetNames));
      } else if (h.code == wire::CHECK_SERVICE) {
        put(out, " service ", joined(event.targetNames), h.count != 0 ? " found" : " absent");
      } else if (h.code == wire::LIST_SERVICES || h.code == wire::LIST_SERVICE_HOLDERS) {
        put(out, " start ", number(uint64_t{h.start}), " names ", number(uint64_t{h.count}), " of ",
            number(uint64_t{h.total}));
      }
      put(out, " status ", statusText(h.status));
      break;
    }
    case wire::EVENT_CONNECT:
      put(out, "CONNECT pid ", number(int64_t{h.callerPid}), " uid ", number(uint64_t{h.callerUid}),
          " gid ", number(uint64_t{h.callerGid}), " conn ", number(h.callerConnection));
      break;
    case wire::EVENT_DISCONNECT:
      put(out, "DISCONNECT pid ", number(int64_t{h.callerPid}), " uid ",
          number(uint64_t{h.callerUid}), " conn ", number(h.callerConnection), " dropped ",
          joined(event.targetNames));
      break;
    default:
      put(out, "EVENT kind ", number(uint64_t{h.kind}), " ");
      putCaller(out, event);
      break;
  }
  out += '\n';
  if (decoded != nullptr) {
    out += "  ";
    if (decoded->appendText(out, spill)) out += '\n';
  } else if (parcel) {
    appendParcel(out, event, spill);
  }
}

void appendJson(std::string& out, const wire::Event& event, const DecodedParcel* decoded,
                const Spill& spill) {
  const wire::EventHeader& h = event.header;
  auto field = [&](const char* name) {
    out += out.back() == '{' ? "\"" : ",\"";
    out += name;
    out += "\":";
  };
  out += '{';
  field("time");
  appendJsonString(out, timeText(h.timeNs), JSON_CONTROLS);
  field("time_ns");
  out += number(h.timeNs);
  field("kind");
  const char* kind = wire::eventKindName(h.kind);
  appendJsonString(out, kind != nullptr ? kind : number(uint64_t{h.kind}), JSON_CONTROLS);
  field("request");
  const char* request = h.kind == wire::EVENT_MANAGER ? managerRequestName(h.code) : nullptr;
  if (request != nullptr) {
    appendJsonString(out, request, JSON_CONTROLS);
  } else {
    out += "null";
  }
  field("caller_connection");
  out += number(h.callerConnection);
  field("caller_pid");
  out += number(int64_t{h.callerPid});
  field("caller_uid");
  out += number(uint64_t{h.callerUid});
  field("caller_gid");
  out += number(uint64_t{h.callerGid});
  field("caller_names");
  appendJsonNames(out, event.callerNames);
  field("callee_connection");
  out += number(h.calleeConnection);
  field("callee_pid");
  out += number(int64_t{h.calleePid});
  field("handle");
  out += number(uint64_t{h.handle});
  field("target_names");
  appendJsonNames(out, event.targetNames);
  field("code");
  out += number(uint64_t{h.code});
  field("flags");
  out += number(uint64_t{h.flags});
  field("status");
  out += number(int64_t{h.status});
  field("status_name");
  const char* name = statusName(h.status);
  if (name != nullptr) {
    appendJsonString(out, name, JSON_CONTROLS);
  } else {
    out += "null";
  }
  field("transaction");
  out += number(uint64_t{h.transactionId});
  field("latency_ns");
  out += number(h.latencyNs);
  field("data_size");
  out += number(uint64_t{h.dataSize});
  field("objects");
  out += number(uint64_t{h.objectCount});
  field("start");
  out += number(uint64_t{h.start});
  field("count");
  out += number(uint64_t{h.count});
  field("total");
  out += number(uint64_t{h.total});
  field("dropped");
  out += number(uint64_t{h.dropped});
  field("data");
  out += '"';
  static const char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < event.data.size(); ++i) {
    out += DIGITS[event.data[i] >> 4];
    out += DIGITS[event.data[i] & 15];
    if (spill && out.size() >= SPILL_AT && !spill(out)) return;
  }
  out += '"';
  if (decoded != nullptr) {
    out += ",\"decoded\":";
    if (!decoded->appendJson(out, spill)) return;
  }
  out += "}\n";
}

void appendPcapHeader(std::string& out) {
  appendLittleEndian<uint32_t>(out, 0xA1B23C4D);  // nanosecond time stamps
  // Format version 2.4, followed by the time zone and accuracy fields, both zero. The widths of
  // all seven fields add up to the 24 bytes of the file header.
  appendLittleEndian<uint16_t>(out, 2);
  appendLittleEndian<uint16_t>(out, 4);
  appendLittleEndian<int32_t>(out, 0);
  appendLittleEndian<uint32_t>(out, 0);
  appendLittleEndian<uint32_t>(out, PCAP_SNAP_LENGTH);
  appendLittleEndian<uint32_t>(out, PCAP_LINK_TYPE);
}

void appendPcapRecord(std::string& out, uint64_t timeNs, std::span<const uint8_t> body) {
  // The size is compared before it is narrowed, so the cast sees only values up to
  // PCAP_SNAP_LENGTH. A body of 262149 bytes keeps 262144.
  uint32_t kept =
      body.size() > PCAP_SNAP_LENGTH ? PCAP_SNAP_LENGTH : static_cast<uint32_t>(body.size());
  appendLittleEndian<uint32_t>(out, static_cast<uint32_t>(timeNs / 1000000000ull));
  appendLittleEndian<uint32_t>(out, static_cast<uint32_t>(timeNs % 1000000000ull));
  appendLittleEndian<uint32_t>(out, kept);
  // The full length goes next to the kept one, which is how a pcap reader can tell that a record
  // was cut.
  appendLittleEndian<uint32_t>(out, static_cast<uint32_t>(body.size()));
  out.append(reinterpret_cast<const char*>(body.data()), kept);
}

}  // namespace plovex::monitor
