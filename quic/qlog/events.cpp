/*
 * Turns connection events into the JSON fields of a qlog trace. An event's Name gives the event
 * name and its Encode writes the data fields, so the caller needs an object open on the JSONWriter
 * before Encode runs. Encode methods lean on shared helpers: the text functions map enums to log
 * strings, EncodePacketHeader and EncodeShortHeader write headers, and EncodeFrame writes one
 * frame object. Separate conversion functions turn wire headers, socket addresses and encryption
 * levels into the types that events hold. Nothing here keeps mutable state between calls; what an
 * event prints depends on its own members alone.
 */
#include "quic/qlog/events.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <cstring>
#include <type_traits>
#include <variant>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/invariant.h"

namespace quic::qlog {
namespace {

using logging::PacketType;

// Expects the 16-byte address form that ToUDPAddr builds, where an IPv4 address occupies the last
// four bytes. That is why the IPv4 branch starts at offset 12 while the IPv6 branch reads from
// offset 0.
std::string IPText(const UDPAddr& a) {
  // INET6_ADDRSTRLEN is the larger of the two text sizes, so one buffer serves both families.
  // Zeroing it means a failed conversion that writes nothing yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.IsV4) {
    inet_ntop(AF_INET, a.IP.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, a.IP.data(), buf, sizeof buf);
  }
  return buf;
}

// Decides whether a key phase is logged. QUIC key updates apply only to 1-RTT keys, so a phase
// number has no meaning for the others.
bool IsOneRTTKey(KeyType k) { return k == KeyType::Server1RTT || k == KeyType::Client1RTT; }

// Writes the versions in list order as hex strings. An empty list still yields the key with an
// empty array, so a caller that wants no key has to test for emptiness first, as
// EventVersionNegotiated does.
void EncodeVersions(JSONWriter& w, std::string_view key, const std::vector<protocol::Version>& vs) {
  w.Key(key);
  w.BeginArray();
  for (auto v : vs) w.String(VersionText(v));
  w.EndArray();
}

// Logs a delta rather than a full snapshot. With a null last every metric listed here is written;
// otherwise only those that differ. For example, if the congestion window stays at 12000 while
// bytes in flight goes from 0 to 1200, only bytes_in_flight appears. Equal snapshots write
// nothing.
void EncodeMetrics(JSONWriter& w, const Metrics* last, const Metrics& cur) {
  // The null test has to come first because it short-circuits the dereference of last. The
  // parameter is auto so that one lambda accepts member pointers of differing field types. A new
  // metric needs its own line below or its changes go unlogged.
  auto changed = [&](auto field) { return last == nullptr || last->*field != cur.*field; };
  if (changed(&Metrics::MinRTT)) w.MillisecondsKey("min_rtt", cur.MinRTT);
  if (changed(&Metrics::SmoothedRTT)) w.MillisecondsKey("smoothed_rtt", cur.SmoothedRTT);
  if (changed(&Metrics::LatestRTT)) w.MillisecondsKey("latest_rtt", cur.LatestRTT);
  if (changed(&Metrics::RTTVariance)) w.MillisecondsKey("rtt_variance", cur.RTTVariance);
  if (changed(&Metrics::CongestionWindow)) w.IntKey("congestion_window", cur.CongestionWindow);
  if (changed(&Metrics::BytesInFlight)) w.IntKey("bytes_in_flight", cur.BytesInFlight);
  if (changed(&Metrics::PacketsInFlight)) w.IntKey("packets_in_flight", cur.PacketsInFlight);
}

// Writes into the frame object that EncodeFrame has already opened, so it neither begins nor ends
// an object itself.
void EncodeAck(JSONWriter& w, const wire::AckFrame& f) {
  w.StringKey("frame_type", "ack");
  // count() drops the duration's unit, so the tick of DelayTime has to match the unit the writer's
  // millisecond helper takes.
  w.MillisecondsKeyOmitEmpty("ack_delay", f.DelayTime.count());
  w.Key("acked_ranges");
  w.BeginArray();
  for (const auto& r : f.AckRanges) {
    w.BeginArray();
    w.Int(r.Smallest);
    // A range covering one packet is written with a single element: 5 to 5 becomes [5], while 1 to
    // 3 becomes [1,3]. Readers must accept both lengths.
    if (r.Smallest != r.Largest) w.Int(r.Largest);
    w.EndArray();
  }
  w.EndArray();
  // The three counters are written as a group once one of them is nonzero, so a logged zero is a
  // real count. With ECT0 at 4 and the others at 0, the output has ect0 4, ect1 0 and ce 0.
  if (f.ECT0 != 0 || f.ECT1 != 0 || f.ECNCE != 0) {
    w.UintKey("ect0", f.ECT0);
    w.UintKey("ect1", f.ECT1);
    w.UintKey("ce", f.ECNCE);
  }
}

void EncodeStreamType(JSONWriter& w, protocol::StreamType t) { w.StringKey("stream_type", StreamTypeText(t)); }

}  // namespace

