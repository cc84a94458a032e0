// The few fields of TLS handshake messages the crypto setup reads itself: the
// ClientHello's extensions (before GnuTLS processes the message) and a
// NewSessionTicket's ticket, lifetime and early-data allowance. Parsers check every
// length; a malformed message gives nullopt (GnuTLS then rejects it with an alert).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quic::handshake {

struct clientHelloSummary {
  std::string ServerName;
  std::vector<std::string> ALPN;
  bool HasTransportParameters = false;
  bool HasEarlyData = false;
  std::optional<std::vector<uint8_t>> PSKIdentity;  // the first offered identity
};
// body: the ClientHello without its 4-byte handshake header.
std::optional<clientHelloSummary> parseClientHello(std::span<const uint8_t> body);

struct newSessionTicketSummary {
  uint32_t Lifetime = 0;  // seconds
  std::vector<uint8_t> Ticket;
  bool EarlyData = false;  // carries an early_data extension
};
// body: the NewSessionTicket without its 4-byte handshake header.
std::optional<newSessionTicketSummary> parseNewSessionTicket(std::span<const uint8_t> body);

}  // namespace quic::handshake
