// datagramQueue: the unreliable DATAGRAM frames (RFC 9221) of one connection, between
// the application's tasks and the connection's task.
//
// Sending: Add queues a frame for the packer (at most 16384 wait; Add blocks while the
// queue is full, TryAdd refuses with ErrDatagramQueueFull instead) and runs the
// has-data hook so that the connection sends. Peek and Pop hand frames to the packer,
// oldest first; each Pop wakes a waiting Add, unless the connection takes over the
// waking (WakeSendersAfterTurns).
// Receiving: HandleDatagramFrame takes each received payload into the receive queue
// (at most 32768; a payload arriving at a full queue is dropped, with a debug line).
// Receive hands them out in arrival order, waiting while none is queued, each as a
// vector of its own; TryReceive hands out the pooled buffer itself and never waits,
// and Notify registers a job for the moment one is there.
//
// Payloads stay in the pooled buffers of their frames from the application's hand to
// the packer and from the parser to the receiver: once the rings have grown to their
// working size, a datagram costs no allocation here.
//
// Closing: CloseWithError(err) ends the queue for good. Add returns err from then on,
// also when there would be room (the frame would never be sent), and a waiting Add
// returns it at once; Receive and TryReceive still hand out every payload received
// before and then return err.
//
// Thread safety: Add, TryAdd, Receive, TryReceive and Notify may be called from any
// number of threads at once; Peek, Pop, HandleDatagramFrame and CloseWithError run on
// the connection's task. Sending and receiving have separate mutexes; neither is held
// while waiting, while the has-data hook runs or while a notification is handed on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "util/buffer_pool.h"
#include "util/context.h"
#include "util/job.h"
#include "util/result.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/ringbuffer/ringbuffer.h"
#include "quic/internal/wire/frames.h"

namespace quic {

// Returned by SendDatagram for a payload above the largest one the connection takes
// now. Found through wrapping with err.As<DatagramTooLargeError>(); Is matches an
// error of this type with the same MaxDatagramPayloadSize.
class DatagramTooLargeError final : public vantle::util::ErrorPayload {
 public:
  explicit DatagramTooLargeError(int64_t maxDatagramPayloadSize) : MaxDatagramPayloadSize(maxDatagramPayloadSize) {}
  // "DATAGRAM frame too large"
  std::string Message() const override;
  bool Is(const vantle::util::ErrorPayload& target) const override;

  int64_t MaxDatagramPayloadSize;
};

vantle::util::Error NewDatagramTooLargeError(int64_t maxDatagramPayloadSize);

// "datagram send queue full": TrySendDatagram while 16384 datagrams wait to be sent.
extern const vantle::util::Error& ErrDatagramQueueFull;

class datagramQueue {
 public:
  // hasData runs (without locks held) after each frame queued for sending.
  datagramQueue(std::function<void()> hasData, utils::Logger logger);
  datagramQueue(const datagramQueue&) = delete;
  datagramQueue& operator=(const datagramQueue&) = delete;

  // Queues a frame (its length field present), waiting while 16384 are queued.
  // Returns the close error, without queuing, once the queue is closed.
  vantle::util::Status Add(wire::DatagramFrame frame);
  // As Add, but never waits: ErrDatagramQueueFull (the frame dropped) when full.
  // hasData false: the caller wakes the connection itself.
  vantle::util::Status TryAdd(wire::DatagramFrame frame, bool hasData = true);
  // The oldest frame (sharing its payload with the queued one), or nothing.
  std::optional<wire::DatagramFrame> Peek();
  // Removes and returns the oldest frame (wakes one waiting Add). Popping an empty
  // queue stops the process.
  wire::DatagramFrame Pop();
  // From now on Pop wakes nobody: WakeSenders, called after each send turn, wakes the
  // waiting Add calls once a quarter of the queue is free, so that a sender that keeps
  // the queue full is woken once per few thousand frames instead of once per frame.
  void WakeSendersAfterTurns();
  void WakeSenders();
  // Whether a frame waits to be sent.
  bool HasQueued();
  // The Add calls now waiting for room.
  int SendersWaiting();

  // Takes the payload into the receive queue, or drops it when 32768 wait. wake false:
  // a waiting Receive is woken only by the next WakeReceivers (the connection wakes
  // readers once per batch of packets).
  void HandleDatagramFrame(wire::DatagramFrame&& frame, bool wake = true);
  // Wakes the Receive calls waiting while payloads are queued.
  void WakeReceivers();
  // The oldest received payload, copied into a vector of the caller's. Waits while none
  // is queued; returns the close error once closed and drained, or ctx's error when it
  // ends.
  vantle::util::Result<std::vector<uint8_t>> Receive(const vantle::util::ContextPtr& ctx);
  // The oldest received payload in its pooled buffer, or an empty buffer when none is
  // queued now; the close error once closed and drained. Never waits.
  vantle::util::Result<vantle::util::Buffer> TryReceive();
  // Hands `job` to `target` once a payload is queued or the queue is closed (at once
  // when so now): run in place with RunHereOrPost when `target` is a serial queue, so
  // that a receiver on an idle queue of the same executor costs no wake-up, else
  // posted. One registration at a time: a new one replaces the old, an empty job
  // clears it. `target` must outlive the registration and the hand-off (a job that
  // holds its target does). The wake-up may be spurious: TryReceive and register again.
  void Notify(vantle::util::JobTarget& target, vantle::util::Job job);

  // Closes the queue with err (not empty); wakes every waiter.
  void CloseWithError(vantle::util::Error err);

 private:
  static void wakeReceivers(void* self);
  // Takes the notification under rcvMx_ (when one is registered) for handOn.
  struct Notification {
    vantle::util::JobTarget* target = nullptr;
    vantle::util::Job job;
  };
  Notification takeNotificationLocked();
  static void handOn(Notification n);

  std::mutex sendMx_;
  std::condition_variable sendCv_;  // room in the send queue, or the close
  utils::ringbuffer::RingBuffer<wire::DatagramFrame> sendQueue_;
  bool sendClosed_ = false;  // guarded by sendMx_
  int sendWaiters_ = 0;      // Add calls waiting for room; guarded by sendMx_
  bool wakeAfterTurns_ = false;  // guarded by sendMx_
  // Counts WakeSenders calls that woke someone, so a waiter in the after-turns mode
  // tells a real wake from a spurious one; guarded by sendMx_.
  uint64_t sendWakes_ = 0;

  std::mutex rcvMx_;
  std::condition_variable rcvCv_;  // a payload arrived, the close, or a context ended
  utils::ringbuffer::RingBuffer<vantle::util::Buffer> rcvQueue_;
  bool rcvClosed_ = false;  // guarded by rcvMx_
  int rcvWaiters_ = 0;      // Receive calls waiting; guarded by rcvMx_
  Notification notify_;     // guarded by rcvMx_

  // Written once, before either closed flag is set; read only after seeing one set.
  vantle::util::Error closeErr_;
  const std::function<void()> hasData_;
  const utils::Logger logger_;
};

}  // namespace quic
