/*
 * Keeps the routing entries and drives their life: Add and AddWithConnID insert them, Retire and
 * ReplaceWithClosed queue their deletion, and deleteDue erases them when the timer fires. A lookup
 * hashes its key first and then holds only the lock of the table part it needs. The deletion queue
 * and the closed flag have their own mutex, which is taken before or after the table locks but
 * never together with them. Handlers taken out of the tables move into locals that outlive the
 * lock, because dropping the last reference runs the handler's destructor.
 */
#include "quic/conn/packet_handler_map.h"

#include <openssl/crypto.h>

#include <unordered_set>

#include "util/executor.h"
#include "util/wait_group.h"
#include "quic/conn/keyed_hash.h"
#include "quic/internal/utils/duration.h"

namespace quic {

using protocol::ConnectionID;
using protocol::StatelessResetToken;
using vantle::util::Error;

namespace {

std::string idList(std::span<const ConnectionID> ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) s += ' ';
    s += ids[i].String();
  }
  return s + "]";
}

}  // namespace

static_assert(sizeof(size_t) == sizeof(uint64_t), "the shard index takes the top bits of a 64-bit hash");

// Hashes the member id and not the parameter, so id must stay declared before hash in the struct;
// otherwise the hash would read an ID that is not yet initialised.
hashedConnID::hashedConnID(const ConnectionID& i) : id(i), hash(static_cast<size_t>(KeyedHash(id.Bytes()))) {}

hashedResetToken::hashedResetToken(const StatelessResetToken& t) : token(t), hash(static_cast<size_t>(KeyedHash(t))) {}

bool operator==(const hashedResetToken& a, const hashedResetToken& b) noexcept {
  return CRYPTO_memcmp(a.token.data(), b.token.data(), a.token.size()) == 0;
}

void closedLocalConn::handlePacket(receivedPacket p) {
  // fetch_add returns the old value, so n numbers the packets from 1. A power of two has a single
  // bit set, which n & (n - 1) clears: 8 & 7 is 0 and is answered, 6 & 5 is 4 and is not. Relaxed
  // order is enough, as the counter publishes no other data.
  const uint32_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Exponential back-off: answer the 1st, 2nd, 4th, 8th, ... packet only.
  if ((n & (n - 1)) != 0) return;
  logger_.Debugf("Received {} packets after sending CONNECTION_CLOSE. Retransmitting.", n);
  sendPacket_(p.remoteAddr, p.info);
}

packetHandlerMap::packetHandlerMap(enqueueClosePacketFunc enqueueClosePacket, utils::Logger logger,
                                   packetHandlerMapOptions opts)
    : enqueueClosePacket_(std::move(enqueueClosePacket)),
      logger_(std::move(logger)),
      timers_(opts.timers ? *opts.timers : vantle::util::DefaultTimerService()),
      jobs_(opts.jobs ? *opts.jobs : static_cast<vantle::util::JobTarget&>(vantle::util::DefaultExecutor())),
      deleteRetiredConnsAfter_(opts.deleteRetiredConnsAfter) {}

std::shared_ptr<packetHandlerMap> newPacketHandlerMap(enqueueClosePacketFunc enqueueClosePacket, utils::Logger logger,
                                                      packetHandlerMapOptions opts) {
  // The constructor is private, so make_shared cannot be used. start must wait until a shared_ptr
  // owns the map: before that weak_from_this is empty, and the timer callbacks would find no map
  // to work on.
  std::shared_ptr<packetHandlerMap> m(new packetHandlerMap(std::move(enqueueClosePacket), std::move(logger), opts));
  m->start();
  return m;
}

void packetHandlerMap::start() {
  // Expiries hold the map weakly: one that fires after the map is gone does nothing.
  std::weak_ptr<packetHandlerMap> weak = weak_from_this();
  // Only created here; scheduleDeletion sets its first deadline.
  deleteTimer_ = vantle::util::Timer(timers_, jobs_, [weak] {
    if (auto m = weak.lock()) m->deleteDue();
  });
  if (!logger_.Debug()) return;
  usageTimer_ = vantle::util::Timer(timers_, jobs_, [weak] {
    if (auto m = weak.lock()) m->logUsage();
  });
  usageTimer_.ResetPeriodic(timers_.clock().Now() + kHandlerMapUsageLogPeriod, kHandlerMapUsageLogPeriod);
}


