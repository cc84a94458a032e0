// Tracing of real connections over the loopback: qlog traces written to files while a
// relay drops datagrams, and the connection metrics counted for every way a
// connection ends.
#include <prometheus/registry.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include "platform/testing/temp_root.h"
#include "platform/testing/udp_relay.h"
#include "quic/connection/loopback_harness.h"
#include "quic/metrics/metrics.h"
#include "quic/qlog/qlog.h"
#include "quic/qlog/writer.h"
#include "quic/quicvarint/varint.h"
#include "util/testing/files.h"

namespace quic::testing {
namespace {

using namespace std::chrono_literals;
using vantle::platform::testing::TempDir;
using vantle::platform::testing::UDPRelay;
using vantle::util::Background;
using nlohmann::literals::operator""_json_pointer;

// ---- additions to the harness ----

// The server's connections, in arrival order.
class Accepted {
 public:
  void Add(Conn c) {
    std::lock_guard l(mu_);
    conns_.push_back(std::move(c));
    cv_.notify_all();
  }
  std::optional<Conn> Next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return !conns_.empty(); })) return std::nullopt;
    Conn c = std::move(conns_.front());
    conns_.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Conn> conns_;
};

// The dialer's report of a new client connection (the harness's Client leaves it to
// the caller): raised by the tracer factory, before the connection exists, as a
// Transport's dial does. The harness draws the source ID itself, so it is left empty.
std::shared_ptr<logging::ConnectionTracer> Dialing(std::shared_ptr<logging::ConnectionTracer> t,
                                                   const sockaddr_storage& local, const sockaddr_storage& remote,
                                                   const protocol::ConnectionID& odcid) {
  if (t && t->StartedConnection) t->StartedConnection(local, remote, protocol::ConnectionID{}, odcid);
  return t;
}

// ---- qlog ----

// Counts, ahead of the qlog tracer, the events the trace must hold.
struct PacketCounts {
  std::mutex mu;
  std::condition_variable cv;
  int sent = 0, received = 0;
  int events = 0;  // recorded by the qlog tracer (see CountEvents)
  std::vector<protocol::PacketNumber> lost1RTT;
  int lostOther = 0;

  std::shared_ptr<logging::ConnectionTracer> Tracer() {
    auto t = std::make_shared<logging::ConnectionTracer>();
    t->SentLongHeaderPacket = [this](auto&&...) { bump(sent); };
    t->SentShortHeaderPacket = [this](auto&&...) { bump(sent); };
    t->ReceivedLongHeaderPacket = [this](auto&&...) { bump(received); };
    t->ReceivedShortHeaderPacket = [this](auto&&...) { bump(received); };
    t->LostPacket = [this](protocol::EncryptionLevel l, protocol::PacketNumber pn, logging::PacketLossReason) {
      std::lock_guard g(mu);
      if (l == protocol::EncryptionLevel::OneRTT) {
        lost1RTT.push_back(pn);
      } else {
        ++lostOther;
      }
      cv.notify_all();
    };
    return t;
  }
  bool SawLoss() {
    std::lock_guard g(mu);
    return !lost1RTT.empty();
  }
  bool WaitLoss(std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return !lost1RTT.empty(); });
  }
  bool WaitEvents(int n, std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return events >= n; });
  }

  void bump(int& n) {
    std::lock_guard g(mu);
    ++n;
    cv.notify_all();
  }
};

// A qlog output whose writes wait (bounded) until its gate opens.
class GatedOutput final : public qlog::Output {
 public:
  GatedOutput(std::unique_ptr<qlog::Output> out, std::shared_ptr<Latch> gate)
      : out_(std::move(out)), gate_(std::move(gate)) {}
  vantle::util::Status Write(std::span<const uint8_t> b) override {
    (void)gate_->Wait(10s);
    return out_->Write(b);
  }
  vantle::util::Status Close() override { return out_->Close(); }

 private:
  std::unique_ptr<qlog::Output> out_;
  std::shared_ptr<Latch> gate_;
};

