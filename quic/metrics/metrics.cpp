/*
 * Turns connection events into Prometheus counters and histograms. Building a tracer registers the
 * families and resolves the members with fixed labels, so a packet callback only indexes an array
 * and increments. The close counter is resolved when the event fires, because its reason is known
 * only then. The start, key and close callbacks of one tracer share a State: the start sets the
 * time that both durations are measured from, so it has to come before the other two.
 */
#include "quic/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <exception>
#include <string>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/invariant.h"

namespace quic::metrics {
namespace {

using Clock = std::chrono::steady_clock;

// Label values in the order of PacketTypeIndex. Register uses one index for both the label and the
// array slot, so reordering one list alone would count packets under the wrong type.
constexpr const char* kPacketTypes[] = {"version_negotiation", "initial", "handshake", "retry",
                                        "0rtt",                "unknown", "1rtt"};
// kNumPacketTypes has to stay last: its position, 7, is the number of real entries and sizes the
// arrays. These numbers differ from those of logging::PacketType, so the two cannot be cast to
// each other.
enum PacketTypeIndex { kVN, kInitial, kHandshake, kRetry, kZeroRTT, kUnknown, kOneRTT, kNumPacketTypes };

// Upper bounds built by repeated multiplication: start 0.0625, factor 2 and count 3 give 0.0625,
// 0.125, 0.25. The +Inf bucket is not part of the list; the library adds it. A negative count
// would become a huge size in the cast.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> b(static_cast<size_t>(count));
  for (auto& v : b) {
    v = start;
    start *= factor;
  }
  return b;
}

// The families of one registry and the members whose labels are known in advance.
struct Families {
  // None of these pointers own anything. The registry owns the families and each family its
  // members, so they are valid only while the registry lives.
  prometheus::Family<prometheus::Counter>* connsStarted = nullptr;
  prometheus::Family<prometheus::Histogram>* handshakeDuration = nullptr;
  prometheus::Family<prometheus::Counter>* connsClosed = nullptr;
  prometheus::Family<prometheus::Histogram>* connDuration = nullptr;
  prometheus::Family<prometheus::Counter>* packetsSent = nullptr;
  prometheus::Family<prometheus::Counter>* packetsReceived = nullptr;

  // Indexed by client (1) or server (0).
  std::array<prometheus::Counter*, 2> started{};
  std::array<prometheus::Histogram*, 2> handshake{};
  std::array<prometheus::Histogram*, 2> duration{};
  // Indexed by PacketTypeIndex.
  std::array<prometheus::Counter*, kNumPacketTypes> sent{};
  std::array<prometheus::Counter*, kNumPacketTypes> received{};
};

std::string_view Dir(bool client) { return client ? "outgoing" : "incoming"; }

Families Register(prometheus::Registry& r) {
  Families f;
  try {
    f.connsStarted = &prometheus::BuildCounter()
                          .Name("corvane_connections_started_total")
                          .Help("Connections Started")
                          .Register(r);
    f.handshakeDuration = &prometheus::BuildHistogram()
                               .Name("corvane_handshake_duration_seconds")
                               .Help("Duration of the QUIC Handshake")
                               .Register(r);
    f.connsClosed = &prometheus::BuildCounter()
                         .Name("corvane_connections_closed_total")
                         .Help("Connections Closed")
                         .Register(r);
    f.connDuration = &prometheus::BuildHistogram()
                          .Name("corvane_connection_duration_seconds")
                          .Help("Duration of a Connection")
                          .Register(r);
    f.packetsSent =
        &prometheus::BuildCounter().Name("corvane_packets_sent_total").Help("Packets Sent").Register(r);
    f.packetsReceived =
        &prometheus::BuildCounter().Name("corvane_packets_received_total").Help("Packets Received").Register(r);

    // 35 bounds from 1 ms up to 0.001 * 1.3^34, about 7.48 s; slower handshakes land in +Inf.
    const auto handshakeBuckets = ExponentialBuckets(0.001, 1.3, 35);
    // 25 bounds from 62.5 ms up to 0.0625 * 2^24 = 1048576 s, about 12 days.
    const auto durationBuckets = ExponentialBuckets(0.0625, 2, 25);
    // Both directions are created whichever side the tracer is for, so the unused one is exported
    // with value 0 instead of being absent.
    for (int client = 0; client < 2; client++) {
      const prometheus::Labels dir{{"dir", std::string(Dir(client == 1))}};
      f.started[client] = &f.connsStarted->Add(dir);
      f.handshake[client] = &f.handshakeDuration->Add(dir, handshakeBuckets);
      f.duration[client] = &f.connDuration->Add(dir, durationBuckets);
    }
    for (int i = 0; i < kNumPacketTypes; i++) {
      const prometheus::Labels type{{"type", kPacketTypes[i]}};
      f.sent[i] = &f.packetsSent->Add(type);
      f.received[i] = &f.packetsReceived->Add(type);
    }
  } catch (const std::exception& e) {
    // A clash with a family of another kind or other labels: a programming error.
    Fatal("metrics", e.what());
  }
  return f;
}

// Gives the array slot for a long header. Version 0 decides first, whatever the type says, and a
// type outside the four cases counts as unknown.
PacketTypeIndex LongHeaderType(const wire::Header& h) {
  if (h.Version.value == 0) return kVN;
  switch (h.Type) {
    case protocol::PacketType::Initial: return kInitial;
    case protocol::PacketType::Handshake: return kHandshake;
    case protocol::PacketType::Retry: return kRetry;
    case protocol::PacketType::ZeroRTT: return kZeroRTT;
  }
  return kUnknown;
}

std::string Side(const char* kind, bool remote) { return std::string(kind) + (remote ? " (remote)" : " (local)"); }

// Maps a close error to the value of the "reason" label. As also finds an error wrapped inside
// another, so added context does not change the reason. An empty error and an unrecognized one
// both give "unknown".
std::string CloseReason(const vantle::util::Error& e, bool handshakeComplete) {
  if (!e) return "unknown";
  if (e.As<qerr::StatelessResetError>()) return "stateless_reset";
  if (e.As<qerr::HandshakeTimeoutError>()) return "handshake_timeout";
  // An idle timeout before the handshake completes is counted as a handshake timeout.
  if (e.As<qerr::IdleTimeoutError>()) return handshakeComplete ? "idle_timeout" : "handshake_timeout";
  if (auto* a = e.As<qerr::ApplicationError>()) return Side("application_error", a->Remote);
  if (auto* t = e.As<qerr::TransportError>()) {
    // QUIC sends this transport code in place of an application close while 1-RTT packets are not
    // yet usable, so it is counted with the application errors.
    if (t->ErrorCode == qerr::TransportErrorCode::ApplicationError) return Side("application_error", t->Remote);
    // Tested before the general case so that the TLS alert carried in the code stays out of the
    // label.
    if (qerr::IsCryptoError(t->ErrorCode)) return Side("crypto_error", t->Remote);
    // The peer's code is left out, so remote errors share one series whatever number arrives.
    // Local errors add the code's name.
    if (t->Remote) return "transport_error (remote)";
    return "transport_error (local): " + qerr::String(t->ErrorCode);
  }
  if (e.As<qerr::VersionNegotiationError>()) return "version_mismatch";
  return "unknown";
}

// The steady clock keeps durations unaffected by changes to the wall clock.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct State {
  // Stays at the clock's epoch until StartedConnection runs; a duration taken before that would be
  // meaningless.
  Clock::time_point start;
  bool handshakeComplete = false;
};

