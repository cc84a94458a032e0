// The secured session's transport messages: framing, encryption and the buffered
// reader shared with the handshake.
#include <algorithm>
#include <cstring>

#include "p2pstack/msgio/msgio.h"
#include "p2pstack/p2p/security/noise/session.h"

namespace p2p::noise {

using vantle::util::Error;
using vantle::util::Status;

namespace {

const Error& ErrEncryptIncomplete = Error::Sentinel("cannot encrypt, handshake incomplete");
const Error& ErrDecryptIncomplete = Error::Sentinel("cannot decrypt, handshake incomplete");
const Error& ErrNoProgress = Error::Sentinel("noise: read made no progress");

// What ended a read: the stream's end inside a message is unexpected.
Error EndError(const Error& err, bool inside_message) {
  if (!err) return ErrNoProgress;
  if (inside_message && vantle::util::Is(err, manet::ErrEOF)) return msgio::ErrUnexpectedEOF;
  return err;
}

}  // namespace

SecureSession::SecureSession(std::shared_ptr<manet::NetConn> raw, SessionSettings settings)
    : insecureConn_(std::move(raw)), s_(std::move(settings)) {}

void SecureSession::SetCipherStates(CipherState enc, CipherState dec) {
  enc_ = std::move(enc);
  dec_ = std::move(dec);
}

// Buffered bytes first; a request of at least a buffer's size goes to the raw
// connection directly, a smaller one refills the buffer.
template <class ReadFn>
manet::IOResult SecureSession::Fill(std::span<uint8_t> dst, ReadFn&& read) {
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
    if (dst.size() >= rbuf_.size()) return read(dst);
    manet::IOResult r = read(std::span<uint8_t>(rbuf_));
    if (r.N == 0) return r;
    rend_ = r.N;
  }
  const size_t n = std::min(dst.size(), rend_ - rpos_);
  std::memcpy(dst.data(), rbuf_.data() + rpos_, n);
  rpos_ += n;
  return {n, {}};
}

Status SecureSession::ReadFull(std::span<uint8_t> dst) {
  size_t have = 0;
  while (have < dst.size()) {
    manet::IOResult r = Fill(dst.subspan(have), [this](std::span<uint8_t> b) { return insecureConn_->Read(b); });
    if (r.N == 0) return EndError(r.Err, have > 0);
    have += r.N;
  }
  return {};
}

template <class ReadFn>
manet::IOResult SecureSession::ReadWith(std::span<uint8_t> buf, ReadFn&& read, bool blocking) {
  std::lock_guard g(readLock_);
  if (!dec_.HasKey()) return {0, ErrDecryptIncomplete};
  if (buf.empty()) return {0, {}};
  for (;;) {
    if (qbuf_) {
      const size_t n = std::min(buf.size(), qbuf_.Len() - qseek_);
      std::memcpy(buf.data(), qbuf_.Data() + qseek_, n);
      qseek_ += n;
      // Released as soon as it is used up, so no read ever returns 0 bytes for it.
      if (qseek_ == qbuf_.Len()) {
        qbuf_.Reset();
        qseek_ = 0;
      }
      return {n, {}};
    }
    while (rlenHave_ < kLengthPrefix) {
      manet::IOResult r = Fill(std::span<uint8_t>(rlen_).subspan(rlenHave_), read);
      if (r.N == 0) return {0, EndError(r.Err, rlenHave_ > 0)};
      rlenHave_ += r.N;
    }
    const size_t len = (size_t{rlen_[0]} << 8) | rlen_[1];
    if (!frame_ && blocking && buf.size() >= len) {
      // Read and decrypt in place in the caller's buffer.
      size_t have = 0;
      while (have < len) {
        manet::IOResult r = Fill(buf.subspan(have, len - have), read);
        if (r.N == 0) {
          if (have > 0) {
            // Keep what came (a deadline may have cut the read short) for the next read.
            frame_ = vantle::util::DefaultBufferPool().Get(len);
            std::memcpy(frame_.Data(), buf.data(), have);
            frameHave_ = have;
          }
          return {0, EndError(r.Err, true)};
        }
        have += r.N;
      }
      rlenHave_ = 0;
      auto pt = dec_.DecryptWithAd({}, buf.first(len), buf);
      if (!pt) return {0, pt.error()};
      if (*pt > 0) return {*pt, {}};
      continue;  // an empty message carries nothing to return
    }
    if (!frame_) {
      frame_ = vantle::util::DefaultBufferPool().Get(len);
      frameHave_ = 0;
    }
    while (frameHave_ < len) {
      manet::IOResult r = Fill(std::span<uint8_t>(frame_.Data() + frameHave_, len - frameHave_), read);
      if (r.N == 0) return {0, EndError(r.Err, true)};
      frameHave_ += r.N;
    }
    rlenHave_ = 0;
    vantle::util::Buffer f = std::move(frame_);
    frame_ = vantle::util::Buffer();
    auto pt = dec_.DecryptWithAd({}, std::span<const uint8_t>(f.Data(), len), std::span<uint8_t>(f.Data(), len));
    if (!pt) return {0, pt.error()};
    if (*pt == 0) continue;
    (void)f.SetLen(*pt);
    qbuf_ = std::move(f);
    qseek_ = 0;
  }
}

manet::IOResult SecureSession::Read(std::span<uint8_t> buf) {
  return ReadWith(buf, [this](std::span<uint8_t> b) { return insecureConn_->Read(b); }, true);
}

manet::IOResult PollableSecureSession::TryRead(std::span<uint8_t> buf) {
  return ReadWith(buf, [this](std::span<uint8_t> b) { return pollable_->TryRead(b); }, false);
}

manet::IOResult SecureSession::Write(std::span<const uint8_t> data) {
  std::lock_guard g(writeLock_);
  if (!enc_.HasKey()) return {0, ErrEncryptIncomplete};
  if (data.empty()) return {0, {}};
  // One buffer for every message of this write, sized to the data when one will do.
  const size_t cap = data.size() < kMaxPlaintextLength ? data.size() + kLengthPrefix + kTagLen
                                                       : kMaxTransportMsgLength + kLengthPrefix;
  vantle::util::Buffer b = vantle::util::DefaultBufferPool().Get(cap);
  size_t done = 0;
  while (done < data.size()) {
    const size_t n = std::min(kMaxPlaintextLength, data.size() - done);
    auto c = enc_.EncryptWithAd({}, data.subspan(done, n), std::span<uint8_t>(b.Data() + kLengthPrefix, n + kTagLen));
    if (!c) return {0, c.error()};
    b.Data()[0] = static_cast<uint8_t>(*c >> 8);
    b.Data()[1] = static_cast<uint8_t>(*c);
    manet::IOResult w = insecureConn_->Write(std::span<const uint8_t>(b.Data(), *c + kLengthPrefix));
    if (w.Err) return {done, w.Err};
    done += n;
  }
  return {done, {}};
}

std::shared_ptr<SecureSession> MakeSession(std::shared_ptr<manet::NetConn> raw, SessionSettings settings) {
  if (auto* pr = dynamic_cast<manet::PollableReader*>(raw.get())) {
    return std::make_shared<PollableSecureSession>(std::move(raw), std::move(settings), pr);
  }
  return std::make_shared<SecureSession>(std::move(raw), std::move(settings));
}

}  // namespace p2p::noise
