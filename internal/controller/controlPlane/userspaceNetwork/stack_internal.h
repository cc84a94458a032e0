// Internal to this module: the interface record behind a UserspaceTUN and the
// connection record shared by dialled connections and proxies. The stack library's
// types are only named here; its headers are included by the .cpp files alone.
//
// Locks: the library's core lock (CoreLock) guards every library call and the fields
// marked "core"; a connection's `mu` guards its buffers. Library callbacks run under
// the core lock on whichever thread holds it and take `mu` only briefly. Order: core,
// then a connection's mu; never the other way round.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/network/web/http_client.h"
#include "util/result.h"

struct netif;
struct tcp_pcb;

namespace vantle::controlplane::detail {

// Holds the library's core lock for its scope. The wake-ups that library callbacks
// raise meanwhile on this thread (a connection's waiters, the device's reader) are
// delivered once the lock is released: a thread woken under the lock would run into it
// at once, and, woken on the holder's core, stall the holder that still has the rest
// of the packet to process.
class CoreLock {
 public:
  CoreLock();
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

struct PcbConn;
struct ListenerRec;

struct Stack : std::enable_shared_from_this<Stack> {
  Stack() = default;
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  std::uint32_t addr = 0;  // the stack's address, network byte order
  std::string address;     // its text
  int mtu = 0;
  ::netif* nif = nullptr;  // core; null once removed

  // core: what Close must end.
  bool core_closed = false;
  std::set<PcbConn*> conns;
  std::set<ListenerRec*> listeners;
  std::atomic<std::size_t> proxies{0};

  // The device queue of packets the stack sent.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::vector<std::uint8_t>> out;  // guarded by qmu
  bool kicked = false;                        // guarded by qmu: WakeReader ran
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> out_dropped{0};
  // The device reader's hook for the threads that queue packets (SetLender). A
  // lock of its own: the hook is read once per wake-up and set twice per reader.
  std::mutex lender_mu;
  std::shared_ptr<const std::function<bool()>> lender;  // guarded by lender_mu

  std::shared_ptr<const std::function<bool()>> Lender() {
    std::lock_guard lk(lender_mu);
    return lender;
  }
  // The old hook is dropped after the lock is let go (with the parameter).
  void SetLender(std::shared_ptr<const std::function<bool()>> l) {
    std::lock_guard lk(lender_mu);
    lender.swap(l);
  }
};

// One TCP connection of the stack.
//
// Close and the destructor take the core lock, so a connection is never destroyed while
// a callback or the stack's Close still touches it; in turn, the last reference to a
// connection is never dropped under the core lock.
struct PcbConn : std::enable_shared_from_this<PcbConn> {
  explicit PcbConn(std::shared_ptr<Stack> s) : stack(std::move(s)) {}
  ~PcbConn() { Close(); }

  // Installs the callbacks on `p` and records the connection with the stack. Core.
  void Attach(::tcp_pcb* p);
  // Closes the connection (a clean close, a reset when that fails); idempotent.
  void Close();
  // Takes back to `n` bytes of received data; 0 when none is buffered.
  std::size_t Take(std::span<std::uint8_t> buf);
  // Bytes buffered; true once the peer ended the stream or the connection failed.
  std::size_t Buffered();
  // Queues up to buf.size() bytes for sending without waiting: how many were taken
  // (0 when the send buffer is full), or the connection's failure.
  util::Result<std::size_t> TrySend(std::span<const std::uint8_t> buf, std::uint64_t* sent_gen);
  // The failure that ended the connection; empty while it is usable.
  util::Error Failure();
  bool Eof();

  // Blocking forms with a deadline.
  util::Result<std::size_t> Read(std::span<std::uint8_t> buf, util::HTTPDeadline deadline);
  util::Result<std::size_t> Write(std::span<const std::uint8_t> buf, util::HTTPDeadline deadline);

  // Core: forgets the pcb (the library freed it, or it is being closed).
  void Unbind();

  std::shared_ptr<Stack> stack;
  ::tcp_pcb* pcb = nullptr;  // core

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint8_t> rx;  // guarded by mu
  std::size_t rx_head = 0;       // guarded by mu
  bool eof = false;              // guarded by mu
  bool connected = false;        // guarded by mu
  bool closed = false;           // guarded by mu: Close ran
  util::Error err;               // guarded by mu
  std::uint64_t sent_gen = 0;    // guarded by mu: bumps when send room returns
  // Called (under the core lock, without mu) after every change; proxies post their
  // pump from it. Set before Attach.
  std::function<void()> on_event;
};

// Wakes the connection's waiters (its cv), or the device's reader, after the current
// CoreLock ends; at once where none is held (the library's own thread). A device
// woken at the end of a CoreLock is first offered to its lender, on that thread.
// Core.
void WakeConn(PcbConn* c);
void WakeDevice(Stack* s);

// Ends the connection record after the library dropped or reset it. Core.
void FailConn(PcbConn* c, util::Error e);
// Closes a proxy's listener and wakes its RunTCPListener. Core.
void CloseListener(ListenerRec* l);

}  // namespace vantle::controlplane::detail
