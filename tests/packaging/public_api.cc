// SPDX-License-Identifier: Apache-2.0
// A program that uses every declaration of the installed headers (with public_api_core.cc, the
// value types' part), built by install_test.sh against the installed shared library alone: a
// declaration the library does not export fails the link, and each one is called once, so a symbol
// that links but is missing at run time fails too. It runs with PLOVEX_SOCKET naming a socket where
// nothing listens, so every call that needs the daemon answers at once; it prints one line per
// check that fails and exits 1, or prints "public API: ok" and exits 0.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/binder.h"
#include "platform/export.h"
#include "platform/interface_codec.h"
#include "platform/local_object.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "platform/strong_pointer.h"
#include "platform/text_output.h"
#include "platform/vector.h"

using namespace plovex;

// public_api_core.cc: the declarations of the value types.
void useTheValueTypes(void (*expect)(bool holds, const char* what));

namespace {

// Number of failed checks so far. `main` reads it after every part has run, to choose between the
// "ok" line and a failing exit status.
int g_failures = 0;

// Reports and counts, but never stops the run: one broken declaration can print several lines when
// later checks build on it. `main` also passes it by pointer to `useTheValueTypes`, so its
// signature has to match the parameter there.
void expect(bool holds, const char* what) {
  if (holds) return;
  aerr << "public API: " << what << endl;
  ++g_failures;
}

// Answers code 1 with its argument plus one, so a request holding 41 is answered with 42.
class Greeter : public LocalObject {
 public:
  Greeter() : LocalObject(String16("test.IGreeter")) {}

 protected:
  status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t flags) override {
    // Codes other than 1 go to the base class, which is where the descriptor query and the
    // UNKNOWN_TRANSACTION for code 2 in `useObjects` come from.
    if (code != 1) return LocalObject::onTransact(code, request, reply, flags);
    // The token is checked before the integer is read because callers write it first; reading in
    // another order would take token bytes for the argument.
    if (!request.enforceInterface(interfaceDescriptor())) return BAD_VALUE;
    if (reply != nullptr) reply->writeInt32(request.readInt32() + 1);
    return OK;
  }
};

// A descriptor query answered by onTransact itself.
class Scripted : public LocalObject {
 public:
  Scripted() : LocalObject(String16("test.IScripted")) {}

 protected:
  status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, uint32_t) override {
    // Without a reply parcel there is nowhere to put the descriptor, so the query falls through to
    // UNKNOWN_TRANSACTION.
    if (code == INTERFACE_DESCRIPTOR_CODE && reply != nullptr) {
      return reply->writeString16(String16("scripted"));
    }
    return UNKNOWN_TRANSACTION;
  }
  // Lets the descriptor query reach `onTransact`. The constructor is given "test.IScripted" while
  // `onTransact` writes "scripted", so the answer tells which of the two replied.
  bool handlesDescriptorQuery() const override { return true; }
};

// Only handed to link calls that are expected to be refused, so there is nothing to do on a death.
class Recipient : public DeathRecipient {
 public:
  void binderDied(const sp<IBinder>&) override {}
};

// A manager that knows nothing, for the defaults of the optional members.
class EmptyManager : public ServiceManager {
 public:
  sp<IBinder> findService(const String16&) override { return nullptr; }
  Vector<String16> listServiceNames() override { return {}; }
  // Reports success yet keeps nothing: a name added here is still not found afterwards.
  status_t addService(const String16&, const sp<IBinder>&) override { return OK; }
};

// Counts bytes instead of keeping them, so a check can ask whether anything was printed without
// fixing the format.
class CountingOutput : public TextOutput {
 public:
  void write(const char*, size_t length) override { bytes += length; }
  size_t bytes = 0;
};

// Only its address is needed: the hook is set and taken away again before the serve loop is tried.
void lostName(const String16&, status_t) {}

