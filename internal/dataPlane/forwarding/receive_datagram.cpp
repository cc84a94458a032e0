/*
 * Reads the datagrams of a peer's direct connections and writes the accepted packets to the TUN in
 * batches. Each started peer gets one handler, which scans the peer's connections on a timer and
 * gives each usable one a reader. A reader waits for a notification, takes a limited number of
 * payloads, filters and counts them, writes them out and then waits again. Handler and readers run
 * on the peer's one serial queue, so their own fields need no lock. Canceling the handler's
 * context ends its readers and gives back its count in the plane's wait group.
 */
#include "internal/dataPlane/forwarding/receive_datagram.h"

#include <unordered_map>
#include <vector>

#include "internal/dataPlane/address/address.h"
#include "internal/dataPlane/forwarding/deliver.h"
#include "internal/dataPlane/forwarding/drop_log.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "internal/dataPlane/forwarding/receive_stream.h"
#include "internal/dataPlane/forwarding/safe_send.h"
#include "internal/dataPlane/forwarding/scheduler.h"
#include "internal/dataPlane/forwarding/send_datagram.h"
#include "internal/logger/logger.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/transport/transport.h"
#include "util/text.h"

namespace vantle::dataplane::forwarding {

namespace {

using ConnPtr = DataPlane::ConnPtr;

logger::Entry HandlerLog() { return logger::With({{"module", "dataplane"}, {"fn", "datagram_handler"}}); }

class DatagramHandler;

// One connection's datagrams. Runs on its handler's queue only.
class DatagramReader : public std::enable_shared_from_this<DatagramReader> {
 public:
  // The reader keeps references to the handler and its strings, so they may be used only until End
  // has run. Both lists get room for a whole turn, so filling them does not reallocate.
  DatagramReader(DataPlane& p, DatagramHandler& h, const std::string& peer, const std::string& who,
                 std::shared_ptr<util::SerialQueue> queue, ConnPtr conn, p2p::transport::DatagramCapableConn& d)
      : p_(p),
        h_(h),
        peer_(peer),
        who_(who),
        queue_(std::move(queue)),
        conn_(std::move(conn)),
        d_(d),
        id_(conn_->ID()),
        lastReport_(p_.clock.Now() - kRxReportPeriod) {
    payloads_.reserve(kDatagramReadsPerTurn);
    packets_.reserve(kDatagramReadsPerTurn);
  }

  const std::string& id() const { return id_; }
  void Start() { Arm(); }
  // Ends the reader: with an error of the connection, or (canceled) with its handler.
  void End(const util::Error& err, bool canceled);

 private:
  // The callback holds the reader alive while it waits. End must therefore clear it, or connection
  // and reader would keep each other.
  void Arm() {
    d_.NotifyDatagram(*queue_, [self = shared_from_this()] { self->OnReadable(); });
  }
  void OnReadable();
  bool Take(util::Buffer b, DeliveryFilter& filter);
  void Flush();
  void Account(int64_t bytes);
  void Report();

  DataPlane& p_;
  DatagramHandler& h_;
  const std::string& peer_;
  const std::string& who_;
  const std::shared_ptr<util::SerialQueue> queue_;
  // Also keeps d_ valid, which is the same object seen through its datagram interface.
  const ConnPtr conn_;
  p2p::transport::DatagramCapableConn& d_;
  const std::string id_;
  std::vector<util::Buffer> payloads_;
  // Views into the buffers of payloads_, entry for entry; they must not be used once those are
  // released.
  std::vector<std::span<const uint8_t>> packets_;
  int64_t unreported_ = 0;
  // Starts one full period in the past, so the first Account call reports without waiting.
  util::MonoTime lastReport_;
  util::MonoTime nextRefresh_{};
  bool ended_ = false;
};

// A peer's handler: the scan timer and the readers, on the peer's receive queue.
class DatagramHandler : public std::enable_shared_from_this<DatagramHandler> {
 public:
  // who_ is made from the member peer_, since the parameter has been moved from by then.
  DatagramHandler(DataPlanePtr p, std::string peer, util::ContextPtr ctx)
      : p_(std::move(p)),
        peer_(std::move(peer)),
        who_(util::ShortString(peer_)),
        ctx_(std::move(ctx)),
        queue_(ReceiveQueueFor(*p_, peer_)) {}

