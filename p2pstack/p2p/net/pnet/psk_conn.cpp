// The protected connection: nonce exchange, then XSalsa20 in each direction.
#include <algorithm>
#include <array>
#include <optional>

#include "util/buffer_pool.h"
#include "util/random.h"
#include "p2pstack/p2p/net/pnet/protector.h"
#include "p2pstack/p2p/net/pnet/xsalsa20.h"

namespace p2p::pnet {

using vantle::util::Error;
using vantle::util::Status;

namespace {

// Writes are enciphered through pooled buffers of this size, so a large write holds
// one bounded buffer and steady traffic allocates nothing.
constexpr size_t kWriteChunk = 65536;

const Error& ErrShortWrite = Error::Sentinel("short write");

Error NonceError(const Error& cause) {
  return Error::WithCauses(ErrShortNonce.Message() + ": " + cause.Message(), {ErrShortNonce, cause});
}

class PskConn : public virtual manet::NetConn {
 public:
  PskConn(const PSK& psk, std::shared_ptr<manet::NetConn> inner) : inner_(std::move(inner)) {
    std::copy_n(psk.begin(), kKeySize, psk_.begin());
  }
  ~PskConn() override { std::fill(psk_.begin(), psk_.end(), 0); }

  vantle::util::Status Close() override { return inner_->Close(); }
  manet::NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetDeadline(vantle::util::MonoTime t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(vantle::util::MonoTime t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(vantle::util::MonoTime t) override { return inner_->SetWriteDeadline(t); }

  manet::IOResult Read(std::span<uint8_t> buf) override {
    return ReadWith(buf, [this](std::span<uint8_t> b) { return inner_->Read(b); });
  }

  manet::IOResult Write(std::span<const uint8_t> data) override {
    if (write_failed_) return {0, write_failed_};
    if (!write_s20_) {
      if (Status st = SendNonce(); !st) return {0, st.error()};
    }
    size_t done = 0;
    while (done < data.size()) {
      const size_t n = std::min(kWriteChunk, data.size() - done);
      vantle::util::Buffer buf = vantle::util::DefaultBufferPool().Get(n);
      write_s20_->XorAt(write_pos_, data.data() + done, buf.Data(), n);
      auto r = inner_->Write(std::span<const uint8_t>(buf.Data(), n));
      write_pos_ += r.N;
      done += r.N;
      if (r.Err) return {done, r.Err};
      if (r.N == 0) return {done, ErrShortWrite};
    }
    return {done, {}};
  }

 protected:
  // Reads the nonce (continuing a partial one), then one read of data, deciphered in
  // place. `read` is the wrapped connection's blocking or non-blocking read.
  template <class ReadFn>
  manet::IOResult ReadWith(std::span<uint8_t> buf, ReadFn&& read) {
    while (nonce_got_ < kNonceSize) {
      auto r = read(std::span<uint8_t>(read_nonce_).subspan(nonce_got_));
      nonce_got_ += r.N;
      if (nonce_got_ == kNonceSize) break;
      if (r.Err) {
        if (vantle::util::Is(r.Err, manet::ErrWouldBlock)) return {0, r.Err};
        return {0, NonceError(r.Err)};
      }
    }
    if (!read_s20_) read_s20_.emplace(psk_, read_nonce_);
    auto r = read(buf);
    if (r.N > 0) {
      read_s20_->XorAt(read_pos_, buf.data(), buf.data(), r.N);
      read_pos_ += r.N;
    }
    return r;
  }

  std::shared_ptr<manet::NetConn> inner_;

 private:
  Status SendNonce() {
    std::array<uint8_t, kNonceSize> nonce;
    VTRY(vantle::util::RandomBytes(nonce));
    auto r = inner_->Write(nonce);
    if (r.Err && r.N > 0) {
      // Part of a nonce went out: the peer can never find the keystream again.
      write_failed_ = Error::Wrap("privnet: nonce write cut short", r.Err);
      (void)inner_->Close();
      return write_failed_;
    }
    if (r.Err) return r.Err;
    write_s20_.emplace(psk_, nonce);
    return {};
  }

  std::array<uint8_t, kKeySize> psk_;
  // Read side.
  std::array<uint8_t, kNonceSize> read_nonce_{};
  size_t nonce_got_ = 0;
  std::optional<XSalsa20Stream> read_s20_;
  uint64_t read_pos_ = 0;
  // Write side.
  std::optional<XSalsa20Stream> write_s20_;
  uint64_t write_pos_ = 0;
  Error write_failed_;
};

// The same over a connection whose reading can be driven by readiness.
class PollablePskConn final : public PskConn, public manet::PollableReader {
 public:
  PollablePskConn(const PSK& psk, std::shared_ptr<manet::NetConn> inner, manet::PollableReader* pr)
      : PskConn(psk, std::move(inner)), pollable_(pr) {}
  int ReadinessFd() const override { return pollable_->ReadinessFd(); }
  manet::IOResult TryRead(std::span<uint8_t> buf) override {
    return ReadWith(buf, [this](std::span<uint8_t> b) { return pollable_->TryRead(b); });
  }

 private:
  manet::PollableReader* pollable_;  // the wrapped connection, which inner_ keeps alive
};

}  // namespace

vantle::util::Result<std::shared_ptr<manet::NetConn>> NewProtectedConn(
    const PSK& psk, std::shared_ptr<manet::NetConn> conn) {
  if (psk.size() != kPSKSize) return Error::New("expected 32 byte PSK");
  if (!conn) return ErrInsecureNil;
  if (auto* pr = dynamic_cast<manet::PollableReader*>(conn.get())) {
    return std::shared_ptr<manet::NetConn>(std::make_shared<PollablePskConn>(psk, std::move(conn), pr));
  }
  return std::shared_ptr<manet::NetConn>(std::make_shared<PskConn>(psk, std::move(conn)));
}

}  // namespace p2p::pnet
