/*
 * Checks the path of a settings record from the caller to a connection. Most cases run
 * validateConfig and then populateConfig, the order the clamps rely on, and compare what a
 * connection would see. The remaining cases cover the packet size per address family, the accepted
 * versions, and the independence of copies from their source. Tables of rows drive the cases with
 * many inputs, and each row starts from a fresh record.
 */
#include "quic/conn/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <vector>

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::Version;

// Builds an address without a port, since InitialPacketSizeFor looks only at the family and the
// IPv6 address bytes. Any family other than AF_INET is treated as IPv6.
sockaddr_storage addrOf(int family, const char* ip) {
  sockaddr_storage s{};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &in->sin_addr);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
  }
  return s;
}
sockaddr_storage ipv4Addr() { return addrOf(AF_INET, "192.0.2.1"); }

TEST(ConfigTest, EmptyRecordDefaults) {
  const Config empty;
  // A null record and an empty one must give the same defaults. The cast gives both list elements
  // the same type, without which the list would not compile.
  for (const Config* in : {static_cast<const Config*>(nullptr), &empty}) {
    auto c = populateConfig(in);
    // Comparing whole vectors checks the order too, which matters because Versions is a list of
    // preferences.
    EXPECT_EQ(c->Versions, (std::vector<Version>{protocol::Version1, Version{0x6b3343cf}}));
    EXPECT_EQ(c->HandshakeIdleTimeout, 5s);
    EXPECT_EQ(c->MaxIdleTimeout, 30s);
    EXPECT_EQ(c->InitialStreamReceiveWindow, 524288u);
    EXPECT_EQ(c->MaxStreamReceiveWindow, 6291456u);
    EXPECT_EQ(c->InitialConnectionReceiveWindow, 786432u);
    EXPECT_EQ(c->MaxConnectionReceiveWindow, 15728640u);
    EXPECT_EQ(c->MaxIncomingStreams, 100);
    EXPECT_EQ(c->MaxIncomingUniStreams, 100);
    EXPECT_EQ(c->InitialPacketSize, 0) << "chosen per path";
    EXPECT_EQ(c->KeepAlivePeriod, 0s);
    EXPECT_FALSE(c->EnableDatagrams);
    EXPECT_FALSE(c->EnableTunnelOptimizations);
    EXPECT_FALSE(c->Allow0RTT);
    EXPECT_FALSE(c->DisablePathMTUDiscovery);
  }
}

// Each row sets one field, then checks and defaults; the value seen by a connection.
TEST(ConfigTest, ClampsAndDefaults) {
  constexpr int64_t k2p60 = int64_t{1} << 60;
  constexpr uint64_t kVarintMax = (uint64_t{1} << 62) - 1;
  // The lambdas capture nothing, so they convert to these plain function pointers. k2p60 can still
  // be used inside them because it is a constexpr integer. Every getter widens its result to
  // uint64_t so that one column can hold all expected values.
  struct Row {
    const char* name;
    void (*set)(Config&);
    uint64_t (*get)(const Config&);
    uint64_t want;
  };
  // The size a connection over IPv4 starts with.
  auto pkt = [](const Config& c) { return static_cast<uint64_t>(InitialPacketSizeFor(c, ipv4Addr())); };
  auto bidi = [](const Config& c) { return static_cast<uint64_t>(c.MaxIncomingStreams); };
  auto uni = [](const Config& c) { return static_cast<uint64_t>(c.MaxIncomingUniStreams); };
  // The rows sit on both sides of each bound. For example, 1199 is raised to 1200 while 1200 is
  // kept, and 1453 is lowered to 1452 while 1452 is kept. A stream count of -1 passes
  // validateConfig unchanged and only becomes 0 in populateConfig.
  const Row rows[] = {
      {"packet size 1", [](Config& c) { c.InitialPacketSize = 1; }, pkt, 1200},
      {"packet size 1199", [](Config& c) { c.InitialPacketSize = 1199; }, pkt, 1200},
      {"packet size 1200", [](Config& c) { c.InitialPacketSize = 1200; }, pkt, 1200},
      {"packet size 1452", [](Config& c) { c.InitialPacketSize = 1452; }, pkt, 1452},
      {"packet size 1453", [](Config& c) { c.InitialPacketSize = 1453; }, pkt, 1452},
      {"packet size 65535", [](Config& c) { c.InitialPacketSize = 65535; }, pkt, 1452},
      {"packet size 0", [](Config& c) { c.InitialPacketSize = 0; }, pkt, 1252},
      {"bidi streams -1", [](Config& c) { c.MaxIncomingStreams = -1; }, bidi, 0},
      {"bidi streams 0", [](Config& c) { c.MaxIncomingStreams = 0; }, bidi, 100},
      {"bidi streams 7", [](Config& c) { c.MaxIncomingStreams = 7; }, bidi, 7},
      {"bidi streams 2^60+1", [](Config& c) { c.MaxIncomingStreams = k2p60 + 1; }, bidi, uint64_t{k2p60}},
      {"uni streams -5", [](Config& c) { c.MaxIncomingUniStreams = -5; }, uni, 0},
      {"uni streams 2^60+1", [](Config& c) { c.MaxIncomingUniStreams = k2p60 + 1; }, uni, uint64_t{k2p60}},
      {"stream window 2^62", [](Config& c) { c.MaxStreamReceiveWindow = uint64_t{1} << 62; },
       [](const Config& c) { return c.MaxStreamReceiveWindow; }, kVarintMax},
      {"connection window 2^64-1", [](Config& c) { c.MaxConnectionReceiveWindow = ~uint64_t{0}; },
       [](const Config& c) { return c.MaxConnectionReceiveWindow; }, kVarintMax},
      {"stream window 1 MiB kept", [](Config& c) { c.InitialStreamReceiveWindow = 1 << 20; },
       [](const Config& c) { return c.InitialStreamReceiveWindow; }, 1 << 20},
  };
  for (const Row& r : rows) {
    Config c;
    r.set(c);
    // Out-of-range numbers are corrected and not reported, so validation has to succeed for every
    // row.
    ASSERT_TRUE(validateConfig(&c).ok()) << r.name;
    EXPECT_EQ(r.get(*populateConfig(&c)), r.want) << r.name;
  }
}

