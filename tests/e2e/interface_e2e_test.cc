// SPDX-License-Identifier: Apache-2.0
// Generated proxies and services against a real plovexd: every type of the language round
// trips through interface-test-program's service (edge values, nested records, null and empty
// strings), a reference travels through a third process, bad requests get their statuses, and
// the two versions of one interface (store_v1.idl there, store_v2.idl here) talk both ways.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "every_type.h"
#include "idl/model/description.h"
#include "new_types.h"
#include "platform/interface_codec.h"
#include "platform/local_object.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "store_v2.h"
#include "testing/daemon_harness.h"

namespace plovex {
namespace {

// Answers value + 1000, in this (the test's) process.
class Relay : public test::IRelay::Service {
 public:
  status_t relay(int32_t value, int32_t& result) override {
    result = value + 1000;
    return OK;
  }
};

class StoreV2 : public compat::IStore::Service {
 public:
  status_t put(const compat::Item& item, int32_t& count) override {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
    count = static_cast<int32_t>(items_.size());
    return OK;
  }
  status_t get(int32_t index, compat::Item& item) override {
    std::lock_guard lock(mutex_);
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) return BAD_VALUE;
    item = items_[static_cast<size_t>(index)];
    return OK;
  }
  status_t clear() override {
    std::lock_guard lock(mutex_);
    items_.clear();
    return OK;
  }
  // Served on the pool's threads, read by the test's.
  std::vector<compat::Item> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::vector<compat::Item> items_;
};

// One plovexd, one interface-test-program and a pool in this process for the whole suite:
// the library holds one connection per process.
class InterfaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new harness::TempDir();
    std::string error;
    daemon_ = harness::startDaemon(dir_->path(), {}, &error).release();
    ASSERT_NE(nullptr, daemon_) << error;
    ::setenv("PLOVEX_SOCKET", harness::daemonSocketPath(dir_->path()).c_str(), 1);
    program_ = harness::startUntilReady({harness::binaryPath("interface-test-program"), "serve"},
                                        {}, &error)
                   .release();
    ASSERT_NE(nullptr, program_) << error;
    ASSERT_EQ(OK, startThreadPool(2));
  }

  static void TearDownTestSuite() {
    stopServeLoop();
    joinThreadPool();
    if (program_ != nullptr) {
      program_->signal(SIGTERM);
      EXPECT_EQ(0, program_->waitExit());
    }
    delete program_;
    delete daemon_;
    delete dir_;
  }

  void SetUp() override {
    manager_ = defaultServiceManager();
    ASSERT_NE(nullptr, manager_);
    everything_ = manager_->findService(String16("everything"));
    ASSERT_NE(nullptr, everything_);
  }

  // Runs interface-test-program with `args` and returns its output.
  static std::string runProgram(const std::vector<std::string>& args) {
    std::vector<std::string> argv{harness::binaryPath("interface-test-program")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    auto process = harness::Process::start(argv, {}, &error);
    if (process == nullptr) return "cannot start: " + error;
    std::string out;
    std::string line;
    while (process->readLine(line)) out += line + "\n";
    process->waitExit();
    return out + process->stderrText();
  }

  static harness::TempDir* dir_;
  static harness::Process* daemon_;
  static harness::Process* program_;
  sp<ServiceManager> manager_;
  sp<IBinder> everything_;
};

harness::TempDir* InterfaceTest::dir_ = nullptr;
harness::Process* InterfaceTest::daemon_ = nullptr;
harness::Process* InterfaceTest::program_ = nullptr;

test::Tree deepTree(int depth) {
  test::Tree tree{depth, {}};
  if (depth > 0) {
    tree.children.push_back(deepTree(depth - 1));
    tree.children.push_back({-depth, {}});
  }
  return tree;
}

