// The DHT: the routing table's feed from identify, the RPCs, the iterative look-up
// and, in server mode, the FIND_NODE handler.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "util/chan.h"
#include "util/log_sink.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/kad/kad.h"
#include "p2pstack/p2p/protocol/kad/pb/kad.pb.h"
#include "util/random.h"
#include "util/wait_group.h"

namespace p2p::kad {

namespace util = vantle::util;
namespace pb = ::kad::pb;

namespace {

// Refreshes stop at this prefix length: a key for a deeper bucket takes too many
// hashes to find, and the look-up of the own key covers the deep buckets anyway.
constexpr int kMaxRefreshCpl = 15;
// A random key shares exactly `cpl` bits with probability 1 in 2^(cpl+1). At the deepest refreshed
// length, 15, that is 1 in 65536, so these 131072 tries hit twice on average but can still miss.
constexpr int kRefreshKeyTries = 1 << 17;
// A look-up's candidates at most: replies that keep naming new peers cannot grow it
// further (the look-up's time limit ends it).
constexpr size_t kMaxCandidates = 50 * kBucketSize;
// An inbound stream may stay idle this long between requests.
constexpr util::Duration kServerIdle = std::chrono::seconds(10);

std::span<const uint8_t> KeyBytes(const std::string& s) {
  // The span only views the string, which has to outlive it.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool SpeaksKad(const std::vector<std::string>& protos) {
  return std::find(protos.begin(), protos.end(), ProtocolID) != protos.end();
}

// The bytes of a random SHA2-256 peer identifier whose key shares `cpl` leading bits
// with `self`; empty when none was found within the tries.
std::vector<uint8_t> RandomKeyWithCpl(const Key& self, int cpl) {
  // The two fixed bytes are the multihash header, the SHA2-256 code and the digest length 0x20
  // (32), which makes 34 bytes; only the 32 digest bytes are drawn anew on each try.
  std::vector<uint8_t> id(34);
  id[0] = 0x12;
  id[1] = 0x20;
  for (int i = 0; i < kRefreshKeyTries; ++i) {
    if (!util::RandomBytes(std::span(id).subspan(2)).ok()) return {};
    if (CommonPrefixLen(self, KeyOf(id)) == cpl) return id;
  }
  return {};
}

// One look-up's candidates and their state, shared with its RPC jobs.
struct Lookup {
  // A candidate moves from Fresh to InFlight and then to Answered or Failed. It never goes back,
  // so one look-up asks a peer at most once.
  enum class State { Fresh, InFlight, Answered, Failed };
  struct Cand {
    peer::ID id;
    State state = State::Fresh;
  };
  std::mutex mu;
  std::condition_variable cv;
  // The target is the hash that distances are measured to, while `key` below holds the raw bytes
  // that are sent in the request.
  Key target{};
  std::vector<uint8_t> key;
  std::optional<peer::ID> wanted;      // FindPeer: stop once it is returned with addresses
  std::map<Key, Cand> cands;           // by distance to target; guarded by mu
  int inflight = 0;                    // guarded by mu
  std::optional<peer::AddrInfo> found;  // guarded by mu

  void AddCand(const peer::ID& id) {
    // A peer named again keeps its entry and its state, since try_emplace leaves an existing key
    // alone.
    if (cands.size() < kMaxCandidates) cands.try_emplace(Distance(KeyOf(id), target), Cand{id});
  }
};

// Blocking work runs as pool jobs counted in jobs_, and table events run on queue_. The table's
// mutex and a look-up's own mutex are never held together, so they need no lock order; keep it
// that way when adding calls under either.
class dht final : public DHT, public std::enable_shared_from_this<dht> {
 public:
  dht(host::Host& h, Options opts)
      : host_(h),
        opts_(std::move(opts)),
        exec_(opts_.executor ? *opts_.executor : util::DefaultExecutor()),
        pool_(opts_.pool ? *opts_.pool : util::DefaultBlockingPool()),
        table_(h.ID(), opts_.bucketSize) {
    std::tie(ctx_, cancel_) = util::WithCancel(util::Background());
  }

