// Relay-assisted hole punching in the NAT testbed: agent A pings B through the relay
// circuit, then, once the address exchange and the punch task gave it a direct UDP
// path, over that path; both with the same count in the same run. Prints the two
// medians and their ratio (direct / relayed). Needs root (network namespaces).
// A benchmark, not a test: nothing is asserted. "holepunch_via_relay_bench [N]" takes N
// pings of each (default 300); bounded by the waits of its steps.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/p2p/protocol/holepunch/testing/nat_testbed.h"
#include "util/file.h"

namespace {

namespace ptest = vantle::platform::testing;
using p2p::holepunch::testing::NATTestbed;
using namespace std::chrono_literals;

std::string Quic(const char* ip) { return std::string("/ip4/") + ip + "/udp/4001/quic-v1"; }

std::string MakeKey(const std::string& path) {
  auto kp = p2p::crypto::GenerateEd25519Key().value();
  auto raw = p2p::crypto::MarshalPrivateKey(*kp.priv).value();
  (void)vantle::util::WriteFileAtomic(path, std::string(raw.begin(), raw.end()), 0600);
  return p2p::peer::IDFromPrivateKey(*kp.priv).value().String();
}

// The median of a "pings <label> <n> median-us <us> ..." line; -1 when missing.
long Median(const std::string& line) {
  const auto at = line.find("median-us ");
  return at == std::string::npos ? -1 : std::atol(line.c_str() + at + 10);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  if (!ptest::HaveNetAdmin()) {
    std::fprintf(stderr, "holepunch_via_relay_bench: needs root and network namespaces\n");
    return 1;
  }
  ptest::TempRoot root("vantle-hp-bench");
  auto bed = NATTestbed::New();
  if (!bed) {
    std::fprintf(stderr, "testbed: %s\n", bed.error().Message().c_str());
    return 1;
  }
  const std::string dir = root.path();
  (void)MakeKey(dir + "/r.key");
  const std::string idA = MakeKey(dir + "/a.key"), idB = MakeKey(dir + "/b.key");
  ptest::NsChild relay((*bed)->R(), {P2P_TESTNODE, "relay", Quic(NATTestbed::kAddrR), "--key", dir + "/r.key",
                                     "--ident", "ok", "--exchange"});
  const std::string relayAddr = relay.WaitFor(Quic(NATTestbed::kAddrR));
  if (relayAddr.empty()) return 1;
  auto agent = [&](const ptest::NetNamespace& ns, const std::string& key, const std::string& peer,
                   std::vector<std::string> extra) {
    std::vector<std::string> a = {P2P_TESTNODE, "overlay", "--plane", "dp", "--key", key, "--port", "4001",
                                  "--relay", relayAddr, "--ident", relayAddr, "--neighbor", peer, "--holepunch"};
    a.insert(a.end(), extra.begin(), extra.end());
    return std::make_unique<ptest::NsChild>(ns, a);
  };
  auto b = agent((*bed)->B(), dir + "/b.key", idA, {});
  if (b->WaitFor("peer ").empty()) return 1;
  // B holds its reservation before A asks for the circuit.
  if (b->WaitFor(relayAddr.substr(0, relayAddr.find("/p2p/")), 30s).empty()) return 1;
  auto a = agent((*bed)->A(), dir + "/a.key", idB,
                 {"--ping-relayed", std::to_string(n), "--ping-direct", std::to_string(n)});
  const std::string relayed = a->WaitFor("pings relayed ", 180s);
  const std::string direct = a->WaitFor("pings direct ", 240s);
  const long r = Median(relayed), d = Median(direct);
  std::printf("pings: %d each\n", n);
  std::printf("relayed circuit median: %ld us (%s)\n", r, relayed.c_str());
  std::printf("punched path median:    %ld us (%s)\n", d, direct.c_str());
  if (r > 0 && d > 0) std::printf("ratio direct/relayed: %.3f (goal <= 0.7)\n", double(d) / double(r));
  return r > 0 && d > 0 ? 0 : 1;
}
