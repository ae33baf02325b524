// SPDX-License-Identifier: Apache-2.0
// The connection of this process to plovexd: one Unix stream socket carrying the frames of
// wire.h. See connection.cc for how threads share it; the socket I/O is in connection_io.cc, the
// proxies' side (death notices, releases) in connection_proxies.cc.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/binder.h"
#include "platform/call_cancel.h"
#include "platform/client/one_way_queues.h"
#include "platform/client/proxy_table.h"
#include "platform/client/published_objects.h"
#include "platform/client/release_queue.h"
#include "platform/deadline.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/strong_pointer.h"
#include "platform/unique_fd.h"
#include "platform/wire/frame.h"

struct iovec;  // <sys/uio.h>

namespace plovex {

class RemoteObject;

/// Answers a DELIVER addressed to `target`, one of this process's published objects. `reply` is
/// null for a one-way call. The service half of the library installs one; without it every
/// DELIVER is answered UNKNOWN_TRANSACTION.
using DeliverHandler = status_t (*)(const sp<IBinder>& target, uint32_t code, const Parcel& request,
                                    Parcel* reply, uint32_t flags, const CallerIdentity& caller);
/// Writes the fixed answer of `object`'s descriptor query to `answer` and returns true, when it
/// has one (a LocalObject that leaves the query to the library); false otherwise. Installed by
/// the service half with the DeliverHandler.
using DescriptorAnswer = bool (*)(const IBinder& object, Parcel& answer);

class Connection : public RefBase {
 public:
  /// Connects to the daemon listening at `path` and shakes hands. Null at once when nothing
  /// accepts there, the daemon refuses, or it speaks another protocol version.
  static sp<Connection> connectTo(const char* path);
  /// Shakes hands over a socket that is already connected; takes ownership of `fd` (closed
  /// when the handshake fails).
  static sp<Connection> fromSocket(int fd);

  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// False once the socket failed or the daemon closed it (looked at without blocking, so a
  /// daemon that went away while nobody was reading is noticed); a lost connection never
  /// comes back.
  bool isAlive();

  /// Sends one transaction to `handle` and, unless FLAG_ONE_WAY is set, waits for its reply,
  /// serving incoming transactions on this thread meanwhile. The callee's status, or
  /// DEAD_OBJECT when the connection is lost (or a reference in `request` belongs to another
  /// connection), BAD_PARCEL for a malformed reply, TIMED_OUT when the call timeout passed
  /// (binder.h; time spent running handlers on this thread meanwhile does not count): the
  /// daemon is then told with CANCEL, and a reply that still comes is dropped. The same,
  /// at once, when the CallCancel in scope on this thread (call_cancel.h) is tripped.
  status_t transact(uint32_t handle, uint32_t code, const Parcel& request, Parcel* reply,
                    uint32_t flags);

  /// Serves incoming transactions on this thread until `stop` is set (OK) or the connection
  /// is lost (DEAD_OBJECT). `stop` is checked whenever the wake descriptor fires.
  status_t serve(const std::atomic<bool>& stop);

  /// Drops the connection: waiting calls fail with DEAD_OBJECT, later ones too.
  void disconnect();

  /// Links `recipient` to the death of `proxy`, one of this connection's: the first recipient
  /// of a proxy asks the daemon for the notice (REQUEST_DEATH_NOTICE). OK, DEAD_OBJECT when
  /// the node is dead already or the connection is lost, BAD_VALUE for a null recipient.
  status_t linkToDeath(RemoteObject& proxy, const sp<DeathRecipient>& recipient);
  /// Unlinks it; the last one tells the daemon (CLEAR_DEATH_NOTICE). OK or NAME_NOT_FOUND.
  status_t unlinkToDeath(RemoteObject& proxy, const sp<DeathRecipient>& recipient);
  /// Once the connection is lost: tells the recipients linked to its proxies that no thread
  /// waiting here has told yet, on this thread. Nothing while it lives. Takes mutex_; the twin
  /// for a caller that holds it is tellLostDeathsLocked.
  void tellLostDeaths();

  /// Installs the handler of incoming transactions for every connection of the process.
  static void setDeliverHandler(DeliverHandler handler);
  /// Installs how a published object's fixed descriptor answer is found, for DESCRIBE.
  static void setDescriptorAnswer(DescriptorAnswer answer);
  /// A descriptor (eventfd) that, when readable, makes the reading thread drain it and recheck
  /// the `stop` flags of serve(); -1 for none.
  static void setWakeFd(int fd);
  /// The descriptor setWakeFd installed, or -1.
  static int wakeFd();

