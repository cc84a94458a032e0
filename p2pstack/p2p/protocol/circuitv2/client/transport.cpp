// The client's listener and its installation in the host's network. Inbound circuits
// are secured and multiplexed here, not by the upgrader's own listener, so that each
// one can be held against the peer its stop request named before the network sees it.
#include <thread>

#include "util/log_sink.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/client/conn.h"

namespace p2p::circuitv2::client {

namespace vu = vantle::util;

namespace {

const vu::Logger& listenLog() {
  static const vu::Logger l("p2p-circuit");
  return l;
}

// Upgraded circuits waiting for the network's Accept.
constexpr size_t kAcceptQueue = 16;

}  // namespace

// A loop thread takes circuits from the client and hands them to the pool; a pool task upgrades
// each one and puts the result in queue_, where the network's Accept finds it. The loop never
// upgrades by itself, so a slow handshake does not hold up the next circuit.
class circuitListener final : public transport::Listener, public std::enable_shared_from_this<circuitListener> {
 public:
  explicit circuitListener(std::shared_ptr<Client> c) : client_(std::move(c)) {
    std::tie(ctx_, cancel_) = vu::WithCancel(vu::Background());
  }
  ~circuitListener() override { (void)Close(); }

  void Start() {
    // The loop holds the listener weakly. A strong reference would keep it alive for as long as
    // the loop waits in Accept, and the destructor that ends the loop would not run.
    std::weak_ptr<circuitListener> weak = weak_from_this();
    auto client = client_;
    loop_ = std::thread([weak, client] {
      for (;;) {
        auto c = client->Accept();
        if (!c) return;
        auto self = weak.lock();
        if (!self) {
          (void)(*c)->Close();
          return;
        }
        auto conn = *c;
        // The task keeps the listener alive until its upgrade is done. If the pool refuses the
        // task nobody else will handle the circuit, so it is closed here.
        if (auto st = self->pool().Submit([self, conn] { self->upgrade(conn); }); !st) {
          listenLog().Debugf("failed to upgrade relayed connection: {}", st.error().Message());
          (void)conn->Close();
        }
      }
    });
  }

  vu::Result<std::shared_ptr<transport::CapableConn>> Accept() override {
    auto c = queue_.Recv(ctx_);
    if (!c) return transport::ErrListenerClosed;
    return *c;
  }
  manet::NetAddr Addr() const override { return CircuitNetAddr("any", "any"); }
  vu::Status Close() override {
    // The first call does the work; a later one, such as the destructor's after an explicit Close,
    // returns at once.
    if (closed_.exchange(true)) return {};
    cancel_();
    (void)client_->Close();
    // The loop leaves when the client's Accept fails, which is why the client is closed before the
    // join.
    if (loop_.joinable()) {
      // The loop's own strong reference can be the last one, and then the destructor runs on the
      // loop thread. A thread cannot join itself, so it is detached; after that it uses only its
      // own captures.
      if (loop_.get_id() == std::this_thread::get_id()) {
        loop_.detach();
      } else {
        loop_.join();
      }
    }
    queue_.Close();
    while (auto c = queue_.TryRecv()) (void)(*c)->Close();
    return {};
  }
  multiaddr::Multiaddr Multiaddr() const override { return *multiaddr::Multiaddr::FromString("/p2p-circuit"); }

 private:
  vu::BlockingPool& pool() { return client_->opts_.Pool ? *client_->opts_.Pool : vu::DefaultBlockingPool(); }

  void upgrade(const std::shared_ptr<Conn>& conn) {
    auto rcmgr = client_->host_.Network()->ResourceManager();
    auto scope = rcmgr->OpenConnection(network::Direction::Inbound, false, conn->RemoteMultiaddr());
    if (!scope) {
      listenLog().Debugf("resource manager blocked relayed connection: {}", scope.error().Message());
      (void)conn->Close();
      return;
    }
    // The deadline derives from the listener's context, so closing the listener also cancels a
    // handshake that is still running.
    auto [ctx, cancel] = vu::WithTimeout(ctx_, client_->opts_.InboundUpgradeTimeout);
    auto up = client_->upgrader_->Upgrade(ctx, client_, conn, network::Direction::Inbound, {}, *scope);
    cancel();
    if (!up) {
      listenLog().Debugf("failed to upgrade relayed connection: {}", up.error().Message());
      return;
    }
    // The relay only relayed who the initiator claimed to be; the handshake proved it.
    if ((*up)->RemotePeer() != conn->Remote().ID) {
      listenLog().Debugf("relayed connection peer mismatch: stop message {}, handshake {}",
                         conn->Remote().ID.String(), (*up)->RemotePeer().String());
      (void)(*up)->Close();
      return;
    }
    // A circuit that cannot be queued, for instance because the listener is closing, has no other
    // owner and is closed.
    if (auto st = queue_.Send(*up, ctx_); !st) (void)(*up)->Close();
  }

  std::shared_ptr<Client> client_;
  vu::ContextPtr ctx_;
  vu::CancelFunc cancel_;
  vu::Chan<std::shared_ptr<transport::CapableConn>> queue_{kAcceptQueue};
  std::atomic<bool> closed_{false};
  std::thread loop_;
};

// The address must contain the circuit component. A client may be built without an upgrader, but
// it cannot listen, as inbound circuits could not be secured.
vu::Result<std::shared_ptr<transport::Listener>> Client::Listen(const multiaddr::Multiaddr& addr) {
  if (!addr.HasProtocol(P_CIRCUIT)) return multiaddr::ErrProtocolNotFound;
  if (!upgrader_) return vu::Error::New("relay client has no upgrader");
  auto l = std::make_shared<circuitListener>(shared_from_this());
  l->Start();
  return std::shared_ptr<transport::Listener>(l);
}

// The transport is added before the network is asked to listen, since the circuit address is
// served by this transport's Listen. The client starts last, once both steps have succeeded.
vu::Result<std::shared_ptr<Client>> AddTransport(host::Host& h, std::shared_ptr<transport::Upgrader> upgrader,
                                                 Options opts) {
  auto net = h.Network();
  auto tn = std::dynamic_pointer_cast<transport::TransportNetwork>(net);
  if (!tn) return vu::Error::New(fmt::format("{} is not a transport network", static_cast<const void*>(net.get())));
  VTRY_ASSIGN(auto c, Client::New(h, std::move(upgrader), std::move(opts)));
  if (auto st = tn->AddTransport(c); !st) return vu::Errorf("error adding circuit transport: {}", st.error());
  const multiaddr::Multiaddr addrs[] = {*multiaddr::Multiaddr::FromString("/p2p-circuit")};
  if (auto st = tn->Listen(addrs); !st) return vu::Errorf("error listening to circuit addr: {}", st.error());
  c->Start();
  return c;
}

}  // namespace p2p::circuitv2::client
