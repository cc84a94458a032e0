// Fuzzes the frame parser at every encryption level, with and without DATAGRAM
// support: every frame that parses is written back, its Length must equal the bytes
// written, and the written bytes must parse to the same frame. Any abort is a find.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/frame_parser.h"

namespace {

using namespace quic;

[[noreturn]] void Fail(const char* what, const wire::Frame& f) {
  std::fprintf(stderr, "frame parser fuzzer: %s (%s)\n", what, std::string(wire::FrameName(f)).c_str());
  std::abort();
}

bool SameFrame(const wire::Frame& a, const wire::Frame& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<wire::AckFrame*>(&a)) {
    const wire::AckFrame* y = std::get<wire::AckFrame*>(b);
    // The delay is rewritten with exponent 3 and the lowest ranges may be dropped.
    return (*x)->ECT0 == y->ECT0 && (*x)->ECT1 == y->ECT1 && (*x)->ECNCE == y->ECNCE &&
           (*x)->AckRanges.front() == y->AckRanges.front() && y->AckRanges.size() <= (*x)->AckRanges.size();
  }
  if (auto* x = std::get_if<wire::StreamFramePtr>(&a)) return **x == *std::get<wire::StreamFramePtr>(b);
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, wire::AckFrame*> || std::is_same_v<T, wire::StreamFramePtr>) {
          return false;
        } else {
          return x == std::get<T>(b);
        }
      },
      a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  static constexpr protocol::EncryptionLevel kLevels[] = {
      protocol::EncryptionLevel::Initial, protocol::EncryptionLevel::Handshake, protocol::EncryptionLevel::ZeroRTT,
      protocol::EncryptionLevel::OneRTT};
  const auto level = kLevels[ctl & 3];
  const bool datagrams = ctl & 4;
  wire::FrameParser parser(datagrams);
  parser.SetAckDelayExponent(static_cast<uint8_t>((ctl >> 3) % 21));
  wire::FrameParser reparser(true);
  reparser.SetAckDelayExponent(3);

  std::span<const uint8_t> payload(data + 1, size - 1);
  std::vector<uint8_t> out;
  for (int i = 0; i < 10000 && !payload.empty(); ++i) {
    wire::Frame f;
    auto n = parser.ParseNext(payload, level, protocol::Version1, f);
    if (!n) break;
    if (*n == 0 || *n > payload.size()) Fail("bad consumed count", f);
    payload = payload.subspan(*n);
    if (std::holds_alternative<std::monostate>(f)) break;

    out.clear();
    if (!wire::AppendFrame(out, f, protocol::Version1).ok()) continue;  // e.g. an empty STREAM frame without FIN
    if (static_cast<protocol::ByteCount>(out.size()) != wire::FrameLength(f, protocol::Version1)) {
      Fail("Length differs from the bytes written", f);
    }
    wire::Frame back;
    auto m = reparser.ParseNext(out, protocol::EncryptionLevel::OneRTT, protocol::Version1, back);
    if (!m || *m != out.size()) Fail("written frame does not parse back", f);
    if (!SameFrame(f, back)) Fail("written frame parses to another frame", f);
  }
  return 0;
}
