// SPDX-License-Identifier: Apache-2.0
// list: every registered service with its descriptor and who holds it, as aligned columns or
// as one JSON array.
#include <algorithm>
#include <optional>
#include <vector>

#include "ctl/json_output.h"
#include "ctl/run.h"
#include "platform/utf.h"

namespace plovex::ctl {
namespace {

// Asks the service manager once for the holders of all names, copies them into UTF-8 entries and
// prints these as a table or a JSON array. A pid or uid that is not known stays an empty optional
// until it is formatted: null in JSON, a dash in the table. The texts stay raw in the entries, and
// each output form applies its own escaping.
struct ServiceEntry {
  std::string name;  // UTF-8
  std::string descriptor;
  std::optional<int64_t> pid;
  std::optional<int64_t> uid;
  std::string process;
};

// What the manager tells of each name, in one paged request: no service is asked anything, so
// a listing waits on none.
std::vector<ServiceEntry> readEntries(ServiceManager& manager) {
  std::vector<ServiceEntry> entries;
  Vector<ServiceHolder> holders = manager.listServiceHolders();
  entries.reserve(holders.size());
  for (size_t i = 0; i < holders.size(); ++i) {
    const ServiceHolder& holder = holders[i];
    ServiceEntry entry;
    entry.name = holder.name.toUtf8();
    entry.descriptor = holder.descriptor.toUtf8();
    // Pid 0 counts as unknown. Uid 0 is root, a real holder, so an unknown uid has a marker of its
    // own.
    if (holder.pid != 0) entry.pid = holder.pid;
    if (holder.uid != ServiceHolder::UNKNOWN_UID) entry.uid = holder.uid;
    entry.process = holder.processName.toUtf8();
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The width of `text` in columns, taking each code point as one.
size_t columns(const std::string& text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: the two bytes C3 A9 make
  // one column.
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

void appendNumber(std::string& out, const std::optional<int64_t>& number) {
  out += number ? std::to_string(*number) : "null";
}

std::string listJson(const std::vector<ServiceEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const ServiceEntry& entry = entries[i];
    // The comma goes before each entry but the first, so the last one leaves no trailing comma,
    // which JSON forbids.
    out += i == 0 ? "\n  {\"name\": " : ",\n  {\"name\": ";
    appendJsonText(out, entry.name);
    out += ", \"descriptor\": ";
    appendJsonText(out, entry.descriptor);
    out += ", \"pid\": ";
    appendNumber(out, entry.pid);
    out += ", \"uid\": ";
    appendNumber(out, entry.uid);
    out += ", \"process\": ";
    appendJsonText(out, entry.process);
    out += "}";
  }
  // With no entries the output is "[]" on one line; otherwise the closing bracket gets a line of
  // its own.
  out += entries.empty() ? "]\n" : "\n]\n";
  return out;
}

std::string listText(const std::vector<ServiceEntry>& entries) {
  struct Row {
    std::string cells[5];
  };
  std::vector<Row> rows;
  rows.reserve(entries.size() + 1);
  // The header is a row like the others, so its words count in the column widths.
  rows.push_back({{"NAME", "DESCRIPTOR", "PID", "UID", "PROCESS"}});
  for (const ServiceEntry& entry : entries) {
    // Cells are escaped before the widths are measured, because an escape can be longer than the
    // character it replaces.
    rows.push_back(
        {{terminalText(entry.name), entry.descriptor.empty() ? "-" : terminalText(entry.descriptor),
          entry.pid ? std::to_string(*entry.pid) : "-",
          entry.uid ? std::to_string(*entry.uid) : "-",
          entry.process.empty() ? "-" : terminalText(entry.process)}});
  }
  // The last column has no width: it is printed without padding, so the rows do not end in filler
  // spaces.
  size_t widths[4] = {0, 0, 0, 0};
  for (const Row& row : rows) {
    for (size_t c = 0; c < 4; ++c) widths[c] = std::max(widths[c], columns(row.cells[c]));
  }
  std::string out;
  for (const Row& row : rows) {
    for (size_t c = 0; c < 4; ++c) {
      out += row.cells[c];
      // The width is the maximum over all rows, so the subtraction cannot go below zero. A cell of
      // 4 columns in a column 10 wide gets 10 - 4 + 2 = 8 spaces.
      out.append(widths[c] - columns(row.cells[c]) + 2, ' ');
    }
    out += row.cells[4];
    out += '\n';
  }
  return out;
}

}  // namespace

int runList(Run& run) {
  ServiceManager* manager = run.manager();
  if (manager == nullptr) return EXIT_NO_DAEMON;
  std::vector<ServiceEntry> entries = readEntries(*manager);
  run.print(run.options().json ? listJson(entries) : listText(entries));
  return EXIT_OK;
}

}  // namespace plovex::ctl
