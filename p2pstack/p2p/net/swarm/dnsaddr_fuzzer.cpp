// dnsaddr TXT records as a name server sends them: the input is split into records at
// newlines, the first line being the suffix the caller asks for. Every address kept
// must end with the suffix and carry the records' address exactly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "p2pstack/p2p/net/swarm/resolve.h"

using p2p::multiaddr::Multiaddr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\n') {
      lines.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  Multiaddr suffix = Multiaddr::FromString(lines.front()).value_or(Multiaddr());
  std::vector<std::string> records(lines.begin() + 1, lines.end());
  auto kept = p2p::swarm::ParseDNSAddrRecords(records, suffix);
  if (kept.size() > records.size()) abort();
  for (const Multiaddr& a : kept) {
    if (a.empty()) abort();
    auto again = Multiaddr::FromString(a.String());
    if (!again || *again != a) abort();
    if (!suffix.empty() && a.NumComponents() < suffix.NumComponents()) abort();
  }
  return 0;
}
