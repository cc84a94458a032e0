// The identify service's record, shared by its source files and its tests; not part
// of the module's interface.
//
// Locks: connsMu_ guards conns_ and pendingIdentify_; addrMu_ makes the peer-store
// address steps of a consumption and of a disconnection atomic; snapshotMu_ guards the
// snapshot; a connection's pushOrder::mu keeps its pushes' consumptions one at a time;
// loopMu_ keeps Close from returning while an event job reads the host. Two nestings
// only: loopMu_ → snapshotMu_ (in updateSnapshot) and pushOrder::mu → addrMu_ (a push's
// consumption). None is held across input or output.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/context.h"
#include "util/executor.h"
#include "util/log_limiter.h"
#include "util/log_sink.h"
#include "p2pstack/core/event/bus.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/identify/id_service.h"
#include "p2pstack/p2p/protocol/identify/nat_emitter.h"
#include "p2pstack/p2p/protocol/identify/obsaddr.h"
#include "p2pstack/p2p/protocol/identify/metrics.h"

namespace identify::pb {
class Identify;
}

namespace p2p::identify {

// The "net/identify" logger.
const vantle::util::Logger& identifyLog();

// "too many parts": the sender wrote kMaxMessages messages or more.
extern const vantle::util::Error& ErrTooManyParts;

// Reads and merges up to kMaxMessages - 1 messages until the end of the stream.
vantle::util::Status readAllIDMessages(msgio::DelimitedReader& r, ::identify::pb::Identify& out);

// What the node says about itself.
struct identifySnapshot {
  uint64_t seq = 0;
  std::vector<std::string> protocols;     // ascending
  std::vector<multiaddr::Multiaddr> addrs;  // ascending binary form, or trimmed by score
  record::EnvelopePtr record;

  // Everything but seq.
  bool Equal(const identifySnapshot& other) const;
};

class idService final : public IDService, public std::enable_shared_from_this<idService> {
 public:
  idService(host::Host& h, Options opts);
  ~idService() override;
  void init();
  // The observed-address manager and the NAT-type emitter, unless disabled.
  vantle::util::Status initObservedAddrs();

  // IDService
  vantle::util::Status Close() override;
  void IdentifyConn(const std::shared_ptr<network::Conn>& c) override;
  std::shared_ptr<Signal> IdentifyWait(const std::shared_ptr<network::Conn>& c) override;
  std::vector<multiaddr::Multiaddr> ObservedAddrsFor(const multiaddr::Multiaddr& local) override;
  std::vector<multiaddr::Multiaddr> OwnObservedAddrs() override;
  std::optional<uint64_t> ObservedAddrsGeneration() override;
  void Start() override;

  // Network notifications.
  void Connected(const std::shared_ptr<network::Conn>& c);
  void Disconnected(const std::shared_ptr<network::Conn>& c);

  // Stream handlers.
  void handleIdentifyRequest(std::shared_ptr<network::Stream> s);
  void handlePush(std::shared_ptr<network::Stream> s);

  // The steps the handlers and tasks are made of.
  bool updateSnapshot();
  identifySnapshot currentSnapshot() const;
  vantle::util::Status sendIdentifyResp(network::Stream& s, bool isPush);
  vantle::util::Status handleIdentifyResponse(network::Stream& s, bool isPush);
  void consumeMessage(const ::identify::pb::Identify& mes, const std::shared_ptr<network::Conn>& c, bool isPush);
  // consumeMessage for a push whose stream was accepted at `opened`, unless a newer push
  // of the connection was consumed already.
  void consumePushInOrder(const ::identify::pb::Identify& mes, const std::shared_ptr<network::Conn>& c,
                          vantle::util::MonoTime opened);
  vantle::util::Result<std::vector<multiaddr::Multiaddr>> consumeSignedPeerRecord(
      const peer::ID& p, const record::VerifiedEnvelopePtr& envelope);
  void consumeReceivedPubKey(const network::Conn& c, const std::string* keyBytes);
  // Runs a push cycle as a local change would (the snapshot is not retaken).
  void sendPushes();
  // The entry's push support and last sent seq, for tests; false without an entry.
  bool entryState(const network::Conn* c, identifyPushSupport* support, uint64_t* sequence) const;

  const std::string UserAgent;
  const std::string ProtocolVersion;

 private:
  // Pushes of one connection arrive on separate streams, handled on separate threads:
  // one whose stream opened before that of a push already consumed is older and is
  // dropped, or it would undo the newer one until the peer changes again.
  struct pushOrder {
    std::mutex mu;
    vantle::util::MonoTime newest{};  // opening time of the newest push stream consumed
  };
  struct entry {
    explicit entry(std::shared_ptr<network::Conn> c) : conn(std::move(c)) {}
    std::shared_ptr<network::Conn> conn;
    // Shared: a push's consumption may outlast the entry.
    std::shared_ptr<pushOrder> pushes = std::make_shared<pushOrder>();
    std::shared_ptr<Signal> IdentifyWaitChan;  // null until the first IdentifyWait
    identifyPushSupport PushSupport = identifyPushSupport::Unknown;
    uint64_t Sequence = 0;  // seq of the last snapshot written on the connection
  };
  struct pushCycle {
    std::vector<std::shared_ptr<network::Conn>> conns;
    size_t next = 0;
    size_t inFlight = 0;
  };

