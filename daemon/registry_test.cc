// SPDX-License-Identifier: Apache-2.0
#include "daemon/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/utf.h"

namespace plovex::daemon {
namespace {

std::shared_ptr<Node> makeNode(uint64_t owner, uint64_t object) {
  auto node = std::make_shared<Node>();
  node->ownerId = owner;
  node->objectId = object;
  return node;
}

TEST(RegistryTest, OnlyTheSameUidOrRootReplacesAName) {
  Registry registry(10);
  auto first = makeNode(1, 1), second = makeNode(2, 1), third = makeNode(3, 1);
  EXPECT_EQ(OK, registry.addService(u"svc", first, 1000));
  EXPECT_EQ(PERMISSION_DENIED, registry.addService(u"svc", second, 1001));
  EXPECT_EQ(first, registry.findService(u"svc"));
  EXPECT_EQ(OK, registry.addService(u"svc", second, 1000));
  EXPECT_EQ(second, registry.findService(u"svc"));
  EXPECT_EQ(1u, registry.namesOf(1000));

  EXPECT_EQ(OK, registry.addService(u"svc", third, 0));  // root takes it over
  EXPECT_EQ(third, registry.findService(u"svc"));
  EXPECT_EQ(0u, registry.namesOf(1000));
  EXPECT_EQ(1u, registry.namesOf(0));
  EXPECT_EQ(nullptr, registry.findService(u"other"));
}

TEST(RegistryTest, NamesPerUidAreLimitedAndReleasedWithTheirOwner) {
  Registry registry(2);
  auto a = makeNode(1, 1), b = makeNode(1, 2), c = makeNode(2, 1);
  EXPECT_EQ(OK, registry.addService(u"a", a, 1000));
  EXPECT_EQ(OK, registry.addService(u"b", b, 1000));
  EXPECT_EQ(LIMIT_EXCEEDED, registry.addService(u"c", c, 1000));
  EXPECT_EQ(OK, registry.addService(u"b", a, 1000));  // a replacement is not a new name
  EXPECT_EQ(OK, registry.addService(u"c", c, 1001));

  // Connection 1 goes: its names go, the other uid's stay, and the count is free again.
  EXPECT_EQ(2u, registry.removeOwner(1));
  EXPECT_EQ(1u, registry.size());
  EXPECT_EQ(0u, registry.namesOf(1000));
  EXPECT_TRUE(registry.namesByUid().count(1000) == 0);
  EXPECT_EQ(c, registry.findService(u"c"));
  EXPECT_EQ(OK, registry.addService(u"a", c, 1000));
}

TEST(RegistryTest, ANameReplacedByItsOwnUidReturnsToTheEarlierHolder) {
  Registry registry(10);
  auto first = makeNode(1, 1), second = makeNode(2, 1), third = makeNode(3, 1);
  ASSERT_EQ(OK, registry.addService(u"svc", first, 1000));
  ASSERT_EQ(OK, registry.addService(u"svc", second, 1000));
  ASSERT_EQ(OK, registry.addService(u"svc", third, 1000));
  EXPECT_EQ(third, registry.findService(u"svc"));

  // The newest goes: the one before it holds the name again; the count stays one name, and
  // caches of who holds what see the change.
  uint64_t before = registry.generation();
  EXPECT_EQ(0u, registry.removeOwner(3));
  EXPECT_EQ(second, registry.findService(u"svc"));
  EXPECT_NE(before, registry.generation());
  EXPECT_EQ(1u, registry.namesOf(1000));
  // One in the middle leaves the line without changing who holds the name.
  EXPECT_EQ(0u, registry.removeOwner(1));
  EXPECT_EQ(second, registry.findService(u"svc"));
  EXPECT_EQ(1u, registry.holdersOf(u"svc"));
  EXPECT_EQ(1u, registry.removeOwner(2));
  EXPECT_EQ(nullptr, registry.findService(u"svc"));
  EXPECT_EQ(0u, registry.namesOf(1000));
}

TEST(RegistryTest, AConnectionHasOnePlaceInALineAndRootEmptiesIt) {
  Registry registry(10);
  auto a1 = makeNode(1, 1), a2 = makeNode(1, 2), b = makeNode(2, 1), root = makeNode(3, 1);
  ASSERT_EQ(OK, registry.addService(u"svc", a1, 1000));
  ASSERT_EQ(OK, registry.addService(u"svc", b, 1000));
  // Connection 1 registers again, with another object: its place moves to the end.
  ASSERT_EQ(OK, registry.addService(u"svc", a2, 1000));
  EXPECT_EQ(2u, registry.holdersOf(u"svc"));
  EXPECT_EQ(a2, registry.findService(u"svc"));
  EXPECT_EQ(0u, registry.removeOwner(1));
  EXPECT_EQ(b, registry.findService(u"svc"));

  ASSERT_EQ(OK, registry.addService(u"svc", a1, 1000));
  ASSERT_EQ(OK, registry.addService(u"svc", root, 0));
  EXPECT_EQ(1u, registry.holdersOf(u"svc"));
  EXPECT_EQ(1u, registry.removeOwner(3));  // nobody of uid 1000 comes back after root
  EXPECT_EQ(nullptr, registry.findService(u"svc"));
}

TEST(RegistryTest, AHolderStepsDown) {
  Registry registry(10);
  auto first = makeNode(1, 1), second = makeNode(2, 1);
  ASSERT_EQ(OK, registry.addService(u"svc", first, 1000));
  ASSERT_EQ(OK, registry.addService(u"svc", second, 1000));
  EXPECT_EQ(NAME_NOT_FOUND, registry.removeHolder(u"other", 2));
  EXPECT_EQ(PERMISSION_DENIED, registry.removeHolder(u"svc", 7));
  EXPECT_EQ(second, registry.findService(u"svc"));
  EXPECT_EQ(OK, registry.removeHolder(u"svc", 2));
  EXPECT_EQ(first, registry.findService(u"svc"));
  EXPECT_EQ(OK, registry.removeHolder(u"svc", 1));
  EXPECT_EQ(nullptr, registry.findService(u"svc"));
  EXPECT_EQ(0u, registry.size());
  EXPECT_EQ(0u, registry.namesOf(1000));
}

TEST(RegistryTest, AHolderIsItsRegistrantsWhoeverOwnsTheNode) {
  Registry registry(10);
  auto ofFive = makeNode(5, 1), alsoOfFive = makeNode(5, 2), ofSix = makeNode(6, 1);
  // Connection 7 registers a name for nodes of others, again and again: one place in line.
  ASSERT_EQ(OK, registry.addService(u"alias", ofFive, 1000, 7));
  ASSERT_EQ(OK, registry.addService(u"alias", alsoOfFive, 1000, 7));
  ASSERT_EQ(OK, registry.addService(u"alias", ofSix, 1000, 7));
  EXPECT_EQ(1u, registry.holdersOf(u"alias"));
  EXPECT_EQ(PERMISSION_DENIED, registry.removeHolder(u"alias", 6));  // the owner is not in line
  ASSERT_EQ(OK, registry.addService(u"alias", ofFive, 1000, 8));
  EXPECT_EQ(2u, registry.holdersOf(u"alias"));

  // The node's owner going takes the holders of its nodes; the registrant going takes its own.
  EXPECT_EQ(0u, registry.removeOwner(5));
  EXPECT_EQ(ofSix, registry.findService(u"alias"));
  EXPECT_EQ(1u, registry.removeOwner(7));
  EXPECT_EQ(nullptr, registry.findService(u"alias"));
  EXPECT_EQ(0u, registry.namesOf(1000));

  // Registering again what holds a name already is not a change; replacing it is, for the
  // holders but not for the names.
  ASSERT_EQ(OK, registry.addService(u"svc", ofSix, 1000, 9));
  const uint64_t holders = registry.generation(), names = registry.namesGeneration();
  ASSERT_EQ(OK, registry.addService(u"svc", ofSix, 1000, 9));
  EXPECT_EQ(holders, registry.generation());
  ASSERT_EQ(OK, registry.addService(u"svc", alsoOfFive, 1000, 9));
  EXPECT_NE(holders, registry.generation());
  EXPECT_EQ(names, registry.namesGeneration());
  EXPECT_EQ(OK, registry.removeHolder(u"svc", 9));
  EXPECT_NE(names, registry.namesGeneration());
}

TEST(RegistryTest, NamesWithControlsLoneSurrogatesOrPastTheLengthAreNotWellFormed) {
  struct Case {
    std::u16string name;
    bool wellFormed;
  };
  const Case cases[] = {
      {u"org.example.Name-1", true},
      {u"\u00e9\u20ac\U0001F600 \u0080", true},  // a pair, and C1 is not refused
      {u"", false},
      {u"a\nb", false},
      {std::u16string(u"a\0b", 3), false},
      {u"a\u001f", false},
      {u"a\u007f", false},
      {u"\x1b[31m", false},
      {u"a\xD800", false},         // high surrogate at the end
      {u"a\xD800z", false},        // high surrogate followed by no low one
      {u"a\xDC00z", false},        // low surrogate alone
      {u"a\xDC00\xD800z", false},  // a pair in the wrong order
      {std::u16string(20, u'x'), true},
      {std::u16string(21, u'x'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.wellFormed, isWellFormedName(c.name, 20)) << utf16ToUtf8(c.name);
  }
}

TEST(RegistryTest, NamesAreListedInUnitOrderThroughAnyChurn) {
  // Names that share prefixes longer and shorter than a block of four units, differ before,
  // inside and after one, are prefixes of each other, and order by unit value where byte
  // order would not (U+0100 against U+00FF, a surrogate against U+FFFD).
  const std::u16string names[] = {
      u"bench.service.n00010",
      u"bench.service.n00001",
      u"bench.service.n0001",
      u"bench.service.n",
      u"bench.servicf",
      u"bench",
      u"benc",
      u"bĀ",
      u"bÿ",
      u"😀",
      u"�",
      u"a",
      u"bench.service.n00001x",
      u"bench.service.n00001Ā",
  };
  Registry registry(100);
  auto node = std::make_shared<Node>();
  std::set<std::u16string> model;  // std::u16string's own order: by unit value
  auto listed = [&] {
    std::vector<std::u16string> order;
    registry.forEachName([&](const std::u16string& name, const Node&) { order.push_back(name); });
    return order;
  };
  for (size_t i = 0; i < std::size(names); ++i) {
    ASSERT_EQ(OK, registry.addService(names[i], node, 0, 1 + i % 3));
    model.insert(names[i]);
    EXPECT_EQ(std::vector<std::u16string>(model.begin(), model.end()), listed()) << i;
    for (const std::u16string& name : model) EXPECT_EQ(node, registry.findService(name));
  }
  ASSERT_EQ(OK, registry.removeHolder(u"bench.service.n0001", 1 + 2 % 3));
  model.erase(u"bench.service.n0001");
  registry.removeOwner(1);
  for (size_t i = 0; i < std::size(names); i += 3) model.erase(names[i]);
  EXPECT_EQ(std::vector<std::u16string>(model.begin(), model.end()), listed());
  EXPECT_EQ(nullptr, registry.findService(names[0]));
  EXPECT_EQ(model.size(), registry.size());
}

}  // namespace
}  // namespace plovex::daemon