TEST_F(InterfaceTest, EveryTypeRoundTripsWithItsEdgeValues) {
  sp<IBinder> local = makeShared<Relay>();
  test::Everything zero;
  test::Everything lows;
  lows.small = std::numeric_limits<int32_t>::min();
  lows.big = std::numeric_limits<int64_t>::min();
  lows.maybe = String16("");
  lows.names = {std::nullopt, String16(""), String16("x")};
  lows.switches = {false, true, false};
  lows.grid = {{}, {std::numeric_limits<int64_t>::min()}, {}};
  lows.origin = {std::numeric_limits<int32_t>::min(), -1};
  test::Everything highs;
  highs.flag = true;
  highs.small = std::numeric_limits<int32_t>::max();
  highs.count = std::numeric_limits<uint32_t>::max();
  highs.big = std::numeric_limits<int64_t>::max();
  highs.text = String16(std::u16string(70000, u'\xe9'));
  highs.maybe = String16("caf\xC3\xA9 \xF0\x9F\x98\x80");
  highs.blob = {0, 1, 2, 0xff, 0xfe};
  for (int i = 0; i < 10000; ++i) highs.numbers.push_back(i * 7 - 35000);
  for (int i = 0; i < 100; ++i) highs.points.push_back({i, -i});
  highs.grid = {{1, 2, 3}, {std::numeric_limits<int64_t>::max()}};
  highs.tree = deepTree(12);
  highs.any = local;
  highs.relay = local;
  for (const test::Everything* value : {&zero, &lows, &highs}) {
    test::Everything copy;
    ASSERT_EQ(OK, test::IEverything::Proxy(everything_).same(*value, copy));
    EXPECT_TRUE(copy == *value);
  }
  // A reference to an object of this process comes back as that object itself.
  test::Everything copy;
  ASSERT_EQ(OK, test::IEverything::Proxy(everything_).same(highs, copy));
  EXPECT_EQ(local.get(), copy.any.get());
  EXPECT_EQ(2u, copy.tree.children.size());
}

TEST_F(InterfaceTest, ScalarsAndStringsKeepTheirLimitsAndTheirNulls) {
  test::IEverything::Proxy proxy(everything_);
  struct Scalars {
    bool b;
    int32_t i;
    uint32_t u;
    int64_t l;
  };
  const Scalars rows[] = {
      {false, 0, 0, 0},
      {true, INT32_MIN, UINT32_MAX, INT64_MIN},
      {true, INT32_MAX, 1, INT64_MAX},
      {false, -1, 0x80000000u, -1},
  };
  for (const Scalars& row : rows) {
    Scalars back{};
    ASSERT_EQ(OK, proxy.scalars(row.b, row.i, row.u, row.l, back.b, back.i, back.u, back.l));
    EXPECT_EQ(row.b, back.b);
    EXPECT_EQ(row.i, back.i);
    EXPECT_EQ(row.u, back.u);
    EXPECT_EQ(row.l, back.l);
  }
  String16 text;
  std::optional<String16> maybe = String16("stale");
  std::vector<uint8_t> blob{9};
  ASSERT_EQ(OK, proxy.strings(String16(""), std::nullopt, {}, text, maybe, blob));
  EXPECT_EQ(String16(""), text);
  EXPECT_FALSE(maybe.has_value());
  EXPECT_TRUE(blob.empty());
  ASSERT_EQ(OK, proxy.strings(String16("t"), String16(""), {1, 2, 3, 4, 5}, text, maybe, blob));
  ASSERT_TRUE(maybe.has_value());
  EXPECT_EQ(String16(""), *maybe);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}), blob);
}

TEST_F(InterfaceTest, AReferenceTravelsThroughAThirdProcess) {
  sp<IBinder> relay = makeShared<Relay>();
  test::IEverything::Proxy proxy(everything_);
  ASSERT_EQ(OK, proxy.keep(relay));
  // interface-test-program relay: fetches from "everything", calls our Relay through it.
  EXPECT_EQ("result 1005\n", runProgram({"relay", "5"}));
  // And the service calls back into this process while this call waits.
  int32_t result = 0;
  ASSERT_EQ(OK, proxy.callBack(relay, -7, result));
  EXPECT_EQ(993, result);
  InterfaceRef<test::IRelay> fetched;
  ASSERT_EQ(OK, proxy.fetch(fetched));
  EXPECT_EQ(relay.get(), fetched.get());
  // A reference to test.IRelay arrives typed: it calls the relay without naming a Proxy.
  int32_t direct = 0;
  ASSERT_EQ(OK, fetched.proxy().relay(1, direct));
  EXPECT_EQ(1001, direct);
  ASSERT_EQ(OK, proxy.keep(makeShared<Relay>()));
}

