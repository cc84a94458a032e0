/*
 * Tells which protocol a connection speaks from its first three bytes without losing them.
 * PeekBytes reads the bytes and returns them beside a wrapper that replays them ahead of the
 * socket, and ClassifyPrefix maps the same bytes to a type. After a peek, reads must go through
 * the wrapper, since the original connection has already given up those bytes.
 */
#include "p2pstack/p2p/transport/tcpreuse/demultiplex.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "p2pstack/msgio/msgio.h"

namespace p2p::tcpreuse {

namespace util = vantle::util;
using util::Error;
using util::Result;
using util::Status;

const Error& ErrNotTCPConn = Error::Sentinel("passed conn is not a TCP connection");

bool IsKnown(DemultiplexedConnType t) {
  return t == DemultiplexedConnType::MultistreamSelect || t == DemultiplexedConnType::HTTP ||
         t == DemultiplexedConnType::TLS;
}

std::string String(DemultiplexedConnType t) {
  switch (t) {
    case DemultiplexedConnType::MultistreamSelect: return "MultistreamSelect";
    case DemultiplexedConnType::HTTP: return "HTTP";
    case DemultiplexedConnType::TLS: return "TLS";
    default: return fmt::format("Unknown({})", static_cast<int>(t));
  }
}

// 0x13 is 19, the length prefix of the line "/multistream/1.0.0" with its newline, which opens the
// negotiation.
bool IsMultistreamSelect(const Prefix& s) { return s[0] == 0x13 && s[1] == '/' && s[2] == 'm'; }

// Three letters are enough to tell the methods apart, as with "PAT" for PATCH. The comparison is
// case-sensitive, so "get" doesn't match.
bool IsHTTP(const Prefix& s) {
  static constexpr const char* kMethods[] = {"GET", "HEA", "POS", "PUT", "DEL", "CON", "OPT", "TRA", "PAT"};
  return std::any_of(std::begin(kMethods), std::end(kMethods),
                     [&](const char* m) { return std::memcmp(s.data(), m, 3) == 0; });
}

// A TLS handshake record starts with 0x16 and a version: 16 03 01 matches and 16 03 04 doesn't.
// TLS 1.3 still writes an older version in this field, so its hellos match too.
bool IsTLS(const Prefix& s) { return s[0] == 0x16 && s[1] == 0x03 && s[2] >= 0x01 && s[2] <= 0x03; }

// The three tests need different first bytes (0x13, 0x16 or a capital letter), so at most one can
// match and their order doesn't affect the result.
DemultiplexedConnType ClassifyPrefix(const Prefix& s) {
  if (IsMultistreamSelect(s)) return DemultiplexedConnType::MultistreamSelect;
  if (IsTLS(s)) return DemultiplexedConnType::TLS;
  if (IsHTTP(s)) return DemultiplexedConnType::HTTP;
  return DemultiplexedConnType::None;
}

namespace {

// Hands the three peeked bytes to readers before the socket's own. Readers driven by
// readiness (PollableReader) get the rest of the sample from TryRead as well; in
// practice the security negotiation's blocking reads have consumed it long before.
class SampledConn final : public manet::Conn, public manet::PollableReader, public manet::SyscallConn {
 public:
  SampledConn(std::shared_ptr<manet::Conn> c, const Prefix& p)
      : c_(std::move(c)), pr_(dynamic_cast<manet::PollableReader*>(c_.get())),
        sys_(dynamic_cast<manet::SyscallConn*>(c_.get())), sample_(p) {}

  // A read never mixes the two sources: a 10-byte buffer first gets the three sample bytes, and
  // the next call goes to the socket. This way a read doesn't block while it already has data to
  // return.
  manet::IOResult Read(std::span<uint8_t> buf) override {
    if (auto n = FromSample(buf); n > 0) return {n, {}};
    return c_->Read(buf);
  }
  manet::IOResult TryRead(std::span<uint8_t> buf) override {
    if (auto n = FromSample(buf); n > 0) return {n, {}};
    // Without a pollable connection underneath, the sample is all that can be had without
    // blocking.
    if (!pr_) return {0, manet::ErrWouldBlock};
    return pr_->TryRead(buf);
  }
  int ReadinessFd() const override { return pr_ ? pr_->ReadinessFd() : -1; }
  Status Control(const std::function<Status(int)>& fn) override { return sys_->Control(fn); }

  manet::IOResult Write(std::span<const uint8_t> d) override { return c_->Write(d); }
  Status Close() override { return c_->Close(); }
  manet::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return c_->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return c_->RemoteMultiaddr(); }
  Status SetDeadline(util::MonoTime t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(util::MonoTime t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(util::MonoTime t) override { return c_->SetWriteDeadline(t); }

 private:
  // Hands out the sample piecemeal: two-byte buffers get 2 bytes, then 1, then 0, which sends the
  // caller on to the socket. The lock keeps concurrent readers from receiving the same byte twice.
  size_t FromSample(std::span<uint8_t> buf) {
    if (buf.empty()) return 0;
    std::lock_guard lock(mu_);
    const size_t n = std::min(buf.size(), sample_.size() - peeked_);
    std::memcpy(buf.data(), sample_.data() + peeked_, n);
    peeked_ += n;
    return n;
  }

  // Declared before the two raw pointers because their initialisers cast from it, and it keeps
  // their target alive. pr_ may be null, but sys_ is not, since PeekBytes refuses connections
  // without SyscallConn.
  const std::shared_ptr<manet::Conn> c_;
  manet::PollableReader* const pr_;
  manet::SyscallConn* const sys_;
  const Prefix sample_;
  std::mutex mu_;
  size_t peeked_ = 0;  // guarded by mu_: sample bytes already handed back
};

}  // namespace

Result<Peeked> PeekBytes(std::shared_ptr<manet::Conn> c) {
  if (!c || !dynamic_cast<manet::SyscallConn*>(c.get())) return ErrNotTCPConn;
  Peeked out;
  // Waits for all three bytes and sets no deadline of its own, so a silent peer holds the caller
  // unless one was set before. On failure the connection is not closed here.
  if (Status st = msgio::ReadFull(*c, out.bytes); !st) {
    // A peer that closes without sending anything is reported as an unexpected end, not as an
    // ordinary EOF.
    if (st.error() == manet::ErrEOF) return msgio::ErrUnexpectedEOF;
    return st.error();
  }
  out.conn = std::make_shared<SampledConn>(std::move(c), out.bytes);
  return out;
}

}  // namespace p2p::tcpreuse
