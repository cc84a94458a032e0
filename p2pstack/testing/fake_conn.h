// Test support: connections with settable parts.
//
// FakeConn is a network connection as the swarm hands it out (a
// DatagramCapableConn). Its statistics, state, peers, addresses and scope are
// settable; NewStream makes a FakeStream pair and keeps the remote end for the test
// (TakeRemoteStream). Datagrams, when enabled, queue what the test delivers
// (DeliverDatagram) for ReceiveDatagram and record what SendDatagram is given (or
// return the error the test set, unchanged); when disabled every datagram operation
// fails with the configured text and MaxDatagramSize is 0.
//
// FakeCapableConn is a transport's connection: AcceptStream returns the streams the
// test pushes, and its statistics (Limited for relayed ones) are settable.
//
// Closing either ends waiting calls with a local ConnError carrying the close code.
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/chan.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/testing/fake_stream.h"

namespace p2p::testing {

struct FakeConnParams {
  std::string id = "conn";
  peer::ID local_peer;
  peer::ID remote_peer;
  crypto::PubKeyPtr remote_key;
  multiaddr::Multiaddr local_addr;
  multiaddr::Multiaddr remote_addr;
  network::ConnectionState state;
  network::ConnStats stats;
  // Datagrams: on (QUIC with the datagram option) or off, with the refusal text.
  bool datagrams = false;
  std::string no_datagram_text = std::string(transport::kNoDatagramsUnderlying);
  std::shared_ptr<network::ConnScope> scope;  // null: the null scope
};

class FakeConn final : public transport::DatagramCapableConn,
                       public std::enable_shared_from_this<FakeConn> {
 public:
  static std::shared_ptr<FakeConn> New(FakeConnParams params = {});

  // network::Conn
  vantle::util::Status Close() override { return CloseWithError(0); }
  vantle::util::Status CloseWithError(network::ConnErrorCode code) override;
  network::ConnectionState ConnState() const override;
  std::vector<std::shared_ptr<network::Stream>> GetStreams() const override;
  std::string ID() const override { return params_.id; }
  bool IsClosed() const override;
  multiaddr::Multiaddr LocalMultiaddr() const override { return params_.local_addr; }
  peer::ID LocalPeer() const override { return params_.local_peer; }
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(
      const vantle::util::ContextPtr& ctx) override;
  multiaddr::Multiaddr RemoteMultiaddr() const override { return params_.remote_addr; }
  peer::ID RemotePeer() const override { return params_.remote_peer; }
  crypto::PubKeyPtr RemotePublicKey() const override { return params_.remote_key; }
  std::shared_ptr<network::ConnScope> Scope() const override;
  network::ConnStats Stat() const override;

  // transport::DatagramCapableConn
  intptr_t MaxDatagramSize() const override;
  vantle::util::Result<std::vector<uint8_t>> ReceiveDatagram(const vantle::util::ContextPtr& ctx) override;
  vantle::util::Result<vantle::util::Buffer> TryReceiveDatagram() override;
  void NotifyDatagram(vantle::util::JobTarget& target, vantle::util::Job job) override;
  vantle::util::Status SendDatagram(std::span<const uint8_t> datagram) override;
  vantle::util::Status TrySendDatagram(std::span<const uint8_t> datagram) override;
  vantle::util::Status SetDatagramReadDeadline(vantle::util::MonoTime t) override;

  // Settable parts.
  void SetStats(network::ConnStats s);
  void SetState(network::ConnectionState s);
  // Adds an open stream (its connection becomes this one).
  void AddStream(std::shared_ptr<FakeStream> s);
  // What the next SendDatagram and TrySendDatagram calls return (empty: success).
  void SetSendError(vantle::util::Error err);
  // Decides each send by its payload (an error refuses it); after SetSendError's.
  void SetSendCheck(std::function<vantle::util::Status(std::span<const uint8_t>)> check);
  // Queues a datagram for ReceiveDatagram (at most 64 waiting; false when full or
  // datagrams are off or the connection is closed).
  bool DeliverDatagram(std::vector<uint8_t> datagram);

  // Observers: the datagrams sent, and every send call, refused ones included.
  std::vector<std::vector<uint8_t>> SentDatagrams() const;
  int SendAttempts() const;
  std::optional<network::ConnErrorCode> CloseCode() const;
  // The remote end of the oldest stream NewStream opened, if any.
  std::shared_ptr<FakeStream> TakeRemoteStream();

 private:
  explicit FakeConn(FakeConnParams params);
  vantle::util::Error CloseError() const;  // mu_ held
  void FireNotify();                       // mu_ not held

  const FakeConnParams params_;
  vantle::util::Chan<std::vector<uint8_t>> incoming_{64};
  mutable std::mutex mu_;
  network::ConnStats stats_;
  network::ConnectionState state_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  std::vector<std::shared_ptr<FakeStream>> remote_ends_;
  std::vector<std::vector<uint8_t>> sent_;
  vantle::util::Error send_error_;
  std::function<vantle::util::Status(std::span<const uint8_t>)> send_check_;
  int send_attempts_ = 0;
  vantle::util::JobTarget* notify_target_ = nullptr;  // guarded by mu_
  vantle::util::Job notify_job_;                       // guarded by mu_
  std::optional<network::ConnErrorCode> close_code_;
  int next_stream_ = 0;
};

struct FakeCapableConnParams {
  peer::ID local_peer;
  peer::ID remote_peer;
  crypto::PubKeyPtr remote_key;
  multiaddr::Multiaddr local_addr;
  multiaddr::Multiaddr remote_addr;
  network::ConnectionState state;
  network::ConnStats stats;
  std::shared_ptr<network::ConnManagementScope> scope;  // null: the null scope
  std::weak_ptr<transport::Transport> transport;
};

class FakeCapableConn final : public transport::CapableConn, public network::ConnStat {
 public:
  explicit FakeCapableConn(FakeCapableConnParams params);