  // Kept out of the constructor because weak_from_this works only once a shared_ptr owns the
  // object.
  util::Status Start() {
    queue_ = util::SerialQueue::Create(exec_, "kad routing table");
    // Subscribing before the scan below leaves no gap: a peer identified between the two is seen
    // by one or by both.
    VTRY_ASSIGN(sub_, host_.EventBus()->Subscribe({event::TypeOf<event::EvtPeerIdentificationCompleted>(),
                                                   event::TypeOf<event::EvtPeerProtocolsUpdated>()}));
    // Peers identified before the subscription: the peer store knows their protocols.
    const std::vector<network::ProtocolID> kad{std::string(ProtocolID)};
    for (const auto& p : host_.Network()->Peers()) {
      auto got = host_.Peerstore()->SupportsProtocols(p, kad);
      if (got && !got->empty()) admit(p);
    }
    recvNext();
    if (opts_.mode == Mode::Server) {
      // The handler holds a weak reference, so the host does not keep the DHT alive; a stream that
      // arrives after its end is reset.
      std::weak_ptr<dht> weak = weak_from_this();
      host_.SetStreamHandler(std::string(ProtocolID), [weak](std::shared_ptr<network::Stream> s) {
        if (auto d = weak.lock()) {
          d->serve(*s);
        } else {
          (void)s->Reset();
        }
      });
    }
    return {};
  }

  // Looks up the node's own key first, then one random key for each non-empty bucket. Only the
  // first look-up decides the returned status; the refreshes are best effort.
  util::Status Bootstrap(const util::ContextPtr& ctx) override {
    std::vector<peer::ID> extra;
    if (opts_.datastore) {
      auto stored = opts_.datastore->Load();
      if (stored) {
        for (const auto& p : *stored) {
          // The node itself and entries without an address give nothing to dial.
          if (p.ID == host_.ID() || p.Addrs.empty()) continue;
          host_.Peerstore()->AddAddrs(p.ID, p.Addrs, peerstore::TempAddrTTL);
          extra.push_back(p.ID);
        }
      }
    }
    const peer::ID me = host_.ID();
    const Key self = KeyOf(me);
    // The stored peers take part as extra candidates without being put in the table. They matter
    // most when the table is empty, as a look-up with no candidates fails.
    auto own = lookup(ctx, self, std::vector<uint8_t>(me.bytes().begin(), me.bytes().end()), std::nullopt, extra);
    if (!own) return own.error();
    std::vector<int> buckets;
    {
      // The bucket list is copied out because each look-up below locks mu_ itself, and that mutex
      // is not recursive.
      std::lock_guard lk(mu_);
      buckets = table_.NonEmptyBuckets();
    }
    for (int cpl : buckets) {
      if (cpl > kMaxRefreshCpl || (ctx && ctx->Done())) break;
      auto key = RandomKeyWithCpl(self, cpl);
      if (key.empty()) continue;
      (void)lookup(ctx, KeyOf(key), key, std::nullopt, {});
    }
    return {};
  }

  util::Result<peer::AddrInfo> FindPeer(const util::ContextPtr& ctx, const peer::ID& id) override {
    // A connected peer is answered without asking the network, from the peer store or, when that
    // has no addresses, from the remote ends of its connections.
    if (host_.Network()->Connectedness(id) == network::Connectedness::Connected) {
      auto addrs = host_.Peerstore()->Addrs(id);
      if (addrs.empty()) {
        for (const auto& c : host_.Network()->ConnsToPeer(id)) addrs.push_back(c->RemoteMultiaddr());
      }
      return peer::AddrInfo{id, std::move(addrs)};
    }
    VTRY_ASSIGN(auto res, lookup(ctx, KeyOf(id), std::vector<uint8_t>(id.bytes().begin(), id.bytes().end()), id,
                                 {}));
    // The look-up came to its end, but no reply held an address for the peer. Having nobody to ask
    // is a different error, passed on above.
    if (!res.found) return ErrNotFound;
    return *res.found;
  }

  util::Result<std::vector<peer::ID>> GetClosestPeers(const util::ContextPtr& ctx,
                                                      std::span<const uint8_t> key) override {
    VTRY_ASSIGN(auto res, lookup(ctx, KeyOf(key), std::vector<uint8_t>(key.begin(), key.end()), std::nullopt, {}));
    // Only peers that answered are in here, nearest first and at most bucketSize of them; the list
    // can be empty.
    return res.closest;
  }

  std::vector<peer::ID> RoutingTablePeers() const override {
    std::lock_guard lk(mu_);
    return table_.ListPeers();
  }

  util::Status Close() override {
    // Only the first call does the work; later ones, the destructor's among them, return at once
    // without waiting.
    if (closed_.exchange(true)) return {};
    if (opts_.mode == Mode::Server) host_.RemoveStreamHandler(std::string(ProtocolID));
    cancel_();
    if (sub_) (void)sub_->Close();
    // Pool jobs use a plain `this`, so they must be finished before the members go. Cancelling
    // first makes running RPCs give up early. Calling Close from one of these jobs would wait for
    // itself.
    jobs_.Wait();
    return {};
  }

