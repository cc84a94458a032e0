/*
 * Extracts a few fields from raw ClientHello and NewSessionTicket bodies without changing any TLS
 * state. For a ClientHello, GnuTLS walks the message and calls onExtension, which fills the
 * summary; the ticket is read field by field. Both rely on a reader whose failure flag sticks, so
 * several reads can be made before one check.
 */
#include "quic/internal/handshake/tls_messages.h"

#include <gnutls/gnutls.h>

namespace quic::handshake {
namespace {

constexpr unsigned kExtServerName = 0;
constexpr unsigned kExtALPN = 16;
constexpr unsigned kExtPreSharedKey = 41;
constexpr unsigned kExtEarlyData = 42;
constexpr unsigned kExtQUICTransportParameters = 0x39;

// A bounds-checked reader over a byte span.
struct reader {
  std::span<const uint8_t> b;
  bool ok = true;

  // Reads n bytes big-endian: 01 2c gives 300. Once a read fails, ok stays false and later reads
  // return 0 or an empty span without advancing.
  uint64_t uint(size_t n) {
    if (!ok || b.size() < n) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b[i];
    b = b.subspan(n);
    return v;
  }
  std::span<const uint8_t> bytes(size_t n) {
    if (!ok || b.size() < n) {
      ok = false;
      return {};
    }
    auto r = b.first(n);
    b = b.subspan(n);
    return r;
  }
  // A vector with an n-byte length prefix.
  std::span<const uint8_t> vec(size_t lenBytes) { return bytes(static_cast<size_t>(uint(lenBytes))); }
};

void parseServerName(std::span<const uint8_t> d, clientHelloSummary& out) {
  reader r{d};
  // The nested reader is confined to the list's declared length. If that length is too large, vec
  // returns an empty span and the loop does not run.
  reader list{r.vec(2)};
  // Each pass consumes input or clears ok, so the loop ends. Entries of a type other than 0 are
  // skipped.
  while (list.ok && !list.b.empty()) {
    const auto type = list.uint(1);
    auto name = list.vec(2);
    if (list.ok && type == 0) {
      out.ServerName.assign(name.begin(), name.end());
      return;
    }
  }
}

void parseALPN(std::span<const uint8_t> d, clientHelloSummary& out) {
  reader r{d};
  reader list{r.vec(2)};
  while (list.ok && !list.b.empty()) {
    auto p = list.vec(1);
    if (list.ok) out.ALPN.emplace_back(p.begin(), p.end());
  }
}

void parsePSK(std::span<const uint8_t> d, clientHelloSummary& out) {
  reader r{d};
  reader ids{r.vec(2)};
  auto id = ids.vec(2);
  ids.uint(4);  // obfuscated_ticket_age
  // The age is read first so that a truncated identity entry is ignored. Binders are not examined.
  if (ids.ok && !id.empty()) out.PSKIdentity.emplace(id.begin(), id.end());
}

int onExtension(void* ctx, unsigned id, const unsigned char* data, unsigned size) {
  auto& out = *static_cast<clientHelloSummary*>(ctx);
  std::span<const uint8_t> d(data, size);
  switch (id) {
    case kExtServerName:
      parseServerName(d, out);
      break;
    case kExtALPN:
      parseALPN(d, out);
      break;
    case kExtPreSharedKey:
      parsePSK(d, out);
      break;
    case kExtEarlyData:
      out.HasEarlyData = true;
      break;
    case kExtQUICTransportParameters:
      out.HasTransportParameters = true;
      break;
    default:
      break;
  }
  // Zero tells GnuTLS to go on with the next extension. A malformed body handled above therefore
  // leaves its field unset or partly filled and does not stop the walk.
  return 0;
}

}  // namespace

std::optional<clientHelloSummary> parseClientHello(std::span<const uint8_t> body) {
  clientHelloSummary out;
  gnutls_datum_t d{const_cast<unsigned char*>(body.data()), static_cast<unsigned>(body.size())};
  if (gnutls_ext_raw_parse(&out, onExtension, &d, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO) < 0) return std::nullopt;
  return out;
}

std::optional<newSessionTicketSummary> parseNewSessionTicket(std::span<const uint8_t> body) {
  reader r{body};
  newSessionTicketSummary out;
  out.Lifetime = static_cast<uint32_t>(r.uint(4));
  r.uint(4);  // ticket_age_add
  r.vec(1);   // ticket_nonce
  auto ticket = r.vec(2);
  reader exts{r.vec(2)};
  // One check covers the reads above, since a failure in an early one persists.
  if (!r.ok || ticket.empty()) return std::nullopt;
  out.Ticket.assign(ticket.begin(), ticket.end());
  while (exts.ok && !exts.b.empty()) {
    const auto type = exts.uint(2);
    exts.vec(2);
    if (exts.ok && type == kExtEarlyData) out.EarlyData = true;
  }
  // A truncated extension list rejects the whole ticket, even if early_data was already seen.
  if (!exts.ok) return std::nullopt;
  return out;
}

}  // namespace quic::handshake
