// SPDX-License-Identifier: Apache-2.0
#include "daemon/service_listing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plovex::daemon {
namespace {

// Checks both kinds of listing page by decoding the reply bytes again and comparing the entries
// with expected ones. Each test fills a registry with nodes, asks one ServiceListing for pages at
// several starts and rooms, and passes them through a reader that also checks the counts and that
// no bytes are left over. Keeping the same listing while the registry changes is what puts its
// cached index to the test.
struct Page {
  int32_t total = -1;
  std::vector<std::u16string> names;
};

// Reads a page's reply, and checks that its counts are those the reply starts with.
Page read(const ListingPage& listed) {
  BodyReader reader(listed.reply.data());
  Page page;
  int32_t count = 0;
  EXPECT_TRUE(reader.readInt32(page.total) && reader.readInt32(count));
  for (int32_t i = 0; i < count; ++i) {
    std::u16string name;
    EXPECT_TRUE(reader.readString16(name));
    page.names.push_back(name);
  }
  EXPECT_EQ(listed.reply.data().size(), reader.position());
  EXPECT_EQ(static_cast<uint32_t>(page.total), listed.total);
  EXPECT_EQ(static_cast<uint32_t>(count), listed.count);
  return page;
}

struct HolderEntry {
  std::u16string name, descriptor;
  int32_t pid = 0, uid = 0;
  std::u16string processName;
  // Lets the tests compare whole vectors of entries, so a wrong field, a wrong order or an extra
  // entry all fail.
  bool operator==(const HolderEntry&) const = default;
};

struct HolderPage {
  int32_t total = -1;
  std::vector<HolderEntry> entries;
};

// Decodes what holdersPage() writes: the two counts, then name, descriptor, pid, uid and process
// name for each entry. The reads have to keep that order, as nothing in the reply marks which
// field comes next.
HolderPage readHolders(const ListingPage& listed) {
  BodyReader reader(listed.reply.data());
  HolderPage page;
  int32_t count = 0;
  EXPECT_TRUE(reader.readInt32(page.total) && reader.readInt32(count));
  for (int32_t i = 0; i < count; ++i) {
    HolderEntry entry;
    EXPECT_TRUE(reader.readString16(entry.name) && reader.readString16(entry.descriptor) &&
                reader.readInt32(entry.pid) && reader.readInt32(entry.uid) &&
                reader.readString16(entry.processName));
    page.entries.push_back(entry);
  }
  // Fails when an entry carries more bytes than the fields read above, even if each of those
  // decoded well.
  EXPECT_EQ(listed.reply.data().size(), reader.position());
  EXPECT_EQ(static_cast<uint32_t>(page.total), listed.total);
  EXPECT_EQ(static_cast<uint32_t>(count), listed.count);
  return page;
}

// Makes a descriptor in the form a node keeps it, already encoded as a string16. holdersPage()
// copies these bytes as they are, and readHolders() can then read them back as an ordinary string.
std::shared_ptr<const std::vector<uint8_t>> encoded(std::u16string_view descriptor) {
  BodyWriter writer;
  writer.writeString16(descriptor);
  return std::make_shared<const std::vector<uint8_t>>(writer.data());
}

TEST(ServiceListingTest, ListsInUnitOrderAndPagesByEncodedSize) {
  Registry registry(100);
  auto node = std::make_shared<Node>();
  // Registered out of order, so the sorted result has to come from the listing. U+1F600 starts
  // with the unit 0xD83D, which is below 0xFFFD, so it sorts before U+FFFD although its code point
  // is higher.
  for (const char16_t* name : {u"b", u"a", u"\uFFFD", u"\U0001F600", u"B"}) {
    ASSERT_EQ(OK, registry.addService(name, node, 0));
  }
  ServiceListing listing;
  Page all = read(listing.page(registry, 0, 1 << 20));
  EXPECT_EQ(5, all.total);
  EXPECT_EQ((std::vector<std::u16string>{u"B", u"a", u"b", u"\U0001F600", u"\uFFFD"}), all.names);

  // Each one-unit name takes 8 bytes: 20 bytes hold two of them.
  EXPECT_EQ((std::vector<std::u16string>{u"B", u"a"}), read(listing.page(registry, 0, 20)).names);
  // An exact fit: the two names before it end at 16, and 16 + 8 is just where "b" ends.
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
  node->ownerId = 1;
  auto other = std::make_shared<Node>();
  other->ownerId = 2;
  ASSERT_EQ(OK, registry.addService(u"m", node, 0));
  ServiceListing listing;
  EXPECT_EQ((std::vector<std::u16string>{u"m"}), read(listing.page(registry, 0, 100)).names);
  // The page above has already built the index, so these names show up only if the listing notices
  // the change. One sorts before "m" and one after it.
  ASSERT_EQ(OK, registry.addService(u"a", other, 0));
  ASSERT_EQ(OK, registry.addService(u"z", other, 0));
  EXPECT_EQ((std::vector<std::u16string>{u"a", u"m", u"z"}),
            read(listing.page(registry, 0, 100)).names);
  // Both of owner 2's names go at once, leaving pointers in the old index that the next page must
  // not use.
  ASSERT_EQ(2u, registry.removeOwner(2));
  Page left = read(listing.page(registry, 0, 100));
  EXPECT_EQ(1, left.total);
  EXPECT_EQ((std::vector<std::u16string>{u"m"}), left.names);
}

TEST(ServiceListingTest, HoldersPagesNameTheCurrentHolderAndPageByEncodedSize) {
  Registry registry(100);
  auto described = std::make_shared<Node>();
  described->ownerId = 1;
  described->descriptor = encoded(u"demo.IEcho");
  auto plain = std::make_shared<Node>();
  plain->ownerId = 2;
  ASSERT_EQ(OK, registry.addService(u"b", plain, 1000));
  ASSERT_EQ(OK, registry.addService(u"a", described, 0));
  ASSERT_EQ(OK, registry.addService(u"c", described, 0));
  const std::u16string shown = u"echo-svc";
  // Owner 1's process name is shown, owner 2's is not.
  HolderLookup lookup = [&](const Node& node) {
    HolderView view;
    // Derived from the owner, so the pid in an entry tells which node was looked up: 101 for owner
    // 1, 102 for owner 2.
    view.pid = static_cast<int32_t>(100 + node.ownerId);
    view.uid = node.ownerId == 1 ? 0 : 1000;
    view.processName = node.ownerId == 1 ? &shown : nullptr;
    return view;
  };
  ServiceListing listing;
  const HolderEntry a{u"a", u"demo.IEcho", 101, 0, shown};
  const HolderEntry b{u"b", u"", 102, 1000, u""};
  const HolderEntry c{u"c", u"demo.IEcho", 101, 0, shown};
  HolderPage all = readHolders(listing.holdersPage(registry, 0, 1 << 20, lookup));
  EXPECT_EQ(3, all.total);
  EXPECT_EQ((std::vector<HolderEntry>{a, b, c}), all.entries);

  // "b" takes 8 (name) + 8 (no descriptor) + 8 (pid, uid) + 8 (no process name) = 32 bytes,
  // "a" and "c" 8 + 28 + 8 + 24 = 68.
  EXPECT_EQ((std::vector<HolderEntry>{a}),
            readHolders(listing.holdersPage(registry, 0, 99, lookup)).entries);
  // 68 + 32 is exactly 100, so "b" still fits here, while the 99 above is one byte short of it.
  EXPECT_EQ((std::vector<HolderEntry>{a, b}),
            readHolders(listing.holdersPage(registry, 0, 100, lookup)).entries);
  // An entry bigger than the room still comes, alone, so paging always advances.
  EXPECT_EQ((std::vector<HolderEntry>{b}),
            readHolders(listing.holdersPage(registry, 1, 1, lookup)).entries);
  // A start equal to the total gives no entries but still reports the total.
  HolderPage past = readHolders(listing.holdersPage(registry, 3, 100, lookup));
  EXPECT_EQ(3, past.total);
  EXPECT_TRUE(past.entries.empty());

  // A name that passes to another holder is listed with it, though no name came or went.
  auto newer = std::make_shared<Node>();
  newer->ownerId = 2;
  ASSERT_EQ(OK, registry.addService(u"a", newer, 0, 2));
  // Room for 1 byte yields just the first entry, "a". It had pid 101 and a descriptor before; the
  // same listing must now give pid 102 and an empty descriptor, so the holder cannot come from the
  // cached index.
  EXPECT_EQ((HolderEntry{u"a", u"", 102, 1000, u""}),
            readHolders(listing.holdersPage(registry, 0, 1, lookup)).entries.at(0));
}

}  // namespace
}  // namespace plovex::daemon
