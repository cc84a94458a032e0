// The lazy outbound handshake over bytes from a peer: the wrapper reads the input as
// the peer's answer, once with Read and once with TryRead from a stream that hands it
// over in small pieces with empty reads between them. Either way it may only hand
// bytes to the caller once the answer was the header and the echo of its own
// protocol, and then exactly the bytes after them; read on readiness, its handshake
// goes out whole and once though the stream takes it in pieces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2pstack/multistream/multistream.h"
#include "p2pstack/p2p/host/basic/stream_wrapper.h"
#include "p2pstack/testing/fake_stream.h"

namespace {

namespace util = vantle::util;
using p2p::network::IOResult;

// The input, read on readiness a few bytes at a time; writes are taken and dropped.
class piecewiseStream final : public p2p::network::Stream {
 public:
  explicit piecewiseStream(std::string in) : in_(std::move(in)) {}
  bool ReadsOnReadiness() const override { return true; }
  IOResult TryRead(std::span<uint8_t> buf) override {
    if ((calls_++ & 1) == 0) return {0, {}};  // nothing there yet
    if (pos_ == in_.size()) return {0, p2p::manet::ErrEOF};
    const size_t n = std::min({buf.size(), in_.size() - pos_, size_t(1 + calls_ % 7)});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  void NotifyReadable(util::JobTarget&, util::Job) override {}
  // Takes a few bytes at a time, sometimes none.
  IOResult TryWrite(std::span<const uint8_t> d) override {
    const size_t n = std::min(d.size(), in_.size() % 4);
    out_.append(reinterpret_cast<const char*>(d.data()), n);
    return {n, {}};
  }
  IOResult Read(std::span<uint8_t>) override { std::abort(); }
  IOResult Write(std::span<const uint8_t> d) override {
    out_.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), {}};
  }
  const std::string& Sent() const { return out_; }
  util::Status Close() override { return {}; }
  util::Status CloseRead() override { return {}; }
  util::Status CloseWrite() override { return {}; }
  util::Status Reset() override { return {}; }
  util::Status ResetWithError(p2p::network::StreamErrorCode) override { return {}; }
  util::Status SetDeadline(util::MonoTime) override { return {}; }
  util::Status SetReadDeadline(util::MonoTime) override { return {}; }
  util::Status SetWriteDeadline(util::MonoTime) override { return {}; }
  std::shared_ptr<p2p::network::Conn> Conn() const override { return nullptr; }
  std::string ID() const override { return "piecewise"; }
  p2p::network::ProtocolID Protocol() const override { return {}; }
  std::shared_ptr<p2p::network::StreamScope> Scope() const override { return nullptr; }
  util::Status SetProtocol(const p2p::network::ProtocolID&) override { return {}; }
  p2p::network::Stats Stat() const override { return {}; }

 private:
  const std::string in_;
  std::string out_;
  size_t pos_ = 0;
  size_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kProto = "/echo/1.0.0";
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string answer;
  p2p::multistream::AppendMessage(answer, p2p::multistream::kProtocolID);
  p2p::multistream::AppendMessage(answer, kProto);
  auto check = [&](const std::string& got) {
    if (got.empty()) return;
    if (input.compare(0, answer.size(), answer) != 0 || input.substr(answer.size()) != got) std::abort();
  };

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
  check(got);

  // What the stream cannot take of the handshake at once is written at once by the
  // job, as if a pool thread had taken it up.
  auto piecewise = std::make_shared<piecewiseStream>(input);
  auto ready = std::make_shared<p2p::basichost::streamWrapper>(piecewise, kProto, [](util::Job job) {
    job();
    return util::Status{};
  });
  std::string gotReady;
  // Every second read of the input makes progress, so this ends.
  for (;;) {
    auto r = ready->TryRead(buf);
    gotReady.append(reinterpret_cast<const char*>(buf), r.N);
    if (r.Err) break;
  }
  check(gotReady);
  if (gotReady != got) std::abort();  // both ways read the same
  std::string handshake;
  p2p::multistream::AppendMessage(handshake, p2p::multistream::kProtocolID);
  p2p::multistream::AppendMessage(handshake, kProto);
  if (piecewise->Sent() != handshake) std::abort();  // whole, once, in order
  return 0;
}