// Writes one value of each kind, sends the parcel through every copy and move, then reads the
// values back in the order they were written.
void useParcels() {
  Parcel parcel;
  parcel.writeInterfaceToken(String16("test.IGreeter"));
  parcel.writeInt32(-7);
  parcel.writeUint32(7);
  parcel.writeInt64(-1);
  parcel.writeString16(String16("hi"));
  parcel.writeNullString16();
  sp<IBinder> greeter = makeShared<Greeter>();
  parcel.writeStrongBinder(greeter);
  // Deliberately never read back: these four bytes are what `dataAvailable() == 4` and
  // `dataPosition() + 4 == dataSize()` count below.
  parcel.writeRaw("\x01\x02\x03\x04", 4);

  // A chain of copy, copy assignment, move and move assignment. The checks read the last link, so
  // content lost at any step but the side copy `assigned` shows up there. `assigned` has to be
  // filled before `copy` is moved from.
  Parcel copy(parcel);
  Parcel assigned;
  assigned = copy;
  Parcel moved(std::move(copy));
  Parcel moveAssigned;
  moveAssigned = std::move(moved);
  // Reading must start at the token, whatever position came along with the copies.
  moveAssigned.setDataPosition(0);
  expect(moveAssigned.enforceInterface(String16("test.IGreeter")), "enforceInterface");
  expect(moveAssigned.readInt32() == -7 && moveAssigned.readUint32() == 7 &&
             moveAssigned.readInt64() == -1,
         "the numbers read back");
  // The second string was written as null; `readString16` gives it back as an empty one.
  expect(moveAssigned.readString16() == String16("hi") && moveAssigned.readString16().empty(),
         "the strings read back");
  expect(moveAssigned.readStrongBinder() == greeter, "the binder reads back");
  expect(moveAssigned.dataAvailable() == 4 && moveAssigned.errorCheck() == OK,
         "the raw bytes are left");
  // One binder was written, so there is exactly one object and one offset; the null string does
  // not add to them.
  expect(moveAssigned.objectOffsets().size() == 1 && moveAssigned.objects().size() == 1 &&
             moveAssigned.dataPosition() + 4 == moveAssigned.dataSize() &&
             moveAssigned.data() != nullptr,
         "the records");
  CountingOutput counted;
  moveAssigned.print(counted, 0);
  expect(counted.bytes > 0, "Parcel::print");
  assigned.clear();
  expect(assigned.dataSize() == 0, "Parcel::clear");
}

// A record of every typed value, written and read back as generated code does it.
void useTheInterfaceCodec() {
  sp<IBinder> greeter = makeShared<Greeter>();
  Parcel parcel;
  // The value returned here has to reach the matching `endRecord`; everything written between the
  // two is a field of the record.
  size_t record = beginRecord(parcel);
  writeValue(parcel, true);
  writeValue(parcel, int32_t{-3});
  writeValue(parcel, uint32_t{3});
  writeValue(parcel, int64_t{-4});
  writeValue(parcel, String16("s"));
  writeValue(parcel, std::optional<String16>());
  writeValue(parcel, std::vector<uint8_t>{1, 2, 3});
  writeValue(parcel, greeter);
  writeValue(parcel, std::vector<int32_t>{5, 6});
  endRecord(parcel, record);
  // Written after `endRecord`, so it lies outside the record and is read only after `leaveRecord`.
  parcel.writeStrongBinder(nullptr);

  parcel.setDataPosition(0);
  ParcelDecoder decoder(parcel);
  size_t outer = decoder.enterRecord();
  bool flag = false;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  String16 text;
  // Starts with a value so that reading the absent string has to clear it; an untouched variable
  // would fail the `!none` check.
  std::optional<String16> none = String16("x");
  std::vector<uint8_t> bytes;
  sp<IBinder> binder;
  std::vector<int32_t> list;
  // Same order as the writes above. The reads are not checked one by one; `decoder.failed()` is
  // asked once at the end.
  readValue(decoder, flag);
  readValue(decoder, i32);
  readValue(decoder, u32);
  readValue(decoder, i64);
  readValue(decoder, text);
  readValue(decoder, none);
  readValue(decoder, bytes);
  readValue(decoder, binder);
  readValue(decoder, list);
  expect(!decoder.hasField(), "the record holds no more fields");
  decoder.leaveRecord(outer);
  ObjectRecord null = decoder.readObjectRecord();
  expect(!decoder.failed() && decoder.remaining() == 0 && decoder.position() == parcel.dataSize(),
         "the codec reads the whole parcel");
  expect(flag && i32 == -3 && u32 == 3 && i64 == -4 && text == String16("s") && !none &&
             bytes == std::vector<uint8_t>{1, 2, 3} && binder == greeter &&
             list == std::vector<int32_t>{5, 6} && null.kind == ObjectRecord::NONE,
         "the codec's values read back");
  ParcelDecoder failed(parcel);
  failed.fail();
  expect(failed.failed() && failed.readInt32() == 0, "a failed decoder reads zero values");

  Parcel failing;
  status_t status = OK;
  {
    StatusMessageScope scope;
    // The scope must be alive when `failWithMessage` runs; `finish` passes the status through and
    // leaves the message in `failing`.
    status = scope.finish(failWithMessage(BAD_VALUE, String16("why")), &failing);
  }
  String16 message;
  expect(status == BAD_VALUE && readStatusMessage(failing, message) && message == String16("why"),
         "a failing status's message");
  // Goes into the parcel that already carries "why"; the different text shows that the later
  // message is the one read.
  writeStatusMessage(failing, String16("again"));
  expect(readStatusMessage(failing, message) && message == String16("again"), "writeStatusMessage");
  Parcel described;
  expect(writeInterfaceDescription(&described, "sha256:0", "{}", 2) == OK,
         "writeInterfaceDescription");
  String16 digest;
  const char* json = nullptr;
  size_t size = 0;
  // Compared by length, 2 for "{}", so the check does not depend on a terminator after the JSON.
  expect(readInterfaceDescription(described, digest, json, size) && size == 2 &&
             std::memcmp(json, "{}", 2) == 0 && digest == String16("sha256:0") &&
             INTERFACE_DESCRIPTION_CODE == 0x5F445343,
         "readInterfaceDescription");
}

