// SPDX-License-Identifier: Apache-2.0
// The three forms plovex-monitor writes an event in: a text line (with the parcel's printed
// rows for calls and replies), a JSON object on one line, and a pcap record. Each appends to a
// string; main.cc writes the string out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "monitor/call_decoder.h"
#include "platform/event/event.h"

namespace plovex::monitor {

/// The pcap link type of the records: the first of those kept for private use (USER0).
constexpr uint32_t PCAP_LINK_TYPE = 147;
/// The largest record written; a longer event is cut (its original length stays in the record).
constexpr uint32_t PCAP_SNAP_LENGTH = 262144;

// appendText and appendJson write a large parcel out as they format it (Spill, SPILL_AT in
// call_decoder.h).

/// The event as text: one line, then for CALL, REPLY and ANSWERED the parcel as `plovex call`
/// prints a reply ("Parcel(N bytes)" and its rows), or, when it was decoded, two spaces and
/// the decoded call or reply on one line. Ends with a line end.
void appendText(std::string& out, const wire::Event& event, const DecodedParcel* decoded = nullptr,
                const Spill& spill = nullptr);
/// The event as one JSON object and a line end; "decoded" holds the decoded call or reply.
void appendJson(std::string& out, const wire::Event& event, const DecodedParcel* decoded = nullptr,
                const Spill& spill = nullptr);
/// The pcap file header: nanosecond time stamps, PCAP_LINK_TYPE, PCAP_SNAP_LENGTH.
void appendPcapHeader(std::string& out);
/// One pcap record: the event's time stamp and `body`, the EVENT frame body as received.
void appendPcapRecord(std::string& out, uint64_t timeNs, std::span<const uint8_t> body);

/// Text from a client (a name, a decoded argument) as the text form shows it: escaped as
/// plovexd's log escapes it (escapeUntrusted, platform/event/untrusted_text.h), never cut,
/// so no client's controls, separators or bidirectional marks reach the terminal.
std::string escapeText(std::string_view text);

/// "ADD_SERVICE", ... for the manager's codes; null for others.
const char* managerRequestName(uint32_t code);

}  // namespace plovex::monitor
