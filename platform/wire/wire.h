// SPDX-License-Identifier: Apache-2.0
// The frames that travel between plovexd and the processes connected to it, shared by the
// daemon and the library. docs/protocol.md is the prose form of this file.
//
// A connection is a SOCK_STREAM Unix socket carrying frames: a 12-byte header, then `size`
// bytes of body. All integers are little-endian. The client speaks first with HELLO; the daemon
// answers WELCOME, or REFUSED and closes. Afterwards:
//   client -> daemon  TRANSACT  (a call to one of the client's handles; handle 0 = the manager)
//   daemon -> callee  DELIVER   (the same call, addressed to one of the callee's objects)
//   callee -> daemon  REPLY     (header id = the DELIVER's id)
//   daemon -> caller  REPLY     (header id = the caller's TRANSACT id)
//   client -> daemon  RELEASE   (drops references to a handle)
//   client -> daemon  CANCEL    (header id = a TRANSACT id the caller stopped waiting for)
//   daemon -> monitor EVENT     (one per transaction, manager request or connection change,
//                                after the connection became a monitor; see event.h)
//   daemon -> client  DEAD_BINDER (a node the client asked about died; body: its handle)
//   client -> daemon  DESCRIBE  (the interface descriptor of one of the client's objects, sent
//                                after the frame that first carried the object)
//   daemon -> owner   OBJECT_RELEASED (nobody holds the node of one of the owner's objects any
//                                more; the count says how many of its records the node saw)
// Object records inside data are rewritten by the daemon for the receiver (see binder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace plovex::wire {

/// Where plovexd listens and clients connect unless $PLOVEX_SOCKET (or --socket) says otherwise.
/// python/plovex/__init__.py holds the same path (its tests check that it agrees).
constexpr char DEFAULT_SOCKET_PATH[] = "/run/plovex/plovexd.sock";
/// The variable of the environment that names the socket for every program.
constexpr char SOCKET_VARIABLE[] = "PLOVEX_SOCKET";

/// The socket of a program told nothing else: `environmentValue` (the value of $PLOVEX_SOCKET,
/// or null) when it is set and not empty, else DEFAULT_SOCKET_PATH.
inline const char* socketPathFrom(const char* environmentValue) {
  return environmentValue != nullptr && environmentValue[0] != '\0' ? environmentValue
                                                                    : DEFAULT_SOCKET_PATH;
}
/// socketPathFrom() of this process's $PLOVEX_SOCKET.
inline const char* socketPathFromEnvironment() {
  return socketPathFrom(std::getenv(SOCKET_VARIABLE));
}

constexpr uint32_t HELLO_MAGIC = 0x58564C50;  // "PLVX" read as little-endian bytes
constexpr uint32_t PROTOCOL_VERSION = 1;

enum FrameType : uint32_t {
  HELLO = 1,         // body: u32 magic, u32 version
  WELCOME = 2,       // body: u32 version
  REFUSED = 3,       // body: i32 status; the daemon closes the connection after it
  TRANSACT = 4,      // body: TransactHeader, data, u32 offsets[offsetCount]
  DELIVER = 5,       // body: DeliverHeader, data, u32 offsets[offsetCount]
  REPLY = 6,         // body: ReplyHeader, data, u32 offsets[offsetCount]
  RELEASE = 7,       // body: u32 handle, u32 count
  CANCEL = 8,        // body: empty; id: the caller's TRANSACT id it has stopped waiting for
  EVENT = 9,         // body: EventHeader, names, captured data (event.h); toward monitors only
  DEAD_BINDER = 10,  // daemon -> client; body: u32 handle (in the receiver's table); id: 0.
                     // Sent once for each node the receiver asked about (REQUEST_DEATH_NOTICE)
                     // when that node dies; never to a connection that did not ask.
  // client -> daemon; body: u64 object id, then the descriptor as the reply of the descriptor
  // query holds it (a String16 as Parcel::writeString16 writes it, nothing after); id: 0.
  // The object's fixed answer to INTERFACE_DESCRIPTOR_CODE: the daemon may answer that query
  // for the object's node itself, without delivering it. Sent at most once per object and
  // connection, after the frame that first carried the object's record, and only for an object
  // that leaves the query to the library (not handlesDescriptorQuery()).
  DESCRIBE = 11,
  // daemon -> owner; body: u64 object id, u32 count; id: 0. The node of the receiver's object
  // is gone: no other connection holds a handle for it and no name refers to it. `count` is
  // the number of the object's LOCAL records, in TRANSACT and REPLY frames of the receiver,
  // that the daemon read and this frame settles (those it saw since the node was made). The
  // owner counts the records it sends; when this brings its count back to 0, no reference to
  // the object is left anywhere, on the wire included, and it drops the object. A larger
  // count means records on their way: the daemon makes a new node for them, and another
  // OBJECT_RELEASED comes when that one goes.
  OBJECT_RELEASED = 12,
};

