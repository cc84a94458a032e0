// The circuit relay v2 client: reservations on relays (Reserve), and the transport of
// "/p2p-circuit" addresses, which dials peers through a relay (hop CONNECT) and takes
// the circuits relays open towards this node (the stop protocol).
//
// Reserve is a free-standing operation: it touches no client state, blocks until the
// relay answered (or ctx ends), and any number may run at once. A Reservation is a
// value; nothing renews it: call Reserve again before its Expiration.
//
// The Client is a transport::Transport. Dial and Listen's Accept block (BlockingPool
// job or own thread). The stop handler runs where the host runs stream handlers (a
// util::BlockingPool) and hands each circuit to a waiting Accept, giving up after the
// hand-off timeout. Relayed connections report Limited and the two limits in their
// statistics' Extra (kStatLimitDuration: util::Duration, kStatLimitData: uint64_t)
// when the relay announced limits; the limits are reported, never enforced. Every
// operation may be called from any thread.
//
// Lifecycle: New, then Start registers the stop handler; AddTransport does both and
// installs the client in the host's network. Close cancels every waiting Accept
// ("listener closed") and removes the stop handler; established connections stay.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/blocking_pool.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/voucher.h"

namespace p2p::circuitv2::client {

using namespace std::chrono_literals;

// Connecting to the relay (if needed) and opening the hop stream of a dial.
inline constexpr vantle::util::Duration HopDialTimeout = 5s;
// The hop stream's deadline for a CONNECT and its reply.
inline constexpr vantle::util::Duration CircuitConnectTimeout = 60s;
// Read deadline of an incoming stop request; write deadline of each stop reply.
inline constexpr vantle::util::Duration StopStreamTimeout = 60s;
// The longest an incoming circuit waits for an Accept.
inline constexpr vantle::util::Duration AcceptHandoffTimeout = 10s;
// The hop stream's deadline for a RESERVE and its reply.
inline constexpr vantle::util::Duration ReserveExchangeTimeout = 60s;
// Weight of the connection-manager tag that keeps relays carrying circuits.
inline constexpr int HopStreamTagWeight = 5;
inline constexpr std::string_view HopTagName = "relay-hop-stream";
// The transport name of outbound relayed connections, and the multiaddress code.
inline constexpr std::string_view TransportName = "p2p-circuit";
inline constexpr int P_CIRCUIT = 290;

// Keys of a relayed connection's statistics Extra map (present only under a Limit).
inline constexpr std::string_view kStatLimitDuration = "statLimitDuration";  // util::Duration
inline constexpr std::string_view kStatLimitData = "statLimitData";          // uint64_t

// The result of Reserve.
struct Reservation {
  vantle::util::WallTime Expiration{};  // whole seconds
  std::vector<multiaddr::Multiaddr> Addrs;  // the relay's own addresses
  vantle::util::Duration LimitDuration{};   // 0 without a Limit
  uint64_t LimitData = 0;                   // 0 without a Limit
  std::shared_ptr<const proto::ReservationVoucher> Voucher;  // null without one
};

// Every failure of Reserve; found in an error chain with err.As<ReservationError>().
// Its text is "reservation error: status: <name> reason: <reason> err: <cause>".
class ReservationError final : public vantle::util::ErrorPayload {
 public:
  ReservationError(int32_t status, std::string reason, vantle::util::Error cause);
  std::string Message() const override;
  const std::vector<vantle::util::Error>* Causes() const override { return err_ ? &causes_ : nullptr; }

  int32_t Status;
  std::string Reason;