// Like the other enum-to-text functions here, this returns a view of a string literal, which stays
// valid for the whole program. The switch has no default, so compilers can warn when an enumerator
// is not handled; a value outside the enum reaches the fallback text after the switch.
std::string_view PacketTypeText(PacketType t) {
  switch (t) {
    case PacketType::Initial: return "initial";
    case PacketType::Handshake: return "handshake";
    case PacketType::Retry: return "retry";
    case PacketType::ZeroRTT: return "0RTT";
    case PacketType::VersionNegotiation: return "version_negotiation";
    case PacketType::OneRTT: return "1RTT";
    case PacketType::StatelessReset: return "stateless_reset";
    case PacketType::NotDetermined: return "";
  }
  return "unknown packet type";
}

std::string_view ECNText(protocol::ECN e) {
  switch (e) {
    // The empty text marks that there is no ECN information; EventPacket passes it to the
    // omit-empty writer so that the field can be left out.
    case protocol::ECN::Unsupported: return "";
    case protocol::ECN::NotECT: return "Not-ECT";
    case protocol::ECN::ECT1: return "ECT(1)";
    case protocol::ECN::ECT0: return "ECT(0)";
    case protocol::ECN::CE: return "CE";
  }
  return "unknown ECN";
}

std::string_view OwnerText(Owner o) {
  switch (o) {
    case Owner::Local: return "local";
    case Owner::Remote: return "remote";
  }
  return "unknown owner";
}

std::string_view KeyTypeText(KeyType k) {
  switch (k) {
    case KeyType::ServerInitial: return "server_initial_secret";
    case KeyType::ClientInitial: return "client_initial_secret";
    case KeyType::ServerHandshake: return "server_handshake_secret";
    case KeyType::ClientHandshake: return "client_handshake_secret";
    case KeyType::Server0RTT: return "server_0rtt_secret";
    case KeyType::Client0RTT: return "client_0rtt_secret";
    case KeyType::Server1RTT: return "server_1rtt_secret";
    case KeyType::Client1RTT: return "client_1rtt_secret";
    // None shares the fallback text with out-of-range values, so EncLevelToKeyType's result for an
    // unrecognised level prints as an unknown key type.
    case KeyType::None: break;
  }
  return "unknown key type";
}

std::string_view KeyUpdateTriggerText(KeyUpdateTrigger t) {
  switch (t) {
    case KeyUpdateTrigger::TLS: return "tls";
    case KeyUpdateTrigger::Remote: return "remote_update";
    case KeyUpdateTrigger::Local: return "local_update";
  }
  return "unknown key update trigger";
}

std::string_view LossReasonText(logging::PacketLossReason r) {
  switch (r) {
    case logging::PacketLossReason::ReorderingThreshold: return "reordering_threshold";
    case logging::PacketLossReason::TimeThreshold: return "time_threshold";
  }
  return "unknown loss reason";
}

// Looks the text up by the enumerator's numeric value, so the table order must follow the enum
// order: value 4 gives "protocol_violation" and value 10 gives "duplicate". Inserting an
// enumerator in the middle without changing the table would shift the later texts.
std::string_view DropReasonText(logging::PacketDropReason r) {
  static constexpr std::string_view kTexts[] = {
      "key_unavailable",  "unknown_connection_id", "header_parse_error", "payload_decrypt_error",
      "protocol_violation", "dos_prevention",      "unsupported_version", "unexpected_packet",
      "unexpected_source_connection_id", "unexpected_version", "duplicate"};
  // The unsigned cast also turns a negative value into a very large index, so the single
  // upper-bound test below covers both ends. The table has eleven entries, so 11 is the first
  // value to get the fallback.
  const auto i = static_cast<size_t>(r);
  return i < std::size(kTexts) ? kTexts[i] : "unknown packet drop reason";
}

std::string_view TimerTypeText(logging::TimerType t) {
  switch (t) {
    case logging::TimerType::ACK: return "ack";
    case logging::TimerType::PTO: return "pto";
    case logging::TimerType::PathProbe: return "path_probe";
  }
  return "unknown timer type";
}

std::string_view PacketNumberSpaceText(protocol::EncryptionLevel l) {
  switch (l) {
    case protocol::EncryptionLevel::Initial: return "initial";
    case protocol::EncryptionLevel::Handshake: return "handshake";
    // 0-RTT and 1-RTT packets share one packet number space in QUIC, so both levels map to the
    // same name.
    case protocol::EncryptionLevel::ZeroRTT:
    case protocol::EncryptionLevel::OneRTT: return "application_data";
  }
  return "unknown encryption level";
}

std::string_view CongestionStateText(logging::CongestionState s) {
  switch (s) {
    case logging::CongestionState::SlowStart: return "slow_start";
    case logging::CongestionState::CongestionAvoidance: return "congestion_avoidance";
    case logging::CongestionState::Recovery: return "recovery";
    case logging::CongestionState::ApplicationLimited: return "application_limited";
  }
  return "unknown congestion state";
}

