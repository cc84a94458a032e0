/*
 * Merges several tracers into one record and converts wire frames and headers to their logging
 * forms. The merged record's callbacks share one constant list of members, which also keeps those
 * members alive. Member callbacks are looked up when an event fires, so one assigned after merging
 * is still reached.
 */
#include "quic/logging/connection_tracer.h"

#include "util/overloaded.h"

namespace quic::logging {

namespace {
using List = std::vector<std::shared_ptr<ConnectionTracer>>;

// The member pointer selects the same callback in each record. Arguments travel as const
// references, so no tracer can move a value away from the next one.
template <class Member, class... Args>
void Fan(const List& ts, Member m, const Args&... args) {
  for (const auto& t : ts) {
    const auto& cb = (*t).*m;
    if (cb) cb(args...);
  }
}
}  // namespace

std::shared_ptr<ConnectionTracer> NewMultiplexedConnectionTracer(List tracers) {
  if (tracers.empty()) return nullptr;
  if (tracers.size() == 1) return tracers.front();
  auto ts = std::make_shared<const List>(std::move(tracers));
  auto m = std::make_shared<ConnectionTracer>();
// A callback added to ConnectionTracer needs a line in this list too; otherwise the merged record
// leaves it empty and no member hears the event.
#define QUIC_FAN(Name) \
  m->Name = [ts](const auto&... args) { Fan(*ts, &ConnectionTracer::Name, args...); };
  QUIC_FAN(StartedConnection)
  QUIC_FAN(NegotiatedVersion)
  QUIC_FAN(ClosedConnection)
  QUIC_FAN(SentTransportParameters)
  QUIC_FAN(ReceivedTransportParameters)
  QUIC_FAN(RestoredTransportParameters)
  QUIC_FAN(SentLongHeaderPacket)
  QUIC_FAN(SentShortHeaderPacket)
  QUIC_FAN(ReceivedVersionNegotiationPacket)
  QUIC_FAN(ReceivedRetry)
  QUIC_FAN(ReceivedLongHeaderPacket)
  QUIC_FAN(ReceivedShortHeaderPacket)
  QUIC_FAN(BufferedPacket)
  QUIC_FAN(DroppedPacket)
  QUIC_FAN(UpdatedMetrics)
  QUIC_FAN(AcknowledgedPacket)
  QUIC_FAN(LostPacket)
  QUIC_FAN(UpdatedMTU)
  QUIC_FAN(UpdatedCongestionState)
  QUIC_FAN(UpdatedPTOCount)
  QUIC_FAN(UpdatedKeyFromTLS)
  QUIC_FAN(UpdatedKey)
  QUIC_FAN(DroppedEncryptionLevel)
  QUIC_FAN(DroppedKey)
  QUIC_FAN(SetLossTimer)
  QUIC_FAN(LossTimerExpired)
  QUIC_FAN(LossTimerCanceled)
  QUIC_FAN(ECNStateUpdated)
  QUIC_FAN(ChoseALPN)
  QUIC_FAN(Close)
  QUIC_FAN(Debug)
#undef QUIC_FAN
  m->PacketFramesUnread = true;
  // Worked out once, here: unlike the callbacks, a member's flag changed later has no effect on
  // the merged record.
  for (const auto& t : *ts) m->PacketFramesUnread = m->PacketFramesUnread && t->PacketFramesUnread;
  return m;
}

Frame ToLoggedFrame(const wire::Frame& f) {
  // The typed lambdas win over the generic one, which passes the remaining frames through
  // unchanged. The ACK alternative is a pointer and is dereferenced, so it must not be null.
  return std::visit(vantle::util::Overloaded{
                        [](const std::monostate&) -> Frame { return wire::PingFrame{}; },
                        [](wire::AckFrame* a) -> Frame { return *a; },
                        [](const wire::StreamFramePtr& s) -> Frame {
                          return StreamFrame{s->StreamID, s->Offset, s->DataLen(), s->Fin};
                        },
                        [](const wire::CryptoFrame& c) -> Frame {
                          return CryptoFrame{c.Offset, static_cast<int64_t>(c.Data.size())};
                        },
                        [](const wire::DatagramFrame& d) -> Frame {
                          return DatagramFrame{static_cast<int64_t>(d.Size())};
                        },
                        [](const auto& x) -> Frame { return x; },
                    },
                    f);
}

PacketType PacketTypeFromHeader(const wire::Header& h) {
  // Checked before the type, which is ignored when the version is 0.
  if (h.Version.value == 0) return PacketType::VersionNegotiation;
  switch (h.Type) {
    case protocol::PacketType::Initial: return PacketType::Initial;
    case protocol::PacketType::Retry: return PacketType::Retry;
    case protocol::PacketType::Handshake: return PacketType::Handshake;
    case protocol::PacketType::ZeroRTT: return PacketType::ZeroRTT;
  }
  return PacketType::NotDetermined;
}

}  // namespace quic::logging
