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
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "idl/model/description.h"
#include "platform/event/event.h"
#include "platform/json_string.h"
#include "platform/parcel.h"

namespace plovex::monitor {

/// Most descriptions read from the folders, the largest file read, and the most bytes of
/// description files read in all (past it, the files left are skipped).
constexpr size_t MAX_DESCRIPTIONS = 4096;
constexpr size_t MAX_DESCRIPTION_SIZE = 1 << 20;
constexpr size_t MAX_DESCRIPTION_BYTES = 8 << 20;
/// Two-way calls remembered until their reply comes; the oldest is forgotten past this.
constexpr size_t MAX_PENDING_CALLS = 4096;

/// How both JSON outputs of the monitor write the control characters (C0 and DEL) of a string:
/// every one as \u00XX.
constexpr JsonControls JSON_CONTROLS = JsonControls::CODES_ONLY;

/// An interface to decode by, with the description that holds it (its records).
struct FoundInterface {
  std::shared_ptr<const idl::Description> description;
  const idl::Interface* interface = nullptr;  // inside `description`; null when none was found
  std::string digest;                         // of the description's exact bytes
};

/// The interfaces the monitor decodes by: JSON descriptions (docs/interfaces.md) read into
/// the interface model (idl/model) with its hostile-safe reader, each interface by its name.
/// An interface described already keeps its first description. The monitor shows no
/// documentation, so the model keeps none.
class InterfaceCatalog {
 public:
  /// Reads one description (an interface with what it references, or a file's description);
  /// false with the reason in `error`.
  bool addDescription(std::string_view json, std::string& error);
  /// Reads every NAME.json file of each folder, in the order given; a folder that does not
  /// exist is passed over, a file that does not read or parse is skipped and named in
  /// `skipped` with the reason. Only regular files are read, opened without blocking (a FIFO
  /// or a device named like a description is skipped), and at most MAX_DESCRIPTION_BYTES of
  /// them. `stop`, when given, is asked before each file: once it says true, nothing more is
  /// read and loadFolders returns false.
  bool loadFolders(const std::vector<std::string>& folders, std::vector<std::string>& skipped,
                   const std::function<bool()>& stop = nullptr);

  /// The interface named `name`, with its description; `interface` null when there is none.
  FoundInterface find(std::string_view name) const;
  size_t size() const { return interfaces_.size(); }

 private:
  std::map<std::string, FoundInterface, std::less<>> interfaces_;
};

/// Given to the writers of decoded parcels and of events (output.h): called whenever the text
/// being written holds SPILL_AT bytes or more, to write it out and empty it. False when writing
/// failed; the rest is then left out. So writing a parcel of any size holds about that much
/// text, not several times the parcel.
using Spill = std::function<bool(std::string& out)>;
constexpr size_t SPILL_AT = 64 * 1024;

/// Escapes client text (a decoded string) for the text form.
using TextEscape = std::string (*)(std::string_view);

/// What a parcel decodes as, found by CallDecoder::decode, which checked that it decodes
/// whole. Its text and JSON are written as the parcel is walked again, into the output as it
/// goes: the values are never held as text.
class DecodedParcel {
 public:
  enum Kind {
    NONE,
    INPUTS,       // a call to a described method
    RESULTS,      // the OK reply to one
    QUERY,        // a call of a platform query (the descriptor, the description)
    DESCRIPTOR,   // the OK reply to the descriptor query: the descriptor
    DESCRIPTION,  // the OK reply to the description query: the digest and the description
    MESSAGE,      // a failing reply that carries a message
  };

  Kind kind() const { return kind_; }

  /// "example.ICalculator.add(a=2, b=3)", "-> (sum=5)", "INTERFACE_DESCRIPTOR()",
  /// "-> (descriptor=\"example.IEcho\")", "message \"division by zero\"", client text
  /// escaped. False when `spill` failed.
  bool appendText(std::string& out, const Spill& spill = nullptr) const;
  /// {"interface":...,"method":...,"in":{...}} and the like, one JSON object.
  bool appendJson(std::string& out, const Spill& spill = nullptr) const;
  std::string text() const;
  std::string json() const;

 private:
  friend class CallDecoder;

  Kind kind_ = NONE;
  std::shared_ptr<const idl::Description> description_;  // INPUTS, RESULTS; MESSAGE when known
  const idl::Interface* interface_ = nullptr;
  const idl::Method* method_ = nullptr;
  const char* query_ = nullptr;  // QUERY, DESCRIPTOR, DESCRIPTION
  Parcel parcel_;                // the event's bytes; the read position after the token
  TextEscape escape_ = nullptr;
};

/// The name of a query that every object answers (the descriptor, the description), shown in
/// place of its code; null for other codes.
const char* platformQueryName(uint32_t code);

/// The most UTF-16 units of the message that a failing reply may carry.
constexpr size_t MAX_REPLY_MESSAGE_UNITS = 512;

/// Finds the interface a call's token names, for the call (its callee): the catalog's, or one
/// that the callee serves (served_descriptions.h).
using InterfaceLookup =
    std::function<FoundInterface(const wire::Event& call, std::string_view token)>;

class CallDecoder {
 public:
  /// Decodes by `catalog`, or by what `lookup` finds when it is given.
  CallDecoder(const InterfaceCatalog& catalog, TextEscape escape, InterfaceLookup lookup = nullptr)
      : catalog_(catalog), escape_(escape), lookup_(std::move(lookup)) {}

  /// True, with `decoded` set, for a CALL whose parcel decodes whole by its interface's
  /// description, for the OK REPLY to such a call, for the platform's queries and the OK
  /// replies to them (the daemon's ANSWERED too), and for a failing REPLY that carries a
  /// message (a String16 of at most MAX_REPLY_MESSAGE_UNITS units, the whole data).
  bool decode(const wire::Event& event, DecodedParcel& decoded);

 private:
  struct Pending {
    std::shared_ptr<const idl::Description> description;
    const idl::Interface* interface;
    const idl::Method* method;
  };
  using Key = std::pair<uint64_t, uint32_t>;  // caller connection, transaction id

  void remember(const Key& key, const Pending& call);

  const InterfaceCatalog& catalog_;
  TextEscape escape_;
  InterfaceLookup lookup_;
  std::map<Key, Pending> pending_;
  std::deque<Key> order_;  // pending_'s keys, oldest first
};

}  // namespace plovex::monitor
