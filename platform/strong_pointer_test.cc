// SPDX-License-Identifier: Apache-2.0
#include "platform/strong_pointer.h"

#include <gtest/gtest.h>

namespace plovex {
namespace {

/// Counts what happens to each object: how often its last reference went, and its deletion.
struct Events {
  int lastStrongRefs = 0;
  int deletions = 0;
};

// The counters live outside the object because they are read after its deletion. An Events must
// outlive the objects that point to it, so declare it before the sp that holds them.
class Counted : public RefBase {
 public:
  explicit Counted(Events* events) : events_(events) {}
  ~Counted() override { ++events_->deletions; }

 protected:
  void onLastStrongRef() override {
    // Runs before the deletion, while the object is still whole.
    EXPECT_EQ(0, events_->deletions);
    ++events_->lastStrongRefs;
  }

 private:
  Events* events_;
};

// A separate type, so that copying its sp into an sp<Counted> goes through the converting
// constructor template.
class DerivedCounted : public Counted {
 public:
  using Counted::Counted;
};

TEST(StrongPointerTest, CopiesCountAndLastReleaseDeletesOnce) {
  Events events;
  // Starts with a count of 0; the first sp below takes the first reference. Once that sp's scope
  // ends this pointer dangles, so the final checks read only events.
  Counted* object = new Counted(&events);
  {
    sp<Counted> first(object);
    EXPECT_EQ(1, object->getStrongCount());
    {
      sp<Counted> second(first);
      sp<Counted> third = second;
      EXPECT_EQ(3, object->getStrongCount());
    }
    EXPECT_EQ(1, object->getStrongCount());
    EXPECT_EQ(0, events.deletions);
  }
  EXPECT_EQ(1, events.lastStrongRefs);
  EXPECT_EQ(1, events.deletions);
}

TEST(StrongPointerTest, MovesTransferWithoutCounting) {
  Events events;
  sp<Counted> first = makeShared<Counted>(&events);
  Counted* object = first.get();

  sp<Counted> moved(std::move(first));
  EXPECT_EQ(nullptr, first.get());
  EXPECT_EQ(object, moved.get());
  EXPECT_EQ(1, object->getStrongCount());

  sp<Counted> assigned;
  // Move assignment builds a temporary from the source and swaps it in. The temporary leaves with
  // the null that the target held, so the count never changes.
  assigned = std::move(moved);
  EXPECT_EQ(nullptr, moved.get());
  EXPECT_EQ(1, object->getStrongCount());

  sp<RefBase> base(std::move(assigned));  // converting move
  EXPECT_EQ(1, object->getStrongCount());
  EXPECT_EQ(0, events.deletions);
  base.clear();
  EXPECT_EQ(1, events.deletions);
}

TEST(StrongPointerTest, AssignmentReleasesTheOldObjectAndTakesTheNew) {
  Events oldEvents;
  Events newEvents;
  sp<Counted> target = makeShared<Counted>(&oldEvents);
  sp<Counted> source = makeShared<Counted>(&newEvents);

  // The temporary copy takes its reference to the new object first, then drops the old one as it
  // is destroyed, all before the statement ends.
  target = source;
  EXPECT_EQ(1, oldEvents.deletions);
  EXPECT_EQ(2, source->getStrongCount());

  Events rawEvents;
  Counted* raw = new Counted(&rawEvents);
  target = raw;  // from a raw pointer: takes the first reference
  EXPECT_EQ(1, raw->getStrongCount());
  EXPECT_EQ(1, source->getStrongCount());

  // Also needed for lifetime: rawEvents was declared after target and is destroyed before it, so
  // the object must be gone by then.
  target = nullptr;
  EXPECT_EQ(1, rawEvents.deletions);
  EXPECT_FALSE(target);
  EXPECT_EQ(0, newEvents.deletions);
}

TEST(StrongPointerTest, SelfAssignmentKeepsTheObject) {
  Events events;
  sp<Counted> object = makeShared<Counted>(&events);
  sp<Counted>& alias = object;
  // The temporary raises the count to 2 before the old reference is dropped, so it never reaches
  // 0.
  object = alias;
  EXPECT_EQ(1, object->getStrongCount());
  // The temporary empties the sp, then the swap puts the same pointer back.
  object = std::move(alias);
  ASSERT_TRUE(object);
  EXPECT_EQ(1, object->getStrongCount());
  EXPECT_EQ(0, events.deletions);
}

TEST(StrongPointerTest, ConvertingCopyToBaseSharesTheCount) {
  Events events;
  sp<DerivedCounted> derived = makeShared<DerivedCounted>(&events);
  {
    sp<Counted> base(derived);
    EXPECT_EQ(2, derived->getStrongCount());
    EXPECT_TRUE(base == derived);
  }
  EXPECT_EQ(1, derived->getStrongCount());
  derived = nullptr;
  EXPECT_EQ(1, events.deletions);
}

TEST(StrongPointerTest, NullPointersTouchNothing) {
  sp<Counted> empty;
  sp<Counted> copy(empty);
  // The cast selects the raw-pointer constructor and its null check; a bare nullptr would select
  // the nullptr_t one.
  sp<Counted> fromNull(static_cast<Counted*>(nullptr));
  copy = empty;
  EXPECT_FALSE(copy);
  EXPECT_TRUE(fromNull == nullptr);
}

TEST(StrongPointerTest, TryIncStrongRevivesNothingAtZero) {
  Events unsharedEvents;
  {
    Counted unshared(&unsharedEvents);  // never held by an sp: count 0
    EXPECT_FALSE(unshared.tryIncStrong(nullptr));
    EXPECT_EQ(0, unshared.getStrongCount());
  }
  Events events;
  sp<Counted> held = makeShared<Counted>(&events);
  // Must stop on failure: without the extra reference, the decStrong below would delete the object
  // while held still points to it.
  ASSERT_TRUE(held->tryIncStrong(nullptr));
  EXPECT_EQ(2, held->getStrongCount());
  // No sp owns the reference that tryIncStrong took, so it is dropped by hand; otherwise the count
  // would stay at 1 after held goes and the object would leak.
  held->decStrong(nullptr);
  EXPECT_EQ(1, held->getStrongCount());
}

}  // namespace
}  // namespace plovex