  ~dht() override { (void)Close(); }

 private:
  struct LookupResult {
    std::vector<peer::ID> closest;
    std::optional<peer::AddrInfo> found;
  };

  // ---- the table's feed (jobs of queue_) ----

  void recvNext() {
    std::weak_ptr<dht> weak = weak_from_this();
    // One receive is outstanding at a time, and the next is asked for after the event is handled.
    // A failed receive or a DHT that is gone ends the chain. The callback also holds the queue it
    // runs on, as `d` may be the last reference to the DHT.
    sub_->Out().RecvAsync(ctx_, *queue_, [weak, q = queue_](util::Result<std::any> ev) {
      auto d = weak.lock();
      if (!d || !ev) return;
      d->onEvent(*ev);
      d->recvNext();
    });
  }

  void onEvent(const std::any& ev) {
    if (const auto* e = std::any_cast<event::EvtPeerIdentificationCompleted>(&ev)) {
      // This event carries the full protocol list, so a missing entry means the peer does not
      // speak it. The update event below carries only changes, so a list without the protocol says
      // nothing.
      if (SpeaksKad(e->Protocols)) {
        admit(e->Peer);
      } else {
        forget(e->Peer);
      }
    } else if (const auto* e = std::any_cast<event::EvtPeerProtocolsUpdated>(&ev)) {
      if (SpeaksKad(e->Added)) admit(e->Peer);
      if (SpeaksKad(e->Removed)) forget(e->Peer);
    }
  }

  void admit(const peer::ID& p) {
    bool added;
    {
      std::lock_guard lk(mu_);
      added = table_.Add(p);
    }
    // Only a peer new to the table is written to the datastore, and the write goes to the pool so
    // that the event queue does not wait for it.
    if (!added || !opts_.datastore) return;
    FoundPeer entry{p, host_.Peerstore()->Addrs(p)};
    if (entry.Addrs.empty()) return;
    spawn([store = opts_.datastore, entry = std::move(entry)] { (void)store->Put(entry); });
  }

  void forget(const peer::ID& p) {
    std::lock_guard lk(mu_);
    table_.Remove(p);
  }

  // A pool job counted in jobs_; false when it could not start.
  bool spawn(std::function<void()> fn) {
    if (closed_.load()) return false;
    // Counted before Submit because the job may finish before Submit returns; a refused job is
    // taken off again below.
    jobs_.Add(1);
    auto st = pool_.Submit([this, fn = std::move(fn)] {
      fn();
      jobs_.Done();
    });
    if (st.ok()) return true;
    jobs_.Done();
    return false;
  }

  // ---- RPC ----

  util::Result<std::vector<FoundPeer>> findNode(const util::ContextPtr& ctx, const peer::ID& p,
                                                std::span<const uint8_t> key) {
    // The timeout hangs under the look-up's context, so the RPC ends at whichever comes first. The
    // stream gets a deadline of its own for its reads and writes.
    auto [c, cancel] = util::WithTimeout(ctx, opts_.rpcTimeout);
    const std::vector<network::ProtocolID> protos{std::string(ProtocolID)};
    auto s = host_.NewStream(c, p, protos);
    if (!s) {
      cancel();
      return s.error();
    }
    auto stream = *s;
    (void)stream->SetDeadline(std::chrono::steady_clock::now() + opts_.rpcTimeout);
    // A look-up that ends, or the DHT closing, abandons the reply.
    auto onDone = c->AfterDone([stream] { (void)stream->Reset(); });
    const auto req = EncodeFindNode(key);
    auto w = stream->Write(req);
    util::Result<std::vector<FoundPeer>> out =
        w.Err ? util::Result<std::vector<FoundPeer>>(w.Err) : ReadFindNodeReply(*stream);
    // Detached before the cancel() below, which would otherwise reset a stream that was just
    // closed in good order.
    onDone.Stop();
    if (out) {
      (void)stream->Close();
    } else {
      (void)stream->Reset();
      // A timeout with the context still open came from the stream's deadline: the peer was too
      // slow. When the context is done the original error stays.
      if (out.error().Timeout() && !c->Done()) out = ErrReplyTimeout;
    }
    cancel();
    return out;
  }

  // ---- the look-up ----

