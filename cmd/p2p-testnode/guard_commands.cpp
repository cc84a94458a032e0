/*
 * Turns the command line into prefix registrations and a list of addresses, then asks the
 * process-wide guard for a verdict on each address. Arguments are read to the end before the first
 * verdict, so a --register counts even for addresses that stand before it, and a malformed
 * argument ends the run with no verdict printed.
 */
#include "cmd/p2p-testnode/guard_commands.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/p2pguard/p2pguard.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2ptestnode {

namespace {

// Empty pieces are kept and nothing is trimmed: "a,,b" gives "a", "" and "b", and an empty input
// gives one empty string, so the result has at least one element.
std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

int Guard(int argc, char** argv) {
  std::vector<p2p::multiaddr::Multiaddr> addrs;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--register") {
      if (i + 1 >= argc) {
        std::fputs("guard: --register needs IFACE=PREFIX[,PREFIX...]\n", stderr);
        return 2;
      }
      const std::string_view entry = argv[++i];
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) {
        std::fprintf(stderr, "guard: --register %s: expected IFACE=PREFIX[,PREFIX...]\n", argv[i]);
        return 2;
      }
      auto st = vantle::p2pguard::RegisterOverlay(entry.substr(0, eq), SplitCommas(entry.substr(eq + 1)));
      // Unlike a malformed entry above, a registration error does not change the exit status.
      if (!st.ok()) std::fprintf(stderr, "guard: %s\n", st.error().Message().c_str());
      continue;
    }
    auto ma = p2p::multiaddr::Multiaddr::FromString(arg);
    if (!ma.ok()) {
      std::fprintf(stderr, "guard: %s: %s\n", argv[i], ma.error().Message().c_str());
      return 2;
    }
    addrs.push_back(*ma);
  }
  if (addrs.empty()) {
    std::fputs("usage: p2p-testnode guard [--register IFACE=PREFIX[,PREFIX...]]... ADDR...\n", stderr);
    return 2;
  }
  using Verdict = vantle::p2pguard::Guard::Verdict;
  for (const auto& a : addrs) {
    const auto d = vantle::p2pguard::Default().Decide(a);
    switch (d.verdict) {
      case Verdict::Blocked: std::printf("blocked iface=%s\n", d.iface.c_str()); break;
      case Verdict::RouteUnknown: std::puts("blocked: route unknown"); break;
      case Verdict::Allowed: std::puts("allowed"); break;
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace p2ptestnode
