// The lazy outbound handshake over bytes from a peer: the wrapper reads the input as
// the peer's answer. It may only hand bytes to the caller once the answer was the
// header and the echo of its own protocol, and then exactly the bytes after them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2pstack/multistream/multistream.h"
#include "p2pstack/p2p/host/basic/stream_wrapper.h"
#include "p2pstack/testing/fake_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kProto = "/echo/1.0.0";
  auto [near, far] = p2p::testing::FakeStream::Pair();
  (void)far->Write(std::span<const uint8_t>(data, size));
  (void)far->CloseWrite();
  p2p::basichost::streamWrapper w(near, kProto);
  std::string got;
  uint8_t buf[64];
  for (;;) {
    auto r = w.Read(buf);
    got.append(reinterpret_cast<const char*>(buf), r.N);
    if (r.Err) break;
  }
  if (!got.empty()) {
    std::string answer;
    p2p::multistream::AppendMessage(answer, p2p::multistream::kProtocolID);
    p2p::multistream::AppendMessage(answer, kProto);
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (input.compare(0, answer.size(), answer) != 0 || input.substr(answer.size()) != got) std::abort();
  }
  return 0;
}
