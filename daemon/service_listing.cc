// SPDX-License-Identifier: Apache-2.0
#include "daemon/service_listing.h"

#include <algorithm>

namespace plovex::daemon {

// Cuts one page out of running end offsets kept between calls, so the encoded size of a run of
// names is a subtraction. Both vectors are refilled together when the generation differs. The name
// pointers are borrowed from the registry, so an instance must stay with one registry.
BodyWriter ServiceListing::page(const Registry& registry, size_t start, size_t room) {
  if (generation_ != registry.namesGeneration()) {
    names_.clear();
    ends_.clear();
    names_.reserve(registry.size());
    ends_.reserve(registry.size());
    size_t end = 0;
    registry.forEachName([&](const std::u16string& name, const Node&) {
      names_.push_back(&name);
      end += encodedString16Size(name);
      ends_.push_back(end);
    });
    generation_ = registry.namesGeneration();
  }
  size_t count = 0;
  if (start < ends_.size()) {
    // With ends 8, 16, 24, start 1 and room 8, the bound is 16 and `past` is index 2: one name.
    size_t begin = start == 0 ? 0 : ends_[start - 1];
    // As many names as fit in the room, and at least one.
    auto past = std::upper_bound(ends_.begin() + static_cast<std::ptrdiff_t>(start), ends_.end(),
                                 begin + room);
    count = std::max<size_t>(1, static_cast<size_t>(past - ends_.begin()) - start);
  }
  BodyWriter page;
  page.writeInt32(static_cast<int32_t>(ends_.size()));
  page.writeInt32(static_cast<int32_t>(count));
  for (size_t i = start; i < start + count; ++i) page.writeString16(*names_[i]);
  return page;
}

}  // namespace plovex::daemon
