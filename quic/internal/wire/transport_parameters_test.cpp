/*
 * Checks transport-parameter encoding and decoding from the outside: records are marshalled and
 * read back, and hand-built extension bodies are fed to the decoder to pin its exact error texts.
 * Entries splits a body into id/value pairs, while Encode and Num build one from such pairs, which
 * lets a test produce bodies that Marshal would not write. FullServerRecord supplies a record in
 * which each field differs from its default, so a field lost on the way shows up in a comparison.
 * The tests share no state, but several reuse one record across steps, so the order of statements
 * inside them matters.
 */
#include "quic/internal/wire/transport_parameters.h"

#include <gtest/gtest.h>

#include "quic/internal/qerr/errors.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

using namespace std::chrono_literals;
using protocol::Perspective;
using Bytes = std::vector<uint8_t>;
using vantle::util::Status;

// One parameter as it stands on the wire. The length is not stored: Encode derives it from
// value.size(), and Entries uses it to cut the value out.
struct Entry {
  uint64_t id;
  Bytes value;
};

// The entries of an extension body, in order.
std::vector<Entry> Entries(const Bytes& b) {
  std::vector<Entry> out;
  // A view into b that shrinks from the front as ids, lengths and values are consumed; the values
  // are copied out, so the result outlives b.
  std::span<const uint8_t> rest(b);
  while (!rest.empty()) {
    // The parse results are dereferenced without a check, so this helper is for well-formed bodies
    // such as Marshal's output, not for the malformed ones built below.
    auto id = quicvarint::Parse(rest);
    rest = rest.subspan(static_cast<size_t>(id->len));
    auto len = quicvarint::Parse(rest);
    rest = rest.subspan(static_cast<size_t>(len->len));
    out.push_back({id->value, Bytes(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(len->value))});
    rest = rest.subspan(static_cast<size_t>(len->value));
  }
  return out;
}

// Gives the value bytes of a numeric parameter. The varint picks its own width: 1 becomes the
// single byte 01, while 1199 (0x4af) becomes 44 af.
Bytes Num(uint64_t v) {
  Bytes b;
  quicvarint::Append(b, v);
  return b;
}

// Writes the entries exactly in the order given, with no grease, sorting or duplicate check, so
// {0x04, Num(1)} becomes 04 01 01 and a repeated id stays repeated. The error cases depend on
// this.
Bytes Encode(const std::vector<Entry>& entries) {
  Bytes b;
  for (const auto& e : entries) {
    quicvarint::Append(b, e.id);
    quicvarint::Append(b, e.value.size());
    b.insert(b.end(), e.value.begin(), e.value.end());
  }
  return b;
}