std::shared_ptr<logging::ConnectionTracer> newConnectionTracerWithRegisterer(prometheus::Registry& registry,
                                                                             bool isClient) {
  // Every tracer registers again: the registry (in its default merge mode) hands back
  // the families and members that already exist, so no cache can outlive a registry.
  auto f = std::make_shared<const Families>(Register(registry));
  const int d = isClient ? 1 : 0;
  const std::string dir(Dir(isClient));
  // Held by shared_ptr because std::function copies its captures: the three callbacks, and copies
  // of them, must see the same State.
  auto s = std::make_shared<State>();
  auto t = std::make_shared<logging::ConnectionTracer>();

  t->StartedConnection = [f, d, s](const logging::Addr&, const logging::Addr&, const protocol::ConnectionID&,
                                   const protocol::ConnectionID&) {
    s->start = Clock::now();
    f->started[d]->Increment();
  };
  t->ClosedConnection = [f, d, s, dir](const vantle::util::Error& e) {
    // Connections that fail during the handshake are counted as closed but give no duration
    // sample, so the histogram's count can be lower than the counter's.
    if (s->handshakeComplete) f->duration[d]->Observe(SecondsSince(s->start));
    // Add returns the existing member for these labels or creates it, so a reason first appears in
    // the export when a connection closes with it.
    f->connsClosed->Add({{"dir", dir}, {"reason", CloseReason(e, s->handshakeComplete)}}).Increment();
  };
  t->SentLongHeaderPacket = [f](const wire::ExtendedHeader& h, protocol::ByteCount, protocol::ECN,
                                const wire::AckFrame*, const logging::Frames&) {
    f->sent[LongHeaderType(h)]->Increment();
  };
  t->SentShortHeaderPacket = [f](const logging::ShortHeader&, protocol::ByteCount, protocol::ECN,
                                 const wire::AckFrame*, const logging::Frames&) { f->sent[kOneRTT]->Increment(); };
  t->ReceivedLongHeaderPacket = [f](const wire::ExtendedHeader& h, protocol::ByteCount, protocol::ECN,
                                    const logging::Frames&) { f->received[LongHeaderType(h)]->Increment(); };
  t->ReceivedShortHeaderPacket = [f](const logging::ShortHeader&, protocol::ByteCount, protocol::ECN,
                                     const logging::Frames&) { f->received[kOneRTT]->Increment(); };
  t->UpdatedKeyFromTLS = [f, d, s](protocol::EncryptionLevel l, protocol::Perspective p) {
    // The client's 1-RTT key: both sides install it when the handshake completes.
    if (l != protocol::EncryptionLevel::OneRTT || p != protocol::Perspective::Client) return;
    s->handshakeComplete = true;
    // Each report of this key adds a sample, so one handshake sample per connection depends on the
    // key being reported once.
    f->handshake[d]->Observe(SecondsSince(s->start));
  };
  t->PacketFramesUnread = true;  // packets are counted by type only
  return t;
}

}  // namespace

std::shared_ptr<logging::ConnectionTracer> NewClientConnectionTracerWithRegisterer(prometheus::Registry& registry) {
  return newConnectionTracerWithRegisterer(registry, true);
}

std::shared_ptr<logging::ConnectionTracer> NewServerConnectionTracerWithRegisterer(prometheus::Registry& registry) {
  return newConnectionTracerWithRegisterer(registry, false);
}

}  // namespace quic::metrics
