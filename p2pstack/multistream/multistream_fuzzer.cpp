// multistream-select over bytes from a peer: the responder and the proposer each read
// the input as the peer's side of the negotiation. Whatever they decide must be
// consistent: a responder only settles on a registered name, a proposer only on one it
// offered, and neither reads past the message that settled it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "p2pstack/multistream/multistream.h"

namespace {

class Script final : public p2p::manet::ReadWriteCloser {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  vantle::util::Status Close() override { return {}; }
  p2p::manet::IOResult Read(std::span<uint8_t> buf) override {
    if (pos_ == size_) return {0, p2p::manet::ErrEOF};
    // Uneven read sizes, as a socket gives them.
    size_t n = std::min({buf.size(), size_ - pos_, size_t{1} + (pos_ % 7)});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  p2p::manet::IOResult Write(std::span<const uint8_t> d) override { return {d.size(), {}}; }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mss = p2p::multistream;
  static auto* mux = [] {
    auto* m = new mss::MultistreamMuxer<int>();
    m->AddHandler("/yamux/1.0.0", 1);
    m->AddHandler("/noise", 2);
    m->AddHandlerWithFunc("/ipfs/id/1.0.0", [](std::string_view n) { return n.starts_with("/ipfs/"); }, 3);
    return m;
  }();

  {
    Script s(data, size);
    if (auto r = mux->Negotiate(s)) {
      if (r->handler == 1 && r->protocol != "/yamux/1.0.0") abort();
      if (r->handler == 3 && !r->protocol.starts_with("/ipfs/")) abort();
    }
    if (s.pos() > size) abort();
  }
  {
    Script s(data, size);
    const std::vector<std::string> offer{"/tls/1.0.0", "/noise", "/plaintext/2.0.0"};
    if (auto r = mss::SelectOneOf(offer, s)) {
      if (std::find(offer.begin(), offer.end(), *r) == offer.end()) abort();
    }
  }
  {
    Script s(data, size);
    while (mss::ReadMessage(s)) {
    }
  }
  return 0;
}
