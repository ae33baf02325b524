// SPDX-License-Identifier: Apache-2.0
// plovexd: parses the command line, answers what needs no daemon, else sets the daemon up and
// runs it (daemon_process.h).
#include <cstdlib>

#include "daemon/daemon_process.h"
#include "daemon/options.h"
#include "platform/wire/wire.h"
#include "platform/write_all.h"
#include "plovex_version.h"

int main(int argc, char** argv) {
  using namespace plovex::daemon;
  if (!prepareProcess()) return 1;
  DaemonOptions options;
  std::string error;
  if (parseDaemonOptions(argc, argv, getenv(plovex::wire::SOCKET_VARIABLE), options, error) !=
      plovex::OK) {
    logLine(error);
    return 2;
  }
  if (options.help) {
    plovex::writeAll(1, daemonUsage());
    return 0;
  }
  if (options.version) {
    plovex::writeAll(1, "plovexd " PLOVEX_VERSION "\n");
    return 0;
  }
  if (std::optional<int> answered = answerWithoutServing(options)) return *answered;

  DaemonProcess daemon;
  if (int failed = daemon.setUp(options); failed != 0) return failed;
  return daemon.run();
}