  friend class identifyExchange;
  // Opens the identify stream and sends the request; the answer is then read on
  // readiness and `done` closed when it was consumed (nullopt), or the exchange ended
  // here (its result; the blocking read of a stream without readiness included).
  std::optional<vantle::util::Status> identifyOnReadiness(const std::shared_ptr<network::Conn>& c,
                                                          std::shared_ptr<Signal> done);
  // Reads a received push as it arrives, bounded by the service's time-out, and
  // consumes it in the peer's share; a silent pusher holds no thread.
  void readPushOnReadiness(std::shared_ptr<network::Stream> s);
  // Sends the node's push on `s` (opened, the push protocol set), the peer's answers
  // to the negotiation read on readiness; `done` runs once when it ended. False, and
  // nothing done, when `s` cannot be read on readiness.
  bool pushOnReadiness(const std::shared_ptr<network::Stream>& s, std::function<void()> done);
  void identificationEnded(const std::shared_ptr<network::Conn>& c, const vantle::util::Status& st);
  // Logged at most once a minute per peer, with the count of the others.
  void logNegotiationFailure(const peer::ID& p, const vantle::util::Error& err);
  // Attaches the stream to the service and reserves room for the peer's message.
  vantle::util::Status prepareResponseStream(network::Stream& s);
  // What a received message changes: the peer store, the events, the push support.
  void consumeIdentifyResponse(network::Stream& s, const ::identify::pb::Identify& mes, bool isPush);
  void runIdentification(std::shared_ptr<network::Conn> c, std::shared_ptr<Signal> done);
  void startIdentification(std::shared_ptr<network::Conn> c, std::shared_ptr<Signal> done);
  // Opens a stream for `proto`, bounded by the service's time-out; the blocking
  // negotiation of a stream that cannot be read on readiness.
  vantle::util::Result<std::shared_ptr<network::Stream>> newStream(const vantle::util::ContextPtr& ctx,
                                                                   network::Conn& c, std::string_view proto);
  vantle::util::Status negotiate(network::Stream& s, std::string_view proto);
  void writeChunkedIdentifyMsg(network::Stream& s, const ::identify::pb::Identify& mes, vantle::util::Status& st);
  void createBaseIdentifyResponse(const network::Conn& c, const identifySnapshot& snap,
                                  ::identify::pb::Identify& mes);

  // Event loop and push cycles: jobs of queue_ only.
  void loopNext();
  void onLocalEvent(const std::any& evt);
  void triggerPush();
  void startPushCycle();
  void pumpPushCycle();
  void pushTo(std::shared_ptr<network::Conn> c);

  // The observed-address manager's seams: an observation of our own address made by
  // a peer, and a connection whose observations no longer count.
  void recordObservation(const std::shared_ptr<network::Conn>& c, const multiaddr::Multiaddr& observed);
  void forgetConnObservations(const std::shared_ptr<network::Conn>& c);

  void updatePeerAddrsOnDisconnect(const std::shared_ptr<network::Conn>& c);
  void emit(event::Emitter* e, std::any evt);

  host::Host& host_;
  const Options opts_;
  const peer::ID self_;
  std::shared_ptr<peerstore::Peerstore> ps_;
  std::shared_ptr<network::Network> network_;
  std::shared_ptr<event::Bus> bus_;
  vantle::util::Executor& executor_;
  vantle::util::BlockingPool& pool_;
  std::unique_ptr<vantle::util::FairShare> ownShares_;  // when the options gave none
  vantle::util::FairShare* shares_;
  vantle::util::TimerService& timers_;
  vantle::util::LogLimiter logLimiter_;
  std::shared_ptr<network::Notifiee> notifiee_;

  vantle::util::ContextPtr ctx_;
  vantle::util::CancelFunc ctxCancel_;

  struct {
    std::unique_ptr<event::Emitter> evtPeerProtocolsUpdated;
    std::unique_ptr<event::Emitter> evtPeerIdentificationCompleted;
    std::unique_ptr<event::Emitter> evtPeerIdentificationFailed;
  } emitters_;

  mutable std::shared_mutex connsMu_;
  std::unordered_map<const network::Conn*, entry> conns_;
  bool setupCompleted_ = false;  // Start took the first snapshot
  std::vector<std::pair<std::shared_ptr<network::Conn>, std::shared_ptr<Signal>>> pendingIdentify_;

  std::mutex addrMu_;

  mutable std::mutex snapshotMu_;
  identifySnapshot snapshot_;

  std::mutex loopMu_;
  bool closed_ = false;  // guarded by loopMu_
  std::once_flag closeOnce_;
  std::shared_ptr<vantle::util::SerialQueue> queue_;
  std::unique_ptr<event::Subscription> sub_;  // set by Start; read by queue_ jobs
  // Push state, touched only by queue_ jobs.
  bool pushPending_ = false;
  std::unique_ptr<pushCycle> cycle_;

  // Absent with disableObservedAddrManager.
  std::shared_ptr<ObservedAddrManager> observedAddrs_;
  std::unique_ptr<natEmitter> natEmitter_;
};

}  // namespace p2p::identify
