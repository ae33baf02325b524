// SPDX-License-Identifier: Apache-2.0
// Where the description of a service's interface comes from, read once a run:
//
//   --interfaces DIR   DIR/DESCRIPTOR.json, as it is: the service is not asked
//   served             the service's answer to the description query, when it gives one
//   installed          DESCRIPTOR.json in share/plovex/interfaces of this program's prefix or
//                      in a folder of $PLOVEX_INTERFACES (the first found)
//
// With both a served and an installed one, the installed one is taken when its digest is the
// one the service sent (the same bytes), the served one otherwise: the service knows best what
// it implements. A served answer that does not read is an error, unless an installed
// description can stand in for it (then a warning says so); a service that answers the query
// with a failing status serves none. A served description is a hostile peer's text until
// checked: its digest must be well formed and match its bytes, it is at most
// MOST_DESCRIPTION_BYTES, and the model's reader bounds and checks the rest. The interface it
// describes is the one called (its name, which the reader checked, is the requests' token), so
// the descriptor query is made only when no served description answers (or, with --interfaces,
// first: then the two must agree). A descriptor is a name, never a path: only a well-formed
// qualified name is looked up in a folder.
#pragma once

#include <cstdint>
#include <string>

#include "ctl/run.h"
#include "idl/model/description.h"
#include "platform/binder.h"

namespace plovex::ctl {

/// The largest description read, served or installed.
constexpr size_t MOST_DESCRIPTION_BYTES = 1 << 20;

/// A description and what it describes.
struct ResolvedDescription {
  idl::Description description;
  std::string json;      // its exact bytes
  std::string path;      // the file it was read from, or empty
  std::string servedBy;  // the service that served it, or empty

  /// The interface described (the description's subject, which the reader checked is there).
  const idl::Interface& interface() const { return *description.subjectInterface(); }
  /// Where it came from, escaped for a terminal: the file's path, or "served by service "S"".
  std::string originText() const;
};

/// The description of `binder`'s interface; the exit status (EXIT_OK, or with the diagnostic
/// written: EXIT_NO_METHOD when there is none, EXIT_BAD_DESCRIPTION, EXIT_TIMEOUT, ...).
/// `service` names the service in messages.
int describeService(Run& run, IBinder& binder, const std::string& service,
                    ResolvedDescription& resolved);

/// The installed description of the interface `name` (--interface NAME), as describeService.
int describeInterface(Run& run, const std::string& name, ResolvedDescription& resolved);

/// Whether `name` is a qualified name of the language ("example.ICalculator"): the only
/// descriptors looked up as files.
bool isQualifiedName(std::string_view name);

}  // namespace plovex::ctl