std::string_view ECNStateText(logging::ECNState s) {
  switch (s) {
    case logging::ECNState::Testing: return "testing";
    // This is a genuine validation state with its own text, distinct from the "unknown ECN state"
    // fallback for values outside the enum.
    case logging::ECNState::Unknown: return "unknown";
    case logging::ECNState::Failed: return "failed";
    case logging::ECNState::Capable: return "capable";
  }
  return "unknown ECN state";
}

std::string_view ECNStateTriggerText(logging::ECNStateTrigger t) {
  using T = logging::ECNStateTrigger;
  switch (t) {
    // No trigger gives an empty text, which EventECNStateUpdated hands to the omit-empty writer.
    case T::None: return "";
    case T::ACKWithoutECNMarks: return "ACK doesn't contain ECN marks";
    case T::DecreasedECNCounts: return "ACK decreases ECN counts";
    case T::LostAllTestingPackets: return "all ECN testing packets declared lost";
    case T::MoreECNCountsThanSent: return "ACK contains more ECN counts than ECN-marked packets sent";
    case T::TooFewECNCounts: return "ACK contains fewer new ECN counts than acknowledged ECN-marked packets";
    case T::ECNMangled: return "ECN mangling detected";
  }
  return "unknown ECN state trigger";
}

std::string_view StreamTypeText(protocol::StreamType t) {
  switch (t) {
    case protocol::StreamType::Uni: return "unidirectional";
    case protocol::StreamType::Bidi: return "bidirectional";
  }
  return "unknown stream type";
}

// Indexes the names by transport error code, so positions must match the code numbers: 0x0a gives
// "protocol_violation" and 0x10, the last entry, gives "no_viable_path". Larger codes, including
// the TLS alert range starting at 0x100, give an empty view, which callers can test to tell that
// no name exists.
std::string_view TransportErrorName(uint64_t code) {
  static constexpr std::string_view kNames[] = {
      "no_error",           "internal_error",     "connection_refused",        "flow_control_error",
      "stream_limit_error", "stream_state_error", "final_size_error",          "frame_encoding_error",
      "transport_parameter_error", "connection_id_limit_error", "protocol_violation", "invalid_token",
      "application_error",  "crypto_buffer_exceeded", "key_update_error",      "aead_limit_reached",
      "no_viable_path"};
  return code < std::size(kNames) ? kNames[code] : std::string_view();
}

// Lowercase hex without a prefix or padding: version 1 becomes "1" and 0x6b3343cf becomes
// "6b3343cf".
std::string VersionText(protocol::Version v) { return fmt::format("{:x}", v.value); }

// Emits two lowercase digits per byte, high nibble first, keeping leading zeros: the bytes 0x0f
// 0xa0 give "0fa0". An empty span gives an empty string. The length is known in advance, so the
// buffer is reserved once.
std::string HexText(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xf]);
  }
  return s;
}

// Picks the key name from the level and from the side passed as perspective; a 1-RTT level with
// the server perspective gives Server1RTT. An unrecognised level yields None instead of ending in
// Fatal as PacketTypeFromEncryptionLevel does.
KeyType EncLevelToKeyType(protocol::EncryptionLevel l, protocol::Perspective p) {
  const bool server = p == protocol::Perspective::Server;
  switch (l) {
    case protocol::EncryptionLevel::Initial: return server ? KeyType::ServerInitial : KeyType::ClientInitial;
    case protocol::EncryptionLevel::Handshake: return server ? KeyType::ServerHandshake : KeyType::ClientHandshake;
    case protocol::EncryptionLevel::ZeroRTT: return server ? KeyType::Server0RTT : KeyType::Client0RTT;
    case protocol::EncryptionLevel::OneRTT: return server ? KeyType::Server1RTT : KeyType::Client1RTT;
  }
  return KeyType::None;
}

PacketType PacketTypeFromEncryptionLevel(protocol::EncryptionLevel l) {
  switch (l) {
    case protocol::EncryptionLevel::Initial: return PacketType::Initial;
    case protocol::EncryptionLevel::Handshake: return PacketType::Handshake;
    case protocol::EncryptionLevel::ZeroRTT: return PacketType::ZeroRTT;
    case protocol::EncryptionLevel::OneRTT: return PacketType::OneRTT;
  }
  // There is no packet type to return for a value outside the enum, so this path relies on Fatal
  // not returning.
  Fatal("qlog", "unknown encryption level");
}

// Builds the loggable form of a long header. The packet number and key phase are not set here,
// because wire::Header is handled as the part without them; TransformLongHeader adds both.
PacketHeader TransformHeader(const wire::Header& h) {
  PacketHeader p;
  // Version 0 on the wire identifies a Version Negotiation packet, whose type bits carry no
  // meaning. The version must therefore be tested before the type is looked at.
  if (h.Version.value == 0) {
    p.PacketType = PacketType::VersionNegotiation;
  } else {
    switch (h.Type) {
      case protocol::PacketType::Initial: p.PacketType = PacketType::Initial; break;
      case protocol::PacketType::Retry: p.PacketType = PacketType::Retry; break;
      case protocol::PacketType::Handshake: p.PacketType = PacketType::Handshake; break;
      case protocol::PacketType::ZeroRTT: p.PacketType = PacketType::ZeroRTT; break;
      default: p.PacketType = PacketType::NotDetermined;
    }
  }
  p.SrcConnectionID = h.SrcConnectionID;
  p.DestConnectionID = h.DestConnectionID;
  p.Version = h.Version;
  p.Token = h.Token;
  return p;
}

