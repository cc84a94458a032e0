// Fuzzes the readers of outside input in the handshake package: the token DER
// decoder (a decoded token is encoded again and must give the same bytes), token
// opening, session data of both sides, and the ClientHello and NewSessionTicket
// field readers. The first byte picks the reader. Any abort is a find.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "quic/internal/handshake/session_ticket.h"
#include "quic/internal/handshake/tls_messages.h"
#include "quic/internal/handshake/token_generator.h"

namespace {

using namespace quic::handshake;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "handshake fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto t = unmarshalToken(in);
      if (t.ok()) {
        auto again = marshalToken(*t);
        if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) Fail("token DER does not round-trip");
      }
      break;
    }
    case 1: {
      static const TokenGenerator gen(TokenProtectorKey{});
      (void)gen.DecodeToken(in);
      break;
    }
    case 2:
    case 3: {
      sessionTicket t;
      (void)t.Unmarshal(in, data[0] % 6 == 2);
      (void)decodeDataFromSessionState(in, data[0] % 6 == 2);
      break;
    }
    case 4:
      (void)parseClientHello(in);
      break;
    default:
      (void)parseNewSessionTicket(in);
      break;
  }
  return 0;
}
