// The qlog event records and the JSON forms of headers, frames and enumerations.
// Internal to quic_qlog. Records are built by the connection tracer, queued once and
// then read only by the writer thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/logging/connection_tracer.h"
#include "quic/logging/types.h"
#include "quic/qlog/writer.h"

namespace quic::qlog {

using Nanos = int64_t;

enum class Owner : uint8_t { Local = 0, Remote = 1 };
enum class KeyType : uint8_t {
  None = 0,
  ServerInitial = 1,
  ClientInitial,
  ServerHandshake,
  ClientHandshake,
  Server0RTT,
  Client0RTT,
  Server1RTT,
  Client1RTT,
};
enum class KeyUpdateTrigger : uint8_t { TLS = 0, Remote = 1, Local = 2 };

// Enumeration texts.
std::string_view PacketTypeText(logging::PacketType t);
std::string_view ECNText(protocol::ECN e);  // "" for not reported
std::string_view OwnerText(Owner o);
std::string_view KeyTypeText(KeyType k);
std::string_view KeyUpdateTriggerText(KeyUpdateTrigger t);
std::string_view LossReasonText(logging::PacketLossReason r);
std::string_view DropReasonText(logging::PacketDropReason r);
std::string_view TimerTypeText(logging::TimerType t);
std::string_view PacketNumberSpaceText(protocol::EncryptionLevel l);
std::string_view CongestionStateText(logging::CongestionState s);
std::string_view ECNStateText(logging::ECNState s);
std::string_view ECNStateTriggerText(logging::ECNStateTrigger t);  // "" for none
std::string_view StreamTypeText(protocol::StreamType t);
std::string_view TransportErrorName(uint64_t code);  // "" when the code has no name
std::string VersionText(protocol::Version v);
std::string HexText(std::span<const uint8_t> b);

KeyType EncLevelToKeyType(protocol::EncryptionLevel l, protocol::Perspective p);
// Aborts with "unknown encryption level" for a level outside the four.
logging::PacketType PacketTypeFromEncryptionLevel(protocol::EncryptionLevel l);

struct PacketHeader {
  logging::PacketType PacketType = logging::PacketType::NotDetermined;
  protocol::KeyPhaseBit KeyPhaseBit = protocol::KeyPhaseBit::Undefined;
  protocol::PacketNumber PacketNumber = 0;
  protocol::Version Version;
  protocol::ConnectionID SrcConnectionID;
  protocol::ConnectionID DestConnectionID;
  std::vector<uint8_t> Token;  // empty: none
};
struct ShortHeaderRecord {
  protocol::ConnectionID DestConnectionID;
  protocol::PacketNumber PacketNumber = 0;
  protocol::KeyPhaseBit KeyPhaseBit = protocol::KeyPhaseBit::Undefined;
};

PacketHeader TransformLongHeader(const wire::ExtendedHeader& h);
PacketHeader TransformHeader(const wire::Header& h);
ShortHeaderRecord TransformShortHeader(const logging::ShortHeader& h);

void EncodePacketHeader(JSONWriter& w, const PacketHeader& h);
void EncodeShortHeader(JSONWriter& w, const ShortHeaderRecord& h);
// One frame object; aborts with "unknown frame type" for a kind outside the table.
void EncodeFrame(JSONWriter& w, const logging::Frame& f);

struct Metrics {
  Nanos MinRTT = 0, SmoothedRTT = 0, LatestRTT = 0, RTTVariance = 0;
  protocol::ByteCount CongestionWindow = 0, BytesInFlight = 0;
  int PacketsInFlight = 0;
};

struct UDPAddr {
  std::array<uint8_t, 16> IP{};  // IPv4 as IPv4-mapped IPv6
  bool IsV4 = false;
  uint16_t Port = 0;
};
// The IP and port of an AF_INET/AF_INET6 address; none for any other family.
std::optional<UDPAddr> ToUDPAddr(const logging::Addr& a);

#define QLOG_EVENT(NAME, CAT)                                             \
  struct NAME final : EventDetails {                                      \
    Category category() const override { return Category::CAT; }          \
    std::string_view Name() const override;                               \
    void Encode(JSONWriter& w) const override;

QLOG_EVENT(EventConnectionStarted, Transport)
  UDPAddr SrcAddr, DestAddr;
  protocol::ConnectionID SrcConnectionID, DestConnectionID;
};
QLOG_EVENT(EventVersionNegotiated, Transport)
  std::vector<protocol::Version> ClientVersions, ServerVersions;
  protocol::Version ChosenVersion;
};
QLOG_EVENT(EventConnectionClosed, Transport)
  vantle::util::Error E;
};
struct EventPacket : EventDetails {
  Category category() const override { return Category::Transport; }
  void Encode(JSONWriter& w) const override;
  std::optional<PacketHeader> Long;
  std::optional<ShortHeaderRecord> Short;
  protocol::ByteCount Length = 0;
  protocol::ByteCount PayloadLength = 0;
  logging::Frames Frames;
  protocol::ECN ECN = protocol::ECN::Unsupported;
};
struct EventPacketSent final : EventPacket {
  std::string_view Name() const override { return "packet_sent"; }
};
struct EventPacketReceived final : EventPacket {
  std::string_view Name() const override { return "packet_received"; }
};
QLOG_EVENT(EventRetryReceived, Transport)
  PacketHeader Header;
};
QLOG_EVENT(EventVersionNegotiationReceived, Transport)
  protocol::ArbitraryLenConnectionID SrcConnectionID, DestConnectionID;
  std::vector<protocol::Version> SupportedVersions;
};
QLOG_EVENT(EventPacketBuffered, Transport)
  logging::PacketType PacketType{};
  protocol::ByteCount PacketSize = 0;
};
QLOG_EVENT(EventPacketDropped, Transport)
  logging::PacketType PacketType{};
  protocol::ByteCount PacketSize = 0;
  protocol::PacketNumber PacketNumber = -1;
  logging::PacketDropReason Trigger{};
};
QLOG_EVENT(EventMTUUpdated, Recovery)
  protocol::ByteCount Mtu = 0;
  bool Done = false;
};
QLOG_EVENT(EventMetricsUpdated, Recovery)
  std::shared_ptr<const Metrics> Last;
  std::shared_ptr<const Metrics> Current;
};
QLOG_EVENT(EventUpdatedPTO, Recovery)
  uint32_t Value = 0;
};
QLOG_EVENT(EventPacketLost, Recovery)
  logging::PacketType PacketType{};
  protocol::PacketNumber PacketNumber = 0;
  logging::PacketLossReason Trigger{};
};
QLOG_EVENT(EventKeyUpdated, Security)
  KeyUpdateTrigger Trigger{};
  KeyType KeyType_{};
  uint64_t KeyPhase = 0;
};
QLOG_EVENT(EventKeyDiscarded, Security)
  KeyType KeyType_{};
  uint64_t KeyPhase = 0;
};
struct EventTransportParameters final : EventDetails {
  Category category() const override { return Category::Transport; }
  std::string_view Name() const override { return Restore ? "parameters_restored" : "parameters_set"; }
  void Encode(JSONWriter& w) const override;
  bool Restore = false;
  Owner Owner_ = Owner::Local;
  protocol::Perspective SentBy = protocol::Perspective::Client;
  protocol::ConnectionID OriginalDestinationConnectionID, InitialSourceConnectionID;
  std::optional<protocol::ConnectionID> RetrySourceConnectionID;
  std::optional<protocol::StatelessResetToken> StatelessResetToken;
  bool DisableActiveMigration = false;
  Nanos MaxIdleTimeout = 0;
  protocol::ByteCount MaxUDPPayloadSize = 0;
  uint8_t AckDelayExponent = 0;
  Nanos MaxAckDelay = 0;
  uint64_t ActiveConnectionIDLimit = 0;
  protocol::ByteCount InitialMaxData = 0, InitialMaxStreamDataBidiLocal = 0, InitialMaxStreamDataBidiRemote = 0,
                      InitialMaxStreamDataUni = 0;
  int64_t InitialMaxStreamsBidi = 0, InitialMaxStreamsUni = 0;
  std::optional<wire::PreferredAddress> PreferredAddress;
  protocol::ByteCount MaxDatagramFrameSize = -1;
};
QLOG_EVENT(EventLossTimerSet, Recovery)
  logging::TimerType TimerType{};
  protocol::EncryptionLevel EncLevel{};
  Nanos Delta = 0;
};
QLOG_EVENT(EventLossTimerExpired, Recovery)
  logging::TimerType TimerType{};
  protocol::EncryptionLevel EncLevel{};
};
QLOG_EVENT(EventLossTimerCanceled, Recovery)
};
QLOG_EVENT(EventCongestionStateUpdated, Recovery)
  logging::CongestionState State{};
};
QLOG_EVENT(EventECNStateUpdated, Recovery)
  logging::ECNState State{};
  logging::ECNStateTrigger Trigger{};
};
struct EventGeneric final : EventDetails {
  Category category() const override { return Category::Transport; }
  std::string_view Name() const override { return name; }
  void Encode(JSONWriter& w) const override { w.StringKey("details", msg); }
  std::string name, msg;
};
QLOG_EVENT(EventALPNInformation, Transport)
  std::string ChosenALPN;
};

#undef QLOG_EVENT

}  // namespace quic::qlog
