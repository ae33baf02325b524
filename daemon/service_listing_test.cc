// SPDX-License-Identifier: Apache-2.0
#include "daemon/service_listing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plovex::daemon {
namespace {

// Checks the listing by decoding its pages back into a total and names, against a registry filled
// by each test. The tests keep one ServiceListing over several calls, so its cached index is used
// again as well as built.
struct Page {
  int32_t total = -1;
  std::vector<std::u16string> names;
};

// The final position check proves that the page holds nothing beyond the names it counts.
Page read(const BodyWriter& body) {
  BodyReader reader(body.data());
  Page page;
  int32_t count = 0;
  EXPECT_TRUE(reader.readInt32(page.total) && reader.readInt32(count));
  for (int32_t i = 0; i < count; ++i) {
    std::u16string name;
    EXPECT_TRUE(reader.readString16(name));
    page.names.push_back(name);
  }
  EXPECT_EQ(body.data().size(), reader.position());
  return page;
}

TEST(ServiceListingTest, ListsInUnitOrderAndPagesByEncodedSize) {
  Registry registry(100);
  auto node = std::make_shared<Node>();
  for (const char16_t* name : {u"b", u"a", u"\uFFFD", u"\U0001F600", u"B"}) {
    ASSERT_EQ(OK, registry.addService(name, node, 0));
  }
  ServiceListing listing;
  Page all = read(listing.page(registry, 0, 1 << 20));
  EXPECT_EQ(5, all.total);
  // Order goes by UTF-16 unit, not by code point: U+1F600 starts with the surrogate 0xD83D, which
  // is below 0xFFFD.
  EXPECT_EQ((std::vector<std::u16string>{u"B", u"a", u"b", u"\U0001F600", u"\uFFFD"}), all.names);

  // Each one-unit name takes 8 bytes: 20 bytes hold two of them.
  EXPECT_EQ((std::vector<std::u16string>{u"B", u"a"}), read(listing.page(registry, 0, 20)).names);
  // An exact fit counts: "b" takes all 8 bytes.
  EXPECT_EQ((std::vector<std::u16string>{u"b"}), read(listing.page(registry, 2, 8)).names);
  // A name bigger than the room still comes, alone, so paging always advances.
  EXPECT_EQ((std::vector<std::u16string>{u"\U0001F600"}), read(listing.page(registry, 3, 1)).names);
  Page past = read(listing.page(registry, 5, 100));
  EXPECT_EQ(5, past.total);
  EXPECT_TRUE(past.names.empty());
}

TEST(ServiceListingTest, ANameThatComesOrGoesIsInTheNextPage) {
  Registry registry(100);
  auto node = std::make_shared<Node>();
  // Different owners let removeOwner(2) take "a" and "z" and leave "m".
  node->ownerId = 1;
  auto other = std::make_shared<Node>();
  other->ownerId = 2;
  ASSERT_EQ(OK, registry.addService(u"m", node, 0));
  ServiceListing listing;
  // Fills the index before the names change; otherwise the next page would be built fresh and
  // prove nothing about renewal.
  EXPECT_EQ((std::vector<std::u16string>{u"m"}), read(listing.page(registry, 0, 100)).names);
  ASSERT_EQ(OK, registry.addService(u"a", other, 0));
  ASSERT_EQ(OK, registry.addService(u"z", other, 0));
  EXPECT_EQ((std::vector<std::u16string>{u"a", u"m", u"z"}),
            read(listing.page(registry, 0, 100)).names);
  ASSERT_EQ(2u, registry.removeOwner(2));
  Page left = read(listing.page(registry, 0, 100));
  EXPECT_EQ(1, left.total);
  EXPECT_EQ((std::vector<std::u16string>{u"m"}), left.names);
}

}  // namespace
}  // namespace plovex::daemon