PacketHeader TransformLongHeader(const wire::ExtendedHeader& h) {
  // The common fields come from the base conversion, so a field added to TransformHeader shows up
  // in both results. The two assignments that follow have to come after it, since it returns a
  // fresh header.
  PacketHeader p = TransformHeader(h);
  p.PacketNumber = h.PacketNumber;
  p.KeyPhaseBit = h.KeyPhase;
  return p;
}

ShortHeaderRecord TransformShortHeader(const logging::ShortHeader& h) {
  // The values are matched by position, so this order has to agree with the declaration of
  // ShortHeaderRecord.
  return {h.DestConnectionID, h.PacketNumber, h.KeyPhase};
}

// Writes fields into an object the caller has opened. Which fields appear depends on the packet
// type and on what is set, so a header taken from TransformHeader and one from TransformLongHeader
// can go through the same code.
void EncodePacketHeader(JSONWriter& w, const PacketHeader& h) {
  w.StringKey("packet_type", PacketTypeText(h.PacketType));
  // Retry packets carry no packet number in QUIC, so a number stored in the header would be
  // misleading in the log.
  if (h.PacketType != PacketType::Retry) w.IntKey("packet_number", h.PacketNumber);
  if (h.Version.value != 0) w.StringKey("version", VersionText(h.Version));
  // A 1-RTT packet uses a short header, which has no source connection ID; even a zero length
  // would suggest a field that is not on the wire.
  if (h.PacketType != PacketType::OneRTT) {
    // The length is written even when it is 0, while the ID itself is written only when it has
    // bytes. A logged scil of 0 without scid thus means an empty ID, not a lost field.
    w.IntKey("scil", h.SrcConnectionID.Len());
    if (h.SrcConnectionID.Len() != 0) w.StringKey("scid", h.SrcConnectionID.String());
  }
  w.IntKey("dcil", h.DestConnectionID.Len());
  if (h.DestConnectionID.Len() != 0) w.StringKey("dcid", h.DestConnectionID.String());
  // A phase that is neither Zero nor One writes no field at all, unlike EncodeShortHeader, which
  // writes "undefined" in that case.
  if (h.KeyPhaseBit == protocol::KeyPhaseBit::Zero) w.StringKey("key_phase_bit", "0");
  if (h.KeyPhaseBit == protocol::KeyPhaseBit::One) w.StringKey("key_phase_bit", "1");
  if (!h.Token.empty()) {
    w.Key("token");
    w.BeginObject();
    w.StringKey("data", HexText(h.Token));
    w.EndObject();
  }
}

// Unlike the long form, this writes no ID length, so an empty destination ID leaves no trace in
// the output. The receiver of a short header has to know the ID length already, as the packet does
// not carry it.
void EncodeShortHeader(JSONWriter& w, const ShortHeaderRecord& h) {
  w.StringKey("packet_type", "1RTT");
  if (h.DestConnectionID.Len() != 0) w.StringKey("dcid", h.DestConnectionID.String());
  w.IntKey("packet_number", h.PacketNumber);
  const char* kp = h.KeyPhaseBit == protocol::KeyPhaseBit::Zero  ? "0"
                   : h.KeyPhaseBit == protocol::KeyPhaseBit::One ? "1"
                                                                 : "undefined";
  w.StringKey("key_phase_bit", kp);
}

