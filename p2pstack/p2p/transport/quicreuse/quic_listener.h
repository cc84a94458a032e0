// One listening socket's QUIC listener and its accept thread, which hands every
// connection to the Listener of its negotiated ALPN protocol (internal).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "p2pstack/p2p/transport/quicreuse/connmgr.h"

namespace p2p::quicreuse {

// Codes with which the manager closes connections it cannot hand out.
inline constexpr quic::qerr::ApplicationErrorCode kCodeQueueFull = 1;       // "queue full"
inline constexpr quic::qerr::ApplicationErrorCode kCodeClosing = 0x1006;    // "closing"

// The TLS settings for a client hello: those of the first protocol the client offers
// that is registered; "no supported protocol found. offered: [a b]" when none is.
using ProtocolLookup = std::function<TLSConfigPtr(const std::string& proto)>;
vantle::util::Result<TLSConfigPtr> ChooseTLSConfig(const quic::handshake::ClientHelloInfo& hello,
                                                   const ProtocolLookup& lookup);

class quicListener : public std::enable_shared_from_this<quicListener> {
 public:
  // Starts the QUIC listener on `t` (which holds one reference for this listener).
  static vantle::util::Result<std::shared_ptr<quicListener>> Start(TransportPtr t, const quic::Config& serverConfig,
                                                                   size_t queueLen);
  ~quicListener();

  // Registers a Listener for the protocols of `tls`.
  vantle::util::Result<std::shared_ptr<Listener>> Add(TLSConfigPtr tls, AllowWindowIncreaseFunc allow,
                                                      std::function<void()> remove);
  void Remove(const std::vector<std::string>& protos);
  // Closes the QUIC listener and waits for the accept thread to end.
  void Close();
  const TransportPtr& transport() const { return transport_; }

 private:
  struct protoConf {
    std::weak_ptr<Listener> ln;
    TLSConfigPtr tlsConf;
    AllowWindowIncreaseFunc allowWindowIncrease;
  };
  quicListener(TransportPtr t, size_t queueLen);
  void acceptLoop();

  TransportPtr transport_;
  std::shared_ptr<quic::Listener> l_;
  std::shared_ptr<vantle::util::Chan<int>> running_;
  std::vector<multiaddr::Multiaddr> addrs_;
  size_t queueLen_;
  std::mutex protocolsMu_;
  std::map<std::string, protoConf> protocols_;
  std::thread thread_;
};

}  // namespace p2p::quicreuse
