/*
 * Encodes and decodes the data a session carries for resumption, and keeps a server's ticket key,
 * anti-replay record and per-ticket data behind one mutex. The encoding is a revision varint, an
 * RTT varint and, if given, transport parameters; both decoders reject another revision before
 * reading further. Remember files an entry under the ticket's SHA-256 digest, and Lookup returns a
 * copy of it until it expires or is evicted.
 */
#include "quic/internal/handshake/session_ticket.h"

#include <openssl/evp.h>

#include <algorithm>

#include "quic/quicvarint/varint.h"

namespace quic::handshake {

using vantle::util::Error;
using vantle::util::Errorf;

namespace {

// A stored RTT in microseconds as a duration. No path has an RTT of an hour; the cap
// keeps a corrupt value from overflowing the timer arithmetic it seeds.
std::chrono::nanoseconds fromMicros(uint64_t us) {
  // The cap is applied while the value is still unsigned, so the cast cannot turn a huge value
  // negative.
  constexpr uint64_t kMaxMicros = 3600ull * 1000 * 1000;
  return std::chrono::microseconds(static_cast<int64_t>(std::min(us, kMaxMicros)));
}

}  // namespace

void appendSessionData(std::vector<uint8_t>& b, std::chrono::nanoseconds rtt,
                       const wire::TransportParameters* params) {
  quicvarint::Append(b, kSessionTicketRevision);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(rtt).count();
  // A negative RTT is stored as 0, since its unsigned form would not fit a 62-bit varint.
  quicvarint::Append(b, static_cast<uint64_t>(std::max<int64_t>(us, 0)));
  // Nothing in the encoding says whether parameters follow, so a reader has to be told through its
  // early-data flag.
  if (params != nullptr) params->MarshalForSessionTicket(b);
}

std::vector<uint8_t> taggedSessionData(std::chrono::nanoseconds rtt, const wire::TransportParameters* params) {
  std::vector<uint8_t> b(kSessionDataTag.begin(), kSessionDataTag.end());
  appendSessionData(b, rtt, params);
  return b;
}

// The returned span points into extra and is valid only while that string lives unchanged.
std::span<const uint8_t> findSessionData(const std::vector<std::vector<uint8_t>>& extra) {
  for (const auto& e : extra) {
    if (e.size() >= kSessionDataTag.size() && std::equal(kSessionDataTag.begin(), kSessionDataTag.end(), e.begin())) {
      return std::span(e).subspan(kSessionDataTag.size());
    }
  }
  return {};
}

std::vector<uint8_t> sessionTicket::Marshal() const {
  std::vector<uint8_t> b;
  appendSessionData(b, RTT, Parameters ? &*Parameters : nullptr);
  return b;
}

// Neither field changes when an error is returned. Without early data, leftover bytes are an
// error, so data written with parameters is refused then.
vantle::util::Status sessionTicket::Unmarshal(std::span<const uint8_t> b, bool usesEarlyData) {
  uint64_t rev = 0, rtt = 0;
  const int n = quicvarint::Decode(b, &rev);
  if (n <= 0) return Error::New("failed to read session ticket revision");
  b = b.subspan(static_cast<size_t>(n));
  if (rev != kSessionTicketRevision) return Errorf("unknown session ticket revision: {}", rev);
  const int m = quicvarint::Decode(b, &rtt);
  if (m <= 0) return Error::New("failed to read RTT");
  b = b.subspan(static_cast<size_t>(m));
  if (usesEarlyData) {
    wire::TransportParameters tp;
    if (auto st = tp.UnmarshalFromSessionTicket(b); !st.ok()) {
      return Errorf("unmarshaling transport parameters from session ticket failed: {}", st.error().Message());
    }
    Parameters = std::move(tp);
  } else if (!b.empty()) {
    return Error::New("the session ticket has more bytes than expected");
  }
  RTT = fromMicros(rtt);
  return {};
}

vantle::util::Result<decodedSessionData> decodeDataFromSessionState(std::span<const uint8_t> b, bool earlyData) {
  uint64_t rev = 0, rtt = 0;
  const int n = quicvarint::Decode(b, &rev);
  if (n <= 0) return n == 0 ? quicvarint::ErrEOF : quicvarint::ErrUnexpectedEOF;
  b = b.subspan(static_cast<size_t>(n));
  if (rev != kSessionTicketRevision) {
    return Errorf("mismatching version. Got {}, expected {}", rev, kSessionTicketRevision);
  }
  const int m = quicvarint::Decode(b, &rtt);
  if (m <= 0) return m == 0 ? quicvarint::ErrEOF : quicvarint::ErrUnexpectedEOF;
  b = b.subspan(static_cast<size_t>(m));
  decodedSessionData d;
  d.RTT = fromMicros(rtt);
  if (earlyData) {
    wire::TransportParameters tp;
    if (auto st = tp.UnmarshalFromSessionTicket(b); !st.ok()) return st.error();
    d.Parameters = std::move(tp);
  }
  // Without earlyData, bytes after the RTT are ignored, unlike in sessionTicket::Unmarshal.
  return d;
}

ServerSessions::~ServerSessions() {
  if (keyMade_) {
    // The key is wiped before its memory goes back to the allocator.
    gnutls_memset(key_.data, 0, key_.size);
    gnutls_free(key_.data);
  }
  if (antiReplay_ != nullptr) gnutls_anti_replay_deinit(antiReplay_);
}

// The key is not replaced once made, so the pointer stays valid for the life of this object. After
// a failure the next call tries again.
const gnutls_datum_t* ServerSessions::TicketKey() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!keyMade_) {
    if (gnutls_session_ticket_key_generate(&key_) < 0) return nullptr;
    keyMade_ = true;
  }
  return &key_;
}

// Only the call that creates the record installs add; later calls get the same record and their
// argument is ignored.
gnutls_anti_replay_t ServerSessions::AntiReplay(AddFunc add) {
  std::lock_guard<std::mutex> lk(mu_);
  if (antiReplay_ == nullptr) {
    if (gnutls_anti_replay_init(&antiReplay_) < 0) return antiReplay_ = nullptr;
    gnutls_anti_replay_set_add_function(antiReplay_, add);
  }
  return antiReplay_;
}

ServerSessions::Digest ServerSessions::digest(std::span<const uint8_t> ticket) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(ticket.data(), ticket.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

void ServerSessions::Remember(std::span<const uint8_t> ticket, Entry e, vantle::util::MonoTime expiry) {
  const Digest d = digest(ticket);
  std::lock_guard<std::mutex> lk(mu_);
  while (entries_.size() >= kMaxRememberedTickets && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  // Only a new digest joins order_, so a ticket remembered again keeps its old place in the queue
  // and has no second entry there.
  if (entries_.insert_or_assign(d, Stored{std::move(e), expiry}).second) order_.push_back(d);
}

std::optional<ServerSessions::Entry> ServerSessions::Lookup(std::span<const uint8_t> ticket,
                                                             vantle::util::MonoTime now) {
  const Digest d = digest(ticket);
  std::lock_guard<std::mutex> lk(mu_);
  // Expired records at the front go first; the rest wait for their turn or eviction.
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    // The sweep stops at the first live record. With expiries 50 and 10 at time 20, the second one
    // stays behind the first, so the expiry is checked again below.
    if (it != entries_.end() && it->second.expiry >= now) break;
    if (it != entries_.end()) entries_.erase(it);
    order_.pop_front();
  }
  auto it = entries_.find(d);
  if (it == entries_.end() || it->second.expiry < now) return std::nullopt;
  return it->second.entry;
}

}  // namespace quic::handshake
