// The reading of FIND_NODE answers from peers: a delimited message on a stream, then
// its closer peers and their addresses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "p2pstack/p2p/protocol/kad/kad.h"

namespace {

namespace manet = p2p::manet;

// Feeds arbitrary bytes to the reply reader twice: as a stream, where they must begin with a
// length prefix, and directly as a message body, so that inputs without a usable prefix still
// reach the parser. Peers and addresses accepted from the stream are also formatted as strings,
// which exercises that code on parsed input.
class BytesStream final : public manet::ReadWriteCloser {
 public:
  BytesStream(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  vantle::util::Status Close() override { return {}; }
  manet::IOResult Read(std::span<uint8_t> buf) override {
    // The end is reported on its own read, after the last bytes were delivered without an error.
    if (pos_ == n_) return {0, manet::ErrEOF};
    const size_t k = std::min(buf.size(), n_ - pos_);
    std::memcpy(buf.data(), d_ + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  manet::IOResult Write(std::span<const uint8_t>) override { return {0, manet::ErrNetClosing}; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesStream s(data, size);
  auto got = p2p::kad::ReadFindNodeReply(s);
  if (got) {
    for (const auto& p : *got) {
      (void)p.ID.String();
      for (const auto& a : p.Addrs) (void)a.String();
    }
  }
  (void)p2p::kad::ParseFindNodeReply(std::span<const uint8_t>(data, size));
  return 0;
}
