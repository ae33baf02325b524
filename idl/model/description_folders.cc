// SPDX-License-Identifier: Apache-2.0
#include "idl/model/description_folders.h"

#include <unistd.h>

#include <cstdlib>

namespace plovex::idl {

// Takes a folder from the running program's own path first, then those of the environment
// variable. A failed readlink or an unset variable merely shortens the list, and no folder is
// tested for existence.
std::vector<std::string> installedDescriptionFolders() {
  std::vector<std::string> folders;
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string path(self, static_cast<size_t>(length));
    size_t bin = path.rfind('/');
    // For /usr/bin/plovexctl, bin is 8 and prefix 4, leaving /usr. With bin at 0, bin - 1 would
    // wrap round and find the same slash.
    size_t prefix =
        bin == std::string::npos || bin == 0 ? std::string::npos : path.rfind('/', bin - 1);
    if (prefix != std::string::npos) {
      folders.push_back(path.substr(0, prefix) + "/share/plovex/interfaces");
    }
  }
  const char* more = std::getenv("PLOVEX_INTERFACES");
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

}  // namespace plovex::idl