 private:
  // A thread that waits while another one reads, on a condition of its own, so that a wake-up
  // reaches the one thread it is for: the one whose reply came, or one to take the reader role.
  struct Waiter {
    std::condition_variable wake;
  };
  struct PendingReply {
    uint32_t id = 0;
    Parcel* reply = nullptr;
    status_t status = OK;
    bool done = false;
    Waiter* waiter = nullptr;      // while its thread waits for another one to read
    CallCancel* cancel = nullptr;  // the caller's, or null
    Connection* waking = nullptr;  // this connection, for cancel() to wake its thread
  };
  enum class ReadOutcome { FRAME, WOKEN, CANCELLED, DEADLINE, FAILED };
  using Clock = std::chrono::steady_clock;  // of Deadline (deadline.h), for the time taken
  using PublishedTable = PublishedObjects::Table;
  // Recipients taken off a dead proxy, to be told once mutex_ is let go.
  using DeathList = ProxyTable::DeathList;
  // What goes out with a frame that carries a parcel (TRANSACT, REPLY): the RELEASE frames that
  // were queued, in front of it, and the DESCRIBE frames of objects it carries for the first
  // time, after it.
  struct ParcelCompanions {
    uint8_t releases[ReleaseQueue::CAPACITY];
    size_t releasesLength = 0;
    std::vector<uint8_t> describes;
  };

  explicit Connection(int fd);
  friend class RemoteObject;
  friend class ConnectionTestPeer;  // what the tests look at inside (testing/connection_peer.h)

  bool shakeHands();
  // The loop every waiting thread runs: returns when `pending` is answered, `stop` is set, the
  // connection is lost or `deadline` passed or its CallCancel was tripped (TIMED_OUT, `pending`
  // withdrawn), taking the reader
  // role whenever no other thread holds it. Handlers run on this thread push `deadline` out
  // by the time they took.
  status_t awaitEvents(std::unique_lock<std::mutex>& lock, PendingReply* pending,
                       const std::atomic<bool>* stop, Deadline deadline = NO_DEADLINE);
  // Takes the next whole frame already received as frame_: true, with `outcome` FRAME (or
  // FAILED for a frame over the limit, after which the stream cannot go on), when the read is
  // over; false when more bytes are needed.
  bool takeBufferedFrame(ReadOutcome& outcome);
  // Reads until a whole frame is buffered in frame_. `wakeable`: also returns WOKEN when the
  // wake descriptor fires, CANCELLED when `cancelFd` (a CallCancel's) does; DEADLINE at
  // `deadline`, which no arriving byte moves.
  ReadOutcome receiveFrame(bool wakeable, Deadline deadline = NO_DEADLINE, int cancelFd = -1);
  // One recv() straight into decoder_'s buffer (no copy on the way to the frame): what recv()
  // returned, with its errno.
  ssize_t receiveInPlace();
  // receiveFrame for a reader that nothing else needs (a call waits and no thread serves): it
  // waits in recv itself, with a receive time-out of the grace while the process holds text,
  // else of what is left until `deadline`; never WOKEN.
  ReadOutcome receiveFrameAlone(Deadline deadline);
  // Makes the socket's receive time-out `timeout` (zero: none), or one within
  // RECEIVE_TIMEOUT_SLACK of it unless `exact`, with a setsockopt only when it changes. False
  // when the socket refuses it.
  bool setReceiveTimeout(Clock::duration timeout, bool exact);
  // Before a reader blocks: writes out what aout and aerr hold, after giving the frame it
  // waits for a grace to arrive, once per wait (`graceTaken`), and never past `deadline`.
  // True when input came within the grace (the text is still held).
  bool flushStandardStreamsAfterGrace(bool& graceTaken, Deadline deadline);
  // Hands the REPLY in frame_ to its waiting call; one that nobody waits for (late, or a wrong
  // id) is filled into `orphan`, for the caller to drop unlocked: its references get released.
  void routeReplyLocked(Parcel& orphan);
  // Runs the DELIVER in frame_ and answers it; how long its handler ran.
  Clock::duration dispatchDeliver(std::unique_lock<std::mutex>& lock);
  // Runs one call's handler, with the process's call timeout for the calls it makes.
  static status_t runHandler(DeliverHandler handler, const sp<IBinder>& target,
                             const wire::DeliverHeader& header, const Parcel& request,
                             Parcel* reply);
  // Runs the one-way calls queued for `objectId` until there are none, or drops the rest once
  // the serve loop is asked to stop; how long they took.
  Clock::duration drainOneWays(uint64_t objectId, DeliverHandler handler);
  // Tells the recipients of the proxy named by the DEAD_BINDER in frame_, after giving up the
  // reader role.
  void deliverDeathNotice(std::unique_lock<std::mutex>& lock);
  // Settles the records named by the OBJECT_RELEASED in frame_, dropping the object when none
  // is left, after giving up the reader role (its destructor may call anything).
  void releasePublished(std::unique_lock<std::mutex>& lock);
  // tellLostDeaths for a caller that holds mutex_ in `lock`: tells what markLostLocked took off
  // the proxies, letting mutex_ go meanwhile.
  void tellLostDeathsLocked(std::unique_lock<std::mutex>& lock);
  status_t fillParcelLocked(const wire::Payload& payload, Parcel& parcel);
  // Notes the LOCAL objects of an outgoing parcel and counts their records; DEAD_OBJECT, with
  // nothing noted, when it holds a proxy of another connection, whose handle would mean
  // something else here. For each object that goes out for the first time and whose descriptor
  // query has a fixed answer, appends a DESCRIBE frame to `describes`, to be sent right after
  // the frame that carries the parcel. Called only for a parcel that is then sent.
  status_t publishObjectsLocked(const Parcel& parcel, std::vector<uint8_t>& describes);
  void releaseProxy(RemoteObject* proxy);
  // The one step before a parcel goes out, under mutex_: publishes its objects (unless the
  // connection is lost, when nothing goes out anyway) and takes the queued releases into
  // `companions`. What publishObjectsLocked returns; nothing is taken on a failure.
  status_t prepareParcelLocked(const Parcel& parcel, ParcelCompanions& companions);
  // Sends `head` (a TRANSACT or REPLY head) with the parcel's data and offsets, the releases of
  // `companions` in front and its describes after, as one sendFrame.
  bool sendParcelFrame(const uint8_t* head, size_t headSize, const Parcel& parcel,
                       const ParcelCompanions& companions, Deadline deadline);
  // Sends the queued RELEASE frames on their own, if there are any.
  void flushReleases(std::unique_lock<std::mutex>& lock);
  // Writes the parts as one frame, under writeMutex_. Waits for room in the socket at most
  // until `deadline`, and never longer than the send limit (SEND_TIMEOUT_MS in
  // connection_io.cc) from when it first finds none; false when the socket failed or the time
  // ran out, and then part of the frame may be out already: the caller counts the connection
  // as lost.
  bool sendFrame(iovec* parts, size_t count, Deadline deadline = NO_DEADLINE);
  // Marks the connection lost and fails every waiting call. Returns the published objects,
  // for the caller to drop once it has let go of mutex_ (their destructors may call in).
  PublishedTable markLostLocked();
  void loseConnection(std::unique_lock<std::mutex>& lock);
  // The reader gives its role up, before it runs what it read (a handler, death recipients, a
  // destructor) with mutex_ let go: the frame is copied out, so another thread may read on.
  void giveUpReaderRoleLocked();
  // The reader role is free: wakes the thread that began to wait last, to take it (the one
  // likeliest to be still in a CPU's cache). One, not all: the others would only find it taken.
  void wakeNextReaderLocked();
  // Wakes every waiting thread (the connection is lost, or the stop flags are to be looked at).
  void wakeAllLocked();
  // Wakes the thread whose call `call` (a PendingReply) is, when it waits while another reads
  // (its CallCancel was tripped); a reader polls the CallCancel's descriptor instead.
  static void wakeCancelled(void* call);