TransportParameters FullServerRecord() {
  TransportParameters p;
  p.InitialMaxStreamDataBidiLocal = 1 << 20;
  p.InitialMaxStreamDataBidiRemote = 2 << 20;
  p.InitialMaxStreamDataUni = 3 << 20;
  p.InitialMaxData = 15 << 20;
  // Each value must survive a round trip unchanged: delays are whole milliseconds, the idle
  // timeout lies above the 5 s floor and the payload size above the minimum of 1200.
  p.MaxAckDelay = 26ms;
  p.AckDelayExponent = 4;
  p.DisableActiveMigration = true;
  p.MaxUDPPayloadSize = 1452;
  p.MaxUniStreamNum = 100;
  p.MaxBidiStreamNum = 1000;
  p.MaxIdleTimeout = 30s;
  const uint8_t cid[] = {1, 2, 3, 4};
  const uint8_t cid2[] = {5, 6, 7, 8, 9};
  p.OriginalDestinationConnectionID = protocol::ParseConnectionID(cid);
  p.InitialSourceConnectionID = protocol::ParseConnectionID(cid2);
  p.RetrySourceConnectionID = protocol::ConnectionID();  // present but empty
  p.StatelessResetToken = protocol::StatelessResetToken{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  PreferredAddress pa;
  pa.IPv4 = {192, 0, 2, 1};
  pa.IPv4Port = 4433;
  pa.IPv6[15] = 1;
  pa.IPv6Port = 4434;
  pa.ConnectionID = protocol::ParseConnectionID(cid);
  pa.StatelessResetToken.fill(0x77);
  p.PreferredAddress = pa;
  p.ActiveConnectionIDLimit = 8;
  p.MaxDatagramFrameSize = 1200;
  return p;
}

TEST(TransportParameters, RoundTripServerRecord) {
  TransportParameters p = FullServerRecord();
  TransportParameters back;
  ASSERT_TRUE(back.Unmarshal(p.Marshal(Perspective::Server), Perspective::Server).ok());
  // The defaulted comparison covers each member, so a newly added field is checked here only once
  // FullServerRecord gives it a non-default value.
  EXPECT_EQ(back, p);
}

TEST(TransportParameters, TwoEncodingsDifferOnlyInGrease) {
  TransportParameters p = FullServerRecord();
  std::vector<Entry> a, b;
  // The grease length is random in 0..15; draw until the two differ.
  for (int i = 0; i < 50; ++i) {
    a = Entries(p.Marshal(Perspective::Server));
    b = Entries(p.Marshal(Perspective::Server));
    // Entry 0 is the grease parameter. One pair of draws may coincide, for example when both
    // values are empty and the ids match, hence the repeated attempts.
    if (a[0].id != b[0].id || a[0].value != b[0].value) break;
  }
  // Must stop the test on a mismatch, since the loops below index both lists by the same position.
  ASSERT_EQ(a.size(), b.size());
  for (const auto* e : {&a, &b}) {
    // Reserved ids have the form 31 * N + 27, such as 27, 58 or 89.
    EXPECT_EQ((*e)[0].id % 31, 27u);
    EXPECT_LE((*e)[0].value.size(), 15u);
  }
  EXPECT_TRUE(a[0].id != b[0].id || a[0].value != b[0].value);
  // Starts at 1 to skip the grease; everything after it must be the same in order and content.
  for (size_t i = 1; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id);
    EXPECT_EQ(a[i].value, b[i].value);
  }
}

TEST(TransportParameters, ClientLeavesOutServerOnlyParameters) {
  // The server-only fields are set in this record, so their absence below comes from the
  // perspective and not from empty fields. The random grease id cannot upset the checks, as none
  // of these ids leaves remainder 27 when divided by 31.
  TransportParameters p = FullServerRecord();
  for (const auto& e : Entries(p.Marshal(Perspective::Client))) {
    EXPECT_NE(e.id, 0x00u);
    EXPECT_NE(e.id, 0x02u);
    EXPECT_NE(e.id, 0x0du);
    EXPECT_NE(e.id, 0x10u);
  }
}

TEST(TransportParameters, DefaultsAreNotWrittenAndReadBack) {
  TransportParameters p;  // 25 ms, exponent 3, limit 2
  for (const auto& e : Entries(p.Marshal(Perspective::Client))) {
    EXPECT_NE(e.id, 0x0bu);
    EXPECT_NE(e.id, 0x0au);
    EXPECT_NE(e.id, 0x0eu);
    EXPECT_NE(e.id, 0x20u);
  }
  TransportParameters back;
  // Success also shows that an empty initial source connection ID is still written, because a body
  // without that parameter is refused.
  ASSERT_TRUE(back.Unmarshal(p.Marshal(Perspective::Client), Perspective::Client).ok());
  EXPECT_EQ(back.MaxAckDelay, 25ms);
  EXPECT_EQ(back.AckDelayExponent, 3);
  EXPECT_EQ(back.ActiveConnectionIDLimit, 2u);
  EXPECT_EQ(back.MaxDatagramFrameSize, -1);
  EXPECT_EQ(back.MaxUDPPayloadSize, protocol::kMaxByteCount);  // absent reads as 2^62 - 1
  EXPECT_EQ(back.MaxIdleTimeout, 5s);                          // 0 reads as 5 s
}

