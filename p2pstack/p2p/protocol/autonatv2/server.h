// AutoNAT v2, serving side: the dial-request handler, the choice of the address to
// dial, the dial-data demand, the dial back from a separate dialer host, and the
// per-peer and global rate limiter. Internal to the module (it names the generated
// messages).
//
// Threads: handleDialRequest runs on the host's stream-handler pool, one call per
// stream; it blocks on the stream, the request's context and the dialer host. The rate
// limiter is guarded by its own lock and reads only its util::Clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/log_sink.h"
#include "util/timer_service.h"
#include "util/result.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/p2p/protocol/autonatv2/pb/autonatv2.pb.h"

namespace p2p::autonatv2 {

namespace pb = ::autonatv2::pb;

inline constexpr std::string_view DialProtocol = "/libp2p/autonat/2/dial-request";
inline constexpr std::string_view DialBackProtocol = "/libp2p/autonat/2/dial-back";
inline constexpr std::string_view ServiceName = "libp2p.autonatv2";
inline constexpr size_t maxMsgSize = 8192;
inline constexpr size_t dialBackMaxMsgSize = 1024;
inline constexpr vantle::util::Duration streamTimeout = std::chrono::seconds(15);
inline constexpr vantle::util::Duration dialBackStreamTimeout = std::chrono::seconds(5);
inline constexpr vantle::util::Duration dialBackDialTimeout = std::chrono::seconds(10);
inline constexpr int maxPeerAddresses = 50;
inline constexpr uint64_t minHandshakeSizeBytes = 30000;
inline constexpr uint64_t maxHandshakeSizeBytes = 100000;

// The fixed error texts the metrics label recognises.
extern const vantle::util::Error& errBadRequest;
extern const vantle::util::Error& errDialDataRefused;
extern const vantle::util::Error& errResourceLimitExceeded;

struct EventDialRequestCompleted {
  vantle::util::Error Error;
  pb::DialResponse::ResponseStatus ResponseStatus = pb::DialResponse::E_INTERNAL_ERROR;
  pb::DialStatus DialStatus = pb::UNUSED;
  bool DialDataRequired = false;
  std::optional<multiaddr::Multiaddr> DialedAddr;
};

class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  virtual void CompletedRequest(const EventDialRequestCompleted& e) = 0;
};

using dataRequestPolicyFunc = std::function<bool(const multiaddr::Multiaddr& observed,
                                                 const multiaddr::Multiaddr& dialAddr)>;

// Whether the server must demand dial data: unless it would dial the very IP the
// request came from.
bool amplificationAttackPrevention(const multiaddr::Multiaddr& observed, const multiaddr::Multiaddr& dialAddr);

struct autoNATSettings {
  bool allowPrivateAddrs = false;
  int serverRPM = 60;
  int serverPerPeerRPM = 12;
  int serverDialDataRPM = 12;
  int maxConcurrentRequestsPerPeer = 2;
  dataRequestPolicyFunc dataRequestPolicy = amplificationAttackPrevention;
  vantle::util::Clock* clock = &vantle::util::SystemClock();
  // The request's 15 s deadline runs on these timers (on `clock`); null: the default.
  vantle::util::TimerService* timers = nullptr;
  vantle::util::Duration amplificatonAttackPreventionDialWait = std::chrono::seconds(3);
  std::shared_ptr<MetricsTracer> metricsTracer;
};
autoNATSettings defaultSettings();

// A sliding one-minute window over accepted requests, per peer and in all, plus the
// requests in progress per peer and the dial-data demands in all.
class rateLimiter {
 public:
  rateLimiter(const autoNATSettings& s);
  bool Accept(const peer::ID& p);
  bool AcceptDialDataRequest(const peer::ID& p);
  void CompleteRequest(const peer::ID& p);
  void Close();

 private:
  struct entry {
    peer::ID PeerID;
    vantle::util::MonoTime Time;
  };
  void cleanup(vantle::util::MonoTime now);

  const int RPM, PerPeerRPM, DialDataRPM, MaxConcurrentRequestsPerPeer;
  vantle::util::Clock* clock_;
  std::mutex mu;
  bool closed = false;                                                        // guarded by mu
  std::deque<entry> reqs;                                                     // guarded by mu
  std::unordered_map<peer::ID, std::deque<vantle::util::MonoTime>> peerReqs;  // guarded by mu
  std::deque<vantle::util::MonoTime> dialDataReqs;                            // guarded by mu
  std::unordered_map<peer::ID, int> inProgressReqs;                           // guarded by mu
};

class server {
 public:
  server(std::shared_ptr<host::Host> h, std::shared_ptr<host::Host> dialer, const autoNATSettings& s);
  ~server();
  // With an owner, each stream holds it for its handling and a stream arriving after
  // the owner is gone is reset (the handler may outlive Close on the host's pool).
  void Start(std::weak_ptr<const void> owner = {});
  // Removes the handler, closes the dialer host, then the limiter.
  void Close();

  void handleDialRequest(const std::shared_ptr<network::Stream>& s);
  EventDialRequestCompleted serveDialRequest(const std::shared_ptr<network::Stream>& s);
  pb::DialStatus dialBack(const vantle::util::ContextPtr& ctx, const peer::ID& p, const multiaddr::Multiaddr& addr,
                          uint64_t nonce);

 private:
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<host::Host> dialerHost_;
  rateLimiter limiter_;
  dataRequestPolicyFunc dialDataRequestPolicy_;
  vantle::util::Duration dialWait_;
  std::shared_ptr<MetricsTracer> metricsTracer_;
  vantle::util::Clock* clock_;
  vantle::util::TimerService* timers_;
  bool allowPrivateAddrs_;
  std::once_flag closed_;
};

// Demands `numBytes` of filler for address `addrIdx` and reads them.
vantle::util::Status getDialData(network::Stream& s, uint32_t addrIdx);
vantle::util::Status readDialData(uint64_t numBytes, network::Stream& s);

// Label functions.
std::string getErrString(const vantle::util::Error& err);
std::string getIPOrDNSVersion(const std::optional<multiaddr::Multiaddr>& a);

const vantle::util::Logger& autonatv2Log();

}  // namespace p2p::autonatv2