// Counts the events that t's callbacks record into counts.events, before they run:
// one per call, two for a key update and for dropped keys (both directions' keys),
// none for Close.
void CountEvents(logging::ConnectionTracer& t, PacketCounts& counts) {
  auto wrap = [&counts](auto& f, auto eventsOf) {
    if (!f) return;
    f = [inner = f, eventsOf, &counts](auto&&... args) {
      {
        std::lock_guard g(counts.mu);
        counts.events += eventsOf(args...);
        counts.cv.notify_all();
      }
      inner(args...);
    };
  };
  auto one = [](auto&&...) { return 1; };
  auto two = [](auto&&...) { return 2; };
  wrap(t.StartedConnection, one), wrap(t.NegotiatedVersion, one), wrap(t.ClosedConnection, one);
  wrap(t.SentTransportParameters, one), wrap(t.ReceivedTransportParameters, one);
  wrap(t.RestoredTransportParameters, one), wrap(t.SentLongHeaderPacket, one), wrap(t.SentShortHeaderPacket, one);
  wrap(t.ReceivedVersionNegotiationPacket, one), wrap(t.ReceivedRetry, one), wrap(t.ReceivedLongHeaderPacket, one);
  wrap(t.ReceivedShortHeaderPacket, one), wrap(t.BufferedPacket, one), wrap(t.DroppedPacket, one);
  wrap(t.UpdatedMetrics, one), wrap(t.LostPacket, one), wrap(t.UpdatedMTU, one);
  wrap(t.UpdatedCongestionState, one), wrap(t.UpdatedPTOCount, one), wrap(t.UpdatedKeyFromTLS, one);
  wrap(t.UpdatedKey, two), wrap(t.DroppedKey, two);
  wrap(t.DroppedEncryptionLevel,
       [](protocol::EncryptionLevel l) { return l == protocol::EncryptionLevel::ZeroRTT ? 1 : 2; });
  wrap(t.SetLossTimer, one), wrap(t.LossTimerExpired, one), wrap(t.LossTimerCanceled, one);
  wrap(t.ECNStateUpdated, one), wrap(t.ChoseALPN, one), wrap(t.Debug, one);
}

// A qlog tracer writing into file (through gate, when given), with counts ahead of it.
std::shared_ptr<logging::ConnectionTracer> QlogTracer(const std::filesystem::path& file,
                                                      protocol::Perspective perspective,
                                                      const protocol::ConnectionID& odcid, PacketCounts& counts,
                                                      std::shared_ptr<Latch> gate = nullptr) {
  auto out = qlog::NewFileOutput(file.string());
  EXPECT_TRUE(out.ok()) << out.error();
  if (!out.ok()) return counts.Tracer();
  std::unique_ptr<qlog::Output> o = std::move(*out);
  if (gate) o = std::make_unique<GatedOutput>(std::move(o), std::move(gate));
  auto q = qlog::NewConnectionTracer(std::move(o), perspective, odcid);
  CountEvents(*q, counts);
  return logging::NewMultiplexedConnectionTracer({counts.Tracer(), q});
}

using vantle::util::testutil::ReadFile;

// Splits a JSON text sequence: every record is 0x1E, one compact JSON text and a line
// feed. Fails the test on anything else.
std::vector<nlohmann::json> ParseJsonSeq(const std::string& s) {
  std::vector<nlohmann::json> out;
  size_t pos = 0;
  while (pos < s.size()) {
    if (s[pos] != '\x1e') {
      ADD_FAILURE() << "record " << out.size() << " does not start with a record separator";
      return out;
    }
    const size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "record " << out.size() << " has no line feed";
      return out;
    }
    const std::string text = s.substr(pos + 1, nl - pos - 1);
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "record " << out.size() << " is not JSON: " << text;
      return out;
    }
    out.push_back(std::move(j));
    pos = nl + 1;
  }
  return out;
}