std::shared_ptr<packetHandler> packetHandlerMap::Get(const ConnectionID& id) {
  const hashedConnID k(id);
  shard& sh = shardOf(k);
  std::lock_guard<std::mutex> lk(sh.mu);
  auto it = sh.handlers.find(k);
  // The copy is made under the lock, so the handler stays alive for the caller even if another
  // thread removes the ID right afterwards.
  return it == sh.handlers.end() ? nullptr : it->second;
}

std::shared_ptr<packetHandler> packetHandlerMap::GetByResetToken(const StatelessResetToken& token) {
  const hashedResetToken k(token);
  std::lock_guard<std::mutex> lk(tokenMu_);
  auto it = resetTokens_.find(k);
  return it == resetTokens_.end() ? nullptr : it->second;
}

bool packetHandlerMap::Add(const ConnectionID& id, std::shared_ptr<packetHandler> h) {
  {
    const hashedConnID k(id);
    shard& sh = shardOf(k);
    std::lock_guard<std::mutex> lk(sh.mu);
    // When the ID exists, try_emplace leaves both the entry and h as they are.
    if (!sh.handlers.try_emplace(k, std::move(h)).second) {
      logger_.Debugf("Not adding connection ID {}, as it already exists.", id);
      return false;
    }
  }
  logger_.Debugf("Adding connection ID {}.", id);
  return true;
}

bool packetHandlerMap::AddWithConnID(const ConnectionID& clientDestConnID, const ConnectionID& newConnID,
                                     std::shared_ptr<packetHandler> h) {
  {
    const hashedConnID ka(clientDestConnID), kb(newConnID);
    shard& a = shardOf(ka);
    shard& b = shardOf(kb);
    // Both IDs are checked and inserted under their shards' locks at once (in address
    // order when they differ). The new ID is checked too: overwriting it would take
    // another connection's packets away from it.
    std::unique_lock<std::mutex> first(&a < &b ? a.mu : b.mu);
    // The address order is the same for every caller, so two threads adding IDs of the same two
    // shards in opposite roles cannot deadlock. With one shared shard the second lock stays empty,
    // since a std::mutex must not be locked twice by one thread.
    std::unique_lock<std::mutex> second;
    if (&a != &b) second = std::unique_lock<std::mutex>(&a < &b ? b.mu : a.mu);
    const ConnectionID* present = a.handlers.contains(ka) ? &clientDestConnID
                                  : b.handlers.contains(kb) ? &newConnID
                                                            : nullptr;
    if (present != nullptr) {
      logger_.Debugf("Not adding connection ID {} for a new connection, as it already exists.", *present);
      return false;
    }
    // If both IDs are equal, the second emplace finds the first entry and changes nothing: one
    // entry remains and the call succeeds.
    a.handlers.emplace(ka, h);
    b.handlers.emplace(kb, std::move(h));
  }
  logger_.Debugf("Adding connection IDs {} and {} for a new connection.", clientDestConnID, newConnID);
  return true;
}

void packetHandlerMap::Remove(const ConnectionID& id) {
  std::shared_ptr<packetHandler> removed;  // released after the mutex
  {
    const hashedConnID k(id);
    shard& sh = shardOf(k);
    std::lock_guard<std::mutex> lk(sh.mu);
    auto it = sh.handlers.find(k);
    if (it != sh.handlers.end()) {
      removed = std::move(it->second);
      sh.handlers.erase(it);
    }
  }
  logger_.Debugf("Removing connection ID {}.", id);
}

void packetHandlerMap::Retire(const ConnectionID& id) {
  logger_.Debugf("Retiring connection ID {} in {}.", id, utils::DurationString(deleteRetiredConnsAfter_));
  // The table is not touched, so packets for the ID keep reaching the same handler until deleteDue
  // erases it.
  scheduleDeletion({id}, false);
}

