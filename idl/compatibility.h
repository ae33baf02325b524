// SPDX-License-Identifier: Apache-2.0
// Whether a newer version of an interface file still talks to peers built from an older one, by
// the rules of docs/interfaces.md, "Growing an interface": what changes the bytes a peer writes
// or expects, or the code it sends, breaks it; a method with a new code and fields added at the
// end of a record do not.
#pragma once

#include <string>
#include <vector>

#include "idl/definitions.h"
#include "idl/program.h"

namespace plovex::idl {

/// One change that breaks a peer built from the older file, at its place in the newer file
/// (or in the older one, for what the newer file no longer has).
struct BreakingChange {
  std::string file;
  Position position;
  std::string message;

  /// "FILE:LINE:COLUMN: breaking: message".
  std::string text() const;
};

/// The breaking changes from `before` to `after`, in the order of the older file's
/// definitions; empty when `after` is a safe growth of `before`. Only what the first file of
/// `before` defines is compared: imported definitions are compared where the older file uses
/// them.
std::vector<BreakingChange> findBreakingChanges(const Program& before, const Program& after);

/// How a type is written in an interface file ("list<s16?>", "example.Entry").
std::string spellType(const Type& type);

}  // namespace plovex::idl