// Reads what the server receives on the first stream until its end.
class StreamSink {
 public:
  explicit StreamSink(Conn s)
      : t_([this, s] {
          auto str = s.conn->AcceptStream(Background());
          if (!str) return finish(false);
          std::vector<uint8_t> buf(32 * 1024);
          for (;;) {
            auto r = (*str)->Read(buf);
            {
              std::lock_guard l(mu_);
              for (size_t i = 0; i < r.N; ++i) sum_ = sum_ * 31 + buf[i];
              n_ += r.N;
            }
            if (r.Err) return finish(vantle::util::Is(r.Err, quicvarint::ErrEOF));
          }
        }) {}
  ~StreamSink() { t_.join(); }  // after the connection ended
  // Waits for the stream's end; the bytes and their checksum.
  std::optional<std::pair<size_t, uint64_t>> Wait(std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return done_; }) || !eof_) return std::nullopt;
    return std::pair{n_, sum_};
  }

 private:
  void finish(bool eof) {
    std::lock_guard l(mu_);
    done_ = true;
    eof_ = eof;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  size_t n_ = 0;
  uint64_t sum_ = 0;
  bool done_ = false, eof_ = false;
  std::thread t_;
};

// Echoes datagrams until the connection ends.
class DatagramEchoer {
 public:
  explicit DatagramEchoer(Conn s)
      : t_([s] {
          for (;;) {
            auto d = s.conn->ReceiveDatagram(Background());
            if (!d) return;
            (void)s.conn->SendDatagram(*d);
          }
        }) {}
  ~DatagramEchoer() { t_.join(); }

 private:
  std::thread t_;
};

// Closes the client connection with code, and waits for both ends, when it goes:
// before the threads serving the connections are joined.
struct CloseOnExit {
  Conn &c, &s;
  qerr::ApplicationErrorCode code;
  ~CloseOnExit() {
    (void)c.conn->CloseWithError(code, "done");
    EXPECT_TRUE(c.ended->Wait(5s));
    EXPECT_TRUE(s.ended->Wait(5s));
  }
};

struct TraceFile {
  std::vector<nlohmann::json> records;
  std::map<std::string, int> names;

  int Count(const std::string& name) const { return names.count(name) ? names.at(name) : 0; }
};

TraceFile ReadTrace(const std::filesystem::path& p) {
  TraceFile t;
  const std::string s = ReadFile(p);
  t.records = ParseJsonSeq(s);
  EXPECT_EQ(t.records.size(), static_cast<size_t>(std::count(s.begin(), s.end(), '\x1e'))) << p;
  for (size_t i = 1; i < t.records.size(); ++i) t.names[t.records[i].value("name", "")]++;
  return t;
}

