// SPDX-License-Identifier: Apache-2.0
#include "platform/strong_pointer.h"

#include <cassert>

namespace plovex {

RefBase::~RefBase() {
  // An object is destroyed either by its last decStrong or, never having been shared, by its
  // owner directly; destroying one that some sp still holds leaves that sp dangling.
  assert(strong_.load(std::memory_order_relaxed) == 0);
}

void RefBase::incStrong(const void* /*id*/) const {
  // Taking a reference needs no ordering: the holder already has access to the object.
  strong_.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::decStrong(const void* /*id*/) const {
  // acq_rel: every write made through other references happens before the deletion below.
  int32_t before = strong_.fetch_sub(1, std::memory_order_acq_rel);
  assert(before > 0);
  if (before == 1) {
    RefBase* self = const_cast<RefBase*>(this);
    self->onLastStrongRef();
    delete self;
  }
}

}  // namespace plovex