TEST_F(InterfaceTest, OneWayCallsArriveInOrder) {
  test::IEverything::Proxy proxy(everything_);
  for (int32_t value = 1; value <= 50; ++value) ASSERT_EQ(OK, proxy.remember(value));
  // A two-way call may overtake the last one-way ones on the service's other thread: wait for
  // them; a value out of order would have turned the count to -1.
  int32_t value = 0;
  EXPECT_TRUE(harness::waitUntil([&] { return proxy.remembered(value) == OK && value == 50; }))
      << value;
}

// Requests that the generated Service refuses before any method runs, and what it answers.
TEST_F(InterfaceTest, BadRequestsGetTheirStatus) {
  auto request = [](const char* token) {
    Parcel parcel;
    parcel.writeInterfaceToken(String16(token));
    return parcel;
  };
  const char* TOKEN = "test.IEverything";
  struct Row {
    const char* what;
    uint32_t code;
    Parcel request;
    status_t status;
  };
  std::vector<Row> rows;
  rows.push_back({"unknown code", 99, request(TOKEN), UNKNOWN_TRANSACTION});
  rows.push_back({"another token", 2, request("test.IRelay"), BAD_VALUE});
  rows.push_back({"no token", 8, Parcel(), BAD_VALUE});
  Parcel shortRequest = request(TOKEN);
  shortRequest.writeInt32(1);
  shortRequest.writeInt32(2);
  rows.push_back({"an argument missing", 2, shortRequest, BAD_VALUE});
  Parcel badSize = request(TOKEN);
  badSize.writeInt32(1 << 20);
  rows.push_back({"a record larger than the request", 1, badSize, BAD_VALUE});
  Parcel negativeSize = request(TOKEN);
  negativeSize.writeInt32(-2);
  rows.push_back({"a negative record size", 1, negativeSize, BAD_VALUE});
  Parcel badCount = request(TOKEN);
  // The record's size, then flag, small, count, big, null text, maybe and blob, and a count
  // of numbers that the data cannot hold.
  badCount.writeInt32(36);
  for (int i = 0; i < 3; ++i) badCount.writeInt32(0);
  badCount.writeInt64(0);
  for (int i = 0; i < 3; ++i) badCount.writeInt32(-1);
  badCount.writeInt32(1000000);
  rows.push_back({"a list count past the data", 1, badCount, BAD_VALUE});
  Parcel nullRelay = request(TOKEN);
  nullRelay.writeStrongBinder(nullptr);
  rows.push_back({"a null where a reference must be", 4, nullRelay, BAD_VALUE});
  for (const Row& row : rows) {
    Parcel reply;
    EXPECT_EQ(row.status, everything_->sendTransaction(row.code, row.request, &reply)) << row.what;
    EXPECT_EQ(0u, reply.dataSize()) << row.what;
  }
  // The proxy refuses nothing itself: the null goes out and the service says no.
  EXPECT_EQ(BAD_VALUE, test::IEverything::Proxy(everything_).keep(nullptr));
  int32_t result = 0;
  EXPECT_EQ(DEAD_OBJECT, test::IRelay::Proxy(nullptr).relay(1, result));
}

