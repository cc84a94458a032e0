#include "p2pstack/p2p/security/tls/identity.h"

#include <cstdio>
#include <string>

#include "p2pstack/core/internal/catch/catch.h"
#include "p2pstack/core/sec/sec.h"

namespace p2p::libp2ptls {

using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

namespace {

using RawCerts = std::vector<std::vector<uint8_t>>;
using KeyQueue = vantle::util::Chan<crypto::PubKeyPtr>;

Status CheckPeer(const RawCerts& raw, const peer::ID& expected, KeyQueue& keys) {
  VTRY_ASSIGN(crypto::PubKeyPtr key, PubKeyFromCertChain(raw));
  if (!expected.empty()) {
    auto actual = peer::IDFromPublicKey(*key);
    if (!actual) {
      // The identifier could not be derived; the mismatch names why in its place.
      return Errorf("peer id mismatch: expected {}, but remote key matches (not determined: {})",
                    expected.String(), actual.error().Message());
    }
    if (*actual != expected) return sec::NewErrPeerIDMismatch(expected, *actual);
  }
  (void)keys.TrySend(std::move(key));  // capacity 1, written once: never full
  return {};
}

// The peer's check of one handshake. The queue is closed on every way out, so a
// reader never waits for a key that cannot come.
Status VerifyForPeer(const RawCerts& raw, const peer::ID& expected, KeyQueue& keys) {
  constexpr std::string_view kWhat = "panic when processing peer certificate in TLS handshake";
  Status st;
  try {
    st = CheckPeer(raw, expected, keys);
  } catch (...) {
    const std::string what = internal::DescribePanic(std::current_exception());
    const std::string report = fmt::format("{}: {}\n{}\n", kWhat, what, internal::StackTrace());
    std::fwrite(report.data(), 1, report.size(), stderr);
    st = Errorf("{}: {}", kWhat, what);
  }
  keys.Close();
  return st;
}

}  // namespace

Result<std::shared_ptr<Identity>> Identity::New(const crypto::PrivKey& key, const CertificateOptions& opts) {
  VTRY_ASSIGN(CertificateAndKey ck, NewCertificate(key, opts));
  VTRY_ASSIGN(std::shared_ptr<quic::handshake::Credentials> creds, quic::handshake::Credentials::New());
  const std::vector<std::vector<uint8_t>> chain{ck.Certificate};
  VTRY(creds->SetCertificate(chain, ck.Key));
  auto t = std::make_shared<quic::handshake::TLSConfig>();
  t->Certificates = std::move(creds);
  t->InsecureSkipVerify = true;
  t->ClientAuth = quic::handshake::ClientAuthType::RequireAnyClientCert;
  t->NextProtos = {std::string(kALPN)};
  t->SessionTicketsDisabled = true;
  t->VerifyPeerCertificate = [](const RawCerts&) -> Status {
    return Error::New("tls config not specialized for peer");
  };
  return std::shared_ptr<Identity>(new Identity(std::move(t), std::move(ck.Certificate)));
}

PeerConfig Identity::ConfigForPeer(const peer::ID& remote) const {
  auto keys = std::make_shared<KeyQueue>(1);
  auto conf = std::make_shared<quic::handshake::TLSConfig>(*template_);
  // The configuration holds its queue: a QUIC listener that keeps only the
  // configuration still gets a working check.
  conf->VerifyPeerCertificate = [remote, keys](const RawCerts& raw) { return VerifyForPeer(raw, remote, *keys); };
  return PeerConfig{std::move(conf), std::move(keys)};
}

}  // namespace p2p::libp2ptls
