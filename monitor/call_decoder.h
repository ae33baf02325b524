// SPDX-License-Identifier: Apache-2.0
// Calls and replies decoded by the interfaces that describe them: the JSON descriptions that
// plovex-idl writes (docs/interfaces.md), read from folders, looked up by the request's
// interface token and the call's code. A CALL decodes as "example.ICalculator.add(a=2, b=3)",
// its REPLY (matched by the caller's connection and transaction id) as "-> (sum=5)"; what does
// not decode (no description, a parcel cut by --snaplen, data that does not fit the
// description) is left to the hex rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/event/event.h"
#include "platform/json_string.h"

namespace plovex::monitor {

/// Most descriptions read from the folders, and the largest file read.
constexpr size_t MAX_DESCRIPTIONS = 4096;
constexpr size_t MAX_DESCRIPTION_SIZE = 1 << 20;
/// Two-way calls remembered until their reply comes; the oldest is forgotten past this.
constexpr size_t MAX_PENDING_CALLS = 4096;

/// How both JSON outputs of the monitor write the control characters (C0 and DEL) of a string:
/// every one as \u00XX.
constexpr JsonControls JSON_CONTROLS = JsonControls::CODES_ONLY;

struct ValueType {
  enum Kind { BOOL, I32, U32, I64, S16, BYTES, REFERENCE, LIST, RECORD };
  Kind kind = I32;
  bool nullable = false;
  std::vector<ValueType> element;  // LIST
  std::string name;                // RECORD, REFERENCE (interface names; "binder" for any)
};

struct FieldDescription {
  std::string name;
  ValueType type;
};

struct MethodDescription {
  uint32_t code = 0;
  std::string name;
  bool oneway = false;
  std::vector<FieldDescription> in;
  std::vector<FieldDescription> out;
};

struct InterfaceDescription {
  std::string name;
  std::vector<MethodDescription> methods;
  std::map<std::string, std::vector<FieldDescription>> records;

  const MethodDescription* method(uint32_t code) const;
};

class InterfaceCatalog {
 public:
  /// Reads one description (an interface object with its records); false with the reason in
  /// `error`. An interface described already keeps its first description.
  bool addDescription(std::string_view json, std::string& error);
  /// Reads every NAME.json file of each folder, in the order given; a folder that does not
  /// exist is passed over, a file that does not read or parse is skipped and named in
  /// `skipped` with the reason.
  void loadFolders(const std::vector<std::string>& folders, std::vector<std::string>& skipped);

  const InterfaceDescription* find(const std::string& name) const;
  size_t size() const { return interfaces_.size(); }

 private:
  std::map<std::string, InterfaceDescription> interfaces_;
};

/// What a parcel decoded to: `text` for the text form (client text escaped), `json` for the
/// JSON form (an object).
struct DecodedParcel {
  std::string text;
  std::string json;
};

/// Escapes client text (a decoded string) for the text form.
using TextEscape = std::string (*)(std::string_view);

class CallDecoder {
 public:
  CallDecoder(const InterfaceCatalog& catalog, TextEscape escape)
      : catalog_(catalog), escape_(escape) {}

  /// True, with `decoded` set, for a CALL whose parcel decodes whole by its interface's
  /// description, or for the OK REPLY to such a call.
  bool decode(const wire::Event& event, DecodedParcel& decoded);

 private:
  struct Pending {
    const InterfaceDescription* interface;
    const MethodDescription* method;
  };
  using Key = std::pair<uint64_t, uint32_t>;  // caller connection, transaction id

  void remember(const Key& key, const Pending& call);

  const InterfaceCatalog& catalog_;
  TextEscape escape_;
  std::map<Key, Pending> pending_;
  std::deque<Key> order_;  // pending_'s keys, oldest first
};

}  // namespace plovex::monitor
