// The plaintext exchange as a peer sends it: any bytes either fail with an error or
// yield an identity whose identifier is the one its key derives.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "p2pstack/core/sec/insecure/insecure.h"

namespace {

class Script final : public p2p::manet::ReadWriteCloser {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  vantle::util::Status Close() override { return {}; }
  p2p::manet::IOResult Read(std::span<uint8_t> buf) override {
    if (pos_ == size_) return {0, p2p::manet::ErrEOF};
    size_t n = std::min({buf.size(), size_ - pos_, size_t{1} + (pos_ % 13) * 97});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  p2p::manet::IOResult Write(std::span<const uint8_t> d) override { return {d.size(), {}}; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s(data, size);
  auto r = p2p::insecure::ReadExchange(s);
  if (r) {
    auto id = p2p::peer::IDFromPublicKey(*r->key);
    if (!id || *id != r->id) abort();
  }
  return 0;
}
