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
#include "idl/model/description_folders.h"
#include "platform/service_manager.h"
#include "platform/wire/wire.h"
#include "platform/write_all.h"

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
  environment.defaultInterfaceFolders = plovex::idl::installedDescriptionFolders();
  plovex::ctl::CtlOutput output;
  int status =
      plovex::ctl::runCtl(argc, argv, getenv(plovex::wire::SOCKET_VARIABLE), environment, output);
  if (!plovex::writeAll(1, output.out) && status == 0) status = 1;
  plovex::writeAll(2, output.err);
  return status;
}