  vantle::util::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override;
  void AcceptStreamAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                         AcceptStreamDone done) override;
  vantle::util::Status Close() override { return CloseWithError(0); }
  vantle::util::Status CloseWithError(network::ConnErrorCode code) override;
  network::ConnectionState ConnState() const override { return params_.state; }
  bool IsClosed() const override;
  multiaddr::Multiaddr LocalMultiaddr() const override { return params_.local_addr; }
  peer::ID LocalPeer() const override { return params_.local_peer; }
  vantle::util::Result<std::shared_ptr<network::MuxedStream>> OpenStream(
      const vantle::util::ContextPtr& ctx) override;
  multiaddr::Multiaddr RemoteMultiaddr() const override { return params_.remote_addr; }
  peer::ID RemotePeer() const override { return params_.remote_peer; }
  crypto::PubKeyPtr RemotePublicKey() const override { return params_.remote_key; }
  std::shared_ptr<network::ConnScope> Scope() const override;
  std::shared_ptr<transport::Transport> Transport() const override { return params_.transport.lock(); }
  network::ConnStats Stat() const override;

  void SetStats(network::ConnStats s);
  // A stream the remote opened, for AcceptStream (false once closed).
  bool PushStream(std::shared_ptr<network::MuxedStream> s);
  // What Close and CloseWithError return (empty: success).
  void SetCloseError(vantle::util::Error err);
  std::optional<network::ConnErrorCode> CloseCode() const;
  // How often Close or CloseWithError was called.
  int CloseCalls() const;
  // The remote end of the oldest stream OpenStream opened, if any.
  std::shared_ptr<FakeStream> TakeRemoteStream();

 private:
  const FakeCapableConnParams params_;
  vantle::util::Chan<std::shared_ptr<network::MuxedStream>> inbound_{256};
  mutable std::mutex mu_;
  network::ConnStats stats_;
  std::optional<network::ConnErrorCode> close_code_;
  vantle::util::Error close_error_;
  int close_calls_ = 0;
  std::vector<std::shared_ptr<FakeStream>> remote_ends_;
  vantle::util::Error CloseErrorLocked() const;
};

}  // namespace p2p::testing
