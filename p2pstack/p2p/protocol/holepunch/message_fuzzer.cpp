// Arbitrary bytes as a stream of hole-punching frames: each is read within the limit,
// decoded, and its addresses parsed and filtered.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "p2pstack/p2p/protocol/holepunch/protocol.h"

namespace {

// Reads straight from the fuzzer's buffer without copying it, so the buffer must outlive the
// reader.
class BytesReader final : public p2p::manet::ReadWriteCloser {
 public:
  BytesReader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  vantle::util::Status Close() override { return {}; }
  p2p::manet::IOResult Read(std::span<uint8_t> buf) override {
    // The end is reported only by a call that finds no bytes left, never together with data; empty
    // input ends at once.
    if (pos_ == n_) return {0, p2p::manet::ErrEOF};
    const size_t k = std::min(buf.size(), n_ - pos_);
    std::memcpy(buf.data(), d_ + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  // Claims full success and drops the bytes, as only reading matters here.
  p2p::manet::IOResult Write(std::span<const uint8_t> data) override { return {data.size(), {}}; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesReader r(data, size);
  auto reader = p2p::holepunch::newReader(r);
  // At most eight frames per input, and the first failed read ends the loop.
  for (int i = 0; i < 8; ++i) {
    auto m = p2p::holepunch::readMessage(reader);
    if (!m) break;
    auto addrs = p2p::holepunch::removeRelayAddrs(p2p::holepunch::addrsFromBytes(m->obsAddrs));
    (void)p2p::holepunch::encodeMessage({m->type, p2p::holepunch::addrsToBytes(addrs)});
  }
  return 0;
}
