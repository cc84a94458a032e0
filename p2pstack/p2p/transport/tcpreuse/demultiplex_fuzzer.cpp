// The first bytes of an inbound connection: classification never fails on any input,
// and the sampled connection returns every byte sent, in order, whatever the sizes of
// the reads.
#include <cstdlib>
#include <string>

#include "p2pstack/msgio/msgio.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/transport/tcpreuse/demultiplex.h"

using namespace p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // stays within one socket buffer, so no writer thread
  auto pipe = manet::Pipe();
  if (!pipe) return 0;
  auto [a, b] = *pipe;
  if (a->Write(std::span(data, size)).Err) std::abort();
  (void)a->Close();
  auto peeked = tcpreuse::PeekBytes(b);
  if (size < 3) {
    if (peeked || peeked.error() != msgio::ErrUnexpectedEOF) std::abort();
    return 0;
  }
  if (!peeked) std::abort();
  (void)tcpreuse::String(tcpreuse::ClassifyPrefix(peeked->bytes));
  std::string got;
  uint8_t buf[512];
  for (size_t i = 0;; ++i) {
    const size_t want = 1 + (size ? data[i % size] % sizeof buf : 0);
    auto r = peeked->conn->Read(std::span(buf, want));
    got.append(reinterpret_cast<char*>(buf), r.N);
    if (r.Err) break;
  }
  if (got != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
  return 0;
}
