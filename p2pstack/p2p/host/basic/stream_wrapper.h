// An outbound stream whose multistream-select handshake is still to be done, for a
// protocol the peer is known to support: the first Write sends the header, the
// protocol and the caller's bytes in one write; the first Read checks the peer's
// header and echo (a refusal reads as "protocols not supported"). A Read before any
// Write sends the handshake first. Close sends a pending handshake, waits for the
// peer's answer, then closes; CloseWrite flushes a pending handshake first. Every
// other operation goes straight to the stream. One Read and one Write may run at once.
// Where the stream reads on readiness, so does the wrapper: TryRead reads the peer's
// answers as they arrive and never waits. A handshake still unsent goes out with the
// stream's TryWrite (a fresh stream takes its few bytes at once); what the stream
// cannot take then is written by a job handed to `writeLater`, which may wait, and
// if that write fails the stream is reset so that its reader hears of it.
// NotifyReadable is the stream's. TryWrite takes nothing while the handshake is not
// all sent, nor while another write runs: the first Write sends what is left of it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "p2pstack/core/network/conn.h"
#include "p2pstack/multistream/multistream.h"

namespace p2p::basichost {

class streamWrapper final : public network::Stream, public std::enable_shared_from_this<streamWrapper> {
 public:
  // Runs a job that may wait (a pool within the peer's share); fails when it cannot.
  using WriteLater = std::function<vantle::util::Status(vantle::util::Job)>;

  // Without `writeLater`, a TryRead whose handshake the stream cannot take whole fails.
  streamWrapper(std::shared_ptr<network::Stream> s, std::string proto, WriteLater writeLater = {});

  network::IOResult Read(std::span<uint8_t> buf) override;
  network::IOResult Write(std::span<const uint8_t> data) override;
  vantle::util::Status Close() override;
  vantle::util::Status CloseWrite() override;

  bool ReadsOnReadiness() const override { return stream_->ReadsOnReadiness(); }
  network::IOResult TryRead(std::span<uint8_t> buf) override;
  void NotifyReadable(vantle::util::JobTarget& target, vantle::util::Job job) override {
    stream_->NotifyReadable(target, std::move(job));
  }
  network::IOResult TryWrite(std::span<const uint8_t> data) override;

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
  // Sends the handshake, or what is left of it (with `data` after it), unless it was
  // sent; the write's result.
  network::IOResult writeHandshake(std::span<const uint8_t> data, bool& sentData);
  // For TryRead: sends what the stream takes now and leaves the rest to writeLater_;
  // the error that ends the stream, if any.
  vantle::util::Error startHandshake();
  // The job of writeLater_: the rest of the handshake, then a reset if it failed.
  void finishHandshake();
  // Reads and checks the peer's answer once; its result every time after.
  vantle::util::Status readHandshake();
  // The answer's steps so far, under rmu_: true once it is all in and checked, false
  // while more is needed (only when reading with `read` that does not wait).
  vantle::util::Result<bool> advanceHandshake(const multistream::TryReadFn& read);

  const std::shared_ptr<network::Stream> stream_;
  const std::string proto_;
  const WriteLater writeLater_;
  std::mutex wmu_;
  bool wdone_ = false;       // the handshake is all sent, or its write failed
  std::string unsent_;       // the handshake's bytes not yet sent, once TryRead began it
  bool wstarted_ = false;    // unsent_ holds what is left of the handshake
  vantle::util::Error werr_;
  std::mutex rmu_;
  bool rdone_ = false;
  vantle::util::Error rerr_;
  multistream::MessageReader reader_;
  int answers_ = 0;  // of the peer's header and echo, read
};

}  // namespace p2p::basichost
