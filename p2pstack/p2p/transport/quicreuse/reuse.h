// The socket tables of one address family (internal to the socket manager).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "p2pstack/p2p/transport/quicreuse/connmgr.h"

namespace p2p::quicreuse {

using ListenUDPFunc = std::function<vantle::util::Result<std::shared_ptr<quic::packetSocket>>(
    const std::string&, const sockaddr_storage&)>;

// The IP of a socket address in text form ("10.0.0.1", "::1"), IPv4-mapped unmapped.
std::string IPText(const sockaddr_storage& a);

class reuse : public std::enable_shared_from_this<reuse> {
 public:
  reuse(std::string network, quic::StatelessResetKey srk, quic::handshake::TokenProtectorKey tokenKey,
        ListenUDPFunc listenUDP, std::function<vantle::util::Result<SourceIPSelector>()> sourceIPSelectorFn,
        vantle::util::TimerService& timers, Params params);
  // Arms the collection pass.
  void Start();

  // A socket for a listener on `laddr`, with one reference taken.
  vantle::util::Result<TransportPtr> TransportForListen(Association a, const sockaddr_storage& laddr);
  // The socket filed under its own local address must be `t`.
  vantle::util::Status AssertTransportExists(const TransportPtr& t);
  // The socket a dial to `raddr` uses, with one reference taken.
  vantle::util::Result<TransportPtr> TransportWithAssociationForDial(Association a, const sockaddr_storage& raddr);
  // Files a caller's Transport on `conn` in globalDialers, unreferenced; returns its
  // borrowDoneSignal.
  vantle::util::Result<std::shared_ptr<vantle::util::Chan<int>>> AddTransport(std::shared_ptr<quic::Transport> tr,
                                                                              std::shared_ptr<quic::packetSocket> conn);
  // Removes `t` from the tables and closes it (a listener that failed to start).
  void Discard(const TransportPtr& t);

  // Stops the pass and closes every socket, in use or not.
  void Close();
  size_t Count();
  // Waits until the sockets a pass removed are closed (tests).
  bool WaitClosesForTesting(vantle::util::MonoTime deadline);

 private:
  void collect();
  void rebuildRoutesLocked();
  void closeLater(std::vector<TransportPtr> ts);
  vantle::util::Result<TransportPtr> newTransport(const sockaddr_storage& laddr, bool withTokenKey);

  const std::string network_;
  const quic::StatelessResetKey srk_;
  const quic::handshake::TokenProtectorKey tokenKey_;
  const ListenUDPFunc listenUDP_;
  const std::function<vantle::util::Result<SourceIPSelector>()> sourceIPSelectorFn_;
  vantle::util::TimerService& timers_;
  const Params params_;

  std::mutex mu_;
  std::optional<SourceIPSelector> routes_;
  std::map<std::string, std::map<uint16_t, TransportPtr>> unicast_;
  std::map<uint16_t, TransportPtr> globalListeners_;
  std::map<uint16_t, TransportPtr> globalDialers_;
  bool closed_ = false;
  vantle::util::Timer gcTimer_;

  std::mutex closingMu_;
  std::condition_variable closingCv_;
  int closing_ = 0;
};

}  // namespace p2p::quicreuse
