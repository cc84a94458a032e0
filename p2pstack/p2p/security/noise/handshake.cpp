// The libp2p Noise handshake: three XX messages, the identity payloads inside them,
// and the early data the handlers exchange.
#include <chrono>
#include <exception>

#include "p2pstack/core/internal/catch/catch.h"
#include "p2pstack/p2p/security/noise/pb/payload.pb.h"
#include "p2pstack/p2p/security/noise/session.h"

namespace p2p::noise {

using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

namespace {

// Builds the bytes covered by the identity signature: the fixed prefix, then the Noise static key.
// GenerateHandshakePayload signs them and HandleRemoteHandshakePayload verifies them, so a change
// here breaks handshakes with peers that still use the old layout.
Bytes SignedText(const Key32& static_key) {
  Bytes text(kPayloadSigPrefix.begin(), kPayloadSigPrefix.end());
  text.insert(text.end(), static_key.begin(), static_key.end());
  return text;
}

Extensions FromProto(const ::noise::pb::NoiseExtensions& m) {
  Extensions e;
  e.WebtransportCerthashes.reserve(m.webtransport_certhashes_size());
  for (const auto& h : m.webtransport_certhashes()) e.WebtransportCerthashes.emplace_back(h.begin(), h.end());
  e.StreamMuxers.assign(m.stream_muxers().begin(), m.stream_muxers().end());
  return e;
}

void ToProto(const Extensions& e, ::noise::pb::NoiseExtensions& m) {
  for (const auto& h : e.WebtransportCerthashes) m.add_webtransport_certhashes(std::string(AsString(h)));
  for (const auto& s : e.StreamMuxers) m.add_stream_muxers(s);
}

// The argument must be a manet::NetConn* converted to void*, as NewSecureSession passes it; a
// pointer to a derived class could make the cast back wrong.
void CloseConn(void* conn) { (void)static_cast<manet::NetConn*>(conn)->Close(); }

}  // namespace

// Ties the peer's identity to this channel. The ID is derived from the key in the payload, and the
// signature must cover remote_static, the key the Noise exchange itself yielded, so a payload
// copied from another handshake with a different static key fails. `expected` counts only when
// check_peer_id is set.
Result<RemoteIdentity> HandleRemoteHandshakePayload(ByteView payload, const Key32& remote_static,
                                                    const peer::ID& expected, bool check_peer_id) {
  return internal::Guard("Noise handshake payload", [&]() -> Result<RemoteIdentity> {
    ::noise::pb::NoiseHandshakePayload msg;
    if (!(msg.ParsePartialFromArray(payload.data(), static_cast<int>(payload.size())) && msg.IsInitialized())) {
      return Errorf("error unmarshaling remote handshake payload: {}",
                    Error::New("failed to decode the handshake payload"));
    }
    VTRY_ASSIGN(crypto::PubKeyPtr key, crypto::UnmarshalPublicKey(AsBytes(msg.identity_key())));
    VTRY_ASSIGN(peer::ID id, peer::IDFromPublicKey(*key));
    // Before the signature: the peer must first be the one we meant to reach.
    if (check_peer_id && id != expected) return sec::NewErrPeerIDMismatch(expected, id);
    auto ok = key->Verify(SignedText(remote_static), AsBytes(msg.identity_sig()));
    if (!ok) return Errorf("error verifying signature: {}", ok.error());
    // Two separate outcomes: an error above means the check could not be carried out, false here
    // means it ran and the signature does not match. Testing only the first would accept a wrong
    // signature.
    if (!*ok) return Error::New("handshake signature invalid");
    RemoteIdentity out{std::move(id), std::move(key), std::nullopt};
    if (msg.has_extensions()) out.extensions = FromProto(msg.extensions());
    return out;
  });
}

Result<Bytes> GenerateHandshakePayload(const crypto::PrivKey& key, const Key32& local_static,
                                       const std::optional<Extensions>& extensions) {
  return internal::Guard("Noise handshake payload", [&]() -> Result<Bytes> {
    auto record = crypto::MarshalPublicKey(*key.GetPublic());
    if (!record) return Errorf("error serializing libp2p identity key: {}", record.error());
    auto sig = key.Sign(SignedText(local_static));
    if (!sig) return Errorf("error sigining handshake payload: {}", sig.error());
    ::noise::pb::NoiseHandshakePayload msg;
    msg.set_identity_key(std::string(AsString(*record)));
    msg.set_identity_sig(std::string(AsString(*sig)));
    // mutable_extensions() makes the field present even when both lists are empty, so the reader
    // can tell "no extensions" from "empty extensions".
    if (extensions) ToProto(*extensions, *msg.mutable_extensions());
    Bytes out(msg.ByteSizeLong());
    if (!msg.SerializeToArray(out.data(), static_cast<int>(out.size()))) {
      return Errorf("error marshaling handshake payload: {}", Error::New("failed to encode the handshake payload"));
    }
    return out;
  });
}

// ---- Multiplexer agreement ----

Status TransportEarlyDataHandler::Received(const ContextPtr&, manet::NetConn&, const Extensions* extensions) {
  // A list longer than kMaxMuxers is dropped whole rather than cut short, and the handshake goes
  // on; receivedMuxers_ then keeps what it held before.
  if (extensions && extensions->StreamMuxers.size() <= kMaxMuxers) receivedMuxers_ = extensions->StreamMuxers;
  return {};
}

std::optional<Extensions> TransportEarlyDataHandler::Send(const ContextPtr&, manet::NetConn&, const peer::ID&) {
  Extensions e;
  e.StreamMuxers.assign(transport_->Muxers().begin(), transport_->Muxers().end());
  return e;
}

// Needs Received to have run first. With the initiator listing a, b and the responder b, a, the
// initiator walks its own list and the responder walks the received one, so both settle on a. No
// common entry gives an empty ID.
network::ProtocolID TransportEarlyDataHandler::MatchMuxers(bool initiator) const {
  const auto& local = transport_->Muxers();
  auto listed = [](const auto& list, const std::string& m) { return std::find(list.begin(), list.end(), m) != list.end(); };
  // Either way round, the initiator's order decides.
  if (initiator) {
    for (const auto& m : local) {
      if (listed(receivedMuxers_, m)) return m;
    }
  } else {
    for (const auto& m : receivedMuxers_) {
      if (listed(local, m)) return m;
    }
  }
  return {};
}

// ---- The handshake ----

void SecureSession::Keyed(HandshakeState& hs, CipherState& c1, CipherState& c2) {
  // Before the last message c1 and c2 hold no transport keys, so they are ignored. The initiator
  // gets here done after writing message 3, the responder after reading it.
  if (!hs.Done()) return;
  // SetCipherStates takes the sending state first and the receiving state second. c1 protects
  // initiator-to-responder traffic, hence the swap on the other side.
  if (s_.initiator) {
    SetCipherStates(std::move(c1), std::move(c2));
  } else {
    SetCipherStates(std::move(c2), std::move(c1));
  }
}

Status SecureSession::SendHandshakeMessage(HandshakeState& hs, ByteView payload, vantle::util::Buffer& hbuf) {
  const size_t need = kLengthPrefix + payload.size() + HandshakeState::kMaxOverhead;
  if (hbuf.Cap() < need) hbuf = vantle::util::DefaultBufferPool().Get(need);
  CipherState c1, c2;
  // The message is written behind room left for the prefix, since its length is known only
  // afterwards; prefix and message then go out in one Write.
  VTRY_ASSIGN(size_t n, hs.WriteMessage(payload, hbuf.Capacity().subspan(kLengthPrefix), c1, c2));
  hbuf.Data()[0] = static_cast<uint8_t>(n >> 8);
  hbuf.Data()[1] = static_cast<uint8_t>(n);
  manet::IOResult w = insecureConn_->Write(std::span<const uint8_t>(hbuf.Data(), n + kLengthPrefix));
  if (w.Err) return w.Err;
  Keyed(hs, c1, c2);
  return {};
}

Result<Bytes> SecureSession::ReadHandshakeMessage(HandshakeState& hs) {
  std::array<uint8_t, kLengthPrefix> len_bytes;
  VTRY(ReadFull(len_bytes));
  // Big-endian length: 0x01 0x2C gives 300. Two bytes cap the buffer a peer can make us allocate
  // at 65535.
  const size_t len = (size_t{len_bytes[0]} << 8) | len_bytes[1];
  vantle::util::Buffer msg = vantle::util::DefaultBufferPool().Get(len);
  VTRY(ReadFull(std::span<uint8_t>(msg.Data(), len)));
  Bytes payload;
  CipherState c1, c2;
  VTRY(hs.ReadMessage(std::span<const uint8_t>(msg.Data(), len), payload, c1, c2));
  Keyed(hs, c1, c2);
  return payload;
}

Status SecureSession::RunHandshake(const ContextPtr& ctx) {
  // The static key is new for each handshake; the long-lived identity key only signs it.
  auto kp = GenerateDHKey();
  if (!kp) return Errorf("error generating static keypair: {}", kp.error());
  HandshakeState hs(s_.initiator, s_.prologue, *kp);

  bool deadline_set = false;
  if (auto dl = ctx->Deadline()) deadline_set = insecureConn_->SetDeadline(*dl).ok();
  // Lifts the deadline on every way out, errors included; otherwise it would later cut off the
  // session's ordinary reads and writes.
  struct ClearDeadline {
    bool set;
    manet::NetConn& c;
    ~ClearDeadline() {
      if (set) (void)c.SetDeadline(manet::kNoDeadline);
    }
  } clear{deadline_set, *insecureConn_};

  vantle::util::Buffer hbuf = vantle::util::DefaultBufferPool().Get(kHandshakeBufferSize);
  auto send = [&](ByteView payload) -> Status {
    Status st = SendHandshakeMessage(hs, payload, hbuf);
    if (!st) return Errorf("error sending handshake message: {}", st.error());
    return {};
  };
  auto receive = [&]() -> Result<Bytes> {
    auto p = ReadHandshakeMessage(hs);
    if (!p) return Errorf("error reading handshake message: {}", p.error());
    return p;
  };
  // Call only after the message carrying the peer's static key has been read, message 2 for the
  // initiator and 3 for the responder, because RemoteStatic() is dereferenced. On success the
  // proven ID replaces the configured one.
  auto check = [&](ByteView payload) -> Result<std::optional<Extensions>> {
    VTRY_ASSIGN(RemoteIdentity remote, HandleRemoteHandshakePayload(payload, *hs.RemoteStatic(), s_.remoteID,
                                                                    s_.checkPeerID));
    s_.remoteID = std::move(remote.id);
    remoteKey_ = std::move(remote.key);
    return std::move(remote.extensions);
  };
  auto local_payload = [&](const std::shared_ptr<EarlyDataHandler>& h) -> Result<Bytes> {
    std::optional<Extensions> ext;
    // For the responder this runs before message 3, so remoteID is still the one from the
    // settings, not a verified one.
    if (h) ext = h->Send(ctx, *insecureConn_, s_.remoteID);
    return GenerateHandshakePayload(*s_.localKey, hs.LocalStaticPublic(), ext);
  };

  if (s_.initiator) {
    VTRY(send({}));
    VTRY_ASSIGN(Bytes p2, receive());
    VTRY_ASSIGN(std::optional<Extensions> ext, check(p2));
    // The initiator's handler receives before it sends, so its reply can depend on the responder's
    // extensions. An error here ends the handshake before our identity is sent.
    if (s_.initiatorEarlyDataHandler) {
      VTRY(s_.initiatorEarlyDataHandler->Received(ctx, *insecureConn_, ext ? &*ext : nullptr));
    }
    VTRY_ASSIGN(Bytes mine, local_payload(s_.initiatorEarlyDataHandler));
    VTRY(send(mine));
  } else {
    VTRY_ASSIGN(Bytes p1, receive());
    (void)p1;  // message 1 carries nothing we use
    VTRY_ASSIGN(Bytes mine, local_payload(s_.responderEarlyDataHandler));
    VTRY(send(mine));
    VTRY_ASSIGN(Bytes p3, receive());
    VTRY_ASSIGN(std::optional<Extensions> ext, check(p3));
    if (s_.responderEarlyDataHandler) {
      // By now the initiator has sent its last message, so it may regard the handshake as complete
      // even if this fails.
      VTRY(s_.responderEarlyDataHandler->Received(ctx, *insecureConn_, ext ? &*ext : nullptr));
    }
  }
  return {};
}

Status SecureSession::Handshake(const ContextPtr& ctx) {
  try {
    return RunHandshake(ctx);
  } catch (...) {
    Error err;
    internal::HandlePanic(std::current_exception(), &err, "Noise handshake");
    return err;
  }
}

Result<std::shared_ptr<SecureSession>> NewSecureSession(const ContextPtr& ctx_in, std::shared_ptr<manet::NetConn> raw,
                                                        SessionSettings settings) {
  const ContextPtr ctx = ctx_in ? ctx_in : vantle::util::Background();
  if (!raw) return Error::New("noise: no connection to secure");
  std::shared_ptr<SecureSession> s = MakeSession(raw, std::move(settings));
  Status st;
  {
    // The handshake runs here rather than on a task of its own: the caller already
    // waits on a pool thread, and ending the context closes the connection, which
    // ends every read and write the handshake is waiting in.
    vantle::util::ScopedDoneCallback on_done(ctx, &CloseConn, raw.get());
    st = s->Handshake(ctx);
  }
  // Checked before st, even after a successful handshake: the callback may already have closed
  // raw, leaving a session over a dead connection.
  if (ctx->Done()) {
    (void)raw->Close();
    return ctx->Err();
  }
  if (!st) {
    (void)raw->Close();
    // The connection's deadline may pass a moment before the context's own timer fires.
    auto dl = ctx->Deadline();
    // If the read times out at the deadline and the context's timer fires 1 ms later, Done() was
    // still false above; the caller gets the deadline error all the same. Other timeouts keep
    // their own error.
    if (dl && st.error().Timeout() && std::chrono::steady_clock::now() >= *dl) return vantle::util::ErrDeadlineExceeded;
    return st.error();
  }
  return s;
}

}  // namespace p2p::noise
