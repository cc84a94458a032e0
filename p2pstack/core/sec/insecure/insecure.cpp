#include "p2pstack/core/sec/insecure/insecure.h"

#include "util/buffer_pool.h"
#include "p2pstack/core/crypto/key_proto.h"
#include "p2pstack/core/internal/catch/catch.h"
#include "p2pstack/core/sec/insecure/pb/plaintext.pb.h"
#include "p2pstack/msgio/msgio.h"
#include "p2pstack/multiformats/varint.h"

namespace p2p::insecure {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {

const Error& ErrMessageTooLarge = Error::Sentinel("message too large");

// One frame into a pooled buffer.
Result<vantle::util::Buffer> ReadFrame(manet::ReadWriteCloser& rw) {
  // The length is read a byte at a time, so that nothing after the frame is taken.
  VTRY_ASSIGN(uint64_t n, msgio::ReadUvarint(rw, kMaxMessageSize, ErrMessageTooLarge));
  vantle::util::Buffer buf = vantle::util::DefaultBufferPool().Get(n);
  (void)buf.SetLen(n);
  VTRY(msgio::ReadFull(rw, buf.Bytes()));
  return buf;
}

Result<RemoteIdentity> CheckExchange(ByteView frame) {
  return internal::Guard("plaintext exchange", [&]() -> Result<RemoteIdentity> {
    ::plaintext::pb::Exchange msg;
    if (!(msg.ParsePartialFromArray(frame.data(), static_cast<int>(frame.size())) && msg.IsInitialized())) {
      return Error::New("failed to decode the exchange message");
    }
    VTRY_ASSIGN(crypto::PubKeyPtr key, crypto::PublicKeyFromProto(msg.pubkey()));
    VTRY_ASSIGN(peer::ID id, peer::IDFromBytes(AsBytes(msg.id())));
    auto calculated = peer::IDFromPublicKey(*key);
    if (!calculated || *calculated != id) {
      return vantle::util::Errorf("remote peer id does not match public key. id={} calculated_id={}",
                                  id.String(), calculated ? calculated->String() : std::string());
    }
    return RemoteIdentity{std::move(id), std::move(key)};
  });
}

Result<std::string> EncodeExchange(const crypto::PubKey& pub) {
  return internal::Guard("plaintext exchange", [&]() -> Result<std::string> {
    VTRY_ASSIGN(auto key_msg, crypto::PublicKeyToProto(pub));
    VTRY_ASSIGN(peer::ID id, peer::IDFromPublicKey(pub));
    ::plaintext::pb::Exchange msg;
    *msg.mutable_pubkey() = std::move(key_msg);
    msg.set_id(std::string(AsString(id.bytes())));
    std::string body;
    if (!msg.SerializeToString(&body)) return Error::New("failed to encode the exchange message");
    std::string frame;
    varint::AppendUvarint(frame, body.size());
    frame += body;
    return frame;
  });
}

class PlainConn : public sec::SecureConn {
 public:
  PlainConn(std::shared_ptr<manet::NetConn> raw, peer::ID local, RemoteIdentity remote)
      : raw_(std::move(raw)), local_(std::move(local)), remote_(std::move(remote)) {}

  Status Close() override { return raw_->Close(); }
  manet::IOResult Read(std::span<uint8_t> buf) override { return raw_->Read(buf); }
  manet::IOResult Write(std::span<const uint8_t> data) override { return raw_->Write(data); }
  manet::NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Status SetDeadline(vantle::util::MonoTime t) override { return raw_->SetDeadline(t); }
  Status SetReadDeadline(vantle::util::MonoTime t) override { return raw_->SetReadDeadline(t); }
  Status SetWriteDeadline(vantle::util::MonoTime t) override { return raw_->SetWriteDeadline(t); }

  network::ConnectionState ConnState() const override { return {}; }
  peer::ID LocalPeer() const override { return local_; }
  peer::ID RemotePeer() const override { return remote_.id; }
  crypto::PubKeyPtr RemotePublicKey() const override { return remote_.key; }

 protected:
  std::shared_ptr<manet::NetConn> raw_;

 private:
  const peer::ID local_;
  const RemoteIdentity remote_;
};

class PollablePlainConn final : public PlainConn, public manet::PollableReader {
 public:
  PollablePlainConn(std::shared_ptr<manet::NetConn> raw, peer::ID local, RemoteIdentity remote,
                    manet::PollableReader* pr)
      : PlainConn(std::move(raw), std::move(local), std::move(remote)), pollable_(pr) {}
  int ReadinessFd() const override { return pollable_->ReadinessFd(); }
  manet::IOResult TryRead(std::span<uint8_t> buf) override { return pollable_->TryRead(buf); }