void useObjects() {
  sp<LocalObject> greeter = makeShared<Greeter>();
  expect(greeter->interfaceDescriptor() == String16("test.IGreeter"), "interfaceDescriptor");
  ObjectRecord record = greeter->objectRecord();
  expect(record.kind == ObjectRecord::LOCAL && record.value == greeter->objectId(), "objectRecord");
  Parcel request, reply;
  request.writeInterfaceToken(greeter->interfaceDescriptor());
  request.writeInt32(41);
  expect(greeter->sendTransaction(1, request, &reply) == OK && reply.readInt32() == 42,
         "an in-process call");
  // The code is turned down before anything is read, so reusing the request already consumed by
  // the first call does no harm. In-process, even a one-way call returns its status.
  expect(greeter->sendTransaction(2, request, &reply, FLAG_ONE_WAY) == UNKNOWN_TRANSACTION,
         "an unknown code");
  Parcel query, answer;
  // The query carries no token and no arguments; `Greeter` passes it to `LocalObject`, which
  // answers with the constructor's descriptor.
  expect(greeter->sendTransaction(INTERFACE_DESCRIPTOR_CODE, query, &answer) == OK &&
             answer.readString16() == greeter->interfaceDescriptor(),
         "the descriptor query");
  sp<IBinder> scripted = makeShared<Scripted>();
  Parcel scriptedAnswer;
  expect(scripted->sendTransaction(INTERFACE_DESCRIPTOR_CODE, query, &scriptedAnswer) == OK &&
             scriptedAnswer.readString16() == String16("scripted"),
         "handlesDescriptorQuery");
  sp<DeathRecipient> recipient = makeShared<Recipient>();
  expect(greeter->linkToDeath(recipient) == INVALID_OPERATION &&
             greeter->unlinkToDeath(recipient) == INVALID_OPERATION,
         "a death link on a local object");
  CallerIdentity caller = LocalObject::callingIdentity();
  expect(caller.pid > 0, "callingIdentity");
  // Has to stay ahead of `same` and `other`, which add references. It also shows that the calls
  // above kept none.
  expect(greeter->getStrongCount() == 1, "RefBase::getStrongCount");
  sp<IBinder> same(greeter);
  sp<IBinder> other = nullptr;
  other = same;
  expect(other == same && other != nullptr && bool(other), "sp");
  other.clear();
  expect(other == nullptr, "sp::clear");
}

void useTheManagerAndTheLoop() {
  EmptyManager empty;
  // A timeout of 0 keeps the inherited wait from delaying the run.
  expect(empty.waitForService(String16("x"), 0) == nullptr, "ServiceManager::waitForService");
  expect(empty.removeService(String16("x")) == INVALID_OPERATION, "ServiceManager::removeService");
  expect(empty.listServiceHolders().empty(), "ServiceManager::listServiceHolders");
  expect(defaultServiceManager() == nullptr, "defaultServiceManager without a daemon");
  setLostNameHook(&lostName);
  setLostNameHook(nullptr);
  setOneWayQueueLimits(16, 1 << 20);
  setOneWayQueueLimits(0, 0);
  expect(droppedOneWayCalls() == 0, "droppedOneWayCalls");
  // Expected to differ from the next result: a count of 0 is refused as an argument, not for want
  // of a daemon.
  expect(startThreadPool(0) == BAD_VALUE, "startThreadPool(0)");
  expect(startThreadPool(2) == NOT_CONNECTED, "startThreadPool without a daemon");
  // Relies on the failed start above having left no pool; with one running, this would wait for
  // it.
  expect(joinThreadPool() == INVALID_OPERATION, "joinThreadPool without a pool");
  expect(runServeLoop() == NOT_CONNECTED, "runServeLoop without a daemon");
  // Comes after `runServeLoop`, so that a stop cannot be what ended the loop.
  stopServeLoop();
}

}  // namespace

int main() {
  useTheValueTypes(&expect);
  useParcels();
  useTheInterfaceCodec();
  useObjects();
  useTheManagerAndTheLoop();
  FdTextOutput direct(1);
  coalesceStandardStreams();
  if (g_failures == 0) {
    aout << "public API: " << String8("ok") << endl;
    // Flushed before `direct` writes to the same descriptor, 1. That write has length 0 and adds
    // nothing to the output.
    flushStandardStreams();
    direct.write("", 0);
  }
  unsigned failures = static_cast<unsigned>(g_failures);
  if (failures != 0) aerr << failures << " failed" << endl;
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