// Writes one complete JSON object, so it can be called repeatedly inside an open array, as
// EventPacket does. The branch is chosen at compile time for each type in the variant, and each
// branch begins with frame_type so that readers can tell how to interpret the rest.
void EncodeFrame(JSONWriter& w, const logging::Frame& frame) {
  w.BeginObject();
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, wire::PingFrame>) {
          w.StringKey("frame_type", "ping");
        } else if constexpr (std::is_same_v<F, wire::AckFrame>) {
          EncodeAck(w, f);
        } else if constexpr (std::is_same_v<F, wire::ResetStreamFrame>) {
          w.StringKey("frame_type", "reset_stream");
          w.IntKey("stream_id", f.StreamID);
          w.UintKey("error_code", f.ErrorCode);
          w.IntKey("final_size", f.FinalSize);
        } else if constexpr (std::is_same_v<F, wire::StopSendingFrame>) {
          w.StringKey("frame_type", "stop_sending");
          w.IntKey("stream_id", f.StreamID);
          w.UintKey("error_code", f.ErrorCode);
        } else if constexpr (std::is_same_v<F, logging::CryptoFrame>) {
          // Only the position and size of the data are logged, not the bytes; the stream and
          // datagram branches do likewise with their payloads.
          w.StringKey("frame_type", "crypto");
          w.IntKey("offset", f.Offset);
          w.IntKey("length", f.Length);
        } else if constexpr (std::is_same_v<F, wire::NewTokenFrame>) {
          w.StringKey("frame_type", "new_token");
          w.Key("token");
          w.BeginObject();
          w.StringKey("data", HexText(f.Token));
          w.EndObject();
        } else if constexpr (std::is_same_v<F, logging::StreamFrame>) {
          w.StringKey("frame_type", "stream");
          w.IntKey("stream_id", f.StreamID);
          w.IntKey("offset", f.Offset);
          w.IntKey("length", f.Length);
          // Written only when set, so a missing fin means that this frame does not end the stream.
          if (f.Fin) w.BoolKey("fin", true);
        } else if constexpr (std::is_same_v<F, wire::MaxDataFrame>) {
          w.StringKey("frame_type", "max_data");
          w.IntKey("maximum", f.MaximumData);
        } else if constexpr (std::is_same_v<F, wire::MaxStreamDataFrame>) {
          w.StringKey("frame_type", "max_stream_data");
          w.IntKey("stream_id", f.StreamID);
          w.IntKey("maximum", f.MaximumStreamData);
        } else if constexpr (std::is_same_v<F, wire::MaxStreamsFrame>) {
          w.StringKey("frame_type", "max_streams");
          EncodeStreamType(w, f.Type);
          w.IntKey("maximum", f.MaxStreamNum);
        } else if constexpr (std::is_same_v<F, wire::DataBlockedFrame>) {
          w.StringKey("frame_type", "data_blocked");
          // The blocked frames report the limit that stopped the sender, hence the key "limit";
          // the MAX frames use "maximum" for the limit being granted.
          w.IntKey("limit", f.MaximumData);
        } else if constexpr (std::is_same_v<F, wire::StreamDataBlockedFrame>) {
          w.StringKey("frame_type", "stream_data_blocked");
          w.IntKey("stream_id", f.StreamID);
          w.IntKey("limit", f.MaximumStreamData);
        } else if constexpr (std::is_same_v<F, wire::StreamsBlockedFrame>) {
          w.StringKey("frame_type", "streams_blocked");
          EncodeStreamType(w, f.Type);
          w.IntKey("limit", f.StreamLimit);
        } else if constexpr (std::is_same_v<F, wire::NewConnectionIDFrame>) {
          w.StringKey("frame_type", "new_connection_id");
          w.UintKey("sequence_number", f.SequenceNumber);
          w.UintKey("retire_prior_to", f.RetirePriorTo);
          w.IntKey("length", f.ConnectionID.Len());
          w.StringKey("connection_id", f.ConnectionID.String());
          w.StringKey("stateless_reset_token", HexText(f.StatelessResetToken));
        } else if constexpr (std::is_same_v<F, wire::RetireConnectionIDFrame>) {
          w.StringKey("frame_type", "retire_connection_id");
          w.UintKey("sequence_number", f.SequenceNumber);
        } else if constexpr (std::is_same_v<F, wire::PathChallengeFrame>) {
          w.StringKey("frame_type", "path_challenge");
          w.StringKey("data", HexText(f.Data));
        } else if constexpr (std::is_same_v<F, wire::PathResponseFrame>) {
          w.StringKey("frame_type", "path_response");
          w.StringKey("data", HexText(f.Data));
        } else if constexpr (std::is_same_v<F, wire::ConnectionCloseFrame>) {
          w.StringKey("frame_type", "connection_close");
          w.StringKey("error_space", f.IsApplicationError ? "application" : "transport");
          // A code with a known name is logged as text and another as a number, so error_code can
          // have either JSON type: 0x0a becomes "protocol_violation", while 0x12a becomes 298.
          if (auto name = TransportErrorName(f.ErrorCode); !name.empty()) {
            w.StringKey("error_code", name);
          } else {
            w.UintKey("error_code", f.ErrorCode);
          }
          // Repeats the code as a number in both cases, so a reader can get the value without
          // mapping names back.
          w.UintKey("raw_error_code", f.ErrorCode);
          w.StringKey("reason", f.ReasonPhrase);
        } else if constexpr (std::is_same_v<F, wire::HandshakeDoneFrame>) {
          w.StringKey("frame_type", "handshake_done");
        } else if constexpr (std::is_same_v<F, logging::DatagramFrame>) {
          w.StringKey("frame_type", "datagram");
          w.IntKey("length", f.Length);
        } else {
          // The condition depends on F, so it is evaluated only if this branch is instantiated.
          // Adding a type to the frame variant without a branch above stops the build instead of
          // dropping the frame silently at run time.
          static_assert(sizeof(F) == 0, "unknown frame type");
        }
      },
      frame);
  w.EndObject();
}

