/*
 * Checks the address type against two data files and in-code tables of good and bad input:
 * accepted text must print in its canonical form and survive a trip through both text and bytes,
 * and malformed text or bytes must be refused. The helpers at the top build operands and run the
 * round trip, and the later tests take addresses apart and rebuild them. The data files are opened
 * by relative path, so the tests must run from the directory that holds testdata.
 */
#include "p2pstack/multiaddr/multiaddr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "p2pstack/multiformats/multibase.h"
#include "p2pstack/multiformats/multihash.h"

namespace p2p::multiaddr {
namespace {

// A parse failure is recorded without stopping the test, and the empty address is returned, so
// later mismatches in the same test may only be consequences of it.
Multiaddr MA(std::string_view s) {
  auto m = Multiaddr::FromString(s);
  EXPECT_TRUE(m) << s << ": " << (m ? "" : m.error().Message());
  return m ? *m : Multiaddr();
}

// Takes two digits at a time, so "047f" gives 04 7f. A trailing odd digit is dropped, and
// std::stoi throws if a pair does not start with a hex digit.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Text -> bytes -> text, and bytes -> address -> bytes.
void ExpectRoundTrip(const Multiaddr& m) {
  auto again = Multiaddr::FromString(m.String());
  // A failed ASSERT returns from this helper only; the calling test carries on with its next case.
  ASSERT_TRUE(again) << m.String();
  EXPECT_EQ(*again, m);
  auto from_bytes = Multiaddr::FromBytes(m.bytes());
  ASSERT_TRUE(from_bytes);
  EXPECT_EQ(*from_bytes, m);
}

TEST(Multiaddr, BinaryExampleOfThePublishedFormat) {
  Multiaddr m = MA("/ip4/127.0.0.1/udp/1234");
  // 04 is the ip4 code and 7f000001 its four octets. 9102 is the varint for udp: 0x11 + (2 << 7) =
  // 273. 04d2 is port 1234, high byte first. Neither value has a length prefix because both sizes
  // are fixed.
  EXPECT_EQ(HexEncode(m.bytes()), "047f000001910204d2");
  EXPECT_EQ(Multiaddr::FromBytes(Hex("047f000001910204d2"))->String(), "/ip4/127.0.0.1/udp/1234");
}

TEST(Multiaddr, PublishedExamples) {
  std::ifstream f("testdata/multiaddr-examples.txt");
  ASSERT_TRUE(f.good());
  int valid = 0, invalid = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string kind, text, canonical;
    ss >> kind >> text >> canonical;
    // The third column is given only when the printed form differs from the input; otherwise the
    // text must print back unchanged.
    if (canonical.empty()) canonical = text;
    auto m = Multiaddr::FromString(text);
    if (kind == "valid") {
      ASSERT_TRUE(m) << text << ": " << m.error().Message();
      EXPECT_EQ(m->String(), canonical);
      ExpectRoundTrip(*m);
      ++valid;
    } else {
      EXPECT_FALSE(m) << text;
      ++invalid;
    }
  }
  // These floors keep an empty or cut-off data file from passing with hardly any cases run.
  EXPECT_GT(valid, 25);
  EXPECT_GT(invalid, 5);
}

// Every protocol of the published list is in the table with its code and size.
TEST(Multiaddr, TableMatchesThePublishedList) {
  std::ifstream f("testdata/multiaddr-protocols.csv");
  ASSERT_TRUE(f.good());
  std::string line;
  std::getline(f, line);  // header
  int rows = 0;
  while (std::getline(f, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) {
      // For a blank cell find_first_not_of gives npos, so this erases the whole cell; the next
      // call then also gives npos, and npos + 1 wraps to 0, which is harmless on an empty string.
      // Stripping \r there copes with CRLF files.
      c.erase(0, c.find_first_not_of(" \t"));
      c.erase(c.find_last_not_of(" \t\r") + 1);
      cols.push_back(c);
    }
    // The columns used are code, size and name, in that order; a size of "V" means
    // length-prefixed.
    ASSERT_GE(cols.size(), 3u) << line;
    const Protocol* p = ProtocolWithName(cols[2]);
    ASSERT_NE(p, nullptr) << cols[2];
    EXPECT_EQ(p->code, std::stoull(cols[0])) << cols[2];
    EXPECT_EQ(p->size, cols[1] == "V" ? kLengthPrefixedVarSize : std::stoi(cols[1])) << cols[2];
    // Compares pointers, so both lookups must reach the same table entry. On the "ipfs" row this
    // means code 421 leads to the entry named "p2p".
    EXPECT_EQ(ProtocolWithCode(p->code), p);
    ++rows;
  }
  EXPECT_EQ(rows, 41);  // 40 protocols and the "ipfs" alias
  EXPECT_EQ(ProtocolWithName("ipfs")->name, "p2p");
}

TEST(Multiaddr, ValuesOfEveryKind) {
  const std::string certhash =
      multibase::Encode(multibase::Encoding::Base64url, multihash::Sum(AsBytes("cert"), 0x12).value()).value();
  // 387 bytes are 3096 bits, exactly 516 characters of 6 bits. The 32 bytes below are 256 bits,
  // which take 52 characters of 5 bits, the last one carrying a single data bit.
  const std::string garlic64 = baseenc::EncodeBits(Bytes(387, 0xab),
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~", 6, true);
  const std::string garlic32 = baseenc::EncodeBits(Bytes(32, 0x5a), "abcdefghijklmnopqrstuvwxyz234567", 5, false);
  // Each pair is input and expected output; an empty second string means the input is already
  // canonical. In IPv6 text the longest zero run is shortened, the first one on a tie, and a lone
  // zero group stays as 0. A certhash given in base58 prints as base64url, since the binary form
  // keeps the hash but not the base it was written in.
  const std::pair<std::string, std::string> cases[] = {
      {"/ip6/::1/tcp/0", ""},
      {"/ip6/0:0:0:0:0:0:0:0", "/ip6/::"},
      {"/ip6/2001:db8:0:0:1:0:0:1", "/ip6/2001:db8::1:0:0:1"},
      {"/ip6/2001:0db8::0001", "/ip6/2001:db8::1"},
      {"/ip6/2001:db8:0:1:1:1:1:1", ""},
      {"/ip6/1:0:0:2:0:0:0:3", "/ip6/1:0:0:2::3"},
      {"/ip6/::ffff:1.2.3.4/udp/53", ""},
      {"/ip6zone/eth0/ip6/fe80::1/udp/1", ""},
      {"/ip4/10.0.0.0/ipcidr/8", ""},
      {"/ip4/0.0.0.0/tcp/0080", "/ip4/0.0.0.0/tcp/80"},
      {"/ip4/255.255.255.255/sctp/65535/dccp/1", ""},
      {"/unix/tmp/p2p.sock", ""},
      {"/unix//double/slash", ""},
      {"/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash/" + certhash + "/certhash/" + certhash, ""},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/z" + base58::Encode(multihash::Sum(AsBytes("c"), 0x12).value()),
       "/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/" +
           multibase::Encode(multibase::Encoding::Base64url, multihash::Sum(AsBytes("c"), 0x12).value()).value()},
      {"/onion/timaq4ygg2iegci7:1234", ""},
      {"/onion/TIMAQ4YGG2IEGCI7:80", "/onion/timaq4ygg2iegci7:80"},
      {"/onion3/vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd:1234", ""},
      {"/garlic64/" + garlic64, ""},
      {"/garlic32/" + garlic32, ""},
      {"/memory/test-1", ""},
      {"/dns/example.com/tcp/443/https", ""},
      {"/dns/example.com/tls/http/http-path/a%20b%2Fc", ""},
      {"/dns/example.com/http-path/a+b@c:d=$&", ""},
      {"/dns4/example.com/tcp/443/tls/sni/example.com/ws", ""},
      {"/ip4/1.2.3.4/tcp/1/noise/udt/utp/p2p-websocket-star/p2p-stardust/p2p-webrtc-star/p2p-webrtc-direct/webrtc", ""},
  };
  for (const auto& [text, canonical] : cases) {
    auto m = Multiaddr::FromString(text);
    ASSERT_TRUE(m) << text << ": " << m.error().Message();
    EXPECT_EQ(m->String(), canonical.empty() ? text : canonical);
    ExpectRoundTrip(*m);
  }
}

TEST(Multiaddr, RejectsBadText) {
  // Some of these differ only slightly from accepted text: a leading zero is refused in an ip4
  // octet but allowed in a tcp port, and port 0 is fine for tcp but not for onion. "/tls/x" fails
  // because tls takes no value, so x is read as a protocol name.
  const char* bad[] = {
      "", "/", "ip4/1.2.3.4", "//ip4/1.2.3.4", "/ip4", "/ip4/", "/ip4/256.0.0.1", "/ip4/01.2.3.4",
      "/ip4/1.2.3", "/ip4/1.2.3.4.5", "/ip4/::1", "/ip6/1.2.3.4", "/ip6/fe80::1%eth0", "/ip6/1:2:3:4:5:6:7:8:9",
      "/tcp/65536", "/tcp/-1", "/tcp/+80", "/tcp/", "/udp/1x", "/foo/1", "/tls/x", "/unix", "/unix/", "/dns4",
      "/ipcidr/256", "/onion/timaq4ygg2iegci7:0", "/onion/timaq4ygg2iegci7", "/onion/aaaa:80",
      "/onion/timaq4ygg2iegci7:1:2", "/http-path/%zz", "/http-path/%", "/http-path/%2", "/certhash/zzz",
      "/certhash/uAA", "/garlic32/abc", "/garlic64/AAAA",
      "/p2p/bafkqaaa",  // a CID whose codec is not libp2p-key
  };
  for (const char* text : bad) EXPECT_FALSE(Multiaddr::FromString(text)) << text;
  auto err = Multiaddr::FromString("/ip4/1.2.3.4/tcp/x").error().Message();
  EXPECT_NE(err.find("/ip4/1.2.3.4/tcp/x"), std::string::npos) << err;
  EXPECT_NE(err.find("tcp"), std::string::npos) << err;
}

TEST(Multiaddr, RejectsBadBytes) {
  // Joined as raw bytes because the text "/unix/a.sock/tcp/1" would parse as one unix component
  // with a longer path, not as two components.
  Bytes unix_then_tcp = MA("/unix/a.sock").ToBytes();
  Bytes tcp = MA("/tcp/1").ToBytes();
  unix_then_tcp.insert(unix_then_tcp.end(), tcp.begin(), tcp.end());
  // Codes are varints: 8001 is 128, while 8400 spells 4 in two bytes where 04 is enough. 9003 is
  // 0x10 + (3 << 7) = 400, unix, and the byte after it is the path length. bc03 is 444, onion,
  // whose fixed 12 bytes follow with no length.
  const Bytes bad[] = {
      {},
      Hex("04"),                // ip4 without its value
      Hex("047f0000"),          // ip4 value too short
      Hex("ff"),                // truncated code
      Hex("8001"),              // unknown code 128
      Hex("8400"),              // non-minimal code
      Hex("2a00"),              // empty ip6zone
      Hex("3503612f62"),        // dns4 "a/b"
      Hex("3505616263"),        // length past the end
      Hex("a503021201"),        // p2p value that is not a multihash
      Hex("0601"),              // tcp value too short
      Hex("90030161"),          // unix path without leading '/'
      Hex("9003022f2f"),        // unix path ending in '/'
      Hex("040000000000"),      // trailing code 0 (unknown)
      Hex("bc03" "00000000000000000000" "0000"),  // onion with port 0
      unix_then_tcp,
  };
  for (const auto& b : bad) EXPECT_FALSE(Multiaddr::FromBytes(b)) << HexEncode(b);
}

TEST(Multiaddr, EncapsulateDecapsulateAndSplit) {
  const std::string id = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
  Multiaddr base = MA("/ip4/1.2.3.4/tcp/80");
  Multiaddr full = base.Encapsulate(MA("/p2p/" + id));
  EXPECT_EQ(full.String(), "/ip4/1.2.3.4/tcp/80/p2p/" + id);
  // The cut runs from the match to the end, so the p2p component behind /tcp/80 goes as well.
  EXPECT_EQ(full.Decapsulate(MA("/tcp/80")).String(), "/ip4/1.2.3.4");
  EXPECT_EQ(full.Decapsulate(MA("/udp/80")), full);
  EXPECT_EQ(full.Decapsulate(Multiaddr()), full);
  EXPECT_TRUE(full.Decapsulate(MA("/ip4/1.2.3.4")).empty());
  // The last occurrence is removed.
  EXPECT_EQ(MA("/ip4/1.2.3.4/tcp/1/ip4/1.2.3.4/tcp/2").Decapsulate(MA("/ip4/1.2.3.4")).String(),
            "/ip4/1.2.3.4/tcp/1");
  // Matches count only on component boundaries: the bytes of /tcp/80 (06 00 50) also
  // occur inside this ip4 value.
  EXPECT_EQ(MA("/ip4/6.0.80.6").Decapsulate(MA("/tcp/80")).String(), "/ip4/6.0.80.6");
  // The bytes are 04 06 00 50 06 06 00 50. The match at offset 1 lies inside the ip4 value and is
  // passed over; the one at offset 5 starts a component and is removed.
  EXPECT_EQ(MA("/ip4/6.0.80.6/tcp/80").Decapsulate(MA("/tcp/80")).String(), "/ip4/6.0.80.6");

  auto [first, rest] = full.SplitFirst();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->String(), "/ip4/1.2.3.4");
  EXPECT_EQ(rest.String(), "/tcp/80/p2p/" + id);
  auto [init, last] = full.SplitLast();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Code(), P_P2P);
  EXPECT_EQ(last->Value(), id);
  EXPECT_EQ(init, base);
  EXPECT_EQ(full.NumComponents(), 3u);
  EXPECT_EQ(full.First()->protocol().name, "ip4");
  EXPECT_EQ(full.Last()->protocol().name, "p2p");
  // An empty address yields an empty optional here, so callers must test the result before
  // dereferencing it.
  EXPECT_FALSE(Multiaddr().First());
  EXPECT_FALSE(Multiaddr().SplitLast().second);
  EXPECT_EQ(Multiaddr().String(), "");

  auto parts = Split(full);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].String(), "/tcp/80");
  EXPECT_EQ(Multiaddr::Join(parts), full);
  EXPECT_EQ(ListString(parts), "[/ip4/1.2.3.4 /tcp/80 /p2p/" + id + "]");
  EXPECT_EQ(fmt::format("{}", base), "/ip4/1.2.3.4/tcp/80");

  EXPECT_EQ(full.ValueForProtocol(P_TCP).value(), "80");
  EXPECT_EQ(full.ValueForProtocol(P_P2P).value(), id);
  // The error is recognised by its sentinel, not by its message text.
  EXPECT_TRUE(vantle::util::Is(full.ValueForProtocol(P_UDP).error(), ErrProtocolNotFound));
  EXPECT_TRUE(full.HasProtocol(P_IP4));
  EXPECT_FALSE(full.HasProtocol(P_QUIC_V1));
  std::vector<std::string> names;
  // emplace_back is needed because a string_view converts to std::string only explicitly.
  for (const Protocol* p : full.ProtocolList()) names.emplace_back(p->name);
  EXPECT_EQ(names, (std::vector<std::string>{"ip4", "tcp", "p2p"}));
}

