// An outbound stream whose multistream-select handshake is still to be done, for a
// protocol the peer is known to support: the first Write sends the header, the
// protocol and the caller's bytes in one write; the first Read checks the peer's
// header and echo (a refusal reads as "protocols not supported"). A Read before any
// Write sends the handshake first. Close sends a pending handshake, waits for the
// peer's answer, then closes; CloseWrite flushes a pending handshake first. Every
// other operation goes straight to the stream. One Read and one Write may run at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "p2pstack/core/network/conn.h"

namespace p2p::basichost {

class streamWrapper final : public network::Stream {
 public:
  streamWrapper(std::shared_ptr<network::Stream> s, std::string proto);

  network::IOResult Read(std::span<uint8_t> buf) override;
  network::IOResult Write(std::span<const uint8_t> data) override;
  vantle::util::Status Close() override;
  vantle::util::Status CloseWrite() override;

  vantle::util::Status CloseRead() override { return stream_->CloseRead(); }
  vantle::util::Status Reset() override { return stream_->Reset(); }
  vantle::util::Status ResetWithError(network::StreamErrorCode code) override {
    return stream_->ResetWithError(code);
  }
  vantle::util::Status SetDeadline(vantle::util::MonoTime t) override { return stream_->SetDeadline(t); }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) override { return stream_->SetReadDeadline(t); }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) override { return stream_->SetWriteDeadline(t); }
  std::shared_ptr<network::Conn> Conn() const override { return stream_->Conn(); }
  std::string ID() const override { return stream_->ID(); }
  network::ProtocolID Protocol() const override { return stream_->Protocol(); }
  std::shared_ptr<network::StreamScope> Scope() const override { return stream_->Scope(); }
  vantle::util::Status SetProtocol(const network::ProtocolID& proto) override { return stream_->SetProtocol(proto); }
  network::Stats Stat() const override { return stream_->Stat(); }

  const std::shared_ptr<network::Stream>& Inner() const { return stream_; }

 private:
  // Sends the handshake (with `data` after it) unless it was sent; the write's result.
  network::IOResult writeHandshake(std::span<const uint8_t> data, bool& sentData);
  // Reads and checks the peer's answer once; its result every time after.
  vantle::util::Status readHandshake();

  const std::shared_ptr<network::Stream> stream_;
  const std::string proto_;
  std::mutex wmu_;
  bool wdone_ = false;
  vantle::util::Error werr_;
  std::mutex rmu_;
  bool rdone_ = false;
  vantle::util::Error rerr_;
};

}  // namespace p2p::basichost