 private:
  manet::PollableReader* pollable_;  // the raw connection, which raw_ keeps alive
};

// Ends a waiting read or write of `conn` when the context ends, by moving the deadline.
void ExpireDeadline(void* conn) {
  (void)static_cast<manet::NetConn*>(conn)->SetDeadline(std::chrono::steady_clock::now());
}

}  // namespace

Result<RemoteIdentity> ReadExchange(manet::ReadWriteCloser& raw) {
  VTRY_ASSIGN(vantle::util::Buffer frame, ReadFrame(raw));
  return CheckExchange(frame.Bytes());
}

Transport::Transport(network::ProtocolID protocol_id, peer::ID id, crypto::PrivKeyPtr key)
    : protocol_id_(std::move(protocol_id)), id_(std::move(id)), key_(std::move(key)) {}

Result<std::shared_ptr<Transport>> Transport::NewWithIdentity(network::ProtocolID protocol_id, peer::ID id,
                                                              crypto::PrivKeyPtr key) {
  if (!key) return Error::New("plaintext security needs a private key");
  if (!id.MatchesPrivateKey(*key)) return Error::New("peer ID does not match the private key");
  return std::make_shared<Transport>(std::move(protocol_id), std::move(id), std::move(key));
}

Result<std::shared_ptr<sec::SecureConn>> Transport::SecureInbound(const vantle::util::ContextPtr& ctx,
                                                                  std::shared_ptr<manet::NetConn> insecure,
                                                                  const peer::ID& p) {
  return Secure(ctx, std::move(insecure), p, false);
}

Result<std::shared_ptr<sec::SecureConn>> Transport::SecureOutbound(const vantle::util::ContextPtr& ctx,
                                                                   std::shared_ptr<manet::NetConn> insecure,
                                                                   const peer::ID& p) {
  return Secure(ctx, std::move(insecure), p, true);
}

Result<std::shared_ptr<sec::SecureConn>> Transport::Secure(const vantle::util::ContextPtr& ctx_in,
                                                           std::shared_ptr<manet::NetConn> raw,
                                                           const peer::ID& expected, bool outbound) {
  const vantle::util::ContextPtr ctx = ctx_in ? ctx_in : vantle::util::Background();
  VTRY_ASSIGN(std::string frame, EncodeExchange(*key_->GetPublic()));
  if (ctx->Done()) return ctx->Err();

  // Our frame goes out before we read theirs, so two ends securing a connection to each
  // other never wait on each other. The write does not wait for the peer either: a
  // frame of a few hundred bytes fits the buffer of any fresh byte stream (and a
  // deadline bounds it), so no second task is needed, and none can be starved of a
  // pool thread by the upgrades that wait for it.
  Result<vantle::util::Buffer> read = Error::New("not read");
  bool deadline_moved = false;
  if (auto dl = ctx->Deadline()) deadline_moved = raw->SetDeadline(*dl).ok();
  {
    vantle::util::ScopedDoneCallback on_done(ctx, &ExpireDeadline, raw.get());
    auto w = raw->Write(AsBytes(frame));
    read = ReadFrame(*raw);  // a failed read tells more than the write that preceded it
    if (read && w.Err) read = w.Err;
  }  // the context can no longer move the deadline
  if (deadline_moved || ctx->Done()) (void)raw->SetDeadline(manet::kNoDeadline);
  if (!read) {
    if (ctx->Done()) return ctx->Err();
    // The connection's deadline may pass a moment before the context's own timer fires.
    auto dl = ctx->Deadline();
    if (dl && read.error().Timeout() && std::chrono::steady_clock::now() >= *dl) {
      return vantle::util::ErrDeadlineExceeded;
    }
    return read.error();
  }
  VTRY_ASSIGN(RemoteIdentity remote, CheckExchange(read->Bytes()));
  read->Reset();

  if ((outbound || !expected.empty()) && remote.id != expected) {
    return Error::WithCauses(fmt::format("remote peer sent unexpected peer ID. expected={} received={}",
                                         expected.String(), remote.id.String()),
                             {sec::NewErrPeerIDMismatch(expected, remote.id)});
  }
  if (auto* pr = dynamic_cast<manet::PollableReader*>(raw.get())) {
    return std::shared_ptr<sec::SecureConn>(
        std::make_shared<PollablePlainConn>(std::move(raw), id_, std::move(remote), pr));
  }
  return std::shared_ptr<sec::SecureConn>(std::make_shared<PlainConn>(std::move(raw), id_, std::move(remote)));
}

}  // namespace p2p::insecure
