// SPDX-License-Identifier: Apache-2.0
// One run of plovexctl as the verbs share it: the options, the environment, the output, and
// the manager, connected on first use (so that --help, --version and a usage error never need
// a daemon). Each verb is a function over a Run that returns the exit status.
#pragma once

#include <string>
#include <string_view>

#include "ctl/exit_status.h"
#include "ctl/options.h"
#include "ctl/session.h"
#include "platform/binder.h"
#include "platform/service_manager_interface.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "platform/strong_pointer.h"

namespace plovex::ctl {

class Run {
 public:
  Run(const CtlOptions& options, const CtlEnvironment& environment, CtlOutput& output)
      : options_(options), environment_(environment), output_(output) {}

  const CtlOptions& options() const { return options_; }
  const CtlEnvironment& environment() const { return environment_; }

  /// The manager; null (with the diagnostic written) when no daemon answers.
  ServiceManager* manager();
  /// The service registered as `name`: null with the diagnostic written (no daemon, no such
  /// service) and `exit` set to the status to end with.
  sp<IBinder> findService(const std::string& name, int& exit);

  /// Appends to standard output.
  void print(std::string_view text) { output_.out += text; }
  /// Writes "plovexctl: MESSAGE" on standard error and returns `exit`.
  int fail(int exit, std::string_view message);
  /// Writes "plovexctl: warning: MESSAGE" on standard error.
  void warn(std::string_view message);

 private:
  const CtlOptions& options_;
  const CtlEnvironment& environment_;
  CtlOutput& output_;
  sp<ServiceManager> manager_;
  bool connected_ = false;
};

/// `text` from a peer (a name, a string, a doc) as it may be shown on a terminal: control
/// characters, bidirectional overrides and the like escaped, as plovex-monitor shows them.
std::string terminalText(std::string_view text);
std::string terminalText(const String16& text);

/// A timeout for a message: "2 s", "0.25 s".
std::string secondsText(int ms);

/// "BAD_VALUE (-22)", or "status -5" for a status that is not one of the platform's.
std::string statusText(status_t status);

int runList(Run& run);
int runCheck(Run& run);
int runWait(Run& run);
int runDescribe(Run& run);
int runCall(Run& run);
/// The completion's verb: it reads --socket and --interfaces from the words being completed,
/// and writes nothing on standard error.
int runComplete(const CtlOptions& options, const CtlEnvironment& environment, CtlOutput& output);

}  // namespace plovex::ctl