 private:
  vantle::util::Error err_;
  std::vector<vantle::util::Error> causes_;
};

// The relay's refusal of a circuit (a protocol error, not a transport one).
class RelayError final : public vantle::util::ErrorPayload {
 public:
  explicit RelayError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// Timeouts of one client, defaulting to the values above (tests shorten them).
struct Options {
  vantle::util::Duration HopDialTimeout = client::HopDialTimeout;
  vantle::util::Duration CircuitConnectTimeout = client::CircuitConnectTimeout;
  vantle::util::Duration StopStreamTimeout = client::StopStreamTimeout;
  vantle::util::Duration AcceptHandoffTimeout = client::AcceptHandoffTimeout;
  // How long an accepted circuit may take to be secured and multiplexed.
  vantle::util::Duration InboundUpgradeTimeout = 15s;
  // Runs the inbound upgrades; null: the process-wide pool.
  vantle::util::BlockingPool* Pool = nullptr;
};

// Timeouts of Reserve.
struct ReserveOptions {
  vantle::util::Duration ExchangeTimeout = ReserveExchangeTimeout;
  vantle::util::Clock* Clock = nullptr;  // null: the system clock (expiry checks)
};

// Asks `relay` for a reservation. On success the relay answered STATUS OK with a
// reservation whose expiration is not in the past and, when it carried a voucher, a
// voucher signed by the relay that was asked, issued to this host and for the same
// expiration. Every failure is a ReservationError.
vantle::util::Result<Reservation> Reserve(const vantle::util::ContextPtr& ctx, host::Host& h,
                                          const peer::AddrInfo& relay, const ReserveOptions& opts = {});

class Conn;
class circuitListener;

class Client final : public transport::Transport,
                     public transport::SkipResolver,
                     public std::enable_shared_from_this<Client> {
 public:
  // `h` must outlive the client; never fails. Dial and Listen need `upgrader`; a
  // client without one only answers stop requests (for Accept).
  static vantle::util::Result<std::shared_ptr<Client>> New(host::Host& h,
                                                           std::shared_ptr<transport::Upgrader> upgrader,
                                                           Options opts = {});
  ~Client() override;

  // Registers the stop handler.
  void Start();
  // Cancels waiting Accepts and removes the stop handler; established connections stay.
  vantle::util::Status Close() override;

  // transport::Transport
  bool CanDial(const multiaddr::Multiaddr& addr) const override;
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> Dial(const vantle::util::ContextPtr& ctx,
                                                                    const multiaddr::Multiaddr& addr,
                                                                    const peer::ID& p) override;
  vantle::util::Result<std::shared_ptr<transport::Listener>> Listen(const multiaddr::Multiaddr& addr) override;
  std::vector<int> Protocols() const override { return {P_CIRCUIT}; }
  bool Proxy() const override { return true; }
  bool SkipResolve(const vantle::util::ContextPtr&, const multiaddr::Multiaddr&) override { return true; }

  // The next circuit a relay opened towards this node, after its STATUS OK reply was
  // written; "listener closed" once the client is closed.
  vantle::util::Result<std::shared_ptr<Conn>> Accept();

  // The number of relayed connections open through `relay` (tests, diagnostics).
  int HopCount(const peer::ID& relay);
  // Dials to `dest` waiting for another dial to it to end (tests, diagnostics).
  int DialWaiters(const peer::ID& dest);

 private:
  friend class Conn;
  friend class circuitListener;
  struct completion;
  struct accept;

  Client(host::Host& h, std::shared_ptr<transport::Upgrader> upgrader, Options opts);
  void handleStreamV2(std::shared_ptr<network::Stream> s);
  vantle::util::Result<std::shared_ptr<Conn>> dial(const vantle::util::ContextPtr& ctx,
                                                    const multiaddr::Multiaddr& addr, const peer::ID& p);
  vantle::util::Result<std::shared_ptr<Conn>> dialPeer(const vantle::util::ContextPtr& ctx,
                                                        const peer::AddrInfo& relay,
                                                        const peer::AddrInfo& dest);
  vantle::util::Result<std::shared_ptr<Conn>> connect(const std::shared_ptr<network::Stream>& s,
                                                       const peer::AddrInfo& dest);
  void tagHop(const peer::ID& relay);
  void untagHop(const peer::ID& relay);

  host::Host& host_;
  std::shared_ptr<transport::Upgrader> upgrader_;
  Options opts_;
  vantle::util::ContextPtr ctx_;
  vantle::util::CancelFunc ctxCancel_;
  vantle::util::Chan<std::shared_ptr<accept>> incoming_{0};

  std::mutex mx_;  // guards activeDials_ and hopCount_; held across connection-manager calls
  std::map<peer::ID, std::shared_ptr<completion>> activeDials_;
  std::map<peer::ID, int> hopCount_;
};

// Installs a new client as the transport of the host's network, listening on
// "/p2p-circuit", and starts it. The network must accept transports.
vantle::util::Result<std::shared_ptr<Client>> AddTransport(host::Host& h,
                                                           std::shared_ptr<transport::Upgrader> upgrader,
                                                           Options opts = {});

}  // namespace p2p::circuitv2::client
