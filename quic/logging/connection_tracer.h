// ConnectionTracer: the record of 31 optional callbacks through which a connection
// reports what happens to it; Tracer: the transport-level record.
//
// Every callback may be empty and callers skip empty ones (the record itself may be
// absent). Callbacks run synchronously on the reporting task, normally the
// connection's; a record shared between connections protects its own state.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/header.h"
#include "quic/internal/wire/transport_parameters.h"
#include "quic/logging/types.h"

namespace quic::logging {

using Addr = sockaddr_storage;
using TimePoint = std::chrono::steady_clock::time_point;
using ByteCount = protocol::ByteCount;
using Frames = std::vector<Frame>;

struct ConnectionTracer {
  std::function<void(const Addr& local, const Addr& remote, const protocol::ConnectionID& src,
                     const protocol::ConnectionID& dest)>
      StartedConnection;
  std::function<void(protocol::Version chosen, const std::vector<protocol::Version>& client,
                     const std::vector<protocol::Version>& server)>
      NegotiatedVersion;
  std::function<void(const vantle::util::Error&)> ClosedConnection;
  std::function<void(const wire::TransportParameters&)> SentTransportParameters;
  std::function<void(const wire::TransportParameters&)> ReceivedTransportParameters;
  std::function<void(const wire::TransportParameters&)> RestoredTransportParameters;
  std::function<void(const wire::ExtendedHeader&, ByteCount size, protocol::ECN, const wire::AckFrame* ack,
                     const Frames&)>
      SentLongHeaderPacket;
  std::function<void(const ShortHeader&, ByteCount size, protocol::ECN, const wire::AckFrame* ack, const Frames&)>
      SentShortHeaderPacket;
  std::function<void(const protocol::ArbitraryLenConnectionID& dest, const protocol::ArbitraryLenConnectionID& src,
                     const std::vector<protocol::Version>&)>
      ReceivedVersionNegotiationPacket;
  std::function<void(const wire::Header&)> ReceivedRetry;
  std::function<void(const wire::ExtendedHeader&, ByteCount size, protocol::ECN, const Frames&)>
      ReceivedLongHeaderPacket;
  std::function<void(const ShortHeader&, ByteCount size, protocol::ECN, const Frames&)> ReceivedShortHeaderPacket;
  std::function<void(PacketType, ByteCount size)> BufferedPacket;
  std::function<void(PacketType, protocol::PacketNumber, ByteCount size, PacketDropReason)> DroppedPacket;
  std::function<void(const utils::RTTStats&, ByteCount cwnd, ByteCount bytesInFlight, int packetsInFlight)>
      UpdatedMetrics;
  std::function<void(protocol::EncryptionLevel, protocol::PacketNumber)> AcknowledgedPacket;
  std::function<void(protocol::EncryptionLevel, protocol::PacketNumber, PacketLossReason)> LostPacket;
  std::function<void(ByteCount mtu, bool done)> UpdatedMTU;
  std::function<void(CongestionState)> UpdatedCongestionState;
  std::function<void(uint32_t)> UpdatedPTOCount;
  std::function<void(protocol::EncryptionLevel, protocol::Perspective)> UpdatedKeyFromTLS;
  std::function<void(protocol::KeyPhase, bool remote)> UpdatedKey;
  std::function<void(protocol::EncryptionLevel)> DroppedEncryptionLevel;
  std::function<void(protocol::KeyPhase)> DroppedKey;
  std::function<void(TimerType, protocol::EncryptionLevel, TimePoint)> SetLossTimer;
  std::function<void(TimerType, protocol::EncryptionLevel)> LossTimerExpired;
  std::function<void()> LossTimerCanceled;
  std::function<void(ECNState, ECNStateTrigger)> ECNStateUpdated;
  std::function<void(std::string_view protocol)> ChoseALPN;
  std::function<void()> Close;
  std::function<void(std::string_view name, std::string_view msg)> Debug;
  // Set when the packet callbacks above read neither the ACK nor the frames they are
  // given (a record that only counts packets): they then get none, and the connection
  // builds no frame list per packet.
  bool PacketFramesUnread = false;
};

// One record that forwards every event to each of tracers, in list order, skipping
// members that leave the callback empty; every callback of the result is set, and its
// frames are unread when no member reads them. An empty list gives none; a list of one
// gives that record itself.
std::shared_ptr<ConnectionTracer> NewMultiplexedConnectionTracer(
    std::vector<std::shared_ptr<ConnectionTracer>> tracers);

// The transport-level record (packets outside any connection).
struct Tracer {
  std::function<void(const Addr& remote, const wire::Header&, ByteCount size, const Frames&)> SentPacket;
  std::function<void(const Addr& remote, const protocol::ArbitraryLenConnectionID& dest,
                     const protocol::ArbitraryLenConnectionID& src, const std::vector<protocol::Version>&)>
      SentVersionNegotiationPacket;
  std::function<void(const Addr& remote, PacketType, ByteCount size, PacketDropReason)> DroppedPacket;
  std::function<void(std::string_view name, std::string_view msg)> Debug;
  std::function<void()> Close;
};

}  // namespace quic::logging
