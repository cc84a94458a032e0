// Fuzzes transport-parameter decoding from both perspectives and the session-ticket
// form. A record that decodes is encoded again and must decode to the same record.
// Any abort is a find.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "quic/internal/wire/transport_parameters.h"

namespace {

using namespace quic;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "transport parameters fuzzer: %s\n", what);
  std::abort();
}

int64_t Millis(std::chrono::nanoseconds d) { return d.count() / 1000000; }
// An absent idle timeout is written as 0 and read back with the 5 s floor.
int64_t IdleMillis(std::chrono::nanoseconds d) { return std::max<int64_t>(Millis(d), 5000); }

bool Same(const wire::TransportParameters& a, const wire::TransportParameters& b) {
  // Durations travel in whole milliseconds (and a huge idle timeout saturates).
  wire::TransportParameters x = a, y = b;
  if (IdleMillis(x.MaxIdleTimeout) != IdleMillis(y.MaxIdleTimeout) || Millis(x.MaxAckDelay) != Millis(y.MaxAckDelay)) {
    return false;
  }
  x.MaxIdleTimeout = y.MaxIdleTimeout;
  x.MaxAckDelay = y.MaxAckDelay;
  return x == y;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (auto pers : {protocol::Perspective::Client, protocol::Perspective::Server}) {
    wire::TransportParameters tp;
    if (!tp.Unmarshal(in, pers).ok()) continue;
    (void)tp.String();
    wire::TransportParameters back;
    if (!back.Unmarshal(tp.Marshal(pers), pers).ok()) Fail("encoded record does not decode");
    if (!Same(tp, back)) Fail("encoded record decodes to another record");
    std::vector<uint8_t> ticket;
    tp.MarshalForSessionTicket(ticket);
    wire::TransportParameters restored;
    if (!restored.UnmarshalFromSessionTicket(ticket).ok()) Fail("session-ticket form does not decode");
    (void)tp.ValidFor0RTT(restored);
    (void)tp.ValidForUpdate(restored);
  }
  wire::TransportParameters fromTicket;
  (void)fromTicket.UnmarshalFromSessionTicket(in);
  return 0;
}