  util::Result<LookupResult> lookup(const util::ContextPtr& caller, const Key& target, std::vector<uint8_t> key,
                              std::optional<peer::ID> wanted, const std::vector<peer::ID>& extra) {
    // Shared with the RPC jobs, because a look-up can return while some are still running and they
    // write their results here.
    auto st = std::make_shared<Lookup>();
    st->target = target;
    st->key = std::move(key);
    st->wanted = std::move(wanted);
    {
      std::lock_guard lk(mu_);
      for (const auto& p : table_.NearestPeers(target, opts_.bucketSize)) st->AddCand(p);
    }
    for (const auto& p : extra) st->AddCand(p);
    // The wanted peer is not asked about itself; its addresses have to come from others.
    if (st->wanted) st->cands.erase(Distance(KeyOf(*st->wanted), target));
    if (st->cands.empty()) return ErrLookupFailure;

    auto [ctx, cancel] = util::WithCancel(caller ? caller : util::Background());
    auto closing = ctx_->AfterDone([cancel = cancel] { cancel(); });
    // The callback takes the mutex before it notifies. Without that, a cancellation falling
    // between the loop's Done() check and its wait would be lost, and the look-up would sleep on.
    util::ScopedDoneCallback wake(
        ctx,
        [](void* arg) {
          auto* l = static_cast<Lookup*>(arg);
          std::lock_guard lk(l->mu);
          l->cv.notify_all();
        },
        st.get());

    std::unique_lock lk(st->mu);
    for (;;) {
      if (ctx->Done() || st->found) break;
      // Ends once the k closest candidates that have not failed have all answered.
      std::vector<Lookup::Cand*> start;
      bool pending = false;
      // Failed candidates take no place among the k. With a bucketSize of 2 and candidates Failed,
      // Answered, Fresh, the last two are looked at and the Fresh one keeps the look-up going.
      size_t seen = 0;
      for (auto& [dist, c] : st->cands) {
        if (c.state == Lookup::State::Failed) continue;
        if (seen++ == opts_.bucketSize) break;
        if (c.state == Lookup::State::Fresh) {
          pending = true;
          // Jobs chosen in this round count as well: with a concurrency of 3 and two in flight,
          // one more is started.
          if (st->inflight + static_cast<int>(start.size()) < opts_.concurrency) start.push_back(&c);
        } else if (c.state == Lookup::State::InFlight) {
          pending = true;
        }
      }
      if (!pending) break;
      for (auto* c : start) {
        c->state = Lookup::State::InFlight;
        ++st->inflight;
        const peer::ID id = c->id;
        const bool ok = spawn([this, st, ctx = ctx, id] { rpc(ctx, st, id); });
        if (!ok) {
          c->state = Lookup::State::Failed;
          --st->inflight;
        }
      }
      if (st->inflight == 0 && start.empty()) break;
      // Waits only when a running job will notify. If every start was refused, the loop turns at
      // once to the next candidates; each such round marks at least one Failed, so it comes to an
      // end.
      if (st->inflight > 0) st->cv.wait(lk);
    }
    LookupResult res;
    res.found = st->found;
    for (const auto& [dist, c] : st->cands) {
      if (res.closest.size() == opts_.bucketSize) break;
      if (c.state == Lookup::State::Answered) res.closest.push_back(c.id);
    }
    // The caller's own context is tested, since the derived one is also cancelled by Close. A peer
    // already found is returned in either case.
    const bool done = caller && caller->Done();
    // Unlocked before cancel(), which may run the wake callback on this thread, and that takes the
    // same mutex.
    lk.unlock();
    cancel();  // in-flight RPCs are abandoned
    if (done && !res.found) return caller->Err();
    if (closed_.load() && !res.found) return util::Error::New("kad closed");
    return res;
  }

  void rpc(const util::ContextPtr& ctx, const std::shared_ptr<Lookup>& st, const peer::ID& id) {
    auto got = findNode(ctx, id, st->key);
    // Any failure takes the peer out of the table, an RPC abandoned by its look-up included. This
    // comes before the look-up's mutex is taken, as forget locks mu_.
    if (!got) forget(id);
    std::lock_guard lk(st->mu);
    --st->inflight;
    auto it = st->cands.find(Distance(KeyOf(id), st->target));
    if (it != st->cands.end()) it->second.state = got ? Lookup::State::Answered : Lookup::State::Failed;
    if (got) {
      for (const auto& p : *got) {
        if (p.ID == host_.ID()) continue;
        if (!p.Addrs.empty()) host_.Peerstore()->AddAddrs(p.ID, p.Addrs, peerstore::TempAddrTTL);
        if (st->wanted && p.ID == *st->wanted) {
          // The first reply with addresses wins; a mention without any is skipped.
          if (!p.Addrs.empty() && !st->found) st->found = peer::AddrInfo{p.ID, p.Addrs};
          continue;
        }
        if (knownNotToSpeak(p.ID)) continue;
        // Without an address or a connection the peer could not be reached, so it would only take
        // up a candidate's place.
        if (!p.Addrs.empty() || host_.Network()->Connectedness(p.ID) == network::Connectedness::Connected) {
          st->AddCand(p.ID);
        }
      }
    }
    st->cv.notify_all();
  }