void packetHandlerMap::ReplaceWithClosed(std::span<const ConnectionID> ids,
                                         std::shared_ptr<const std::vector<uint8_t>> connClose,
                                         std::span<const ConnectionID> retired) {
  // One handler serves all the IDs, so its back-off counts the packets of the whole connection:
  // after one packet on each of two IDs, a third on either gets no answer.
  std::shared_ptr<packetHandler> closed;
  if (connClose) {
    // Captures copies of the function and the payload pointer instead of this, so the handler does
    // not depend on the map's lifetime.
    auto send = [enqueue = enqueueClosePacket_, payload = std::move(connClose)](const sockaddr_storage& addr,
                                                                                 const packetInfo& info) {
      if (enqueue) enqueue(closePacket{payload, addr, info});
    };
    closed = std::make_shared<closedLocalConn>(std::move(send), logger_);
  } else {
    closed = std::make_shared<closedRemoteConn>();
  }
  std::vector<std::shared_ptr<packetHandler>> replaced;  // released after the mutexes
  replaced.reserve(ids.size());
  for (const ConnectionID& id : ids) {
    const hashedConnID k(id);
    shard& sh = shardOf(k);
    std::lock_guard<std::mutex> lk(sh.mu);
    // An ID that is not routed gets the closed handler as well; for a routed one the old handler
    // is swapped out and kept in replaced.
    auto [it, inserted] = sh.handlers.try_emplace(k, closed);
    if (!inserted) replaced.push_back(std::exchange(it->second, closed));
  }
  // A retired ID keeps its own deletion time; it changes hands only while it still
  // routes to the connection being closed (an ID deleted meanwhile may be another's).
  if (!replaced.empty()) {
    // Comparing by raw address is sound because replaced still owns this handler, so no new one
    // can be allocated at the same address meanwhile.
    const packetHandler* conn = replaced.front().get();
    for (const ConnectionID& id : retired) {
      const hashedConnID k(id);
      shard& sh = shardOf(k);
      std::lock_guard<std::mutex> lk(sh.mu);
      auto it = sh.handlers.find(k);
      if (it != sh.handlers.end() && it->second.get() == conn) replaced.push_back(std::exchange(it->second, closed));
    }
  }
  scheduleDeletion(std::vector<ConnectionID>(ids.begin(), ids.end()), true);
  if (logger_.Debug()) logger_.Debugf("Replacing connection for connection IDs {} with a closed connection.", idList(ids));
}

void packetHandlerMap::scheduleDeletion(std::vector<ConnectionID> ids, bool closedConn) {
  std::lock_guard<std::mutex> lk(stateMu_);
  // The time is read under the lock. Read before it, two threads could append their deadlines in
  // the wrong order, and the queue is only ever examined from the front.
  const auto due = timers_.clock().Now() + deleteRetiredConnsAfter_;
  const bool wasEmpty = deletions_.empty();
  deletions_.push_back(pendingDeletion{due, std::move(ids), closedConn});
  // A queue that was not empty already has the timer set for its front, which is due no later.
  // With a delay of 5 s, calls at 0 s and 2 s give deadlines 5 and 7: the timer is set for 5 here,
  // and deleteDue moves it to 7.
  if (wasEmpty) deleteTimer_.Reset(due);
}

void packetHandlerMap::deleteDue() {
  std::vector<pendingDeletion> due;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    const auto now = timers_.clock().Now();
    while (!deletions_.empty() && deletions_.front().due <= now) {
      due.push_back(std::move(deletions_.front()));
      deletions_.pop_front();
    }
    // Still under stateMu_, so that no scheduleDeletion slips in between the check and the reset.
    // An emptied queue needs no timer, as the next scheduleDeletion sets it.
    if (!deletions_.empty()) deleteTimer_.Reset(deletions_.front().due);
  }
  std::vector<std::shared_ptr<packetHandler>> removed;  // released after the mutexes
  for (const pendingDeletion& d : due) {
    for (const ConnectionID& id : d.ids) {
      const hashedConnID k(id);
      shard& sh = shardOf(k);
      std::lock_guard<std::mutex> lk(sh.mu);
      auto it = sh.handlers.find(k);
      // Remove may have erased the ID before its time came.
      if (it == sh.handlers.end()) continue;
      removed.push_back(std::move(it->second));
      sh.handlers.erase(it);
    }
  }
  if (!logger_.Debug()) return;
  for (const pendingDeletion& d : due) {
    if (d.closedConn) {
      logger_.Debugf("Removing connection IDs {} for a closed connection after it has been retired.", idList(d.ids));
    } else {
      // Retire queues exactly one ID per entry, so front exists.
      logger_.Debugf("Removing connection ID {} after it has been retired.", d.ids.front());
    }
  }
}

