// A raw relayed connection: the byte stream of one hop stream (outbound) or stop
// stream (inbound), which the upgrader secures and multiplexes like any raw
// connection; and the wrapper of an upgraded outbound one, which reports the
// "p2p-circuit" transport in its connection state.
//
// Thread safety as manet::Conn; Close may be called any number of times from any
// thread: only the first removes the relay's hop tag and resets the stream.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace circuit::pb {
class Limit;
}

namespace p2p::circuitv2::client {

class Client;

// The plain network address of a relayed connection: "libp2p-circuit-relay",
// "relay[<remote>-<relay>]".
manet::NetAddr CircuitNetAddr(const std::string& relay, const std::string& remote);

// The statistics of a connection made under `limit` (null: none).
network::ConnStats StatFromLimit(const circuit::pb::Limit* limit);

class Conn final : public manet::Conn, public transport::RawConnStat {
 public:
  Conn(std::shared_ptr<network::Stream> stream, peer::AddrInfo remote, network::ConnStats stat,
       std::shared_ptr<Client> client);
  ~Conn() override;

  // Removes the hop tag, then resets the stream.
  vantle::util::Status Close() override;
  manet::IOResult Read(std::span<uint8_t> buf) override { return stream_->Read(buf); }
  manet::IOResult Write(std::span<const uint8_t> data) override { return stream_->Write(data); }
  manet::NetAddr LocalAddr() const override;
  manet::NetAddr RemoteAddr() const override;
  vantle::util::Status SetDeadline(vantle::util::MonoTime t) override { return stream_->SetDeadline(t); }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) override { return stream_->SetReadDeadline(t); }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) override { return stream_->SetWriteDeadline(t); }
  multiaddr::Multiaddr LocalMultiaddr() const override;
  // The relay connection's remote address, "/p2p/<relay>", "/p2p-circuit".
  multiaddr::Multiaddr RemoteMultiaddr() const override;
  network::ConnStats Stat() const override { return stat_; }

  // The far end as the relay's message named it.
  const peer::AddrInfo& Remote() const { return remote_; }
  // The relay: the remote peer of the stream's connection.
  peer::ID Relay() const;
  const std::shared_ptr<network::Stream>& Stream() const { return stream_; }
  // Counts the connection in the relay's hop tag; Close undoes it once.
  void TagHop();

 private:
  std::shared_ptr<network::Stream> stream_;
  peer::AddrInfo remote_;
  network::ConnStats stat_;
  std::shared_ptr<Client> client_;
  std::atomic<bool> tagged_{false};
};

// An upgraded outbound relayed connection; every operation but ConnState is the
// wrapped connection's.
class capableConn final : public transport::CapableConn, public network::ConnStat {
 public:
  explicit capableConn(std::shared_ptr<transport::CapableConn> c);

  vantle::util::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override { return c_->AcceptStream(); }
  void AcceptStreamAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                         AcceptStreamDone done) override {
    c_->AcceptStreamAsync(ctx, target, std::move(done));
  }
  vantle::util::Status Close() override { return c_->Close(); }
  vantle::util::Status CloseWithError(network::ConnErrorCode code) override { return c_->CloseWithError(code); }
  bool IsClosed() const override { return c_->IsClosed(); }
  vantle::util::Result<std::shared_ptr<network::MuxedStream>> OpenStream(
      const vantle::util::ContextPtr& ctx) override {
    return c_->OpenStream(ctx);
  }
  network::ConnectionState ConnState() const override;
  peer::ID LocalPeer() const override { return c_->LocalPeer(); }
  peer::ID RemotePeer() const override { return c_->RemotePeer(); }
  crypto::PubKeyPtr RemotePublicKey() const override { return c_->RemotePublicKey(); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return c_->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return c_->RemoteMultiaddr(); }
  std::shared_ptr<network::ConnScope> Scope() const override { return c_->Scope(); }
  std::shared_ptr<transport::Transport> Transport() const override { return c_->Transport(); }
  network::ConnStats Stat() const override;

 private:
  std::shared_ptr<transport::CapableConn> c_;
};

}  // namespace p2p::circuitv2::client