  const UniqueFd fd_;
  std::atomic<uint32_t> nextId_{1};

  std::mutex writeMutex_;  // one frame at a time on the socket; taken after mutex_, never before

  mutable std::mutex mutex_;      // everything below
  std::vector<Waiter*> waiters_;  // the threads that wait while another reads, latest last
  bool lost_ = false;
  bool readerActive_ = false;
  int servingThreads_ = 0;  // in serve(): they need a reader that watches the wake descriptor
  std::vector<PendingReply*> pending_;
  ProxyTable proxies_;
  PublishedObjects published_;
  OneWayQueues oneWayQueues_;
  // The stop flag of the serve loops on this connection (serve()), so that a thread draining
  // one-way calls sees a stop request; null until a loop serves.
  const std::atomic<bool>* serveStop_ = nullptr;
  DeathList lostDeaths_;  // filled by markLostLocked
  // Serializes asking and clearing death notices, so that a link and an unlink of one proxy
  // on two threads reach the daemon in the order their state changed. Recursive: a handler
  // run while this thread waits for the daemon's answer may link too.
  std::recursive_mutex noticeMutex_;
  ReleaseQueue releases_;

  // Touched only by the thread that holds the reader role.
  Clock::duration receiveTimeout_{};    // what SO_RCVTIMEO is set to; zero: none
  bool receiveTimeoutRefused_ = false;  // setsockopt failed once: receiveFrame is used instead
  wire::FrameDecoder decoder_;
  // The frame read last, where it lies in decoder_'s buffer: valid until the reader role is
  // given up or the next frame is read.
  struct ReceivedFrame {
    wire::FrameHeader header{};
    std::span<const uint8_t> body;
  };
  ReceivedFrame frame_;
  wire::Payload replyPayload_;  // of the REPLY in frame_, parsed in place
};

}  // namespace plovex
