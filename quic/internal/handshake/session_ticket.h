// What this implementation attaches to TLS sessions for resumption and 0-RTT: the
// session data (tag "corvane1", revision 4, the smoothed RTT in microseconds, and the
// server's transport parameters when early data is allowed), the server's record of
// it (sessionTicket), and the server-side store that keeps it per issued ticket.
//
// GnuTLS does not carry extension data inside its TLS 1.3 tickets, so a server keeps
// the data of every ticket it issued in ServerSessions, keyed by a digest of the
// ticket, for the ticket's lifetime (at most kMaxRememberedTickets, oldest first
// out). ServerSessions is shared by the copies of a TLSConfig and is thread-safe.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "quic/internal/wire/transport_parameters.h"

namespace quic::handshake {

inline constexpr std::string_view kSessionDataTag = "corvane1";
inline constexpr uint64_t kSessionTicketRevision = 4;
inline constexpr size_t kMaxRememberedTickets = 10000;

// The session data without its tag: revision, RTT, and optionally parameters.
void appendSessionData(std::vector<uint8_t>& b, std::chrono::nanoseconds rtt,
                       const wire::TransportParameters* params);
// The session data with its tag, as attached to a session state.
std::vector<uint8_t> taggedSessionData(std::chrono::nanoseconds rtt, const wire::TransportParameters* params);
// The bytes after the tag of the first extra string that starts with it; empty when none does.
std::span<const uint8_t> findSessionData(const std::vector<std::vector<uint8_t>>& extra);

// The server's view of the session data.
struct sessionTicket {
  std::optional<wire::TransportParameters> Parameters;
  std::chrono::nanoseconds RTT{0};

  std::vector<uint8_t> Marshal() const;
  // usesEarlyData: the client asked for 0-RTT, so parameters must follow the RTT.
  vantle::util::Status Unmarshal(std::span<const uint8_t> b, bool usesEarlyData);
};

// The client's reading of session data: the RTT, and with earlyData the parameters.
struct decodedSessionData {
  std::chrono::nanoseconds RTT{0};
  std::optional<wire::TransportParameters> Parameters;
};
vantle::util::Result<decodedSessionData> decodeDataFromSessionState(std::span<const uint8_t> b, bool earlyData);

class ServerSessions {
 public:
  struct Entry {
    std::vector<uint8_t> Data;  // session data without the tag
    bool EarlyData = false;     // the ticket allows early data
  };
  using AddFunc = int (*)(void*, time_t, const gnutls_datum_t*, const gnutls_datum_t*);

  ServerSessions() = default;
  ~ServerSessions();
  ServerSessions(const ServerSessions&) = delete;
  ServerSessions& operator=(const ServerSessions&) = delete;

  // The key tickets are sealed with, made on first use. Null if it cannot be made.
  const gnutls_datum_t* TicketKey();
  // The anti-replay record GnuTLS consults before accepting early data, made on first
  // use with `add` as its record function (which makes the accept decision).
  gnutls_anti_replay_t AntiReplay(AddFunc add);

  void Remember(std::span<const uint8_t> ticket, Entry e, vantle::util::MonoTime expiry);
  std::optional<Entry> Lookup(std::span<const uint8_t> ticket, vantle::util::MonoTime now);

 private:
  using Digest = std::array<uint8_t, 32>;
  static Digest digest(std::span<const uint8_t> ticket);

  std::mutex mu_;
  gnutls_datum_t key_{};
  bool keyMade_ = false;
  gnutls_anti_replay_t antiReplay_ = nullptr;
  struct Stored {
    Entry entry;
    vantle::util::MonoTime expiry;
  };
  std::map<Digest, Stored> entries_;
  std::deque<Digest> order_;  // insertion order, for eviction
};

}  // namespace quic::handshake
