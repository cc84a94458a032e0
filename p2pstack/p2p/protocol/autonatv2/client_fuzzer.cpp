// The client's handling of arbitrary server replies (after its own request), and the
// dial-back handler over arbitrary bytes: errors, never a crash; a result only with an
// address the caller asked about.
#include <cstdlib>

#include "p2pstack/p2p/protocol/autonatv2/autonatv2.h"
#include "p2pstack/p2p/protocol/autonatv2/testing/fuzz_hosts.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using p2p::multiaddr::Multiaddr;
  static auto* host = new std::shared_ptr<p2p::autonatv2::testing::FuzzHost>(
      std::make_shared<p2p::autonatv2::testing::FuzzHost>());
  static auto* cli = new p2p::autonatv2::client(*host, nullptr, nullptr);
  static const std::vector<p2p::autonatv2::Request> reqs{
      {*Multiaddr::FromString("/ip4/1.2.3.4/udp/4001/quic-v1"), true},
      {*Multiaddr::FromString("/dns4/a.example/tcp/1"), false}};

  const bool dialBack = size > 0 && (data[0] & 1);
  if (size > 0) {
    ++data;
    --size;
  }
  auto [ours, theirs] = p2p::testing::FakeStream::Pair();
  (void)theirs->Write(std::span<const uint8_t>(data, size));
  (void)theirs->CloseWrite();
  if (dialBack) {
    p2p::testing::FakeConnParams cp;
    cp.local_addr = reqs[0].Addr;
    auto conn = p2p::testing::FakeConn::New(cp);
    ours->SetConn(conn);
    cli->handleDialBack(ours);
    return 0;
  }
  (*host)->next = ours;
  // An ended context: the wait for a dial back returns at once.
  auto [ctx, cancel] = vantle::util::WithCancel(vantle::util::Background());
  cancel();
  auto res = cli->GetReachability(ctx, p2p::peer::ID(), reqs);
  if (res && res->Addr != reqs[0].Addr && res->Addr != reqs[1].Addr) std::abort();
  return 0;
}
