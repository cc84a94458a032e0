// The dial-back service's request handling over arbitrary stream bytes from a peer
// seen at a public address. Whatever it answers must be one well-formed DIAL_RESPONSE,
// and it may only dial the observed IP.
#include <cstdint>
#include <cstdlib>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/host/autonat/proto.h"
#include "p2pstack/p2p/host/autonat/testing/autonat_testing.h"
#include "p2pstack/p2p/host/autonat/testing/inert_host.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_stream.h"

namespace {


struct Env {
  p2p::autonat::testing::InertHost host;
  std::shared_ptr<p2p::autonat::testing::ScriptedDialer> dialer = std::make_shared<p2p::autonat::testing::ScriptedDialer>();
  std::unique_ptr<p2p::autonat::autoNATService> svc;
  p2p::peer::ID remote;
  Env() {
    auto cfg = std::make_shared<p2p::autonat::config>();
    cfg->host = &host;
    cfg->dialer = dialer;
    cfg->throttlePeerMax = 1 << 30;  // no throttle: every input may reach the dial
    cfg->throttleGlobalMax = 0;
    svc = std::make_unique<p2p::autonat::autoNATService>(cfg);
    auto kp = p2p::crypto::GenerateEd25519Key();
    remote = *p2p::peer::IDFromPublicKey(*kp->pub);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env();
  auto [client, server] = p2p::testing::FakeStream::Pair();
  p2p::testing::FakeConnParams cp;
  cp.remote_peer = env->remote;
  cp.remote_addr = p2p::autonat::testing::MA("/ip4/8.8.8.8/udp/4001/quic-v1");
  auto conn = p2p::testing::FakeConn::New(cp);
  server->SetConn(conn);
  (void)client->Write(std::span<const uint8_t>(data, size));
  (void)client->CloseWrite();
  const size_t dialsBefore = env->dialer->DialCount();
  env->svc->handleStream(server);

  p2p::msgio::DelimitedReader r(*client, p2p::autonat::maxMsgSize);
  p2p::autonat::pb::Message res;
  if (r.ReadMsg(res).ok()) {
    if (res.type() != p2p::autonat::pb::Message::DIAL_RESPONSE || !res.dialresponse().has_status()) std::abort();
  }
  const auto dials = env->dialer->Dials();
  for (size_t i = dialsBefore; i < dials.size(); ++i) {
    if (dials[i].size() > 16) std::abort();
    for (const auto& a : dials[i]) {
      if (!a.starts_with("/ip4/8.8.8.8")) std::abort();
    }
  }
  return 0;
}
