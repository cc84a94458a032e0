// TXT answers of DNS response messages, as a name server (outside input) sends them:
// parsing never fails other than with an error, and every record it yields is made of
// bytes of the message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/dns_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = vantle::platform::ParseTXTResponse(std::span<const uint8_t>(data, size));
  if (r.ok()) {
    if (r->empty()) abort();
    size_t total = 0;
    for (const auto& t : *r) total += t.size();
    if (total > size) abort();
  }
  return 0;
}