TEST(Multiaddr, Components) {
  auto c = Component::New("udp", "4001");
  ASSERT_TRUE(c);
  // 4001 is 0x0fa1, stored high byte first; the raw value carries no protocol code.
  EXPECT_EQ(HexEncode(c->RawValue()), "0fa1");
  EXPECT_EQ(c->String(), "/udp/4001");
  EXPECT_EQ(Multiaddr(*c).String(), "/udp/4001");
  auto raw = Component::FromRaw(P_UDP, Hex("0fa1"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, *c);
  EXPECT_TRUE(Component::New("quic-v1", "").has_value());
  EXPECT_FALSE(Component::New("quic-v1", "x"));
  EXPECT_FALSE(Component::New("udp", "70000"));
  EXPECT_FALSE(Component::New("nope", "1"));
  EXPECT_FALSE(Component::FromRaw(P_UDP, Hex("0f")));
  // 12 01 announces a one-byte digest that is not there.
  EXPECT_FALSE(Component::FromRaw(P_P2P, Hex("1201")));
  EXPECT_FALSE(Component::FromRaw(999, {}));
  // Peer identifiers are short; a huge p2p value is refused.
  EXPECT_FALSE(Component::FromRaw(P_P2P, multihash::Encode(Bytes(300, 1), 0)));
  // With its code and two-byte length this multihash takes 203 bytes, and the refused one above
  // takes 303, so the size limit lies between the two.
  EXPECT_TRUE(Component::FromRaw(P_P2P, multihash::Encode(Bytes(200, 1), 0)).has_value());
}

// A multihash whose base58 text starts neither with "Qm" nor "1" is written as its
// libp2p-key CID, so that the text reads back.
TEST(Multiaddr, PeerIdTextAlwaysReadsBack) {
  // The multihash starts 13 10, not the 12 20 that gives "Qm" or the 00 that gives "1", which
  // forces the CID form. Its leading 'b' is the multibase prefix for base32.
  Bytes mh = multihash::Sum(AsBytes("x"), 0x13, 16).value();  // sha2-512, 16 bytes
  auto c = Component::FromRaw(P_P2P, mh);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Value()[0], 'b');
  Multiaddr m(*c);
  ExpectRoundTrip(m);
}

}  // namespace
}  // namespace p2p::multiaddr
