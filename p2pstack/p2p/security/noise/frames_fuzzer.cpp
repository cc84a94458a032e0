// Transport messages as a peer sends them: valid messages and raw bytes mixed, read
// through Read or TryRead into buffers of many sizes, from a stream that hands them out
// in odd pieces. What comes out must be exactly the plaintext of the valid messages up
// to the first foreign byte, and the stream must end with an error, never a crash.
//
// Input: byte 0 picks the buffer size and the reading call; then segments of
// [control][length high][length low][bytes]: control bit 0 set makes the bytes one
// encrypted message (at most 65519 of them), clear puts them on the stream raw.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "p2pstack/p2p/security/noise/session.h"

namespace {

using namespace p2p;
using namespace p2p::noise;

constexpr Key32 kKey = {0x11, 0x22};

class Script final : public manet::NetConn, public manet::PollableReader {
 public:
  explicit Script(Bytes bytes) : bytes_(std::move(bytes)) {}
  vantle::util::Status Close() override { return {}; }
  manet::IOResult Read(std::span<uint8_t> buf) override {
    if (pos_ == bytes_.size()) return {0, manet::ErrEOF};
    const size_t n = std::min({buf.size(), bytes_.size() - pos_, size_t{1} + (calls_++ % 17) * 613});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  manet::IOResult TryRead(std::span<uint8_t> buf) override {
    if (calls_++ % 3 == 0) return {0, manet::ErrWouldBlock};
    return Read(buf);
  }
  int ReadinessFd() const override { return -1; }
  manet::IOResult Write(std::span<const uint8_t> d) override { return {d.size(), {}}; }
  manet::NetAddr LocalAddr() const override { return {"pipe", "a"}; }
  manet::NetAddr RemoteAddr() const override { return {"pipe", "b"}; }
  vantle::util::Status SetDeadline(vantle::util::MonoTime) override { return {}; }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime) override { return {}; }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime) override { return {}; }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
  size_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr size_t kBufSizes[] = {1, 3, 16, 100, 4096, 65519, 70000, 17};
  const size_t bufsize = kBufSizes[data[0] & 7];
  const bool pollable = (data[0] & 8) != 0;

  CipherState enc;
  if (!enc.InitializeKey(kKey)) abort();
  Bytes wire, expected;
  bool foreign = false;
  for (size_t i = 1; i + 3 <= size;) {
    const bool valid = data[i] & 1;
    size_t len = std::min<size_t>((size_t{data[i + 1]} << 8) | data[i + 2], size - i - 3);
    const uint8_t* body = data + i + 3;
    i += 3 + len;
    if (!valid) {
      wire.insert(wire.end(), body, body + len);
      foreign = foreign || len > 0;
      continue;
    }
    len = std::min(len, kMaxPlaintextLength);
    const size_t at = wire.size();
    wire.resize(at + kLengthPrefix + len + kTagLen);
    auto n = enc.EncryptWithAd({}, ByteView(body, len), std::span<uint8_t>(wire).subspan(at + kLengthPrefix));
    if (!n) abort();
    wire[at] = static_cast<uint8_t>(*n >> 8);
    wire[at + 1] = static_cast<uint8_t>(*n);
    if (!foreign) expected.insert(expected.end(), body, body + len);
  }

  auto raw = std::make_shared<Script>(std::move(wire));
  std::shared_ptr<SecureSession> s = MakeSession(raw, {});
  CipherState dec;
  if (!dec.InitializeKey(kKey)) abort();
  s->SetCipherStates(CipherState(), std::move(dec));
  auto* pr = dynamic_cast<manet::PollableReader*>(s.get());
  if (pr == nullptr) abort();

  Bytes got, buf(bufsize);
  vantle::util::Error end;
  for (size_t guard = 0; guard < 10 * size + 100; ++guard) {
    manet::IOResult r = pollable ? pr->TryRead(buf) : s->Read(buf);
    if (r.N > buf.size() || (r.N == 0 && !r.Err)) abort();  // never 0 bytes without an end
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.N));
    if (r.Err && !vantle::util::Is(r.Err, manet::ErrWouldBlock)) {
      end = r.Err;
      break;
    }
  }
  if (!end) abort();  // the stream is finite: it must end
  if (got != expected) abort();
  if (!foreign && !vantle::util::Is(end, manet::ErrEOF)) abort();
  return 0;
}
