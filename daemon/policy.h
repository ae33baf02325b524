// SPDX-License-Identifier: Apache-2.0
// Who may register which names. Without a policy file any uid may register a free name. With
// one, a uid other than root may register only names that match one of its lines; root always
// may (it can replace the daemon anyway).
//
// File format (plovex-policy(5)), one rule a line:  UID NAME   where NAME is exact, or ends in
// '*' to match every name that starts with what comes before the '*'. '#' starts a comment;
// blank lines are ignored. Names are UTF-8 in the file, without control characters, and are
// compared as UTF-16 units.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace plovex::daemon {

class Policy {
 public:
  /// Parses the text of a policy file into `policy`: OK, or BAD_VALUE with the 1-based number of
  /// the first bad line in `badLine` and what is wrong with it in `reason` (when given); a
  /// failed parse leaves `policy` as it was.
  static status_t parse(std::string_view text, Policy& policy, size_t& badLine,
                        std::string* reason = nullptr);

  /// What it allows, one line of text a rule in the file's order (names escaped for a
  /// terminal), then root's line.
  std::vector<std::string> describe() const;

  /// Whether `uid` may register `name`.
  bool allows(uid_t uid, std::u16string_view name) const;

  size_t ruleCount() const { return rules_.size(); }

 private:
  struct Rule {
    uid_t uid;
    std::u16string name;  // without the '*'
    bool prefix;
  };
  std::vector<Rule> rules_;
};

}  // namespace plovex::daemon
