// Prefix texts and multiaddress bytes from the input: registration never fails on bad
// texts beyond its error, every registered prefix holds its own network address, and
// the guard decides on any address without asking about addresses outside the prefixes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/p2pguard/p2pguard.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto split = in.find('\0');
  std::string_view texts = in.substr(0, split);
  std::string_view addr = split == std::string_view::npos ? std::string_view() : in.substr(split + 1);

  std::vector<std::string> prefixes;
  while (!texts.empty() && prefixes.size() < 16) {
    const auto nl = texts.find('\n');
    prefixes.emplace_back(texts.substr(0, nl));
    texts = nl == std::string_view::npos ? std::string_view() : texts.substr(nl + 1);
  }
  p2pguard::Registry reg;
  (void)reg.Register("fz0", prefixes);
  bool any_valid = false;
  for (const auto& p : prefixes) {
    auto net = p2pguard::ParsePrefix(p);
    if (!net.ok()) continue;
    any_valid = true;
    Check(reg.Contains(net->ip));
  }
  Check(reg.OwnsInterface("fz0") == any_valid);

  int asked = 0;
  p2pguard::Guard g(reg, [&](const platform::IPAddr& ip) -> util::Result<std::string> {
    ++asked;
    Check(reg.Contains(ip));
    if (ip.is4() && (ip.v4() & 1)) return util::Error::New("no route");
    return std::string(ip.is4() && (ip.v4() & 2) ? "fz0" : "eth0");
  });
  auto ma = p2p::multiaddr::Multiaddr::FromBytes(
      p2p::ByteView(reinterpret_cast<const uint8_t*>(addr.data()), addr.size()));
  if (!ma.ok()) return 0;
  const auto d = g.Decide(*ma);
  const auto ip = p2pguard::AddrIP(*ma);
  if (!ip || !reg.Contains(*ip)) Check(d.verdict == p2pguard::Guard::Verdict::Allowed && asked == 0);
  auto kept = g.FilterAddrs({*ma, *ma});
  Check(kept.size() == (d.verdict == p2pguard::Guard::Verdict::Allowed ? 2u : 0u));
  return 0;
}