void packetHandlerMap::AddResetToken(const StatelessResetToken& token, std::shared_ptr<packetHandler> h) {
  const hashedResetToken k(token);
  // Declared before the lock guard and therefore destroyed after it: an overwritten handler is
  // released with the mutex free.
  std::shared_ptr<packetHandler> old;
  std::lock_guard<std::mutex> lk(tokenMu_);
  auto [it, inserted] = resetTokens_.try_emplace(k, h);
  if (!inserted) old = std::exchange(it->second, std::move(h));
}

void packetHandlerMap::RemoveResetToken(const StatelessResetToken& token) {
  const hashedResetToken k(token);
  std::shared_ptr<packetHandler> removed;
  std::lock_guard<std::mutex> lk(tokenMu_);
  auto it = resetTokens_.find(k);
  if (it == resetTokens_.end()) return;
  removed = std::move(it->second);
  resetTokens_.erase(it);
}

// Locks one shard at a time, so with concurrent changes the sum is not a snapshot of a single
// moment.
size_t packetHandlerMap::NumConnIDs() {
  size_t n = 0;
  for (shard& sh : shards_) {
    std::lock_guard<std::mutex> lk(sh.mu);
    n += sh.handlers.size();
  }
  return n;
}

size_t packetHandlerMap::NumResetTokens() {
  std::lock_guard<std::mutex> lk(tokenMu_);
  return resetTokens_.size();
}

void packetHandlerMap::logUsage() {
  const size_t ids = NumConnIDs();
  const size_t tokens = NumResetTokens();
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    if (closed_) return;
    const bool empty = ids == 0 && tokens == 0;
    // An empty map is logged once and then stays quiet until it has held something again.
    if (empty && lastUsageWasEmpty_) return;
    lastUsageWasEmpty_ = empty;
  }
  logger_.Debugf("Tracking {} connection IDs and {} reset tokens.\n", ids, tokens);
}

void packetHandlerMap::Close(Error err) {
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    // A second call returns at once, even while the first is still waiting for its destroy jobs.
    if (closed_) return;
    closed_ = true;
  }
  usageTimer_.Stop();
  // One destroy per handler, however many IDs it is registered under.
  std::vector<std::shared_ptr<packetHandler>> handlers;
  std::unordered_set<packetHandler*> seen;
  for (shard& sh : shards_) {
    std::lock_guard<std::mutex> lk(sh.mu);
    for (const auto& [id, h] : sh.handlers) {
      // Each handler is copied on first sight only. The copies keep the handlers alive once the
      // shard is unlocked, and the entries themselves stay in the table.
      if (seen.insert(h.get()).second) handlers.push_back(h);
    }
  }
  vantle::util::WaitGroup wg;
  for (auto& h : handlers) {
    // Counted before posting, so that a fast job cannot call Done first. The job copies h and err,
    // which leaves both usable below if Post refuses it.
    wg.Add(1);
    if (!jobs_.Post([h, err, &wg] {
          h->destroy(err);
          wg.Done();
        })) {
      // The executor has shut down (the job was dropped): destroy here.
      h->destroy(err);
      wg.Done();
    }
  }
  // The jobs refer to wg on this stack frame, so the function must not return before they finish.
  // Called from one of the executor's own jobs, this could block the very thread they need.
  wg.Wait();
}

}  // namespace quic
