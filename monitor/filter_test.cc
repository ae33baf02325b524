// SPDX-License-Identifier: Apache-2.0
#include "monitor/filter.h"

#include <gtest/gtest.h>

#include "platform/binder.h"

namespace plovex::monitor {
namespace {

// Checks passes against events built in memory, with no daemon or socket. The event helper fills
// the header and both name lists, and its defaults (pids 10 and 20, code 1) let a test state just
// the fields it is about. The first test runs a table of events against one service filter; the
// second changes one MonitorOptions step by step, so its expectations depend on their order.
wire::Event event(uint32_t kind, std::vector<std::string> target, std::vector<std::string> caller,
                  int32_t callerPid = 10, int32_t calleePid = 20, uint32_t code = 1) {
  wire::Event e;
  e.header.kind = kind;
  e.header.callerPid = callerPid;
  e.header.calleePid = calleePid;
  e.header.callerUid = 1000;
  e.header.code = code;
  e.targetNames = std::move(target);
  e.callerNames = std::move(caller);
  return e;
}

TEST(MonitorFilterTest, ServiceMatchesItsNodeItsProcessAndRequestsNamingIt) {
  MonitorOptions o;
  // No event below carries the second name, so matching one of the two must be enough.
  o.services = {"echo", "other"};
  struct Case {
    wire::Event event;
    bool passes;
    const char* what;
  };
  const Case cases[] = {
      {event(wire::EVENT_CALL, {"alias", "echo"}, {}), true, "a call to a node that is echo"},
      {event(wire::EVENT_REPLY, {"echo"}, {}), true, "its reply"},
      {event(wire::EVENT_CALL, {"clock"}, {"echo"}), true, "a call echo's process makes"},
      {event(wire::EVENT_ABORTED, {"echo"}, {}), true, "a call failed when echo went"},
      {event(wire::EVENT_ANSWERED, {"echo"}, {}), true, "a query the daemon answered for echo"},
      {event(wire::EVENT_ANSWERED, {"clock"}, {"echo"}), true, "one answered to echo's process"},
      {event(wire::EVENT_ANSWERED, {"clock"}, {}), false, "one answered for another node"},
      {event(wire::EVENT_CALL, {"clock"}, {}), false, "a call to another node"},
      {event(wire::EVENT_CALL, {"echo2"}, {}), false, "a name that only starts alike"},
      {event(wire::EVENT_MANAGER, {"echo"}, {}), true, "a check of echo"},
      {event(wire::EVENT_MANAGER, {"clock"}, {"echo"}), false, "echo's process checking clock"},
      {event(wire::EVENT_DISCONNECT, {"echo"}, {}), true, "the close that dropped echo"},
      {event(wire::EVENT_CONNECT, {}, {}), false, "a connection accepted"},
  };
  // The text in what tells the cases apart when one fails inside the loop.
  for (const Case& c : cases) EXPECT_EQ(c.passes, passes(o, c.event)) << c.what;
}

TEST(MonitorFilterTest, OptionsNarrowEachOtherAndValuesOfOneOptionWiden) {
  wire::Event call = event(wire::EVENT_CALL, {"echo"}, {}, 10, 20, 7);
  MonitorOptions o;
  EXPECT_TRUE(passes(o, call));
  o.pids = {20};
  EXPECT_TRUE(passes(o, call)) << "the callee's pid";
  o.pids = {99, 10};
  EXPECT_TRUE(passes(o, call)) << "the caller's pid, among others";
  o.codes = {7};
  EXPECT_TRUE(passes(o, call));
  // The pid and code filters still match, so the uid alone (1000 against 0) turns the result to
  // false.
  o.uids = {0};
  EXPECT_FALSE(passes(o, call)) << "another uid";
  // The uid has to match again first, so that the service filter is the one that rejects.
  o.uids = {1000};
  o.services = {"clock"};
  EXPECT_FALSE(passes(o, call)) << "another service";

  MonitorOptions byCode;
  // The event's code is 0 as well, so it is rejected for its kind and not for its code.
  byCode.codes = {0};
  EXPECT_FALSE(passes(byCode, event(wire::EVENT_CONNECT, {}, {}, 10, 0, 0)));
  byCode.codes = {INTERFACE_DESCRIPTOR_CODE};
  EXPECT_TRUE(
      passes(byCode, event(wire::EVENT_ANSWERED, {"echo"}, {}, 10, 20, INTERFACE_DESCRIPTOR_CODE)))
      << "a query the daemon answered is a call with its code";
}

}  // namespace
}  // namespace plovex::monitor