struct FrameHeader {
  uint32_t size;  // bytes of body after this header
  uint32_t type;  // FrameType
  uint32_t id;    // TRANSACT: chosen by the caller; DELIVER: chosen by the daemon; REPLY: echoes
};
static_assert(sizeof(FrameHeader) == 12);

struct TransactHeader {
  uint32_t handle;  // in the sender's handle table; 0 is the service manager
  uint32_t code;
  uint32_t flags;  // FLAG_ONE_WAY or 0
  uint32_t dataSize;
  uint32_t offsetCount;
};
static_assert(sizeof(TransactHeader) == 20);

struct DeliverHeader {
  uint64_t objectId;  // the callee's own id for the object
  uint32_t code;
  uint32_t flags;
  uint32_t uid;  // the caller, from the peer credentials of its socket
  uint32_t gid;
  int32_t pid;
  uint32_t dataSize;
  uint32_t offsetCount;
  uint32_t reserved;  // 0
};
static_assert(sizeof(DeliverHeader) == 40);

struct ReplyHeader {
  int32_t status;
  uint32_t dataSize;
  uint32_t offsetCount;
};
static_assert(sizeof(ReplyHeader) == 12);

/// The handle of the service manager, the node inside the daemon, in every connection's handle
/// table: never handed out for another node, never released.
constexpr uint32_t MANAGER_HANDLE = 0;

/// Transaction codes of the service manager (MANAGER_HANDLE). Requests carry no interface token.
enum ManagerCode : uint32_t {
  ADD_SERVICE = 1,    // request: String16 name, object record.  reply: status only
  CHECK_SERVICE = 2,  // request: String16 name.  reply: object record (null when absent)
  LIST_SERVICES = 3,  // request: int32 start.  reply: int32 total, int32 n, n x String16
  // request: empty, or int32 form (StatsForm).  reply: String16 report (root or the daemon's
  // uid); BAD_VALUE for another form.
  GET_STATS = 4,
  MONITOR = 5,  // request: int32 snap length (-1: all).  reply: status only; then EVENTs
  // request: String16 name.  reply: object record, when the name is registered: at once, or
  // later when it appears; the caller ends the wait with CANCEL (its own timeout).
  WAIT_FOR_SERVICE = 6,
  // request: String16 name.  reply: status only. The caller's connection steps down from the
  // name: the name goes back to the earlier holder still in line, or is removed.
  REMOVE_SERVICE = 7,
  // request: uint32 handle (of the caller).  reply: status only; DEAD_OBJECT when the node is
  // dead already. The daemon then sends DEAD_BINDER for that handle when the node dies.
  REQUEST_DEATH_NOTICE = 8,
  // request: uint32 handle.  reply: status only. No DEAD_BINDER for that handle any more.
  CLEAR_DEATH_NOTICE = 9,
  // request: int32 start.  reply: int32 total, int32 n, n x (String16 name, String16
  // descriptor or empty, int32 pid, int32 uid, String16 process name or empty): the names in
  // LIST_SERVICES order, each with the process that serves it (docs/protocol.md).
  LIST_SERVICE_HOLDERS = 10,
};

/// The forms of the GET_STATS report: the text that `plovexd --stats` prints (also what an
/// empty request gets) and the JSON document of `plovexd --stats --json`.
enum StatsForm : int32_t {
  STATS_TEXT = 0,
  STATS_JSON = 1,
};

/// The descriptor the manager object answers to the interface-descriptor query.
constexpr char16_t MANAGER_DESCRIPTOR[] = u"plovex.IServiceManager";

/// Reads a little-endian value from possibly unaligned bytes.
template <typename T>
inline T load(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
template <typename T>
inline void store(uint8_t* bytes, const T& value) {
  std::memcpy(bytes, &value, sizeof value);
}

}  // namespace plovex::wire