TEST(TransportParameters, IdleTimeoutFloorAndHugeValues) {
  // Zero length still counts as present; without this parameter the decoding would fail before the
  // timeout could be compared.
  const Bytes iscid = {};
  // The last pair covers overflow: 2^62 - 1 milliseconds does not fit into 64-bit nanoseconds, so
  // the result saturates at the largest duration instead of wrapping.
  for (auto [ms, want] : std::vector<std::pair<uint64_t, std::chrono::nanoseconds>>{
           {0, 5s}, {4999, 5s}, {10000, 10s}, {quicvarint::Max, std::chrono::nanoseconds::max()}}) {
    TransportParameters p;
    ASSERT_TRUE(p.Unmarshal(Encode({{0x01, Num(ms)}, {0x0f, iscid}}), Perspective::Client).ok());
    EXPECT_EQ(p.MaxIdleTimeout, want) << ms;
  }
}

TEST(TransportParameters, ErrorTexts) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    Perspective sentBy;
    std::string want;
  };
  const Bytes odcid = {1, 2, 3, 4};
  // The parameters required from a peer: isc from both sides, od from a server as well. Cases add
  // them so that the intended error is not hidden by a missing-parameter one.
  const Entry isc{0x0f, {}};
  const Entry od{0x00, odcid};
  // The fixed part is two addresses with their ports, 24 bytes. With the length byte and the
  // 16-byte token this body has 41 bytes, so the zero ID length is its only flaw.
  Bytes pa0(4 + 2 + 16 + 2, 0);
  pa0.push_back(0);  // connection-ID length 0
  pa0.resize(pa0.size() + 16, 0);
  // 24 + 1 + 4 + 16 = 45 bytes make a complete structure; the extra byte gives the declared 46
  // against 45 read.
  Bytes paLong(4 + 2 + 16 + 2, 0);
  paLong.push_back(4);
  paLong.insert(paLong.end(), {1, 2, 3, 4});
  paLong.resize(paLong.size() + 16, 0);
  paLong.push_back(0xee);  // one byte more than the structure
  // Some cases also pin the order of checks. Cut-short values are reported although isc is absent,
  // and a missing isc is reported before a duplicate. In the inconsistent-length case the varint
  // 05 fills one of two declared bytes, whereas the lone 40 announces a two-byte varint and stands
  // last, so no byte follows it.
  const std::vector<Case> cases = {
      {"odcid from client", {od, isc}, Perspective::Client, "client sent an original_destination_connection_id"},
      {"reset token from client", {{0x02, Bytes(16)}, isc}, Perspective::Client, "client sent a stateless_reset_token"},
      {"preferred address from client", {{0x0d, Bytes(41)}, isc}, Perspective::Client,
       "client sent a preferred_address"},
      {"retry scid from client", {{0x10, {}}, isc}, Perspective::Client, "client sent a retry_source_connection_id"},
      {"odcid too long", {{0x00, Bytes(21)}, isc}, Perspective::Server, "invalid Connection ID length"},
      {"iscid too long", {{0x0f, Bytes(21)}}, Perspective::Client, "invalid Connection ID length"},
      {"reset token length", {od, {0x02, Bytes(15)}, isc}, Perspective::Server,
       "wrong length for stateless_reset_token: 15 (expected 16)"},
      {"disable migration not empty", {{0x0c, {1}}, isc}, Perspective::Client,
       "wrong length for disable_active_migration: 1 (expected empty)"},
      {"udp payload 1199", {{0x03, Num(1199)}, isc}, Perspective::Client,
       "invalid value for max_udp_payload_size: 1199 (minimum 1200)"},
      {"bidi streams", {{0x08, Num((uint64_t{1} << 60) + 1)}, isc}, Perspective::Client,
       "initial_max_streams_bidi too large: 1152921504606846977 (maximum 1152921504606846976)"},
      {"uni streams", {{0x09, Num((uint64_t{1} << 60) + 1)}, isc}, Perspective::Client,
       "initial_max_streams_uni too large: 1152921504606846977 (maximum 1152921504606846976)"},
      {"ack delay exponent", {{0x0a, Num(21)}, isc}, Perspective::Client,
       "invalid value for ack_delay_exponent: 21 (maximum 20)"},
      {"max ack delay", {{0x0b, Num(16384)}, isc}, Perspective::Client,
       "invalid value for max_ack_delay: 16384ms (maximum 16383ms)"},
      {"cid limit", {{0x0e, Num(1)}, isc}, Perspective::Client,
       "invalid value for active_connection_id_limit: 1 (minimum 2)"},
      {"inconsistent length", {{0x04, {0x05, 0x00}}, isc}, Perspective::Client,
       "inconsistent transport parameter length for transport parameter 0x4"},
      {"numeric cut short", {{0x04, {0x40}}}, Perspective::Client,
       "error while reading transport parameter 4: unexpected EOF"},
      {"preferred address zero cid", {od, {0x0d, pa0}, isc}, Perspective::Server, "invalid connection ID length: 0"},
      {"preferred address too long", {od, {0x0d, paLong}, isc}, Perspective::Server,
       "expected preferred_address to be 46 long, read 45 bytes"},
      {"preferred address short", {od, {0x0d, Bytes(20)}}, Perspective::Server, "EOF"},
      {"missing odcid", {isc}, Perspective::Server, "missing original_destination_connection_id"},
      {"missing iscid beats duplicate", {{0x1b, {}}, {0x1b, {}}}, Perspective::Client,
       "missing initial_source_connection_id"},
      {"duplicate unknown", {{0x3a, {}}, isc, {0x3a, {1}}}, Perspective::Client,
       "received duplicate transport parameter 0x3a"},
      {"duplicate known", {isc, {0x04, Num(1)}, {0x04, Num(2)}}, Perspective::Client,
       "received duplicate transport parameter 0x4"},
  };
  for (const auto& c : cases) {
    TransportParameters p;
    Status st = p.Unmarshal(Encode(c.entries), c.sentBy);
    // The assertions guard the next steps: error() is read only after a failure, and te is
    // dereferenced only once the error is known to be a TransportError.
    ASSERT_FALSE(st.ok()) << c.name;
    const auto* te = st.error().As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << c.name;
    EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::TransportParameterError) << c.name;
    EXPECT_EQ(te->ErrorMessage, c.want) << c.name;
  }
  // A declared length beyond the end of the extension.
  Bytes cut = {0x04, 0x05, 0x01};
  TransportParameters p;
  EXPECT_EQ(p.Unmarshal(cut, Perspective::Client).error().As<qerr::TransportError>()->ErrorMessage,
            "remaining length (1) smaller than parameter length (5)");
  // Accepted edge values.
  EXPECT_TRUE(p.Unmarshal(Encode({{0x03, Num(1200)}, isc}), Perspective::Client).ok());
  EXPECT_TRUE(p.Unmarshal(Encode({isc}), Perspective::Client).ok());  // no odcid needed from a client
  EXPECT_TRUE(p.Unmarshal(Encode({{0x20, Num(0)}, isc}), Perspective::Client).ok());
  // Zero is a value the peer sent and must stay distinct from -1, which means the parameter was
  // absent.
  EXPECT_EQ(p.MaxDatagramFrameSize, 0);
}

