// SPDX-License-Identifier: Apache-2.0
// The pages of LIST_SERVICES and LIST_SERVICE_HOLDERS: the registered names in order (the
// registry's own keys, which stay while the names do) and where each would end encoded one
// after the other, made again only when a name came or went. A page of names is then found by
// a binary search and encodes only its own names, so churn costs a walk over the names, not
// the encoding of all of them per page. A page of holders starts at its index in the same
// order and encodes entries until the next would not fit; what it says of each holder (the
// process behind the name) is looked up as the page is made, since holders change without a
// name coming or going.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "daemon/body_codec.h"
#include "daemon/registry.h"

namespace plovex::daemon {

/// One page of a listing: the reply data, and the counts it starts with.
struct ListingPage {
  BodyWriter reply;
  uint32_t total = 0;  // names registered
  uint32_t count = 0;  // entries in this page
};

/// What a holders listing says of the process that serves a name.
struct HolderView {
  int32_t pid = 0;
  int32_t uid = -1;
  /// Null or empty: not known, or not shown to the asker.
  const std::u16string* processName = nullptr;
};
using HolderLookup = std::function<HolderView(const Node& node)>;

class ServiceListing {
 public:
  /// The reply of LIST_SERVICES for `start`: the number of names, the number in this page,
  /// then the names from index `start` on, as many as fit in `room` bytes encoded and at least
  /// one while any is left.
  ListingPage page(const Registry& registry, size_t start, size_t room);
  /// The reply of LIST_SERVICE_HOLDERS for `start`: the counts as for page(), then from index
  /// `start` on, as many entries as fit in `room` bytes and at least one while any is left,
  /// each the name, the descriptor of the node that holds it now (empty when unknown), and
  /// what `lookup` says of that node's process.
  ListingPage holdersPage(const Registry& registry, size_t start, size_t room,
                          const HolderLookup& lookup);

 private:
  void refresh(const Registry& registry);

  uint64_t generation_ = UINT64_MAX;
  std::vector<const std::u16string*> names_;
  std::vector<size_t> ends_;
};

}  // namespace plovex::daemon
