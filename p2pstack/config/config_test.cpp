// Options, the fallback rows each caller gets, and the derived keys against openssl.
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/metrics/registry.h"
#include "p2pstack/config/config.h"
#include "p2pstack/core/connmgr/connmgr.h"
#include "p2pstack/p2p/host/resource-manager/rcmgr.h"
#include "p2pstack/p2p/net/swarm/black_hole_detector.h"
#include "p2pstack/p2p/transport/quic/transport.h"

namespace p2p::config {
namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;

// Lets everything through: only its presence matters here.
class allowAll final : public connmgr::ConnectionGater {
 public:
  bool InterceptAccept(const network::ConnMultiaddrs&) override { return true; }
  bool InterceptAddrDial(const peer::ID&, const multiaddr::Multiaddr&) override { return true; }
  bool InterceptPeerDial(const peer::ID&) override { return true; }
  bool InterceptSecured(network::Direction, const peer::ID&, const network::ConnMultiaddrs&) override { return true; }
  connmgr::UpgradedDecision InterceptUpgraded(const network::Conn&) override { return {true, {}}; }
};

// Each call generates a separate key, so tests can tell a first identity from a second by
// comparing `PeerKey`. The result is dereferenced unchecked because key generation is not what is
// under test here.
crypto::PrivKeyPtr NewKey() { return crypto::GenerateEd25519Key()->priv; }

// The 100 and 5 are the same `N` and `MinSuccesses` that the filled record of no options is
// expected to carry. Two calls with the same name still give two distinct objects, which the
// replacement test relies on.
std::shared_ptr<swarm::BlackHoleSuccessCounter> Counter(const char* name) {
  return *swarm::BlackHoleSuccessCounter::New(100, 5, name);
}

// One row: `prepare` sets up a record, then `option` is applied to it alone. A null `prepare`
// means the option must be refused even by an empty record. `want` is compared with the whole
// message, not a part of it.
struct RefusalCase {
  const char* name;
  std::function<void(Config&)> prepare;  // brings the record to the state the option refuses
  Option option;
  std::string want;
};

TEST(Options, RefusalTexts) {
  prometheus::Registry& reg = util::DefaultMetricsRegistry();
  const RefusalCase cases[] = {
      {"dial timeout 0", nullptr, WithDialTimeout(0s), "dial timeout needs to be non-negative"},
      {"dial timeout -1", nullptr, WithDialTimeout(-1s), "dial timeout needs to be non-negative"},
      {"identity twice", [](Config& c) { c.PeerKey = NewKey(); }, Identity(NewKey()),
       "cannot specify multiple identities"},
      {"security when insecure", [](Config& c) { c.Insecure = true; }, SecurityOption("/noise", NoiseSecurity()),
       "cannot use security transports with an insecure libp2p configuration"},
      {"nat manager twice", [](Config& c) { (void)NATPortMap()(c); }, NATPortMap(),
       "cannot specify multiple NATManagers"},
      {"gater twice", [](Config& c) { c.ConnectionGater = std::make_shared<allowAll>(); },
       ConnectionGater(std::make_shared<allowAll>()),
       "cannot configure multiple connection gaters, or cannot configure both Filters and ConnectionGater"},
      {"addrs factory twice", [](Config& c) { c.AddrsFactory = [](auto a) { return a; }; },
       AddrsFactory([](auto a) { return a; }), "cannot specify multiple address factories"},
      {"rcmgr twice", [](Config& c) { c.ResourceManager = network::NullResourceManager::Get(); },
       ResourceManager(network::NullResourceManager::Get()), "cannot configure multiple resource managers"},
      {"connmgr twice", [](Config& c) { c.ConnManager = std::make_shared<connmgr::NullConnMgr>(); },
       ConnectionManager(std::make_shared<connmgr::NullConnMgr>()), "cannot specify multiple connection managers"},
      {"peerstore twice", [](Config& c) { (void)DefaultPeerstoreOption()(c); }, DefaultPeerstoreOption(),
       "cannot specify multiple peerstore options"},
      // The registerer's three texts, in the order they are checked.
      {"registerer, metrics off", [](Config& c) { c.DisableMetrics = true; }, PrometheusRegisterer(nullptr),
       "cannot set registerer when metrics are disabled"},
      {"registerer, metrics off and set", [&reg](Config& c) {
         // Both grounds for refusal hold here, and the disabled-metrics text must win over
         // "registerer already set". The next row passes null to a record whose registerer is set,
         // so the "already set" check must in turn come before the null check.
         c.PrometheusRegisterer = &reg;
         c.DisableMetrics = true;
       },
       PrometheusRegisterer(&reg), "cannot set registerer when metrics are disabled"},
      {"registerer twice", [&reg](Config& c) { c.PrometheusRegisterer = &reg; }, PrometheusRegisterer(nullptr),
       "registerer already set"},
      {"registerer none", nullptr, PrometheusRegisterer(nullptr), "registerer cannot be nil"},
      {"options to a constructor without", nullptr, Transport(TCPTransport(), {QUICDatagrams()}),
       "transport constructor doesn't take any options"},
      {"option of another type", nullptr, Transport(QUICTransport(), {TransportOption{"tcp.Option", 1}}),
       "transport option of type tcp.Option not assignable to libp2pquic.Option"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh record for each row keeps one row's preparation from causing the next row's refusal.
    Config c;
    // Calling an empty `std::function` throws, so rows without preparation have to be skipped
    // here.
    if (tc.prepare) tc.prepare(c);
    auto st = c.Apply({tc.option});
    // A failed ASSERT leaves the whole test, so later rows would not run; it has to come first
    // because the next line reads the error. The trace above names the row.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), tc.want);
    // This matters for the two transport rows: an option list of the wrong kind must be refused
    // before the registration is added to the record.
    EXPECT_TRUE(c.Transports.empty());
  }
}

TEST(Options, ApplyStopsAtFirstErrorKeepingEarlierChanges) {
  auto first = NewKey();
  Config c;
  // Trace: the address is added, the null entry is skipped, the first key is set, the second key
  // is refused, and the relay option is not reached.
  auto st = c.Apply({ListenAddrStrings({"/ip4/127.0.0.1/tcp/1"}), nullptr, Identity(first), Identity(NewKey()),
                     EnableRelay()});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "cannot specify multiple identities");
  // Nothing is rolled back on failure: what the options before the failing one did stays in the
  // record.
  ASSERT_EQ(c.ListenAddrs.size(), 1u);
  EXPECT_EQ(c.PeerKey, first);
  EXPECT_FALSE(c.Relay);  // after the failing option: never applied

  // A chain behaves as if its members stood in the list.
  Config d;
  st = d.Apply({ChainOptions({EnableRelay(), WithDialTimeout(0s), EnableQUICDatagrams()})});
  EXPECT_FALSE(st.ok());
  // The chain stops inside itself: the relay is switched on, the zero timeout is refused, and the
  // datagram option after it does not run.
  EXPECT_TRUE(d.Relay);
  EXPECT_FALSE(d.QUICDatagramsEnabled);
}

TEST(Options, ListenAddrStringsBadSecondText) {
  Config c;
  // Addresses are parsed and appended one at a time, so the good first one stays, the second
  // fails, and the valid third is not added: the list ends with one entry, not zero or two.
  auto st = c.Apply({ListenAddrStrings({"/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/not-an-ip/tcp/1", "/ip4/1.2.3.4/tcp/2"})});
  ASSERT_FALSE(st.ok());
  // The expected text is taken from the parser itself, so the option must pass the parser's
  // message on without a prefix, and a rewording in the parser does not break this test.
  EXPECT_EQ(st.error().Message(), multiaddr::Multiaddr::FromString("/ip4/not-an-ip/tcp/1").error().Message());
  ASSERT_EQ(c.ListenAddrs.size(), 1u);
  EXPECT_EQ(c.ListenAddrs[0].String(), "/ip4/127.0.0.1/udp/0/quic-v1");
}

TEST(Options, LaterSettingsReplaceEarlierOnes) {
  Config c;
  // Null hole punching options are stored and counted, not dropped. The second call must replace
  // the list: one entry is left, where appending would give three.
  ASSERT_TRUE(c.Apply({EnableHolePunching({nullptr, nullptr}), EnableHolePunching({nullptr})}).ok());
  EXPECT_TRUE(c.EnableHolePunching);
  EXPECT_EQ(c.HolePunchingOptions.size(), 1u);

  // Both counters have the same name and limits, so the check below can pass only by identity of
  // the object.
  auto a = Counter("UDP"), b = Counter("UDP");
  ASSERT_TRUE(c.Apply({UDPBlackHoleSuccessCounter(a), UDPBlackHoleSuccessCounter(b)}).ok());
  EXPECT_EQ(c.UDPBlackHoleSuccessCounter, b);

  // None switches the check off and still counts as the caller's choice: row 12 stays out.
  Config off;
  ASSERT_TRUE(off.Apply({UDPBlackHoleSuccessCounter(a), UDPBlackHoleSuccessCounter(nullptr), FillDefaults()}).ok());
  EXPECT_EQ(off.UDPBlackHoleSuccessCounter, nullptr);
  EXPECT_TRUE(off.CustomUDPBlackHoleSuccessCounter);
  // The two counters are chosen separately: switching the UDP one off must not stop the defaults
  // from supplying the IPv6 one.
  ASSERT_NE(off.IPv6BlackHoleSuccessCounter, nullptr);
  EXPECT_EQ(off.IPv6BlackHoleSuccessCounter->Name, "IPv6");
}

TEST(Options, EachTransportRegistrationHasItsOwnGroup) {
  Config c;
  ASSERT_TRUE(c.Apply({Transport(TCPTransport()), Transport(TCPTransport()), Transport(QUICTransport(), {QUICDatagrams()})}).ok());
  ASSERT_EQ(c.Transports.size(), 3u);  // duplicates are never checked
  // Even the same constructor registered twice gets two groups, so options given to one
  // registration cannot be mixed with those of the other.
  EXPECT_NE(c.Transports[0].group, c.Transports[1].group);
  for (const auto& r : c.Transports) EXPECT_TRUE(r.group.starts_with("transportopt_")) << r.group;
  EXPECT_EQ(c.Transports[2].options.size(), 1u);
  EXPECT_TRUE(c.Transports[0].options.empty());
}

// The overlay nodes' fourteen options.
std::vector<Option> OverlayOptions() {
  // No transport, peerstore, connection manager, metrics registry or IPv6 counter is set here, and
  // five fallback rows are expected for this caller below. Adding or removing an option can change
  // that row list.
  return {
      ListenAddrStrings({"/ip4/0.0.0.0/udp/0/quic-v1"}),
      Identity(NewKey()),
      SecurityOption("/tls/1.0.0", TLSSecurity()),
      DefaultMuxerOption(),
      EnableQUICDatagrams(),
      NATPortMap(),
      EnableNATService(),
      EnableHolePunching({}),
      WithDialTimeout(15s),
      EnableRelay(),
      ConnectionGater(std::make_shared<allowAll>()),
      UDPBlackHoleSuccessCounter(nullptr),
      AddrsFactory([](auto a) { return a; }),
      ResourceManager(network::NullResourceManager::Get()),
  };
}

TEST(Defaults, EachCallerGetsItsRows) {
  // Twelve of the thirteen rows: row 3 is not expected even for a caller with no options.
  const std::vector<int> all = {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  struct CallerCase {
    const char* name;
    std::vector<Option> opts;
    std::vector<int> rows;
  } cases[] = {
      {"overlay node", OverlayOptions(), {2, 7, 10, 11, 13}},
      {"data-plane loader", {}, all},
      {"provisioning by mDNS", {NATPortMap()}, all},
      {"provisioning through relays",
       {NATPortMap(), ResourceManager(network::NullResourceManager::Get()), UDPBlackHoleSuccessCounter(Counter("UDP")),
        UDPBlackHoleSuccessCounter(nullptr)},
       {1, 2, 4, 5, 6, 7, 8, 10, 11, 13}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    // `FillDefaults` is deliberately not in these lists; the record must hold just the caller's
    // choices when the rows are worked out.
    ASSERT_TRUE(c.Apply(tc.opts).ok());
    // Port mapping alone takes no row away, so the mDNS caller still gets `all`. The relay caller
    // loses rows 9 and 12 through its resource manager and UDP counter, the latter although its
    // last setting is null.
    EXPECT_EQ(FallbackRowsFor(c), tc.rows);
  }
  // Pins the length of the list, so that an option added to or dropped from it is noticed together
  // with the expected rows above.
  ASSERT_EQ(OverlayOptions().size(), 14u);
}

TEST(Defaults, FilledRecordOfNoOptions) {
  Config c;
  ASSERT_TRUE(c.Apply({FillDefaults()}).ok());
  EXPECT_EQ(c.ListenAddrs.size(), 8u);
  std::vector<std::string> names;
  for (const auto& r : c.Transports) names.push_back(r.constructor.name);
  // Vector equality also pins the order of registration. The last three names are registered
  // although their constructors build nothing yet.
  EXPECT_EQ(names, (std::vector<std::string>{"tcp", "quic", "websocket", "webtransport", "webrtc-direct"}));
  ASSERT_EQ(c.SecurityTransports.size(), 2u);
  EXPECT_EQ(c.SecurityTransports[0].ID, "/tls/1.0.0");
  EXPECT_EQ(c.SecurityTransports[1].ID, "/noise");
  ASSERT_EQ(c.Muxers.size(), 1u);
  EXPECT_EQ(c.Muxers[0].ID, "/yamux/1.0.0");
  ASSERT_TRUE(c.PeerKey);
  EXPECT_EQ(c.PeerKey->Type(), crypto::KeyType::Ed25519);
  EXPECT_TRUE(c.Relay);
  // Each record gets a manager of its own with the default limits.
  EXPECT_TRUE(std::dynamic_pointer_cast<rcmgr::resourceManager>(c.ResourceManager));
  Config other;
  ASSERT_TRUE(other.Apply({FillDefaults()}).ok());
  // Compares pointers: two records filled by the same shared default option must not end up
  // sharing one manager and its limits.
  EXPECT_NE(other.ResourceManager, c.ResourceManager);
  // Unlike the resource manager, the registry is shared: the record points at the process-wide
  // one.
  EXPECT_EQ(c.PrometheusRegisterer, &util::DefaultMetricsRegistry());
  ASSERT_TRUE(c.UDPBlackHoleSuccessCounter);
  EXPECT_EQ(c.UDPBlackHoleSuccessCounter->Name, "UDP");
  EXPECT_EQ(c.UDPBlackHoleSuccessCounter->N, 100);
  EXPECT_EQ(c.UDPBlackHoleSuccessCounter->MinSuccesses, 5);

  // A caller's own transports get no listen addresses (row 1 needs both empty).
  Config own;
  ASSERT_TRUE(own.Apply({Transport(TCPTransport()), FillDefaults()}).ok());
  EXPECT_TRUE(own.ListenAddrs.empty());
  EXPECT_EQ(own.Transports.size(), 1u);
}

// Gives the option count of the first QUIC registration. `SIZE_MAX` stands for no such
// registration, so an expected 0 also proves that QUIC is registered, just without options.
size_t QUICOptions(const Config& c) {
  for (const auto& r : c.Transports) {
    if (r.constructor.name == "quic") return r.options.size();
  }
  return SIZE_MAX;
}

TEST(Defaults, QUICDatagramsFromAnywhereInTheList) {
  Config before, after, none;
  // "Before" and "after" are relative to the relay option. `FillDefaults` stays last, as in `New`,
  // because the default transports are chosen from the flag as it stands when the defaults are
  // applied.
  ASSERT_TRUE(before.Apply({EnableQUICDatagrams(), EnableRelay(), FillDefaults()}).ok());
  ASSERT_TRUE(after.Apply({EnableRelay(), EnableQUICDatagrams(), FillDefaults()}).ok());
  ASSERT_TRUE(none.Apply({EnableRelay(), FillDefaults()}).ok());
  EXPECT_EQ(QUICOptions(before), 1u);
  EXPECT_EQ(QUICOptions(after), 1u);
  EXPECT_EQ(QUICOptions(none), 0u);
  // The option the default chain adds is the transport's own datagram switch.
  for (const auto& r : before.Transports) {
    if (r.constructor.name == "quic") {
      // The pointer form of `any_cast` returns null on a type mismatch instead of throwing, and it
      // matches the stored type exactly.
      EXPECT_NE(std::any_cast<libp2pquic::Option>(&r.options[0]), nullptr);
    }
  }
  // With the caller's own QUIC transport the flag changes nothing.
  Config custom;
  // The caller's registration keeps the options it was given, here none, and the defaults add no
  // second QUIC transport beside it.
  ASSERT_TRUE(custom.Apply({Transport(QUICTransport()), EnableQUICDatagrams(), FillDefaults()}).ok());
  EXPECT_EQ(QUICOptions(custom), 0u);
}

// A key whose raw bytes are fixed: an Ed25519 key from a fixed seed.
crypto::PrivKeyPtr FixedKey(uint8_t fill) {
  // Each read starts again at `fill` and counts up, wrapping at 256: a 32-byte read gives 01 to 20
  // in hex for fill 1, and 80 to 9f for fill 0x80.
  crypto::RandomReader r = [fill](std::span<uint8_t> out) -> util::Status {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(fill + i);
    return {};
  };
  // The reader takes the place of the random source, so equal fills give equal keys in separate
  // objects.
  return crypto::GenerateEd25519Key(r)->priv;
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  // Two digits per byte, with the leading zero kept: 0x0a becomes "0a". Without it the key text
  // passed to openssl and the comparison would both be off.
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

// openssl's HKDF of the key's raw bytes with this info, as lower-case hex.
std::string OpensslHKDF(const std::string& hexKey, const std::string& info) {
  // The length of 32 matches the derived arrays, and no salt is passed, as in the code under test.
  // The info is quoted for the shell because the labels contain spaces.
  const std::string cmd = fmt::format(
      "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:{} -kdfopt 'info:{}' HKDF", hexKey, info);
  FILE* p = popen(cmd.c_str(), "r");
  // An empty result cannot equal the 64 digits of a derived key, so a machine without openssl
  // fails the test instead of passing it.
  if (!p) return "";
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  std::string hex;
  for (char ch : out) {
    // Keeps the digits and drops the colons and line end that openssl prints between and after
    // them, lowering the case to match `Hex`. The cast is needed because `isxdigit` is undefined
    // for negative `char` values.
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex += static_cast<char>(std::tolower(ch));
  }
  return hex;
}

TEST(DerivedKeys, StableDistinctAndEqualToOpenssl) {
  for (uint8_t fill : {uint8_t{1}, uint8_t{0x80}}) {
    SCOPED_TRACE(fill);
    auto key = FixedKey(fill);
    auto srk = PrivKeyToStatelessResetKey(*key);
    auto tok = PrivKeyToTokenGeneratorKey(*key);
    ASSERT_TRUE(srk.ok());
    ASSERT_TRUE(tok.ok());
    // Both keys come from the same node key, so the label alone keeps them apart.
    EXPECT_NE(*srk, *tok);
    // The key is built anew here, so the result must depend on the key's bytes and not on the
    // object or an earlier call.
    EXPECT_EQ(*srk, *PrivKeyToStatelessResetKey(*FixedKey(fill)));
    EXPECT_EQ(*tok, *PrivKeyToTokenGeneratorKey(*FixedKey(fill)));
    const std::string raw = Hex(*key->Raw());
    // The label is part of the derivation: changing a character of it in the code changes the key
    // every node derives, and this comparison then fails.
    EXPECT_EQ(Hex(*srk), OpensslHKDF(raw, "vantle p2p quic stateless reset"));
    EXPECT_EQ(Hex(*tok), OpensslHKDF(raw, "vantle p2p quic token generator"));
  }
}

}  // namespace
}  // namespace p2p::config