TEST(TransportParameters, SessionTicketForm) {
  TransportParameters p = FullServerRecord();
  // A byte already in the buffer shows that the ticket form is appended and does not clear what is
  // there; the reader is then given the bytes after it.
  Bytes b = {0xff};
  p.MarshalForSessionTicket(b);
  TransportParameters back;
  ASSERT_TRUE(back.UnmarshalFromSessionTicket(std::span<const uint8_t>(b).subspan(1)).ok());
  EXPECT_EQ(back.InitialMaxData, p.InitialMaxData);
  EXPECT_EQ(back.InitialMaxStreamDataUni, p.InitialMaxStreamDataUni);
  EXPECT_EQ(back.MaxBidiStreamNum, p.MaxBidiStreamNum);
  EXPECT_EQ(back.ActiveConnectionIDLimit, 8u);
  EXPECT_EQ(back.MaxDatagramFrameSize, 1200);
  // The source record holds 1452, so this field is not carried over, and its absence is not turned
  // into 2^62 - 1 as Unmarshal does.
  EXPECT_EQ(back.MaxUDPPayloadSize, 0);  // stays 0 in this form
  // A lone version number is enough, because the version is rejected before any parameter is read.
  Bytes v2 = {0x02};
  Status st = back.UnmarshalFromSessionTicket(v2);
  EXPECT_EQ(st.error().Message(), "unknown transport parameter marshaling version: 2");
  EXPECT_EQ(st.error().As<qerr::TransportError>(), nullptr);  // plain errors here
}

