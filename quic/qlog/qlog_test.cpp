/*
 * Checks qlog output from single values up to whole traces. The format tests encode records
 * directly and compare exact text, while the tracer tests raise callbacks, parse the resulting
 * sequence and compare fields. The writer tests use outputs that fail or block to check error
 * handling and the queue limit. Outputs belong to the writer, so a test keeps a shared State to
 * see what was written. The writer thread fills that State, so tests read it only after Close() or
 * after the writer or tracer is gone.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "util/testing/log_capture.h"
#include "platform/testing/temp_root.h"
#include "quic/internal/qerr/errors.h"
#include "quic/qlog/events.h"
#include "quic/qlog/json_writer.h"
#include "quic/qlog/qlog.h"
#include "quic/qlog/writer.h"

namespace quic::qlog {
namespace {

using namespace std::chrono_literals;
using protocol::ParseConnectionID;

// ParseConnectionID is given contiguous bytes, so the list is copied into a vector first.
protocol::ConnectionID CID(std::initializer_list<uint8_t> b) {
  std::vector<uint8_t> v(b);
  return ParseConnectionID(v);
}

// Collects everything written; can fail writes after the first n.
class MemoryOutput final : public Output {
 public:
  // Held by shared_ptr because the output is handed over to the writer and may be destroyed before
  // the test looks at the results.
  struct State {
    std::mutex mu;
    std::string data;
    int writes = 0;
    int failAfter = -1;  // writes allowed before failing; -1 never fails
    bool closed = false;
    int closeCalls = 0;
  };
  explicit MemoryOutput(std::shared_ptr<State> s) : s_(std::move(s)) {}
  vantle::util::Status Write(std::span<const uint8_t> b) override {
    std::lock_guard<std::mutex> lk(s_->mu);
    // The test comes before the increment, so writes counts successes only. With failAfter = 2,
    // calls one and two pass and each later call fails.
    if (s_->failAfter >= 0 && s_->writes >= s_->failAfter) return vantle::util::Error::New("disk full");
    s_->writes++;
    s_->data.append(reinterpret_cast<const char*>(b.data()), b.size());
    return vantle::util::OkStatus();
  }
  vantle::util::Status Close() override {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->closed = true;
    s_->closeCalls++;
    return vantle::util::OkStatus();
  }

 private:
  std::shared_ptr<State> s_;
};

// Encode writes only the members of the data object, so the braces have to be supplied here.
// Without them the first key would stand outside any container.
template <class E>
std::string Data(const E& e) {
  JSONWriter w;
  w.BeginObject();
  e.Encode(w);
  w.EndObject();
  return w.str();
}

TEST(QlogFormat, NumbersAndEscapes) {
  // Values are nanoseconds divided by 1e6: 1500 gives 0.0015, and 1 gives 0.000001 where a shorter
  // form would use an exponent. The last entry checks that a large whole number gets no decimal
  // point.
  const std::pair<int64_t, const char*> ms[] = {
      {1500, "0.0015"}, {2'000'000, "2"}, {1000, "0.001"}, {2'500'000, "2.5"},
      {0, "0"},         {-1'500'000, "-1.5"}, {1, "0.000001"}, {123'456'789'000'000'000, "123456789000"},
  };
  for (auto [ns, want] : ms) EXPECT_EQ(FormatMilliseconds(ns), want) << ns;
  EXPECT_EQ(FormatFloat(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloat(0.1), "0.1");

  // The string with a zero byte needs its explicit length, or it would end at that byte. The last
  // entry shows that 0x7f, UTF-8 bytes and the slash are not escaped.
  const std::pair<std::string, const char*> esc[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x0b", "\"\\u000b\""},
      {"\x7f\xc3\xa9/", "\"\x7f\xc3\xa9/\""},
  };
  for (const auto& [in, want] : esc) {
    std::string out;
    AppendEscaped(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(QlogFormat, HeaderRecordGolden) {
  Trace tr;
  tr.VantagePoint = protocol::Perspective::Client;
  tr.ODCID = CID({0xde, 0xad, 0xbe, 0xef});
  // The time is not a whole number of milliseconds: 1'700'000'000'123'250'000 ns must appear as
  // 1700000000123.25, so the fraction has to survive.
  tr.ReferenceWall = std::chrono::system_clock::time_point(1'700'000'000'123'250'000ns);
  tr.ReferenceMono = std::chrono::steady_clock::now();
  // The code version is part of the expected text. Skipping leaves the whole test, so the trace
  // without events below is not checked in such a build either.
  if (CodeVersion() != "(devel)") GTEST_SKIP() << "golden bytes assume a build without a recorded version";
  EXPECT_EQ(EncodeHeader(tr),
            "{\"qlog_format\":\"JSON-SEQ\",\"qlog_version\":\"0.3\",\"title\":\"corvane qlog\","
            "\"configuration\":{\"code_version\":\"(devel)\"},\"trace\":{\"vantage_point\":{\"type\":\"client\"},"
            "\"common_fields\":{\"ODCID\":\"deadbeef\",\"group_id\":\"deadbeef\","
            "\"reference_time\":1700000000123.25,\"time_format\":\"relative\"}}}");

  // A trace without events is exactly the header record.
  auto st = std::make_shared<MemoryOutput::State>();
  tr.VantagePoint = protocol::Perspective::Server;
  {
    // The inner scope ends the writer before st is read.
    Writer w(std::make_unique<MemoryOutput>(st), tr);
    w.Run();
    w.Close();
  }
  // Framing of one record: the byte 0x1e in front, a newline behind.
  EXPECT_EQ(st->data, "\x1e" + EncodeHeader(tr) + "\n");
  EXPECT_NE(st->data.find("{\"type\":\"server\"}"), std::string::npos);
  EXPECT_TRUE(st->closed);
}

TEST(QlogFormat, EventRecordAndFrames) {
  EventMTUUpdated mtu;
  mtu.Mtu = 1400;
  mtu.Done = true;
  // The first argument is the time in nanoseconds, so 2'500'000 becomes 2.5. The name is the
  // category text and the event name joined by a colon.
  EXPECT_EQ(EncodeEvent(2'500'000, mtu), "{\"time\":2.5,\"name\":\"recovery:mtu_updated\",\"data\":{\"mtu\":1400,\"done\":true}}");

  wire::AckFrame ack;
  // A range whose two ends are equal is written with one number, so {5, 5} becomes [5] while {10,
  // 12} keeps both. A zero delay and zero ECN counts leave their keys out.
  ack.AckRanges = {{10, 12}, {5, 5}};
  JSONWriter w;
  EncodeFrame(w, logging::Frame(ack));
  EXPECT_EQ(w.str(), "{\"frame_type\":\"ack\",\"acked_ranges\":[[10,12],[5]]}");

  ack.DelayTime = 1500us;
  // One nonzero count is enough to bring out all three, so ect0 and ect1 appear as 0.
  ack.ECNCE = 2;
  JSONWriter w2;
  EncodeFrame(w2, logging::Frame(ack));
  EXPECT_EQ(w2.str(), "{\"frame_type\":\"ack\",\"ack_delay\":1.5,\"acked_ranges\":[[10,12],[5]],\"ect0\":0,\"ect1\":0,\"ce\":2}");

  // Code 0x123 is 291 and has no name, so error_code holds the number and equals raw_error_code.
  // An empty reason is still written.
  const std::pair<wire::ConnectionCloseFrame, const char*> closes[] = {
      {{true, 1, 0, "bye"},
       "{\"frame_type\":\"connection_close\",\"error_space\":\"application\",\"error_code\":\"internal_error\","
       "\"raw_error_code\":1,\"reason\":\"bye\"}"},
      {{false, 0x123, 0, ""},
       "{\"frame_type\":\"connection_close\",\"error_space\":\"transport\",\"error_code\":291,"
       "\"raw_error_code\":291,\"reason\":\"\"}"},
  };
  for (const auto& [f, want] : closes) {
    JSONWriter cw;
    EncodeFrame(cw, logging::Frame(f));
    EXPECT_EQ(cw.str(), want);
  }

  JSONWriter sw;
  EncodeFrame(sw, logging::Frame(logging::StreamFrame{4, 100, 50, true}));
  EXPECT_EQ(sw.str(), "{\"frame_type\":\"stream\",\"stream_id\":4,\"offset\":100,\"length\":50,\"fin\":true}");
}

TEST(QlogFormat, HeadersMetricsParametersAndCloseReasons) {
  // 1-RTT header without destination ID; version negotiation with empty IDs.
  JSONWriter w;
  w.BeginObject();
  // The empty destination ID leaves out dcid altogether, but an undefined key phase is written as
  // text.
  EncodeShortHeader(w, ShortHeaderRecord{{}, 7, protocol::KeyPhaseBit::Undefined});
  w.EndObject();
  EXPECT_EQ(w.str(), "{\"packet_type\":\"1RTT\",\"packet_number\":7,\"key_phase_bit\":\"undefined\"}");

  EventVersionNegotiationReceived vn;
  // Versions are lower-case hex without leading zeros, so version 1 is "1". Unlike in the other
  // headers, empty IDs here are spelled "(empty)".
  vn.SupportedVersions = {protocol::Version1, protocol::Version2};
  EXPECT_EQ(Data(vn),
            "{\"header\":{\"packet_type\":\"version_negotiation\",\"scil\":0,\"scid\":\"(empty)\",\"dcil\":0,"
            "\"dcid\":\"(empty)\"},\"supported_versions\":[\"1\",\"6b3343cf\"]}");

  PacketHeader lh;
  lh.PacketType = logging::PacketType::Initial;
  lh.PacketNumber = 3;
  lh.Version = protocol::Version1;
  // The source ID stays empty: scil is still written as 0, but scid is left out. The destination
  // ID has two bytes, giving dcil 2 and the text 0102.
  lh.DestConnectionID = CID({1, 2});
  lh.Token = {0xab};
  JSONWriter hw;
  hw.BeginObject();
  EncodePacketHeader(hw, lh);
  hw.EndObject();
  EXPECT_EQ(hw.str(), "{\"packet_type\":\"initial\",\"packet_number\":3,\"version\":\"1\",\"scil\":0,\"dcil\":2,"
                      "\"dcid\":\"0102\",\"token\":{\"data\":\"ab\"}}");

  // Metrics: all seven keys without a last record; equal values write nothing.
  auto m = std::make_shared<Metrics>(Metrics{1'000'000, 1'500'000, 2'000'000, 500'000, 12000, 1200, 1});
  // Last stays null, which stands for the first update of a connection. The times are in
  // nanoseconds, so 1'500'000 is written as 1.5.
  EventMetricsUpdated first;
  first.Current = m;
  EXPECT_EQ(Data(first), "{\"min_rtt\":1,\"smoothed_rtt\":1.5,\"latest_rtt\":2,\"rtt_variance\":0.5,"
                         "\"congestion_window\":12000,\"bytes_in_flight\":1200,\"packets_in_flight\":1}");
  EventMetricsUpdated same;
  same.Last = m;
  // A separate copy with equal contents, so the empty result shows that values are compared and
  // not pointers.
  same.Current = std::make_shared<Metrics>(*m);
  EXPECT_EQ(Data(same), "{}");
  auto changed = std::make_shared<Metrics>(*m);
  // A single field differs from Last, so a single key is expected.
  changed->CongestionWindow = 14000;
  same.Current = changed;
  EXPECT_EQ(Data(same), "{\"congestion_window\":14000}");

  // Transport parameters from a server: 0 payload size is null, no DATAGRAM limit no key.
  EventTransportParameters tp;
  // Fields left at zero, such as the idle timeout and the stream limits, must not appear. The same
  // holds for the unset retry ID. The acknowledgement delay of 25'000'000 ns becomes 25.
  tp.Owner_ = Owner::Remote;
  tp.SentBy = protocol::Perspective::Server;
  tp.OriginalDestinationConnectionID = CID({9});
  tp.InitialSourceConnectionID = CID({8});
  tp.StatelessResetToken = protocol::StatelessResetToken{};
  tp.MaxAckDelay = 25'000'000;
  EXPECT_EQ(Data(tp), "{\"owner\":\"remote\",\"original_destination_connection_id\":\"09\","
                      "\"stateless_reset_token\":\"00000000000000000000000000000000\","
                      "\"initial_source_connection_id\":\"08\",\"disable_active_migration\":false,"
                      "\"max_udp_payload_size\":null,\"max_ack_delay\":25}");
  // Zero is a real value here and is written; the default of -1 is what suppresses the key.
  tp.MaxDatagramFrameSize = 0;
  // The original destination ID and the reset token are still set in tp, yet both must vanish,
  // because they are written only for parameters sent by a server.
  tp.SentBy = protocol::Perspective::Client;
  tp.Owner_ = Owner::Local;
  EXPECT_EQ(Data(tp), "{\"owner\":\"local\",\"initial_source_connection_id\":\"08\",\"disable_active_migration\":false,"
                      "\"max_udp_payload_size\":null,\"max_ack_delay\":25,\"max_datagram_frame_size\":0}");

  // The wrapped error shows that the cause is found through the chain, not just at the top. The
  // true argument marks the error as the peer's, which turns the owner to remote. An error of no
  // known kind gives no members at all.
  const std::pair<vantle::util::Error, const char*> closes[] = {
      {vantle::util::Error::New("something else"), "{}"},
      {vantle::util::MakeError<qerr::IdleTimeoutError>(), "{\"owner\":\"local\",\"trigger\":\"idle_timeout\"}"},
      {vantle::util::Error::Wrap("wrapped", vantle::util::MakeError<qerr::StatelessResetError>()),
       "{\"owner\":\"remote\",\"trigger\":\"stateless_reset\"}"},
      {qerr::NewApplicationError(7, "app", true),
       "{\"owner\":\"remote\",\"application_code\":7,\"reason\":\"app\"}"},
      {qerr::NewTransportError(qerr::TransportErrorCode::ProtocolViolation, "bad"),
       "{\"owner\":\"local\",\"connection_code\":\"protocol_violation\",\"reason\":\"bad\"}"},
      {qerr::NewTransportError(qerr::CryptoErrorCode(42), ""),
       "{\"owner\":\"local\",\"connection_code\":\"\",\"reason\":\"\"}"},
  };
  for (const auto& [err, want] : closes) {
    EventConnectionClosed c;
    c.E = err;
    // The error text is added to the failure message to tell which table row failed.
    EXPECT_EQ(Data(c), want) << err.Message();
  }
}

// Splits a JSON text sequence; fails the test on a malformed record.
std::vector<nlohmann::json> ParseSeq(const std::string& s, size_t* separators) {
  *separators = static_cast<size_t>(std::count(s.begin(), s.end(), '\x1e'));
  // For the text 0x1e, {, }, newline, pos is 0 and nl is 3, so the slice starts at 1 with length
  // 2, and the next record starts at 4.
  std::vector<nlohmann::json> out;
  size_t pos = 0;
  while (pos < s.size()) {
    EXPECT_EQ(s[pos], '\x1e');
    // The first newline is the end of the record, since newlines inside strings are escaped and
    // the writer adds no white space.
    const size_t nl = s.find('\n', pos);
    EXPECT_NE(nl, std::string::npos);
    // EXPECT does not stop the function, so the break keeps npos out of the arithmetic below.
    if (nl == std::string::npos) break;
    out.push_back(nlohmann::json::parse(s.substr(pos + 1, nl - pos - 1)));
    pos = nl + 1;
  }
  return out;
}

// The port is converted to network byte order, as socket addresses require. The address is built
// in its own type and copied bytewise into the storage, which avoids access through a wrongly
// typed pointer.
sockaddr_storage V4(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &in.sin_addr);
  std::memcpy(&ss, &in, sizeof in);
  return ss;
}

TEST(QlogTracer, ScriptedConnectionWritesJsonTextSequence) {
  auto st = std::make_shared<MemoryOutput::State>();
  auto t = NewConnectionTracer(std::make_unique<MemoryOutput>(st), protocol::Perspective::Client, CID({1, 2, 3, 4}));
  ASSERT_TRUE(t);
  // Callbacks that produce no event are left unset, so whoever raises them has to test them first.
  EXPECT_FALSE(t->AcknowledgedPacket);
  EXPECT_TRUE(t->Debug && t->UpdatedKey && t->Close);

  t->StartedConnection(V4("127.0.0.1", 4433), V4("127.0.0.1", 5544), CID({1}), CID({1, 2, 3, 4}));
  sockaddr_storage unix_addr{};
  unix_addr.ss_family = AF_UNIX;
  t->StartedConnection(unix_addr, unix_addr, CID({1}), CID({2}));  // not UDP: nothing

  wire::ExtendedHeader initial;
  initial.Type = protocol::PacketType::Initial;
  initial.Version = protocol::Version1;
  initial.DestConnectionID = CID({1, 2, 3, 4});
  // This length is expected back as payload_length, independent of the packet size of 1200.
  initial.Length = 1180;
  // The null pointer means that the packet carries no ACK frame; the other frames come in the
  // list.
  t->SentLongHeaderPacket(initial, 1200, protocol::ECN::ECT0, nullptr,
                          {logging::CryptoFrame{0, 300}, wire::PingFrame{}});
  t->ReceivedLongHeaderPacket(initial, 1200, protocol::ECN::NotECT, {logging::CryptoFrame{0, 90}});

  wire::AckFrame ack;
  ack.AckRanges = {{0, 0}};
  // An eight-byte connection ID, packet number 5 and a packet number length of 2 bytes. Both
  // lengths enter the payload length expected below.
  logging::ShortHeader sh{CID({1, 2, 3, 4, 5, 6, 7, 8}), 5, 2, protocol::KeyPhaseBit::Zero};
  t->SentShortHeaderPacket(sh, 1000, protocol::ECN::Unsupported, &ack,
                           {logging::StreamFrame{0, 0, 900, false}, logging::DatagramFrame{40}});
  // No frames on purpose, to check how an empty list is written.
  t->ReceivedShortHeaderPacket(sh, 1200, protocol::ECN::ECT0, {});
  t->LostPacket(protocol::EncryptionLevel::OneRTT, 5, logging::PacketLossReason::TimeThreshold);
  // One call gives two events, the client key first and then the server key.
  t->UpdatedKey(1, true);
  // Initial keys exist for both sides, so this gives two events as well, here with the server key
  // first.
  t->DroppedEncryptionLevel(protocol::EncryptionLevel::Initial);
  t->ClosedConnection(qerr::NewTransportError(qerr::TransportErrorCode::ProtocolViolation, "x", 0, true));
  // Must come before st->data is read: it drains the queue and ends the writer thread, after which
  // reading without the lock is possible.
  t->Close();

  size_t seps = 0;
  auto recs = ParseSeq(st->data, &seps);
  // Equal counts also show that no 0x1e byte occurs inside a record.
  ASSERT_EQ(recs.size(), seps);
  // Ten callbacks were raised before Close. The one with Unix addresses gives nothing, and the key
  // update and the key drop give two each: 10 - 1 + 2 = 11.
  ASSERT_EQ(recs.size(), 12u);  // header + 11 events
  EXPECT_TRUE(st->closed);
  EXPECT_EQ(recs[0]["trace"]["common_fields"]["ODCID"], "01020304");

  std::vector<std::string> names;
  // Starts at 1 because the header record has no name.
  for (size_t i = 1; i < recs.size(); i++) names.push_back(recs[i]["name"]);
  const std::vector<std::string> want = {
      "transport:connection_started", "transport:packet_sent", "transport:packet_received",
      "transport:packet_sent",        "transport:packet_received", "recovery:packet_lost",
      "security:key_updated",         "security:key_updated", "security:key_discarded",
      "security:key_discarded",       "transport:connection_closed"};
  EXPECT_EQ(names, want);

  EXPECT_EQ(recs[1]["data"]["src_port"], 4433);
  EXPECT_EQ(recs[1]["data"]["ip_version"], "ipv4");
  EXPECT_EQ(recs[2]["data"]["raw"]["payload_length"], 1180);
  EXPECT_EQ(recs[2]["data"]["ecn"], "ECT(0)");
  // The ACK frame comes first; a 1-RTT sent packet has no payload length.
  EXPECT_EQ(recs[4]["data"]["frames"][0]["frame_type"], "ack");
  EXPECT_EQ(recs[4]["data"]["frames"][1]["frame_type"], "stream");
  EXPECT_EQ(recs[4]["data"]["frames"][2]["frame_type"], "datagram");
  EXPECT_FALSE(recs[4]["data"]["raw"].contains("payload_length"));
  // An ECN value of Unsupported has an empty text, and the key is then left out.
  EXPECT_FALSE(recs[4]["data"].contains("ecn"));
  // The packet size less one first byte, the eight-byte connection ID and the two-byte packet
  // number, which is 1189.
  EXPECT_EQ(recs[5]["data"]["raw"]["payload_length"], 1200 - 1 - 8 - 2);
  // An empty list is written as an array and not omitted.
  EXPECT_EQ(recs[5]["data"]["frames"], nlohmann::json::array());
  EXPECT_EQ(recs[6]["data"]["header"]["packet_type"], "1RTT");
  EXPECT_EQ(recs[6]["data"]["trigger"], "time_threshold");
  EXPECT_EQ(recs[7]["data"]["key_type"], "client_1rtt_secret");
  EXPECT_EQ(recs[8]["data"]["key_type"], "server_1rtt_secret");
  // The two events of one key update must share a single time, so the clock may not be read twice.
  EXPECT_EQ(recs[7]["time"], recs[8]["time"]);
  EXPECT_EQ(recs[8]["data"]["trigger"], "remote_update");
  EXPECT_EQ(recs[9]["data"]["key_type"], "server_initial_secret");
  EXPECT_EQ(recs[10]["data"]["key_type"], "client_initial_secret");
  EXPECT_EQ(recs[11]["data"]["owner"], "remote");
}

TEST(QlogTracer, ParameterOwnershipAndKeyDiscards) {
  auto st = std::make_shared<MemoryOutput::State>();
  auto t = NewConnectionTracer(std::make_unique<MemoryOutput>(st), protocol::Perspective::Client, CID({5}));
  // The same parameters go through all three callbacks, so differences in the records come from
  // direction and perspective alone.
  wire::TransportParameters tp;
  tp.OriginalDestinationConnectionID = CID({5});
  tp.InitialSourceConnectionID = CID({6});
  tp.RetrySourceConnectionID = CID({7});
  // Sent by a client, so the IDs that only a server reports are left out although they are set.
  t->SentTransportParameters(tp);
  // For a client tracer the sender is now the server, so both IDs appear.
  t->ReceivedTransportParameters(tp);
  t->RestoredTransportParameters(tp);
  t->Close();
  size_t seps = 0;
  auto recs = ParseSeq(st->data, &seps);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1]["name"], "transport:parameters_set");
  EXPECT_EQ(recs[1]["data"]["owner"], "local");
  EXPECT_FALSE(recs[1]["data"].contains("original_destination_connection_id"));
  EXPECT_FALSE(recs[1]["data"].contains("retry_source_connection_id"));
  EXPECT_EQ(recs[2]["data"]["owner"], "remote");
  EXPECT_EQ(recs[2]["data"]["original_destination_connection_id"], "05");
  EXPECT_EQ(recs[2]["data"]["retry_source_connection_id"], "07");
  EXPECT_EQ(recs[3]["name"], "transport:parameters_restored");
  EXPECT_FALSE(recs[3]["data"].contains("owner"));

  // 0-RTT keys of a server: one discard, of its own key.
  auto st2 = std::make_shared<MemoryOutput::State>();
  auto srv = NewConnectionTracer(std::make_unique<MemoryOutput>(st2), protocol::Perspective::Server, CID({5}));
  srv->DroppedEncryptionLevel(protocol::EncryptionLevel::ZeroRTT);
  // Unlike the 0-RTT drop, this gives two events, one for each side's key of phase 3.
  srv->DroppedKey(3);
  srv.reset();  // dropping the record without Close still finishes the trace
  recs = ParseSeq(st2->data, &seps);
  // The header, one event for the 0-RTT level and two for the dropped key.
  ASSERT_EQ(recs.size(), 4u);
  // Comparing parsed values ignores key order but fails on extra keys, so this also shows that no
  // key_phase is written.
  EXPECT_EQ(recs[1]["data"], nlohmann::json::parse(R"({"trigger":"tls","key_type":"server_0rtt_secret"})"));
  EXPECT_EQ(recs[2]["data"], nlohmann::json::parse(R"({"key_type":"server_1rtt_secret","key_phase":3})"));
  EXPECT_EQ(recs[3]["data"]["key_type"], "client_1rtt_secret");
  EXPECT_TRUE(st2->closed);
}

TEST(QlogWriter, WriteErrorDropsLaterEventsClosesOutputAndLogsOnce) {
  // Has to exist before the writer runs, or the message could be missed.
  vantle::util::ScopedLogCapture logs;
  auto st = std::make_shared<MemoryOutput::State>();
  st->failAfter = 2;  // header, then the separator of the first event
  {
    Writer w(std::make_unique<MemoryOutput>(st), Trace{});
    w.Run();
    // Five events fit into the queue, so this loop cannot block whatever the writer does after the
    // failure.
    for (int i = 0; i < 5; i++) w.RecordEvent(std::chrono::steady_clock::now(), std::make_shared<EventLossTimerCanceled>());
    w.Close();
    // The second call must do nothing, which the count of output closes below confirms.
    w.Close();
  }
  // Failed calls are not counted, so this says that the header and one separator got through.
  EXPECT_EQ(st->writes, 2);
  EXPECT_EQ(st->closeCalls, 1);
  int n = 0;
  // Adds one for each log message that contains the text, so the check is on exactly one report.
  for (const auto& e : logs.Entries()) n += e.message.find("exporting qlog failed: disk full") != std::string::npos;
  EXPECT_EQ(n, 1);
}

// An output that blocks every write until released.
class GateOutput final : public Output {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::string data;
  };
  explicit GateOutput(std::shared_ptr<State> s) : s_(std::move(s)) {}
  vantle::util::Status Write(std::span<const uint8_t> b) override {
    std::unique_lock<std::mutex> lk(s_->mu);
    // The time limit keeps a broken test from hanging for ever. After ten seconds the write goes
    // ahead even if the gate is still shut.
    s_->cv.wait_for(lk, 10s, [&] { return s_->open; });
    s_->data.append(reinterpret_cast<const char*>(b.data()), b.size());
    return vantle::util::OkStatus();
  }
  vantle::util::Status Close() override { return vantle::util::OkStatus(); }

 private:
  std::shared_ptr<State> s_;
};

TEST(QlogWriter, FullQueueBlocksRecorderUntilWriterTakesOne) {
  auto st = std::make_shared<GateOutput::State>();
  Writer w(std::make_unique<GateOutput>(st), Trace{});
  w.Run();  // the writer thread blocks on the header write
  // The header is written before any event is taken, so with the gate shut all of these stay
  // queued and the queue is exactly full.
  for (size_t i = 0; i < Writer::kQueueSize; i++) {
    auto ev = std::make_shared<EventUpdatedPTO>();
    // The value serves as a sequence number for the order check at the end.
    ev->Value = static_cast<uint32_t>(i);
    w.RecordEvent(std::chrono::steady_clock::now(), ev);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool recorded = false;
  // The blocking call needs its own thread, so that the test can watch it from outside. The flag
  // is set only after RecordEvent has returned.
  std::thread extra([&] {
    auto ev = std::make_shared<EventUpdatedPTO>();
    ev->Value = 50;
    w.RecordEvent(std::chrono::steady_clock::now(), ev);
    std::lock_guard<std::mutex> lk(mu);
    recorded = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    // Waiting releases mu, so the extra thread could set the flag if it were not blocked. A slow
    // machine can only make this check pass, not fail.
    EXPECT_FALSE(cv.wait_for(lk, 100ms, [&] { return recorded; }));
  }
  {
    std::lock_guard<std::mutex> lk(st->mu);
    // Set under the lock, so that a writer between testing the flag and going to sleep cannot miss
    // the notification.
    st->open = true;
  }
  st->cv.notify_all();
  {
    std::unique_lock<std::mutex> lk(mu);
    // With the gate open the writer gets past the header and takes an event, which frees the slot
    // that the extra thread needs.
    EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return recorded; }));
  }
  // Joined before Close, so the last event is surely queued and no thread still uses the writer.
  extra.join();
  w.Close();
  size_t seps = 0;
  auto recs = ParseSeq(st->data, &seps);
  // The header, the 50 events that filled the queue and the one that had to wait.
  ASSERT_EQ(recs.size(), 52u);
  // Record 1 holds value 0 and record 51 holds value 50, so nothing was lost or reordered,
  // including the event that waited.
  for (size_t i = 1; i < recs.size(); i++) EXPECT_EQ(recs[i]["data"]["pto_count"], i - 1);
}

TEST(QlogTracer, FileOutputIsPrivateAndComplete) {
  const vantle::platform::testing::TempDir dir("qlog-test");
  const std::string path = dir.path() + "/trace.sqlog";
  auto out = NewFileOutput(path);
  ASSERT_TRUE(out.ok());
  // Tried while the first output is still open and unused; the trace written afterwards must be
  // unharmed by it.
  EXPECT_FALSE(NewFileOutput(path).ok());  // never overwrites
  auto t = NewConnectionTracer(std::move(*out), protocol::Perspective::Server, CID({7}));
  t->ChoseALPN("libp2p");
  // The file output is buffered, so the contents can be relied on only after this call.
  t->Close();
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  // The mask leaves only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  size_t seps = 0;
  auto recs = ParseSeq(s, &seps);
  // The header and the single ALPN event; ParseSeq also checks that the last record ends with its
  // newline.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["data"]["chosen_alpn"], "libp2p");
}

}  // namespace
}  // namespace quic::qlog
