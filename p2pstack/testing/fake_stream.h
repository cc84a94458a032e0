// Test support: in-memory streams. FakeStream::Pair makes two connected ends: bytes
// written to one are read from the other, CloseWrite gives the other end EOF, and a
// reset fails the resetting end with a local StreamError and the other with a remote
// one carrying the same code. Statistics, protocol, scope and connection are
// settable; the resets and closes are observable.
//
// Writes never block (the buffer is unbounded: keep test traffic small); Read blocks
// until data, EOF, a reset, CloseRead or the read deadline. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "p2pstack/core/network/conn.h"

namespace p2p::testing {

namespace detail {
struct StreamPairState;
}

class FakeStream final : public network::Stream {
 public:
  static std::pair<std::shared_ptr<FakeStream>, std::shared_ptr<FakeStream>> Pair(
      std::string id_a = "stream-a", std::string id_b = "stream-b");

  // network::Stream
  vantle::util::Status Close() override;
  vantle::util::Status CloseRead() override;
  vantle::util::Status CloseWrite() override;
  std::shared_ptr<network::Conn> Conn() const override;
  std::string ID() const override { return id_; }
  network::ProtocolID Protocol() const override;
  manet::IOResult Read(std::span<uint8_t> buf) override;
  vantle::util::Status Reset() override { return ResetWithError(0); }
  vantle::util::Status ResetWithError(network::StreamErrorCode code) override;
  std::shared_ptr<network::StreamScope> Scope() const override;
  vantle::util::Status SetDeadline(vantle::util::MonoTime t) override;
  // Also calls SetProtocol on the scope when it is a management scope, and fails
  // (leaving the protocol unset) when that fails.
  vantle::util::Status SetProtocol(const network::ProtocolID& proto) override;
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) override;
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) override;
  network::Stats Stat() const override;
  manet::IOResult Write(std::span<const uint8_t> data) override;

  // Settable parts.
  void SetStats(network::Stats s);
  // Held weakly: a connection holds its streams.
  void SetConn(const std::shared_ptr<network::Conn>& c);
  void SetScope(std::shared_ptr<network::StreamScope> s);

  // Observers: the code of this end's own reset, and whether it closed its write side.
  std::optional<network::StreamErrorCode> ResetCode() const;
  bool WriteClosed() const;

 private:
  FakeStream(std::shared_ptr<detail::StreamPairState> state, int side, std::string id);
  std::shared_ptr<detail::StreamPairState> state_;
  const int side_;
  const std::string id_;
};

}  // namespace p2p::testing
