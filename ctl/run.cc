// SPDX-License-Identifier: Apache-2.0
#include "ctl/run.h"

#include <optional>

#include "platform/binder.h"
#include "platform/event/untrusted_text.h"
#include "plovex_version.h"

namespace plovex::ctl {

// Takes one command line to an exit status: runCtl parses the words, answers help and version
// itself, and gives the remaining verbs except completion a shared Run. A verb reaches services
// through that Run, which connects on the first request and keeps the outcome, a failed one too,
// so a later request neither connects again nor repeats the diagnostic. Text gathers in the
// caller's CtlOutput, and fail() hands back the status it was given, so a caller can report and
// return in one statement.
ServiceManager* Run::manager() {
  if (!connected_) {
    connected_ = true;
    manager_ = environment_.connect(options_.socketPath);
    if (manager_ == nullptr) {
      fail(EXIT_NO_DAEMON, "no daemon answers at " + terminalText(options_.socketPath));
    }
  }
  return manager_.get();
}

sp<IBinder> Run::findService(const std::string& name, int& exit) {
  ServiceManager* sm = manager();
  // manager() writes the diagnostic when the connection fails, so only the status is set here.
  if (sm == nullptr) {
    exit = EXIT_NO_DAEMON;
    return nullptr;
  }
  sp<IBinder> binder = sm->findService(String16(name.c_str(), name.size()));
  if (binder == nullptr) {
    exit = fail(EXIT_NO_SERVICE, "no service \"" + terminalText(name) + "\"");
  }
  return binder;
}

int Run::fail(int exit, std::string_view message) {
  output_.err += "plovexctl: ";
  output_.err += message;
  output_.err += "\n";
  return exit;
}

void Run::warn(std::string_view message) {
  output_.err += "plovexctl: warning: ";
  output_.err += message;
  output_.err += "\n";
}

std::string terminalText(std::string_view text) { return escapeUntrusted(text); }
std::string terminalText(const String16& text) {
  return escapeUntrusted(std::u16string_view(text.units()));
}

std::string secondsText(int ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros of the remainder: 1050 ms leaves 50, which becomes
    // "1050", then "050", then "05", giving "1.05 s".
    std::string fraction = std::to_string(ms % 1000 + 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

std::string statusText(status_t status) {
  const char* name = statusName(status);
  if (name == nullptr) return "status " + std::to_string(status);
  return std::string(name) + " (" + std::to_string(status) + ")";
}

int runCtl(int argc, const char* const* argv, const char* environmentSocket,
           const CtlEnvironment& environment, CtlOutput& output) {
  CtlOptions options;
  std::string error;
  if (!parseCtlOptions(argc, argv, environmentSocket, options, error)) {
    output.err += "plovexctl: " + error + "\n";
    return EXIT_USAGE;
  }
  if (options.help) {
    output.out += ctlUsage();
    return EXIT_OK;
  }
  if (options.version) {
    output.out += "plovexctl " PLOVEX_VERSION "\n";
    return EXIT_OK;
  }
  // Completion branches off before a Run or a timeout scope exists, and works from the options and
  // environment directly.
  if (options.verb == Verb::COMPLETE) return runComplete(options, environment, output);
  Run run(options, environment, output);
  // Every call of the run, the manager's look-ups included, waits at most --timeout.
  std::optional<CallTimeoutScope> timeout;
  // The scope is held by a local declared outside the if, so it stays open until the verb below
  // has returned.
  if (options.timeoutMs) timeout.emplace(*options.timeoutMs);
  switch (options.verb) {
    case Verb::LIST: return runList(run);
    case Verb::CHECK: return runCheck(run);
    case Verb::WAIT: return runWait(run);
    case Verb::DESCRIBE: return runDescribe(run);
    case Verb::CALL: return runCall(run);
    case Verb::COMPLETE:
    case Verb::NONE: break;
  }
  return EXIT_USAGE;
}

}  // namespace plovex::ctl
