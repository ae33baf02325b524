// SPDX-License-Identifier: Apache-2.0
// The pages of LIST_SERVICES: the registered names in order (the registry's own keys, which
// stay while the names do) and where each would end encoded one after the other, made again
// only when a name came or went. A page is then found by a binary search and encodes only its
// own names, so churn costs a walk over the names, not the encoding of all of them per page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/body_codec.h"
#include "daemon/registry.h"

namespace plovex::daemon {

class ServiceListing {
 public:
  /// The reply data of LIST_SERVICES for `start`: the number of names, the number in this
  /// page, then the names from index `start` on, as many as fit in `room` bytes encoded and at
  /// least one while any is left.
  BodyWriter page(const Registry& registry, size_t start, size_t room);

 private:
  uint64_t generation_ = UINT64_MAX;
  std::vector<const std::u16string*> names_;
  std::vector<size_t> ends_;
};

}  // namespace plovex::daemon