// Converts a socket address to the 16-byte form used in events, with the port in host byte order.
// Any family other than IPv4 or IPv6 gives nullopt, so callers must check before use.
std::optional<UDPAddr> ToUDPAddr(const logging::Addr& a) {
  UDPAddr u;
  if (a.ss_family == AF_INET) {
    sockaddr_in in;
    // Copying into a typed struct avoids reading the generic storage through a pointer of another
    // type, which would break the aliasing rules.
    std::memcpy(&in, &a, sizeof in);
    u.IsV4 = true;
    // The 0xff pair at bytes 10 and 11 is the IPv4-mapped prefix; the address itself follows at
    // bytes 12 to 15, where IPText reads it.
    u.IP[10] = u.IP[11] = 0xff;
    std::memcpy(u.IP.data() + 12, &in.sin_addr, 4);
    // Ports are big-endian in socket structures: the bytes 0x01 0xbb become 443.
    u.Port = ntohs(in.sin_port);
    return u;
  }
  if (a.ss_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &a, sizeof in6);
    std::memcpy(u.IP.data(), &in6.sin6_addr, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 peer seen through a dual-stack IPv6 socket arrives as ten zero bytes, two 0xff bytes
    // and the IPv4 address. Detecting that prefix makes it log as IPv4, just as if it had come
    // through an IPv4 socket.
    u.IsV4 = std::memcmp(u.IP.data(), kMapped, 12) == 0;
    u.Port = ntohs(in6.sin6_port);
    return u;
  }
  return std::nullopt;
}

// ---- events ----

std::string_view EventConnectionStarted::Name() const { return "connection_started"; }
// The logged version follows the source address alone, whereas each address is formatted by its
// own flag. An IPv4-mapped address counts as ipv4 here, because IsV4 is set for it in ToUDPAddr.
void EventConnectionStarted::Encode(JSONWriter& w) const {
  w.StringKey("ip_version", SrcAddr.IsV4 ? "ipv4" : "ipv6");
  w.StringKey("src_ip", IPText(SrcAddr));
  w.IntKey("src_port", SrcAddr.Port);
  w.StringKey("dst_ip", IPText(DestAddr));
  w.IntKey("dst_port", DestAddr.Port);
  w.StringKey("src_cid", SrcConnectionID.String());
  w.StringKey("dst_cid", DestConnectionID.String());
}

std::string_view EventVersionNegotiated::Name() const { return "version_information"; }
void EventVersionNegotiated::Encode(JSONWriter& w) const {
  // An empty version list leaves its key out entirely, while the chosen version is written in all
  // cases.
  if (!ClientVersions.empty()) EncodeVersions(w, "client_versions", ClientVersions);
  if (!ServerVersions.empty()) EncodeVersions(w, "server_versions", ServerVersions);
  w.StringKey("chosen_version", VersionText(ChosenVersion));
}

std::string_view EventConnectionClosed::Name() const { return "connection_closed"; }
// Tries the error kinds in order and writes fields for the first match only. An error that matches
// none of them adds no fields, so the event then has a name but no details.
void EventConnectionClosed::Encode(JSONWriter& w) const {
  if (E.As<qerr::StatelessResetError>()) {
    // The error kind alone fixes the owner for these cases: a stateless reset is sent by the peer,
    // while both timeouts are detected on this side. Application and transport errors can come
    // from either end, so they consult the Remote flag.
    w.StringKey("owner", "remote");
    w.StringKey("trigger", "stateless_reset");
  } else if (E.As<qerr::HandshakeTimeoutError>()) {
    w.StringKey("owner", "local");
    w.StringKey("trigger", "handshake_timeout");
  } else if (E.As<qerr::IdleTimeoutError>()) {
    w.StringKey("owner", "local");
    w.StringKey("trigger", "idle_timeout");
  } else if (auto* a = E.As<qerr::ApplicationError>()) {
    w.StringKey("owner", a->Remote ? "remote" : "local");
    // Application error codes are defined by the protocol running over QUIC, so there is no table
    // to name them and the number is logged.
    w.UintKey("application_code", static_cast<uint64_t>(a->ErrorCode));
    w.StringKey("reason", a->ErrorMessage);
  } else if (auto* t = E.As<qerr::TransportError>()) {
    w.StringKey("owner", t->Remote ? "remote" : "local");
    w.StringKey("connection_code", TransportErrorName(static_cast<uint64_t>(t->ErrorCode)));
    w.StringKey("reason", t->ErrorMessage);
  } else if (E.As<qerr::VersionNegotiationError>()) {
    w.StringKey("trigger", "version_mismatch");
  }
}

void EventPacket::Encode(JSONWriter& w) const {
  w.Key("header");
  w.BeginObject();
  // The two header forms are tested independently, but an event should hold just one: with both
  // set, keys such as packet_type would be written twice into the same object. With neither, the
  // header is an empty object.
  if (Long) EncodePacketHeader(w, *Long);
  if (Short) EncodeShortHeader(w, *Short);
  w.EndObject();
  w.Key("raw");
  w.BeginObject();
  w.IntKey("length", Length);
  w.IntKeyOmitEmpty("payload_length", PayloadLength);
  w.EndObject();
  w.Key("frames");
  w.BeginArray();
  // Frames keep their order in the vector, and a packet without recorded frames still gets an
  // empty array.
  for (const auto& f : Frames) EncodeFrame(w, f);
  w.EndArray();
  w.StringKeyOmitEmpty("ecn", ECNText(ECN));
}