// The first datagrams fit a 1280-byte IP packet of the path's family unless a size
// is configured.
TEST(ConfigTest, InitialPacketSizeByPath) {
  struct Row {
    uint16_t configured;
    sockaddr_storage remote;
    protocol::ByteCount want;
  };
  // With nothing configured, the address decides: 1232 for plain IPv6 and 1252 for IPv4, mapped or
  // not. A configured size wins over the family, so 1350 stays 1350 over IPv6.
  const Row rows[] = {
      {0, ipv4Addr(), 1252},
      {0, addrOf(AF_INET6, "2001:db8::1"), 1232},
      {0, addrOf(AF_INET6, "::ffff:192.0.2.1"), 1252},  // IPv4 on the wire
      {1350, addrOf(AF_INET6, "2001:db8::1"), 1350},
      {1200, ipv4Addr(), 1200},
  };
  for (const Row& r : rows) {
    Config c;
    c.InitialPacketSize = r.configured;
    EXPECT_EQ(InitialPacketSizeFor(*populateConfig(&c), r.remote), r.want) << r.configured;
  }
}

TEST(ConfigTest, VersionCheck) {
  struct Row {
    std::vector<Version> versions;
    const char* wantErr;  // null: accepted
  };
  // The second row starts with a supported version, so it fails only if the check goes past the
  // first entry. The empty list is accepted because it stands for the defaults.
  const Row rows[] = {
      {{protocol::VersionDraft29}, "invalid QUIC version: draft-29"},
      {{protocol::Version1, Version{2}}, "invalid QUIC version: 0x2"},
      {{protocol::Version2, protocol::Version1}, nullptr},
      {{}, nullptr},
  };
  for (const Row& r : rows) {
    Config c;
    c.Versions = r.versions;
    // A size below the minimum shows whether the clamps ran: 10 must become 1200 even in the rows
    // whose versions are refused.
    c.InitialPacketSize = 10;
    auto s = validateConfig(&c);
    if (r.wantErr == nullptr) {
      EXPECT_TRUE(s.ok()) << s.status().Message();
    } else {
      // Stops here on an unexpected success, since there would be no error message to read on the
      // next line.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), r.wantErr);
    }
    EXPECT_EQ(c.InitialPacketSize, 1200) << "clamps stay applied either way";
  }
  Config c;
  c.Versions = {protocol::Version2, protocol::Version1};
  EXPECT_EQ(populateConfig(&c)->Versions.front(), protocol::Version2) << "the caller's preference is kept";
  EXPECT_TRUE(validateConfig(nullptr).ok());
}

TEST(ConfigTest, CopiesAreIndependent) {
  Config src;
  src.MaxIdleTimeout = 7s;
  src.Tracer = [](const vantle::util::ContextPtr&, protocol::Perspective, const protocol::ConnectionID&) {
    return std::shared_ptr<logging::ConnectionTracer>();
  };
  Config copy = src.Clone();
  copy.MaxIdleTimeout = 9s;
  copy.SetTunnelOptimizations(true);
  EXPECT_EQ(src.MaxIdleTimeout, 7s);
  EXPECT_FALSE(src.EnableTunnelOptimizations);
  EXPECT_TRUE(static_cast<bool>(copy.Tracer));

  // The defaulted record does not follow later changes of the caller's record.
  auto populated = populateConfig(&src);
  // Both changes come after populateConfig. The source's Versions was empty at that time, so the
  // populated list holds the two defaults and must not follow the push_back.
  src.MaxIdleTimeout = 1s;
  src.Versions.push_back(protocol::Version1);
  EXPECT_EQ(populated->MaxIdleTimeout, 7s);
  EXPECT_EQ(populated->Versions.size(), 2u);
}

}  // namespace
}  // namespace quic