  void Start() {
    // The posted job holds the handler until Begin has registered the callback that keeps it
    // alive.
    queue_->Post([self = shared_from_this()] { self->Begin(); });
  }
  // A reader that ended by itself leaves the set, so that a later scan may read its
  // connection again.
  void ReaderEnded(const std::string& id) { readers_.erase(id); }

 private:
  void Begin() {
    HandlerLog().Debugf("starting datagram handler for peer: {}", who_);
    auto id = p2p::peer::Decode(peer_);
    // Finish runs here too, because the wait group was already raised for this handler.
    if (!p_->Host || !id || ctx_->Done()) {
      Finish();
      return;
    }
    id_ = *id;
    // The timer belongs to the handler, so a strong pointer in its callback would keep the handler
    // alive through itself.
    std::weak_ptr<DatagramHandler> weak = shared_from_this();
    scan_ = util::Timer(p_->timers, *queue_, [weak] {
      if (auto h = weak.lock()) h->Scan();
    });
    // The first scan comes one period after the start, not at once.
    scan_.ResetPeriodic(p_->clock.Now() + kDatagramHandlerScanPeriod, kDatagramHandlerScanPeriod);
    // The handler lives until its context ends: this callback holds it.
    done_ = ctx_->AfterDone([self = shared_from_this()] {
      // Posted instead of called, so that Stop runs on the queue like every other use of readers_.
      self->queue_->Post([self] { self->Stop(); });
    });
  }

  void Scan() {
    if (ended_) return;
    auto net = p_->Host ? p_->Host->Network() : nullptr;
    if (!net) return;
    auto conns = net->ConnsToPeer(id_);
    // Only the peer's active-connection entries are removed. The timer goes on, so a connection
    // made later is found by a later scan.
    if (conns.empty()) {
      HandlerLog().Debugf("no connections to peer, stopping datagram handler for peer: {}", who_);
      std::unique_lock lk(p_->ActiveConnsMux);
      p_->ActiveConns.erase(peer_);
      p_->ActiveConnsCheckedAt.erase(peer_);
      return;
    }
    for (const ConnPtr& c : conns) {
      if (!c) continue;
      if (address::IsRelayConn(*c)) {
        HandlerLog().Debugf("connection is relay, skipping datagram handler for peer: {}", who_);
        continue;
      }
      auto* d = dynamic_cast<p2p::transport::DatagramCapableConn*>(c.get());
      if (!d || d->MaxDatagramSize() <= 0) {
        HandlerLog().Debugf("connection is not datagram capable, skipping datagram handler for peer: {}", who_);
        continue;
      }
      if (c->IsClosed()) continue;
      std::string cid = c->ID();
      // Scans meet the same connections again and again; the ID keeps each from getting a second
      // reader.
      if (readers_.count(cid)) continue;
      auto r = std::make_shared<DatagramReader>(*p_, *this, peer_, who_, queue_, c, *d);
      readers_.emplace(std::move(cid), r);
      r->Start();
    }
  }

  void Stop() {
    if (ended_) return;
    auto readers = std::move(readers_);
    readers_.clear();
    // With canceled set, End does not call ReaderEnded, so nothing erases from a map during this
    // loop.
    for (auto& [id, r] : readers) r->End(ctx_->Err(), true);
    Finish();
  }

  // Runs once per handler, either from Begin before the context callback exists or from Stop,
  // which checks ended_. Both run in a posted job that holds the handler, so clearing done_ cannot
  // free it in the middle of this call.
  void Finish() {
    ended_ = true;
    scan_.Stop();
    HandlerLog().Debugf("Exiting datagram handler for peer: {}", who_);
    done_ = {};
    p_->WG.Done();
  }

