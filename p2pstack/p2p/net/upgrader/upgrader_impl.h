// Internal to the upgrader module: the upgrader record, the upgraded connection and
// the listener's building blocks, shared by its .cpp files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "util/log_sink.h"
#include "p2pstack/multistream/multistream.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"

namespace p2p::upgrader {

// The subsystem the upgrader and its listeners log under.
const vantle::util::Logger& Log();

// Adapts a raw connection to the view the gater and the connection take of it.
class RawAddrs final : public network::ConnMultiaddrs {
 public:
  explicit RawAddrs(const manet::Conn& c) : c_(c) {}
  multiaddr::Multiaddr LocalMultiaddr() const override { return c_.LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return c_.RemoteMultiaddr(); }

 private:
  const manet::Conn& c_;
};

class UpgraderImpl final : public transport::Upgrader,
                           public std::enable_shared_from_this<UpgraderImpl> {
 public:
  UpgraderImpl() = default;

  vantle::util::Result<std::shared_ptr<transport::CapableConn>> Upgrade(
      const vantle::util::ContextPtr& ctx, std::shared_ptr<transport::Transport> t,
      std::shared_ptr<manet::Conn> maconn, network::Direction dir, const peer::ID& p,
      std::shared_ptr<network::ConnManagementScope> scope) override;
  std::shared_ptr<transport::Listener> UpgradeListener(std::shared_ptr<transport::Transport> t,
                                                       std::shared_ptr<manet::Listener> raw) override;

  // Fields in the order the record is built.
  std::optional<pnet::PSK> psk;
  std::shared_ptr<connmgr::ConnectionGater> connGater;
  std::shared_ptr<network::ResourceManager> rcmgr;
  multistream::MultistreamMuxer<std::monostate> muxerMuxer;
  std::vector<StreamMuxer> muxers;
  std::vector<std::string> muxerIDs;
  std::vector<std::shared_ptr<sec::SecureTransport>> security;
  multistream::MultistreamMuxer<std::monostate> securityMuxer;
  std::vector<std::string> securityIDs;
  Settings settings;

 private:
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> DoUpgrade(
      const vantle::util::ContextPtr& ctx, const std::shared_ptr<transport::Transport>& t,
      const std::shared_ptr<manet::Conn>& maconn, network::Direction dir, const peer::ID& p,
      const std::shared_ptr<network::ConnManagementScope>& scope);
  struct Secured {
    std::shared_ptr<sec::SecureConn> conn;
    network::ProtocolID id;
  };
  vantle::util::Result<Secured> SetupSecurity(const vantle::util::ContextPtr& ctx,
                                              const std::shared_ptr<manet::NetConn>& conn,
                                              const peer::ID& p, bool isServer);
  struct Muxed {
    std::shared_ptr<network::MuxedConn> conn;
    network::ProtocolID id;
  };
  vantle::util::Result<Muxed> SetupMuxer(const vantle::util::ContextPtr& ctx,
                                         const std::shared_ptr<sec::SecureConn>& conn, bool isServer,
                                         const std::shared_ptr<network::PeerScope>& scope);
  vantle::util::Result<network::ProtocolID> NegotiateMuxer(sec::SecureConn& conn, bool isServer);
  const std::shared_ptr<network::Multiplexer>* GetMuxerByID(const std::string& id) const;
  std::shared_ptr<sec::SecureTransport> GetSecurityByID(const std::string& id) const;
};

// The fields of an upgraded connection.
struct TransportConnParts {
  std::shared_ptr<network::MuxedConn> muxed;
  std::shared_ptr<manet::Conn> raw;  // source of the multiaddresses
  std::shared_ptr<sec::SecureConn> secured;
  std::shared_ptr<transport::Transport> transport;
  std::shared_ptr<network::ConnManagementScope> scope;
  network::ConnStats stat;
  network::ProtocolID muxer;
  network::ProtocolID security;
  bool usedEarlyMuxerNegotiation = false;
};

std::shared_ptr<transport::CapableConn> NewTransportConn(TransportConnParts parts);

// Counts upgraded connections that wait for Accept; the accept task waits while the
// count is at the limit.
class Threshold {
 public:
  explicit Threshold(int64_t limit) : threshold_(limit) {}
  void Acquire();
  void Release();
  void Wait();
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cond_;
  int64_t count_ = 0;
  const int64_t threshold_;
};

// "<stream.Listener[<transport text>] <addr>>" or "<stream.Listener <addr>>".
std::string TransportText(const transport::Transport* t);

}  // namespace p2p::upgrader
