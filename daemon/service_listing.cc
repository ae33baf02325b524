// SPDX-License-Identifier: Apache-2.0
#include "daemon/service_listing.h"

#include <algorithm>

namespace plovex::daemon {
namespace {

// What writeString16 takes for the empty string: the length, the 0 unit, padding.
constexpr size_t EMPTY_STRING16_SIZE = 8;

}  // namespace

// names_ points at the registry's own keys, so every page calls this before using them. Only the
// generation is compared, so one listing must stay with one registry. ends_[i] is the encoded size
// of names 0 to i together: three names of 8 bytes give 8, 16, 24.
void ServiceListing::refresh(const Registry& registry) {
  if (generation_ == registry.namesGeneration()) return;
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

ListingPage ServiceListing::page(const Registry& registry, size_t start, size_t room) {
  refresh(registry);
  size_t count = 0;
  if (start < ends_.size()) {
    // The bytes before this page, so begin + room is the furthest end that fits. With ends 8, 16,
    // 24, start 0 and room 20, the first end past 20 is at index 2, so two names go in; an end
    // equal to the limit still fits.
    size_t begin = start == 0 ? 0 : ends_[start - 1];
    // As many names as fit in the room, and at least one.
    auto past = std::upper_bound(ends_.begin() + static_cast<std::ptrdiff_t>(start), ends_.end(),
                                 begin + room);
    count = std::max<size_t>(1, static_cast<size_t>(past - ends_.begin()) - start);
  }
  ListingPage page;
  page.total = static_cast<uint32_t>(ends_.size());
  page.count = static_cast<uint32_t>(count);
  page.reply.writeInt32(static_cast<int32_t>(page.total));
  page.reply.writeInt32(static_cast<int32_t>(page.count));
  for (size_t i = start; i < start + count; ++i) page.reply.writeString16(*names_[i]);
  return page;
}

ListingPage ServiceListing::holdersPage(const Registry& registry, size_t start, size_t room,
                                        const HolderLookup& lookup) {
  refresh(registry);
  ListingPage page;
  page.total = static_cast<uint32_t>(names_.size());
  page.reply.writeInt32(static_cast<int32_t>(page.total));
  page.reply.writeInt32(0);  // the count, written once known
  size_t used = 0;
  for (size_t i = start; i < names_.size(); ++i) {
    const std::u16string& name = *names_[i];
    // Looked up anew for each entry, since a name can pass to another holder without the
    // generation changing. The refresh above keeps the index to registered names, which the
    // dereference below needs.
    std::shared_ptr<Node> node = registry.findService(name);
    const HolderView view = lookup(*node);
    const std::vector<uint8_t>* descriptor = node->descriptor.get();
    const std::u16string* processName = view.processName;
    // Has to match what is written below; the bare 8 is pid and uid. The two leading counts are
    // not charged to the room.
    size_t size =
        encodedString16Size(name) +
        (descriptor != nullptr ? descriptor->size() : EMPTY_STRING16_SIZE) + 8 +
        (processName != nullptr ? encodedString16Size(*processName) : EMPTY_STRING16_SIZE);
    // As many entries as fit in the room, and at least one.
    if (page.count > 0 && used + size > room) break;
    used += size;
    page.reply.writeString16(name);
    if (descriptor != nullptr) {
      page.reply.writeEncoded(*descriptor);
    } else {
      page.reply.writeString16({});
    }
    page.reply.writeInt32(view.pid);
    page.reply.writeInt32(view.uid);
    page.reply.writeString16(processName != nullptr ? std::u16string_view(*processName)
                                                    : std::u16string_view());
    ++page.count;
  }
  // Offset 4 is the second int32, right after the total.
  page.reply.setInt32At(4, static_cast<int32_t>(page.count));
  return page;
}

}  // namespace plovex::daemon