  const DataPlanePtr p_;
  const std::string peer_;
  const std::string who_;
  const util::ContextPtr ctx_;
  const std::shared_ptr<util::SerialQueue> queue_;
  p2p::peer::ID id_;
  util::Timer scan_;
  util::AfterDoneHandle done_;
  // The connections being read, by ID; the set and the readers live on queue_.
  std::unordered_map<std::string, std::shared_ptr<DatagramReader>> readers_;
  bool ended_ = false;
};

// What the link-status refresh's drop action needs, by one pointer (no allocation).
struct ForgetOnRead {
  // References only, so an instance must not outlive the Take call that makes it.
  DataPlane& p;
  const std::string& peer;
  const ConnPtr& conn;
  void operator()() const { forgetDatagramConn(p, peer, conn); }
};

void DatagramReader::OnReadable() {
  // A turn posted earlier may run after End, when the handler may be gone. The check must stay
  // ahead of every use of h_, peer_ and who_.
  if (ended_) return;
  DeliveryFilter filter(p_, peer_);
  int taken = 0;
  for (; taken < kDatagramReadsPerTurn; ++taken) {
    auto r = d_.TryReceiveDatagram();
    // Packets taken earlier in this turn are still counted and written before the reader ends.
    if (!r) {
      Account(filter.Bytes());
      Flush();
      End(r.error(), false);
      return;
    }
    // An empty buffer means nothing is waiting now, which is not an error.
    if (!*r) break;
    // A dropped payload still uses up one read of the turn, so a run of bad datagrams cannot hold
    // the queue. With a limit of 4, three bad and one good end the turn.
    if (!Take(std::move(*r), filter)) continue;
  }
  // Counted before the write, so that no packet is seen delivered before its bytes.
  Account(filter.Bytes());
  Flush();
  // Either a new turn is posted or the notification is armed, not both, so a reader has one
  // wake-up pending at a time.
  if (taken == kDatagramReadsPerTurn) {
    // More may wait: other jobs of the queue get their turn first.
    queue_->Post([self = shared_from_this()] { self->OnReadable(); });
  } else {
    Arm();
  }
}

// Checks, filters and keeps one payload for the batch; false when it was dropped.
bool DatagramReader::Take(util::Buffer b, DeliveryFilter& filter) {
  const std::size_t n = b.Len();
  // Both bounds are inclusive: with a TunMTU of 1280, 1280 bytes pass and 1281 are dropped. A
  // payload refused here never reaches the filter, so it refreshes no link status.
  if (n < kMinDatagramPacket || n > static_cast<std::size_t>(p_.TunMTU)) {
    if (p_.ReceiveDrops) p_.ReceiveDrops->logTunDrop(kDropShortDatagram, "", who_, n);
    return false;
  }
  const util::MonoTime now = p_.clock.Now();
  // Done ahead of the filter, so a datagram of valid size refreshes the link even if the filter
  // then drops it. It happens at most once per period for a connection.
  if (now > nextRefresh_) {
    const ForgetOnRead forget{p_, peer_, conn_};
    updateLinkStatusForTransportConn(p_, peer_, conn_, std::cref(forget));
    nextRefresh_ = now + kRxLinkRefreshPeriod;
  }
  if (filter.Filter(b.Bytes()) != Delivery::kDeliver) return false;
  // The view is taken before b is moved from, and relies on the move handing over the same memory.
  packets_.push_back(std::span<const uint8_t>(b.Data(), n));
  payloads_.push_back(std::move(b));
  return true;
}

void DatagramReader::Flush() {
  if (!packets_.empty() && p_.TunWriter) {
    // A failed write loses these packets only; the next ones are tried again.
    (void)p_.TunWriter->WriteBatch(packets_);
  }
  // The views go before the buffers they point into.
  packets_.clear();
  payloads_.clear();  // back to the pool
}

// The plane's counter is raised at once, while link-status reports are gathered. With a threshold
// of 1000 bytes and turns of 400 within one period after a report, the third turn reports 1200. A
// smaller remainder waits for a turn after the period has passed, or for End.
void DatagramReader::Account(int64_t bytes) {
  p_.Counters.datagramRx.fetch_add(bytes, std::memory_order_relaxed);
  unreported_ += bytes;
  const util::MonoTime now = p_.clock.Now();
  if (unreported_ >= kRxReportBytes || now - lastReport_ >= kRxReportPeriod) {
    Report();
    lastReport_ = now;
  }
}

// Sends the bytes since the last report, not a total. The count is cleared even when there is no
// channel or the send fails, so those bytes are not reported later.
void DatagramReader::Report() {
  if (unreported_ > 0 && p_.LinkStatusChan) {
    (void)safeSendLinkStatus(*p_.LinkStatusChan, LinkStatusData{peer_, 0, unreported_}, peer_);
  }
  unreported_ = 0;
}

void DatagramReader::End(const util::Error& err, bool canceled) {
  if (ended_) return;
  ended_ = true;
  // Removes the callback together with the reference to this reader that it holds.
  d_.NotifyDatagram(*queue_, nullptr);
  if (canceled) {
    HandlerLog().Debugf("context canceled, stopping datagram handler for peer: {}", who_);
  } else {
    HandlerLog().Debugf("error receiving datagram from peer: {}, error: {}", who_, err.Message());
    // Only a connection that failed is forgotten here; a canceled handler says nothing about its
    // connection.
    forgetDatagramConn(p_, peer_, conn_);
  }
  // Sends the remainder that had not yet reached a reporting threshold.
  Report();
  if (!canceled) h_.ReaderEnded(id_);  // last: it may drop the handler's reference
}

}  // namespace

// Can be called again for a peer that already has a handler: the cancel table admits one entry per
// peer, and the later caller only cancels the context it has just made.
void startDatagramHandler(DataPlane& p, const std::string& peer) {
  DataPlanePtr self = p.weak_from_this().lock();
  if (!self) return;
  auto [ctx, cancel] = util::WithCancel(p.Ctx);
  auto [existing, loaded] = p.DatagramPeerCancelTable.LoadOrStore(peer, cancel);
  if (loaded) {
    cancel();
    return;
  }
  // Raised before Start, since the handler may finish on its queue, and lower the count, before
  // this function returns.
  p.WG.Add(1);
  std::make_shared<DatagramHandler>(std::move(self), peer, std::move(ctx))->Start();
}

// Does not wait for the handler, which stops later on its own queue. The table entry is removed
// before the cancel, so a following start can create a new handler. The active-connection entries
// go even when no handler was running.
void stopDatagramHandler(DataPlane& p, const std::string& peer) {
  if (auto cancel = p.DatagramPeerCancelTable.LoadAndDelete(peer); cancel && *cancel) (*cancel)();
  std::unique_lock lk(p.ActiveConnsMux);
  p.ActiveConns.erase(peer);
  p.ActiveConnsCheckedAt.erase(peer);
}

void syncDatagramHandlersForTunnelMode(DataPlane& p) {
  TunnelMode mode;
  {
    // The mode is copied out, so the lock is not held while handlers start or stop.
    std::shared_lock lk(p.TunnelModeMux);
    mode = ParseTunnelMode(p.TunnelMode);
  }
  std::vector<std::string> peers;
  if (mode == TunnelMode::kOther) {
    // The keys are gathered first, because stopDatagramHandler deletes from the table being
    // walked.
    p.DatagramPeerCancelTable.Range([&](const std::string& k, const util::CancelFunc&) {
      peers.push_back(k);
      return true;
    });
    for (const auto& peer : peers) stopDatagramHandler(p, peer);
    return;
  }
  p.RevLookup.Range([&](const std::string& k, const std::string&) {
    peers.push_back(k);
    return true;
  });
  // Peers that already have a handler keep it, so repeated calls only add the ones still without.
  for (const auto& peer : peers) startDatagramHandler(p, peer);
}

}  // namespace vantle::dataplane::forwarding