// Client and server each trace into a file while a relay drops every 5th datagram of
// both directions for a while; the client's file takes no writes until its connection
// has raised more events than the writer queues, so that the connection waits for the
// writer. The traces are JSON text sequences that hold every packet sent and received
// and every loss, each lost packet one that was sent, with times that never go back,
// and the close with its owner and code.
TEST(QlogTracing, TracedConnectionsUnderLossWriteCompleteJsonTextSequences) {
  TempDir dir("quic-tracing");
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path root = dir.path();
  const auto clientFile = root / "client.sqlog", serverFile = root / "server.sqlog";
  PacketCounts clientCounts, serverCounts;

  Config serverCfg;
  serverCfg.EnableDatagrams = true;
  serverCfg.Tracer = [&](const auto&, protocol::Perspective p, const protocol::ConnectionID& odcid) {
    return QlogTracer(serverFile, p, odcid, serverCounts);
  };
  Accepted accepted;
  Server server(false, serverCfg, [&](Conn c) { accepted.Add(std::move(c)); });
  // Every fifth datagram of each direction is lost once the handshake is done.
  UDPRelay relay(Loopback(false), server.Ep().Addr(), UDPRelay::Options{.dropEvery = 5});
  relay.SetDropping(false);
  relay.Start();
  Client client(false);
  Config clientCfg;
  clientCfg.EnableDatagrams = true;
  auto gate = std::make_shared<Latch>();
  clientCfg.Tracer = [&](const auto&, protocol::Perspective p, const protocol::ConnectionID& odcid) {
    return Dialing(QlogTracer(clientFile, p, odcid, clientCounts, gate), client.Ep().Addr(), relay.Addr(), odcid);
  };
  // The writer is stuck on the header: once the tracer records more events than the
  // writer queues, the connection waits.
  bool queueFilled = false;
  std::thread opener([&] {
    queueFilled = clientCounts.WaitEvents(static_cast<int>(qlog::Writer::kQueueSize) + 1, 10s);
    gate->Fire();
  });
  struct joinOnExit {
    std::thread& t;
    ~joinOnExit() {
      if (t.joinable()) t.join();
    }
  } joinOpener{opener};
  Conn c = client.Dial(relay.Addr(), clientCfg);
  auto s = accepted.Next();
  ASSERT_TRUE(s);
  ASSERT_TRUE(c.conn->HandshakeComplete()->Wait(std::chrono::steady_clock::now() + 5s));
  {
    StreamSink sink(*s);
    DatagramEchoer echo(*s);
    CloseOnExit closer{c, *s, 0x42};

    relay.SetDropping(true);
    std::vector<uint8_t> data(200 * 1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    auto str = c.conn->OpenStream();
    ASSERT_TRUE(str.ok()) << str.error();
    std::thread writer([&] {
      EXPECT_FALSE((*str)->Write(data).Err);
      EXPECT_TRUE((*str)->Close().ok());
    });
    // Datagrams keep both sides sending ack-eliciting packets until each saw a loss.
    const std::vector<uint8_t> dgram(400, 0xd5);
    for (int round = 0; round < 50 && !(clientCounts.SawLoss() && serverCounts.SawLoss()); ++round) {
      for (int i = 0; i < 10; ++i) (void)c.conn->SendDatagram(dgram);
      (void)(serverCounts.SawLoss() ? clientCounts : serverCounts).WaitLoss(100ms);
    }
    writer.join();
    opener.join();
    EXPECT_TRUE(queueFilled) << "the client's tracer recorded " << clientCounts.events << " events";
    relay.SetDropping(false);
    EXPECT_GT(relay.Dropped(), 0u);
    ASSERT_TRUE(clientCounts.SawLoss()) << "the client detected no loss";
    ASSERT_TRUE(serverCounts.SawLoss()) << "the server detected no loss";

    auto got = sink.Wait(10s);
    ASSERT_TRUE(got) << "the stream did not arrive";
    uint64_t sum = 0;
    for (uint8_t b : data) sum = sum * 31 + b;
    EXPECT_EQ(got->first, data.size());
    EXPECT_EQ(got->second, sum);
  }

  std::string odcid;
  for (auto [file, counts, vantage, closeOwner] :
       {std::tuple{&clientFile, &clientCounts, "client", "local"},
        std::tuple{&serverFile, &serverCounts, "server", "remote"}}) {
    SCOPED_TRACE(vantage);
    const TraceFile t = ReadTrace(*file);
    ASSERT_GE(t.records.size(), 2u);
    const auto& hdr = t.records[0];
    EXPECT_EQ(hdr.value("qlog_format", ""), "JSON-SEQ");
    EXPECT_EQ(hdr.value("/trace/vantage_point/type"_json_pointer, ""), vantage);
    const std::string id = hdr.value("/trace/common_fields/ODCID"_json_pointer, "");
    EXPECT_EQ(hdr.value("/trace/common_fields/group_id"_json_pointer, ""), id);
    // Both sides name the connection by the client's first destination ID.
    if (odcid.empty()) {
      odcid = id;
      EXPECT_FALSE(odcid.empty());
    } else {
      EXPECT_EQ(id, odcid);
    }

    std::lock_guard g(counts->mu);
    EXPECT_EQ(static_cast<int>(t.records.size()) - 1, counts->events) << "events recorded but not written";
    EXPECT_EQ(t.Count("transport:packet_sent"), counts->sent);
    EXPECT_EQ(t.Count("transport:packet_received"), counts->received);
    EXPECT_EQ(t.Count("recovery:packet_lost"), static_cast<int>(counts->lost1RTT.size()) + counts->lostOther);
    EXPECT_EQ(t.Count("transport:connection_started"), 1);
    EXPECT_EQ(t.Count("transport:connection_closed"), 1);

    std::set<protocol::PacketNumber> sent1RTT, lost1RTT;
    double last = 0;
    for (size_t i = 1; i < t.records.size(); ++i) {
      const auto& r = t.records[i];
      const double time = r.value("time", -1.0);
      EXPECT_GE(time, last) << "record " << i << " goes back in time";
      last = std::max(last, time);
      const std::string name = r.value("name", "");
      if (r.value("/data/header/packet_type"_json_pointer, "") == "1RTT") {
        const auto pn = r.value("/data/header/packet_number"_json_pointer, protocol::PacketNumber{-1});
        if (name == "transport:packet_sent") sent1RTT.insert(pn);
        if (name == "recovery:packet_lost") {
          EXPECT_TRUE(sent1RTT.count(pn)) << "lost packet " << pn << " was never sent";
          lost1RTT.insert(pn);
        }
      }
      if (name == "transport:connection_closed") {
        EXPECT_EQ(r.value("/data/owner"_json_pointer, ""), closeOwner);
        EXPECT_EQ(r.value("/data/application_code"_json_pointer, 0), 0x42);
      }
    }
    EXPECT_EQ(lost1RTT, std::set<protocol::PacketNumber>(counts->lost1RTT.begin(), counts->lost1RTT.end()));
  }
}

// ---- metrics ----

using Labels = std::map<std::string, std::string>;

// One reading of a registry.
class Reading {
 public:
  explicit Reading(prometheus::Registry& r) : fams_(r.Collect()) {}

  const prometheus::ClientMetric* Find(const std::string& name, const Labels& labels) const {
    for (const auto& f : fams_) {
      if (f.name != name) continue;
      for (const auto& m : f.metric) {
        if (LabelsOf(m) == labels) return &m;
      }
    }
    return nullptr;
  }
  double Counter(const std::string& name, const Labels& labels) const {
    const auto* m = Find(name, labels);
    return m ? m->counter.value : 0;
  }
  // The sum of a counter over the members whose labels include `labels`.
  double CounterSum(const std::string& name, const Labels& labels) const {
    double sum = 0;
    for (const auto& f : fams_) {
      if (f.name != name) continue;
      for (const auto& m : f.metric) {
        const Labels got = LabelsOf(m);
        bool match = true;
        for (const auto& [k, v] : labels) match = match && got.count(k) && got.at(k) == v;
        if (match) sum += m.counter.value;
      }
    }
    return sum;
  }
  // Samples and their sum (seconds); zeros for a missing member.
  std::pair<uint64_t, double> Histogram(const std::string& name, const Labels& labels) const {
    const auto* m = Find(name, labels);
    return m ? std::pair{m->histogram.sample_count, m->histogram.sample_sum} : std::pair{uint64_t{0}, 0.0};
  }

 private:
  static Labels LabelsOf(const prometheus::ClientMetric& m) {
    Labels l;
    for (const auto& x : m.label) l[x.name] = x.value;
    return l;
  }
  std::vector<prometheus::MetricFamily> fams_;
};

// A client and a server counting into registries of their own.
struct MeteredEnds {
  prometheus::Registry clientReg, serverReg;
  Accepted accepted;

  Config ServerConfig(Config c = {}) {
    c.EnableDatagrams = true;
    c.Tracer = [this](auto&&...) { return metrics::NewServerConnectionTracerWithRegisterer(serverReg); };
    return c;
  }
  Config ClientConfig(Client& client, const sockaddr_storage& to, Config c = {}) {
    c.EnableDatagrams = true;
    c.Tracer = [this, &client, to](const auto&, protocol::Perspective, const protocol::ConnectionID& odcid) {
      return Dialing(metrics::NewClientConnectionTracerWithRegisterer(clientReg), client.Ep().Addr(), to, odcid);
    };
    return c;
  }
};

// Real connections ending in each of the ways a connection ends are counted under the
// close reason of each side, once; only a completed handshake records the handshake
// and connection durations, in seconds.
TEST(ConnectionMetrics, CloseReasonsAndDurationsOfRealConnections) {
  struct Case {
    const char* name;
    // Runs a client (and server) connection to its end.
    std::function<void(MeteredEnds&)> run;
    const char* outgoing;
    const char* incoming;  // null: no server connection, or not waited for
    bool handshake;
    double minConnectionSeconds;
  };
  const Case cases[] = {
      {"application close",
       [](MeteredEnds& m) {
         Server server(false, m.ServerConfig(), [&](Conn c) { m.accepted.Add(std::move(c)); });
         Client client(false);
         Conn c = client.Dial(server.Ep().Addr(), m.ClientConfig(client, server.Ep().Addr()));
         auto s = m.accepted.Next();
         ASSERT_TRUE(s);
         ASSERT_TRUE(s->conn->HandshakeComplete()->Wait(std::chrono::steady_clock::now() + 5s));
         ASSERT_TRUE(c.conn->CloseWithError(0x42, "bye").ok());
         EXPECT_TRUE(s->ended->Wait(5s));
       },
       "application_error (local)", "application_error (remote)", true, 0},
      {"refused by the server",
       [](MeteredEnds& m) {
         Server server(false, m.ServerConfig(), [&](Conn c) { m.accepted.Add(std::move(c)); });
         server.refuse = true;
         Client client(false);
         Conn c = client.Dial(server.Ep().Addr(), m.ClientConfig(client, server.Ep().Addr()));
         EXPECT_TRUE(c.ended->Wait(5s));
         auto s = m.accepted.Next();
         ASSERT_TRUE(s);
         EXPECT_TRUE(s->ended->Wait(5s));
       },
       "transport_error (remote)", "transport_error (local): CONNECTION_REFUSED", false, 0},
      {"no answer before the handshake time-out",
       [](MeteredEnds& m) {
         Endpoint silent(false);
         Client client(false);
         Config cfg;
         cfg.HandshakeIdleTimeout = 300ms;
         Conn c = client.Dial(silent.Addr(), m.ClientConfig(client, silent.Addr(), cfg));
         EXPECT_TRUE(c.ended->Wait(5s));
         EXPECT_NE(c.cause->As<qerr::IdleTimeoutError>(), nullptr) << *c.cause;
       },
       "handshake_timeout", nullptr, false, 0},
      {"server silent after the handshake",
       [](MeteredEnds& m) {
         Config cfg;
         cfg.MaxIdleTimeout = 400ms;
         Server server(false, m.ServerConfig(cfg), [&](Conn c) { m.accepted.Add(std::move(c)); });
         Client client(false);
         Conn c = client.Dial(server.Ep().Addr(), m.ClientConfig(client, server.Ep().Addr(), cfg));
         auto s = m.accepted.Next();
         ASSERT_TRUE(s);
         ASSERT_TRUE(c.conn->HandshakeComplete()->Wait(std::chrono::steady_clock::now() + 5s));
         server.Ep().Stop();
         EXPECT_TRUE(c.ended->Wait(5s));
         EXPECT_NE(c.cause->As<qerr::IdleTimeoutError>(), nullptr) << *c.cause;
         (void)s->conn->CloseWithError(0, "");
         EXPECT_TRUE(s->ended->Wait(5s));
       },
       "idle_timeout", nullptr, true, 0.4},
  };
  const std::string closed = "corvane_connections_closed_total", started = "corvane_connections_started_total",
                    hs = "corvane_handshake_duration_seconds", dur = "corvane_connection_duration_seconds";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MeteredEnds m;
    tc.run(m);
    const Reading client(m.clientReg), server(m.serverReg);

    EXPECT_EQ(client.Counter(started, {{"dir", "outgoing"}}), 1);
    EXPECT_EQ(client.Counter(closed, {{"dir", "outgoing"}, {"reason", tc.outgoing}}), 1);
    EXPECT_EQ(client.CounterSum(closed, {}), 1) << "closed more than once or in the wrong direction";
    if (tc.incoming) {
      EXPECT_EQ(server.Counter(closed, {{"dir", "incoming"}, {"reason", tc.incoming}}), 1);
      EXPECT_EQ(server.CounterSum(closed, {}), 1);
    }

    const uint64_t want = tc.handshake ? 1 : 0;
    const auto [hsCount, hsSum] = client.Histogram(hs, {{"dir", "outgoing"}});
    const auto [durCount, durSum] = client.Histogram(dur, {{"dir", "outgoing"}});
    EXPECT_EQ(hsCount, want);
    EXPECT_EQ(durCount, want);
    if (tc.handshake) {
      EXPECT_GT(hsSum, 0);
      EXPECT_LT(hsSum, 5);
      EXPECT_GE(durSum, std::max(hsSum, tc.minConnectionSeconds));
      EXPECT_LT(durSum, 10);
    }
    if (tc.incoming) {
      EXPECT_EQ(server.Histogram(hs, {{"dir", "incoming"}}).first, want);
      EXPECT_EQ(server.Histogram(dur, {{"dir", "incoming"}}).first, want);
    }
  }
}