TEST(TransportParameters, ZeroRTTComparisons) {
  TransportParameters saved, cur;
  saved.MaxDatagramFrameSize = 1200;
  cur.MaxDatagramFrameSize = -1;
  // DATAGRAM support that the saved record had may not disappear, neither for sending 0-RTT data
  // nor for the later update.
  EXPECT_FALSE(cur.ValidFor0RTT(saved));
  EXPECT_FALSE(cur.ValidForUpdate(saved));
  saved.MaxDatagramFrameSize = -1;
  EXPECT_TRUE(cur.ValidFor0RTT(saved));
  // Raising the limit from 4 to 8 separates the two checks: 0-RTT refuses the changed limit, while
  // an update accepts the increase.
  saved.ActiveConnectionIDLimit = 4;
  cur.ActiveConnectionIDLimit = 8;
  EXPECT_FALSE(cur.ValidFor0RTT(saved));
  EXPECT_TRUE(cur.ValidForUpdate(saved));
  // Makes the limits equal again, so that the next refusal comes from InitialMaxData alone: 0 now
  // against 100 saved.
  cur.ActiveConnectionIDLimit = 4;
  saved.InitialMaxData = 100;
  EXPECT_FALSE(cur.ValidFor0RTT(saved));
  cur.InitialMaxData = 100;
  EXPECT_TRUE(cur.ValidFor0RTT(saved));
}

TEST(TransportParameters, TextFormLeavesTokenOut) {
  TransportParameters p = FullServerRecord();
  const std::string s = p.String();
  // The exact text fixes field order and formats, including "(empty)" for a retry ID that is
  // present without bytes. The preferred address, the migration flag and the UDP payload size are
  // set in the record but do not appear.
  EXPECT_EQ(s,
            "&wire.TransportParameters{OriginalDestinationConnectionID: 01020304, InitialSourceConnectionID: "
            "0506070809, RetrySourceConnectionID: (empty), InitialMaxStreamDataBidiLocal: 1048576, "
            "InitialMaxStreamDataBidiRemote: 2097152, InitialMaxStreamDataUni: 3145728, InitialMaxData: 15728640, "
            "MaxBidiStreamNum: 1000, MaxUniStreamNum: 100, MaxIdleTimeout: 30s, AckDelayExponent: 4, MaxAckDelay: "
            "26ms, ActiveConnectionIDLimit: 8, MaxDatagramFrameSize: 1200}");
  // Stands apart from the full comparison so that the token stays guarded when the expected text
  // is edited.
  EXPECT_EQ(s.find("StatelessResetToken"), std::string::npos);
}

}  // namespace
}  // namespace quic::wire
