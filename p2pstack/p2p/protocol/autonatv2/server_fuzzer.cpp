// The server's request handling over arbitrary stream bytes from a peer seen at a
// public address: what it writes must be at most one dial-data demand within bounds
// and at most one answer, never E_INTERNAL_ERROR.
#include <cstdlib>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/protocol/autonatv2/server.h"
#include "p2pstack/p2p/protocol/autonatv2/testing/fuzz_hosts.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_stream.h"

namespace {

// Built once and shared by the inputs, so the limiter's record of earlier requests carries over
// from one input to the next.
struct Env {
  std::shared_ptr<p2p::autonatv2::testing::FuzzHost> self = std::make_shared<p2p::autonatv2::testing::FuzzHost>();
  std::shared_ptr<p2p::autonatv2::testing::FuzzHost> dialer = std::make_shared<p2p::autonatv2::testing::FuzzHost>();
  std::unique_ptr<p2p::autonatv2::server> srv;
  p2p::peer::ID remote;
  Env() {
    auto s = p2p::autonatv2::defaultSettings();
    // Earlier inputs still lie within the one-minute window; with the default limits they would
    // soon turn later ones into plain rejections. The concurrency limit can stay, as each call
    // finishes its request before returning.
    s.serverRPM = s.serverPerPeerRPM = s.serverDialDataRPM = 1 << 30;
    s.amplificatonAttackPreventionDialWait = vantle::util::Duration::zero();
    srv = std::make_unique<p2p::autonatv2::server>(self, dialer, s);
    auto kp = p2p::crypto::GenerateEd25519Key();
    remote = *p2p::peer::IDFromPublicKey(*kp->pub);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pb = p2p::autonatv2::pb;
  static Env* env = new Env();
  auto [client, server] = p2p::testing::FakeStream::Pair();
  p2p::testing::FakeConnParams cp;
  cp.remote_peer = env->remote;
  cp.remote_addr = *p2p::multiaddr::Multiaddr::FromString("/ip4/8.8.8.8/udp/4001/quic-v1");
  auto conn = p2p::testing::FakeConn::New(cp);
  server->SetConn(conn);
  (void)client->Write(std::span<const uint8_t>(data, size));
  (void)client->CloseWrite();
  // The input is already written and the client's sending side closed, so the handler can run to
  // its end on this thread.
  const auto ev = env->srv->serveDialRequest(server);

  p2p::msgio::DelimitedReader r(*client, p2p::autonatv2::maxMsgSize);
  int answers = 0, demands = 0;
  for (;;) {
    pb::Message m;
    // Leaves the loop at the end of the server's output.
    if (!r.ReadMsg(m).ok()) break;
    if (m.has_dialdatarequest()) {
      // The old count is tested, so the first demand passes and a second aborts, as does one after
      // an answer.
      if (answers || demands++) std::abort();
      const auto n = m.dialdatarequest().numbytes();
      if (n < p2p::autonatv2::minHandshakeSizeBytes || n >= p2p::autonatv2::maxHandshakeSizeBytes) std::abort();
    } else if (m.has_dialresponse()) {
      if (answers++) std::abort();
      if (m.dialresponse().status() == pb::DialResponse::E_INTERNAL_ERROR) std::abort();
    } else {
      std::abort();
    }
  }
  // dialBack gives E_DIAL_ERROR when Connect fails, so this check relies on the dialer host
  // refusing connections.
  if (ev.ResponseStatus == pb::DialResponse::OK && ev.DialStatus != pb::E_DIAL_ERROR) std::abort();
  return 0;
}
