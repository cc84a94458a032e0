/*
 * Asks the local gateway for one port mapping, prints it and holds it until SIGTERM or SIGINT,
 * then closes the NAT object. Usage errors return 2, failed discovery or mapping returns 1, and a
 * stop by signal returns 0.
 */
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "cmd/p2p-testnode/commands.h"
#include "p2pstack/p2p/net/nat/nat.h"

namespace p2ptestnode {

namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;

// Discovery is bounded as the host's NAT manager bounds it.
constexpr util::Duration kDiscoveryTimeout = 10s;

}  // namespace

int NatMap(int argc, char** argv) {
  // argv holds just the two operands here, so PROTO is argv[0].
  if (argc != 2) {
    std::fprintf(stderr, "usage: p2p-testnode natmap PROTO PORT\n");
    return 2;
  }
  const std::string_view proto = argv[0], port_text = argv[1];
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so "80x" parses as 80 and fails the end test; 70000
  // parses whole and fails the range test.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    std::fprintf(stderr, "natmap: invalid port %s\n", argv[1]);
    return 2;
  }
  // Blocked before any thread starts, so every thread inherits the mask and sigwait
  // below is the one place the signal arrives.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto [ctx, cancel] = util::WithTimeout(util::Background(), kDiscoveryTimeout);
  auto nat = p2p::nat::DiscoverNAT(ctx);
  if (!nat) {
    std::fprintf(stderr, "natmap: %s\n", nat.error().Message().c_str());
    return 1;
  }
  if (auto st = (*nat)->AddMapping(ctx, proto, static_cast<std::uint16_t>(port)); !st) {
    std::fprintf(stderr, "natmap: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto mapping = (*nat)->GetMapping(proto, static_cast<std::uint16_t>(port));
  if (!mapping) {
    std::fprintf(stderr, "natmap: the gateway (%s) made no mapping\n", (*nat)->Type().c_str());
    (void)(*nat)->Close();
    return 1;
  }
  std::printf("%s\n", mapping->String().c_str());
  // Flushed before the wait, or a reader on a pipe would see nothing until exit.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*nat)->Close();
  return 0;
}

}  // namespace p2ptestnode
