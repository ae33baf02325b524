// SPDX-License-Identifier: Apache-2.0
// A JSON description (docs/interfaces.md, "The JSON description") loaded into the model. A
// description may come from anyone: a file in a folder of descriptions, or a service that
// answers the description query with whatever it likes. The reader bounds it (its size, its
// nesting, its counts) before it builds anything, checks every member it uses (kinds, names,
// codes, types, the records each type names), and refuses the whole document at the first
// fault, with a message that says where. Members it does not know are passed over, so that the
// format can grow. Both versions are read: version 1 gives each type as a string
// ("list<example.Entry>"), version 2 as an object ({"kind": "list", "element": {...}}).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "idl/model/definitions.h"

namespace plovex::idl {

/// What a reader accepts; the defaults are those of docs/interfaces.md.
struct DescriptionLimits {
  /// The largest document, in bytes.
  size_t maxSize = 1 << 20;
  /// How deep arrays and objects may nest in the document.
  int maxNesting = 64;
  /// The most interfaces and records in one document, together.
  size_t maxDefinitions = 4096;
  /// The most methods of an interface, fields of a record, or inputs or results of a method.
  size_t maxMembers = 4096;
};

/// The JSON format's current version, the one plovex-idl writes.
constexpr int DESCRIPTION_VERSION = 2;

/// The interfaces and records of one description, their type names resolved.
struct Description {
  /// The version the document was written in (1 when it names none).
  int version = DESCRIPTION_VERSION;
  /// For the description of one interface (an installed NAME.json, or a service's answer to
  /// the description query): that interface's name. Empty for a file's description
  /// ({"interfaces": [...], "records": [...]}).
  std::string subject;
  /// The subject first when there is one, then the interfaces it references.
  std::vector<Interface> interfaces;
  std::vector<Record> records;
  std::vector<Enum> enums;

  const Interface* findInterface(std::string_view name) const;
  const Record* findRecord(std::string_view name) const;
  const Enum* findEnum(std::string_view name) const;
  /// The subject's interface, or null for a file's description.
  const Interface* subjectInterface() const;

  /// Builds the index the find functions use: call it after changing the lists.
  void index();

 private:
  std::map<std::string, size_t, std::less<>> interfaceIndex_;
  std::map<std::string, size_t, std::less<>> recordIndex_;
  std::map<std::string, size_t, std::less<>> enumIndex_;
};

/// Reads `json` into `description`. False with `error` set ("methods[2].in[0].type: unknown
/// record 'a.Entyr'") when the document is malformed, breaks a limit, or does not describe
/// interfaces that the language allows; `description` changes only on success.
bool readDescription(std::string_view json, Description& description, std::string& error,
                     const DescriptionLimits& limits = {});

/// Whether `name` is a qualified name of the language ("a.b.IFoo": identifiers of at most 128
/// characters joined by dots, 1024 in all): what a descriptor must be before any tool takes it
/// to name a file.
bool isQualifiedName(std::string_view name);

/// The method of `interface` with `code`, or null.
const Method* findMethod(const Interface& interface, uint32_t code);

/// "sha256:" and the 64 lowercase hex digits of the SHA-256 of `bytes`: the digest that the
/// description query answers with, for the exact bytes of the JSON it sends.
std::string descriptionDigest(std::string_view bytes);

}  // namespace plovex::idl