TEST_F(InterfaceTest, ANullWhereAStringMustBeReadsAsEmpty) {
  Parcel request;
  request.writeInterfaceToken(String16("test.IEverything"));
  request.writeNullString16();
  request.writeNullString16();
  request.writeInt32(-1);
  Parcel reply;
  ASSERT_EQ(OK, everything_->sendTransaction(3, request, &reply));
  Parcel expected;
  expected.writeString16(String16(""));
  expected.writeNullString16();
  expected.writeInt32(0);
  EXPECT_EQ(std::vector<uint8_t>(expected.data(), expected.data() + expected.dataSize()),
            std::vector<uint8_t>(reply.data(), reply.data() + reply.dataSize()));
}

TEST_F(InterfaceTest, TheOldAndTheNewVersionOfAnInterfaceTalkBothWays) {
  // New caller, old service: the fields the old one does not know are skipped on the way in,
  // and come back as their zero values.
  compat::IStore::Proxy old(manager_->findService(String16("store")));
  int32_t count = 0;
  ASSERT_EQ(OK,
            old.put({11, String16("eleven"), {String16("a"), String16("b")}, {3, String16("hall")}},
                    count));
  EXPECT_EQ(1, count);
  compat::Item item{99, String16("stale"), {String16("stale")}, {9, String16("stale")}};
  ASSERT_EQ(OK, old.get(0, item));
  EXPECT_TRUE((compat::Item{11, String16("eleven"), {}, {0, String16("")}}) == item);
  // The method the old service does not have.
  EXPECT_EQ(UNKNOWN_TRANSACTION, old.clear());

  // Old caller, new service.
  sp<StoreV2> store = makeShared<StoreV2>();
  ASSERT_EQ(OK, manager_->addService(String16("store-v2"), store));
  EXPECT_EQ("count 1\nitem 7 seven\n", runProgram({"store-v1", "store-v2"}));
  std::vector<compat::Item> items = store->items();
  ASSERT_EQ(1u, items.size());
  EXPECT_TRUE((compat::Item{7, String16("seven"), {}, {0, String16("")}}) == items[0]);
}