// Shares its event name with other received packets; readers recognise a Retry by the packet_type
// in the header. EncodePacketHeader takes that from Header, so the type must be set to Retry there
// for the packet number to be left out.
std::string_view EventRetryReceived::Name() const { return "packet_received"; }
void EventRetryReceived::Encode(JSONWriter& w) const {
  w.Key("header");
  w.BeginObject();
  EncodePacketHeader(w, Header);
  w.EndObject();
}

std::string_view EventVersionNegotiationReceived::Name() const { return "packet_received"; }
void EventVersionNegotiationReceived::Encode(JSONWriter& w) const {
  w.Key("header");
  w.BeginObject();
  w.StringKey("packet_type", "version_negotiation");
  w.IntKey("scil", SrcConnectionID.Len());
  // A zero-length ID is written as a visible placeholder, with the length field beside it
  // confirming 0. EncodePacketHeader instead leaves the ID out in that case.
  w.StringKey("scid", SrcConnectionID.Len() == 0 ? std::string("(empty)") : HexText(SrcConnectionID.Bytes()));
  w.IntKey("dcil", DestConnectionID.Len());
  w.StringKey("dcid", DestConnectionID.Len() == 0 ? std::string("(empty)") : HexText(DestConnectionID.Bytes()));
  w.EndObject();
  // The version list sits beside the header object, not inside it, so the header has to be closed
  // first.
  EncodeVersions(w, "supported_versions", SupportedVersions);
}

std::string_view EventPacketBuffered::Name() const { return "packet_buffered"; }
void EventPacketBuffered::Encode(JSONWriter& w) const {
  w.Key("header");
  w.BeginObject();
  w.StringKey("packet_type", PacketTypeText(PacketType));
  w.EndObject();
  w.Key("raw");
  w.BeginObject();
  w.IntKey("length", PacketSize);
  w.EndObject();
  // The trigger is fixed because this event stands for a single cause: the packet waits for keys
  // that are not available yet.
  w.StringKey("trigger", "keys_unavailable");
}

std::string_view EventPacketDropped::Name() const { return "packet_dropped"; }
void EventPacketDropped::Encode(JSONWriter& w) const {
  w.Key("header");
  w.BeginObject();
  w.StringKey("packet_type", PacketTypeText(PacketType));
  // -1 stands for a number that is not known. Zero cannot play that role, since 0 is a valid
  // packet number and must be logged.
  if (PacketNumber != -1) w.IntKey("packet_number", PacketNumber);
  w.EndObject();
  w.Key("raw");
  w.BeginObject();
  w.IntKey("length", PacketSize);
  w.EndObject();
  w.StringKey("trigger", DropReasonText(Trigger));
}

std::string_view EventMTUUpdated::Name() const { return "mtu_updated"; }
void EventMTUUpdated::Encode(JSONWriter& w) const {
  w.IntKey("mtu", Mtu);
  w.BoolKey("done", Done);
}

std::string_view EventMetricsUpdated::Name() const { return "metrics_updated"; }
// Last may be null, which makes EncodeMetrics write the full set. Current is dereferenced without
// a test, so it must be set before the event is encoded.
void EventMetricsUpdated::Encode(JSONWriter& w) const { EncodeMetrics(w, Last.get(), *Current); }

std::string_view EventUpdatedPTO::Name() const { return "metrics_updated"; }
// Uses the same event name as the metrics delta, with pto_count as its only field, so readers
// merge both kinds into one set of metrics.
void EventUpdatedPTO::Encode(JSONWriter& w) const { w.UintKey("pto_count", Value); }

std::string_view EventPacketLost::Name() const { return "packet_lost"; }
void EventPacketLost::Encode(JSONWriter& w) const {
  w.Key("header");
  w.BeginObject();
  w.StringKey("packet_type", PacketTypeText(PacketType));
  w.IntKey("packet_number", PacketNumber);
  w.EndObject();
  w.StringKey("trigger", LossReasonText(Trigger));
}

std::string_view EventKeyUpdated::Name() const { return "key_updated"; }
void EventKeyUpdated::Encode(JSONWriter& w) const {
  w.StringKey("trigger", KeyUpdateTriggerText(Trigger));
  w.StringKey("key_type", KeyTypeText(KeyType_));
  // The phase follows only for 1-RTT keys; an update of a handshake key, for instance, ends after
  // key_type.
  if (IsOneRTTKey(KeyType_)) w.UintKey("key_phase", KeyPhase);
}

std::string_view EventKeyDiscarded::Name() const { return "key_discarded"; }
void EventKeyDiscarded::Encode(JSONWriter& w) const {
  // Trigger and key phase exclude each other: a discarded handshake key logs trigger "tls" and no
  // phase, while a discarded 1-RTT key logs its phase and no trigger.
  if (!IsOneRTTKey(KeyType_)) w.StringKey("trigger", "tls");
  w.StringKey("key_type", KeyTypeText(KeyType_));
  if (IsOneRTTKey(KeyType_)) w.UintKey("key_phase", KeyPhase);
}

