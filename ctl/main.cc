// SPDX-License-Identifier: Apache-2.0
// plovexctl: lists, describes and calls the services of plovexd by their interfaces' names.
// The body is runCtl (run.cc); this file gives it the process: the daemon's connection, made
// through the library on the socket of the command line, standard input, files, and the
// folders of installed descriptions beside this program.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ctl/files.h"
#include "ctl/session.h"
#include "platform/service_manager.h"
#include "platform/wire/wire.h"
#include "platform/write_all.h"

namespace {

// share/plovex/interfaces of the prefix this program is installed in
// (/usr/bin/plovexctl: /usr/share/plovex/interfaces), then the folders of $PLOVEX_INTERFACES,
// separated by ':': where plovex-monitor looks too.
std::vector<std::string> installedFolders() {
  std::vector<std::string> folders;
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string path(self, static_cast<size_t>(length));
    size_t bin = path.rfind('/');
    size_t prefix =
        bin == std::string::npos || bin == 0 ? std::string::npos : path.rfind('/', bin - 1);
    if (prefix != std::string::npos) {
      folders.push_back(path.substr(0, prefix) + "/share/plovex/interfaces");
    }
  }
  const char* more = getenv("PLOVEX_INTERFACES");
  std::string list = more != nullptr ? more : "";
  size_t start = 0;
  while (!list.empty() && start <= list.size()) {
    size_t colon = list.find(':', start);
    std::string folder = list.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!folder.empty()) folders.push_back(folder);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return folders;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  plovex::ctl::CtlEnvironment environment;
  environment.connect = [](const std::string& socket) {
    // The library finds the daemon by $PLOVEX_SOCKET; --socket is handed over through it.
    setenv(plovex::wire::SOCKET_VARIABLE, socket.c_str(), 1);
    return plovex::defaultServiceManager();
  };
  environment.readStandardInput = [](std::string& text, std::string& error) {
    return plovex::ctl::readToEnd(0, plovex::ctl::MOST_INPUT_BYTES, text, error);
  };
  environment.readFile = plovex::ctl::readRegularFile;
  environment.defaultInterfaceFolders = installedFolders();
  plovex::ctl::CtlOutput output;
  int status =
      plovex::ctl::runCtl(argc, argv, getenv(plovex::wire::SOCKET_VARIABLE), environment, output);
  if (!plovex::writeAll(1, output.out) && status == 0) status = 1;
  plovex::writeAll(2, output.err);
  return status;
}