// Packets are counted by the type of their header: Initial, Handshake and 1-RTT ones
// on both sides, no other type, and never more received by one side than the other
// sent.
TEST(ConnectionMetrics, PacketsByTypeOfRealConnection) {
  MeteredEnds m;
  Server server(false, m.ServerConfig(), [&](Conn c) { m.accepted.Add(std::move(c)); });
  Client client(false);
  Conn c = client.Dial(server.Ep().Addr(), m.ClientConfig(client, server.Ep().Addr()));
  auto s = m.accepted.Next();
  ASSERT_TRUE(s);
  ASSERT_TRUE(c.conn->HandshakeComplete()->Wait(std::chrono::steady_clock::now() + 5s));
  {
    DatagramEchoer echo(*s);
    CloseOnExit closer{c, *s, 0};
    for (int i = 0; i < 20; ++i) {
      std::vector<uint8_t> d(100, static_cast<uint8_t>(i));
      ASSERT_TRUE(c.conn->SendDatagram(d).ok());
      auto [ctx, cancel] = vantle::util::WithTimeout(Background(), 5s);
      auto got = c.conn->ReceiveDatagram(ctx);
      ASSERT_TRUE(got.ok()) << got.error();
    }
  }
  const Reading cl(m.clientReg), sv(m.serverReg);
  const std::string sent = "corvane_packets_sent_total", received = "corvane_packets_received_total";
  for (const char* type : {"initial", "handshake", "1rtt"}) {
    SCOPED_TRACE(type);
    const double clientSent = cl.Counter(sent, {{"type", type}}), clientRcvd = cl.Counter(received, {{"type", type}});
    const double serverSent = sv.Counter(sent, {{"type", type}}), serverRcvd = sv.Counter(received, {{"type", type}});
    EXPECT_GE(serverRcvd, 1);
    EXPECT_GE(clientRcvd, 1);
    EXPECT_LE(serverRcvd, clientSent);
    EXPECT_LE(clientRcvd, serverSent);
  }
  // 20 datagrams went each way in 1-RTT packets.
  EXPECT_GE(sv.Counter(received, {{"type", "1rtt"}}), 20);
  EXPECT_GE(cl.Counter(received, {{"type", "1rtt"}}), 20);
  for (const Reading* r : {&cl, &sv}) {
    const double total = r->CounterSum(sent, {}) + r->CounterSum(received, {});
    double known = 0;
    for (const char* type : {"initial", "handshake", "1rtt"}) {
      known += r->Counter(sent, {{"type", type}}) + r->Counter(received, {{"type", type}});
    }
    EXPECT_EQ(total, known) << "packets counted under another type";
  }
}

}  // namespace
}  // namespace quic::testing
