// SPDX-License-Identifier: Apache-2.0
// Reading a policy file (policy.h, plovex-policy(5)) for plovexd: opened without blocking and
// read only when it is a regular file of at most MAX_POLICY_BYTES, then parsed.
#pragma once

#include <cstddef>
#include <string>

#include "daemon/policy.h"
#include "platform/status.h"

namespace plovex::daemon {

constexpr size_t MAX_POLICY_BYTES = 1u << 20;

/// Reads and parses the policy file at `path` into `policy`: OK, or an error with one line in
/// `error` that names the path and, for a bad rule, its line and what is wrong with it.
status_t readPolicyFile(const std::string& path, Policy& policy, std::string& error);

/// `plovexd --check-policy PATH`: says on standard output whether the file is valid and what it
/// allows, or on standard error what is wrong with it. The exit status: 0 valid, 1 not.
int checkPolicyFile(const std::string& path);

}  // namespace plovex::daemon