void EventTransportParameters::Encode(JSONWriter& w) const {
  // Restored parameters skip the owner and the handshake's connection IDs and reset token. These
  // belong to one particular connection, whereas the limits further down can be remembered for a
  // later one.
  if (!Restore) {
    w.StringKey("owner", OwnerText(Owner_));
    // QUIC allows only a server to send these three parameters. The reset token and the Retry ID
    // are optional, so each is tested before it is dereferenced.
    if (SentBy == protocol::Perspective::Server) {
      w.StringKey("original_destination_connection_id", OriginalDestinationConnectionID.String());
      if (StatelessResetToken) w.StringKey("stateless_reset_token", HexText(*StatelessResetToken));
      if (RetrySourceConnectionID) w.StringKey("retry_source_connection_id", RetrySourceConnectionID->String());
    }
    w.StringKey("initial_source_connection_id", InitialSourceConnectionID.String());
  }
  w.BoolKey("disable_active_migration", DisableActiveMigration);
  w.MillisecondsKeyOmitEmpty("max_idle_timeout", MaxIdleTimeout);
  w.IntKeyNullEmpty("max_udp_payload_size", MaxUDPPayloadSize);
  w.UintKeyOmitEmpty("ack_delay_exponent", AckDelayExponent);
  w.MillisecondsKeyOmitEmpty("max_ack_delay", MaxAckDelay);
  w.UintKeyOmitEmpty("active_connection_id_limit", ActiveConnectionIDLimit);
  w.IntKeyOmitEmpty("initial_max_data", InitialMaxData);
  w.IntKeyOmitEmpty("initial_max_stream_data_bidi_local", InitialMaxStreamDataBidiLocal);
  w.IntKeyOmitEmpty("initial_max_stream_data_bidi_remote", InitialMaxStreamDataBidiRemote);
  w.IntKeyOmitEmpty("initial_max_stream_data_uni", InitialMaxStreamDataUni);
  w.IntKeyOmitEmpty("initial_max_streams_bidi", InitialMaxStreamsBidi);
  w.IntKeyOmitEmpty("initial_max_streams_uni", InitialMaxStreamsUni);
  if (PreferredAddress) {
    const auto& p = *PreferredAddress;
    char v4[INET_ADDRSTRLEN] = {}, v6[INET6_ADDRSTRLEN] = {};
    // The four IPv4 bytes are read from the start of their own field here, unlike in UDPAddr,
    // where they sit at offset 12. That is why IPText is not used for this address.
    inet_ntop(AF_INET, p.IPv4.data(), v4, sizeof v4);
    inet_ntop(AF_INET6, p.IPv6.data(), v6, sizeof v6);
    w.Key("preferred_address");
    w.BeginObject();
    w.StringKey("ip_v4", v4);
    w.IntKey("port_v4", p.IPv4Port);
    w.StringKey("ip_v6", v6);
    w.IntKey("port_v6", p.IPv6Port);
    w.StringKey("connection_id", p.ConnectionID.String());
    w.StringKey("stateless_reset_token", HexText(p.StatelessResetToken));
    w.EndObject();
  }
  // -1 means the parameter was absent. The omit-empty writer would not fit, because 0 is an
  // explicit value that has to stay distinguishable from absence.
  if (MaxDatagramFrameSize != -1) w.IntKey("max_datagram_frame_size", MaxDatagramFrameSize);
}

std::string_view EventLossTimerSet::Name() const { return "loss_timer_updated"; }
// Set, expired and cancelled timers share one event name, and event_type tells them apart. Only
// this variant has a delta, since the other two describe a timer that is no longer running.
void EventLossTimerSet::Encode(JSONWriter& w) const {
  w.StringKey("event_type", "set");
  w.StringKey("timer_type", TimerTypeText(TimerType));
  w.StringKey("packet_number_space", PacketNumberSpaceText(EncLevel));
  w.MillisecondsKey("delta", Delta);
}

std::string_view EventLossTimerExpired::Name() const { return "loss_timer_updated"; }
void EventLossTimerExpired::Encode(JSONWriter& w) const {
  w.StringKey("event_type", "expired");
  w.StringKey("timer_type", TimerTypeText(TimerType));
  w.StringKey("packet_number_space", PacketNumberSpaceText(EncLevel));
}

std::string_view EventLossTimerCanceled::Name() const { return "loss_timer_updated"; }
// Neither the timer type nor the packet number space is recorded, so a reader has to take the
// timer from the preceding events.
void EventLossTimerCanceled::Encode(JSONWriter& w) const { w.StringKey("event_type", "cancelled"); }

std::string_view EventCongestionStateUpdated::Name() const { return "congestion_state_updated"; }
void EventCongestionStateUpdated::Encode(JSONWriter& w) const { w.StringKey("new", CongestionStateText(State)); }

std::string_view EventECNStateUpdated::Name() const { return "ecn_state_updated"; }
void EventECNStateUpdated::Encode(JSONWriter& w) const {
  w.StringKey("new", ECNStateText(State));
  w.StringKeyOmitEmpty("trigger", ECNStateTriggerText(Trigger));
}

std::string_view EventALPNInformation::Name() const { return "alpn_information"; }
void EventALPNInformation::Encode(JSONWriter& w) const { w.StringKey("chosen_alpn", ChosenALPN); }

}  // namespace quic::qlog