// f32 and f64 arrive bit for bit: NaN, the infinities, -0, the smallest and largest of each.
TEST_F(InterfaceTest, RealsRoundTripBitForBit) {
  sp<IBinder> service = manager_->findService(String16("new-types"));
  ASSERT_NE(nullptr, service);
  test::INewTypes::Proxy proxy(service);
  const float narrows[] = {0.1f,
                           -0.0f,
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::max()};
  const double wides[] = {0.1,
                          -0.0,
                          std::numeric_limits<double>::quiet_NaN(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::max()};
  std::vector<float> all(std::begin(narrows), std::end(narrows));
  for (size_t i = 0; i < all.size(); ++i) {
    float narrow = 1;
    double wide = 1;
    std::vector<float> list;
    test::Reals both;
    ASSERT_EQ(OK, proxy.reals(narrows[i], wides[i], all, {narrows[i], wides[i]}, narrow, wide, list,
                              both));
    EXPECT_EQ(std::bit_cast<uint32_t>(narrows[i]), std::bit_cast<uint32_t>(narrow)) << i;
    EXPECT_EQ(std::bit_cast<uint64_t>(wides[i]), std::bit_cast<uint64_t>(wide)) << i;
    EXPECT_EQ(std::bit_cast<uint64_t>(wides[i]), std::bit_cast<uint64_t>(both.wide)) << i;
    ASSERT_EQ(all.size(), list.size());
    EXPECT_EQ(0, std::memcmp(all.data(), list.data(), all.size() * sizeof(float)));
  }
}

// Enums travel as their int32; one that no enumerator names (a newer peer's) is kept as it is.
TEST_F(InterfaceTest, EnumsRoundTripAndAnUnknownValueIsKept) {
  sp<IBinder> service = manager_->findService(String16("new-types"));
  ASSERT_NE(nullptr, service);
  test::INewTypes::Proxy proxy(service);
  const test::Color unknown = static_cast<test::Color>(99);
  test::Palette palette{test::Color::BLUE, {test::Color::RED, unknown, test::Color::GREEN}};
  test::Color one = test::Color::RED;
  test::Palette back;
  ASSERT_EQ(OK, proxy.colors(unknown, palette, one, back));
  EXPECT_EQ(99, static_cast<int32_t>(one));
  EXPECT_TRUE(palette == back);
  EXPECT_EQ(test::Color{}, test::Palette{}.main);
  // On the wire: the value as an int32.
  Parcel request;
  request.writeInterfaceToken(String16("test.INewTypes"));
  request.writeInt32(-3);
  request.writeInt32(8);  // the palette's size: main, and an empty list
  request.writeInt32(2);
  request.writeInt32(0);
  Parcel reply;
  ASSERT_EQ(OK, service->sendTransaction(test::INewTypes::Codes::colors, request, &reply));
  EXPECT_EQ(-3, reply.readInt32());
}

// A failing method says why: the message reaches the proxy with the status, cut to its bound,
// and a failure without one carries nothing, as before.
TEST_F(InterfaceTest, AFailingMethodsMessageReachesTheProxy) {
  test::IEverything::Proxy proxy(everything_);
  int32_t never = 7;
  String16 message(String16("stale"));
  EXPECT_EQ(BAD_VALUE, proxy.fail(String16("division by zero \xE2\x80\xAE"), never, message));
  EXPECT_EQ(String16("division by zero \xE2\x80\xAE"), message);
  EXPECT_EQ(7, never);
  EXPECT_EQ(BAD_VALUE, proxy.fail(String16("plain overload"), never));

  // 511 units, then a pair that would straddle the bound: the pair goes whole.
  std::u16string longText(511, u'x');
  longText += u"\U0001F600 and more";
  EXPECT_EQ(BAD_VALUE, proxy.fail(String16(longText), never, message));
  EXPECT_EQ(String16(std::u16string(511, u'x')), message);

  EXPECT_EQ(INVALID_OPERATION, proxy.fail(String16(""), never, message));
  EXPECT_EQ(String16(""), message);
  // What a caller that knows nothing of messages sees: the status, and the message's bytes.
  Parcel request;
  request.writeInterfaceToken(String16("test.IEverything"));
  request.writeString16(String16(""));
  Parcel reply;
  EXPECT_EQ(INVALID_OPERATION, everything_->sendTransaction(9, request, &reply));
  EXPECT_EQ(0u, reply.dataSize());
}

// The generated service describes itself: the digest over the exact JSON, and a description
// that stands alone (the interface it refers to and every record it uses).
TEST_F(InterfaceTest, TheServiceAnswersTheDescriptionQuery) {
  Parcel request;
  Parcel reply;
  ASSERT_EQ(OK, everything_->sendTransaction(INTERFACE_DESCRIPTION_CODE, request, &reply));
  String16 digest;
  const char* json = nullptr;
  size_t size = 0;
  ASSERT_TRUE(readInterfaceDescription(reply, digest, json, size));
  std::string text(json, size);
  EXPECT_EQ(idl::descriptionDigest(text), digest.toUtf8());
  EXPECT_EQ(std::string(test::IEverything::DESCRIPTION_DIGEST), digest.toUtf8());
  idl::Description description;
  std::string error;
  ASSERT_TRUE(idl::readDescription(text, description, error)) << error;
  EXPECT_EQ("test.IEverything", description.subject);
  EXPECT_NE(nullptr, description.findInterface("test.IRelay"));
  for (const char* record : {"test.Everything", "test.Point", "test.Tree"}) {
    EXPECT_NE(nullptr, description.findRecord(record)) << record;
  }
  ASSERT_NE(nullptr, idl::findMethod(*description.subjectInterface(), 9));
  EXPECT_EQ("fail", idl::findMethod(*description.subjectInterface(), 9)->name);
  // An object without a description does not answer.
  sp<IBinder> plain = makeShared<LocalObject>(String16("test.IPlain"));
  Parcel none;
  EXPECT_EQ(UNKNOWN_TRANSACTION,
            plain->sendTransaction(INTERFACE_DESCRIPTION_CODE, request, &none));
}

}  // namespace
}  // namespace plovex