  // A peer that identify showed without the protocol (a client, as the agents are) is
  // not asked: the request could only fail, and over a relayed connection it would
  // wait the whole RPC timeout for a direct one, stalling the look-up with it.
  bool knownNotToSpeak(const peer::ID& p) {
    auto protos = host_.Peerstore()->GetProtocols(p);
    // Unknown protocols are no reason to skip: a peer not yet identified is still asked.
    if (!protos || protos->empty()) return false;
    return std::find(protos->begin(), protos->end(), ProtocolID) == protos->end();
  }

  // ---- server mode ----

  void serve(network::Stream& s) {
    msgio::DelimitedReader reader(s, kMaxMessageSize);
    for (;;) {
      (void)s.SetReadDeadline(std::chrono::steady_clock::now() + kServerIdle);
      pb::Message req;
      if (auto st = reader.ReadMsg(req); !st.ok()) {
        // An end of stream between requests is the normal finish and closes the stream. Idle time
        // running out, a bad message or another request type ends in a reset.
        if (util::Is(st.error(), manet::ErrEOF)) {
          (void)s.Close();
          return;
        }
        break;
      }
      if (req.type() != pb::Message::FIND_NODE) break;
      const auto reply = EncodeFindNodeReply(KeyBytes(req.key()), closestKnown(KeyOf(KeyBytes(req.key()))));
      (void)s.SetWriteDeadline(std::chrono::steady_clock::now() + opts_.rpcTimeout);
      if (s.Write(reply).Err) break;
    }
    (void)s.Reset();
  }

  // The k closest of the table's peers and the connected ones, with their addresses.
  std::vector<FoundPeer> closestKnown(const Key& target) {
    std::set<peer::ID> ids;
    {
      std::lock_guard lk(mu_);
      for (const auto& p : table_.NearestPeers(target, opts_.bucketSize)) ids.insert(p);
    }
    // Connected peers are added whether or not they speak the protocol. That is how a look-up
    // finds a client, which never gets into the table; the set drops those present in both.
    for (const auto& p : host_.Network()->Peers()) ids.insert(p);
    ids.erase(host_.ID());
    std::vector<std::pair<Key, peer::ID>> byDist;
    for (const auto& p : ids) byDist.emplace_back(Distance(KeyOf(p), target), p);
    std::sort(byDist.begin(), byDist.end());
    std::vector<FoundPeer> out;
    for (const auto& [d, p] : byDist) {
      if (out.size() == opts_.bucketSize) break;
      auto addrs = host_.Peerstore()->Addrs(p);
      if (addrs.size() > kMaxPeerAddrs) addrs.resize(kMaxPeerAddrs);
      out.push_back({p, std::move(addrs)});
    }
    return out;
  }

  // Held by reference, so the host has to outlive the DHT.
  host::Host& host_;
  const Options opts_;
  util::Executor& exec_;
  util::BlockingPool& pool_;
  mutable std::mutex mu_;
  RoutingTable table_;  // guarded by mu_
  std::shared_ptr<util::SerialQueue> queue_;
  std::unique_ptr<event::Subscription> sub_;
  util::ContextPtr ctx_;
  util::CancelFunc cancel_;
  util::WaitGroup jobs_;
  std::atomic<bool> closed_{false};
};

}  // namespace

util::Result<std::shared_ptr<DHT>> DHT::New(host::Host& host, Options opts) {
  // A concurrency of 0 would start no RPC and a bucketSize of 0 would look at no candidate, so
  // both are raised to usable values.
  if (opts.concurrency < 1) opts.concurrency = 1;
  if (opts.bucketSize < 1) opts.bucketSize = kBucketSize;
  auto d = std::make_shared<dht>(host, std::move(opts));
  // If Start fails, the object is destroyed here, and its Close copes with a subscription that was
  // never made.
  VTRY(d->Start());
  return std::shared_ptr<DHT>(d);
}

}  // namespace p2p::kad
