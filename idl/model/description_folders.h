// SPDX-License-Identifier: Apache-2.0
// Where installed descriptions are looked for, by every tool that reads them (plovex-monitor,
// plovexctl): one list, so that the tools agree on which file describes an interface.
#pragma once

#include <string>
#include <vector>

namespace plovex::idl {

/// share/plovex/interfaces of the prefix the running program is installed in
/// (/usr/bin/plovexctl: /usr/share/plovex/interfaces), then the folders of $PLOVEX_INTERFACES,
/// separated by ':' (empty parts skipped), in that order.
std::vector<std::string> installedDescriptionFolders();

}  // namespace plovex::idl
