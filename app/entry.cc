// SPDX-License-Identifier: Apache-2.0
#include "app/entry.h"

#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "commands/commands.h"
#include "commands/output.h"
#include "platform/text_output.h"

namespace plovex {

int runMain(int argc, char** argv, sp<ServiceManager> manager) {
  fflush(stdout);
  int status = 0;
  if (manager == nullptr) {
    status = NO_MANAGER_EXIT;
    diagnosticStream() << "plovex: Unable to get default service manager!" << endl;
    return status;
  }

  // The leading "+" stops glibc's getopt from reordering: options end at the first word that
  // is not one, so a command's own arguments may begin with "-". getopt's diagnostic for an
  // unknown letter stays on (opterr is left alone).
  bool usage = false;
  while (getopt(argc, argv, "+h?") != -1) usage = true;

  if (usage || optind >= argc) {
    printUsage();
  } else {
    const char* command = argv[optind];
    if (strcmp(command, "check") == 0) {
      runCheck(argc, argv, manager, status);
    } else if (strcmp(command, "list") == 0) {
      runList(argc, argv, manager, status);
    } else if (strcmp(command, "call") == 0) {
      runCall(argc, argv, manager, status);
    } else {
      status = USAGE_ERROR_EXIT;
      diagnosticStream() << "plovex: Unknown command " << command << endl;
      printUsage();
    }
  }
  manager.clear();
  return status;
}

}  // namespace plovex
