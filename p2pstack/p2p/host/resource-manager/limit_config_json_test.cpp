/*
 * Checks the JSON text of limit configurations in both directions: what is accepted, what is
 * written, and which error a refused text gives. The accepted cases are compared with
 * configurations built in code and then written and read once more, so reader and writer are held
 * to each other. The exact output and error texts are pinned, so a change in member order or
 * wording shows up here. The last test sends a scaled default table through the same round trip.
 */
#include <gtest/gtest.h>

#include "p2pstack/p2p/host/resource-manager/test_fixtures.h"

#include "p2pstack/p2p/host/resource-manager/limit.h"
#include "p2pstack/p2p/host/resource-manager/limit_defaults.h"

namespace p2p::rcmgr {
namespace {

using namespace testfix;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the empty string goes on to the caller, whose comparison or read then fails as well.
std::string write(const PartialLimitConfig& c) {
  auto t = c.MarshalJSON();
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : "";
}

// Covers the spellings that meet in one stored value: 0 and "0" both become kBlockAllLimit,
// "default" equals an absent member, -1 equals "unlimited", and Memory takes a number, a decimal
// string or a signed one such as "+7".
TEST(LimitConfigJSON, ReadsValues) {
  struct Case {
    std::string text;
    PartialLimitConfig want;
  };
  // Starts from an all-default configuration, so a case states just the fields that its text
  // should change.
  auto with = [](auto&& f) {
    PartialLimitConfig c;
    f(c);
    return c;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"({"System":{"Streams":0}})", with([](auto& c) { c.System.Streams = kBlockAllLimit; })},
      {R"({"System":{"Memory":0}})", with([](auto& c) { c.System.Memory = kBlockAllLimit; })},
      {R"({"System":{"Memory":"0"}})", with([](auto& c) { c.System.Memory = kBlockAllLimit; })},
      {R"({"System":{"Streams":"default","Memory":"default"}})", {}},
      {R"({"Conn":{"Memory":"134217728","FD":"unlimited","Conns":"blockAll","Streams":-1}})",
       with([](auto& c) {
         c.Conn.Memory = 134217728;
         c.Conn.FD = kUnlimited;
         c.Conn.Conns = kBlockAllLimit;
         c.Conn.Streams = kUnlimited;
       })},
      {R"({"Stream":{"Memory":16777216,"StreamsInbound":128}})", with([](auto& c) {
         c.Stream.Memory = 16777216;
         c.Stream.StreamsInbound = 128;
       })},
      {R"({"Service":{"libp2p.ping":{},"b":{"Memory":"+7"}}})", with([](auto& c) {
         // "libp2p.ping" has an empty object in the text, yet its key must exist in the expected
         // map too, or the comparison would fail.
         c.Service.emplace();
         (*c.Service)["libp2p.ping"];
         (*c.Service)["b"].Memory = 7;
       })},
      // The writer leaves empty maps out, so they read as absent.
      {R"({"Service":{},"Peer":{}})", {}},
      {std::string(R"({"Peer":{")") + kPeerA + R"(":{"Conns":3}}})", with([](auto& c) {
         c.Peer.emplace();
         (*c.Peer)[testPeer(kPeerA)].Conns = 3;
       })},
  };
  for (const auto& c : cases) {
    auto got = ReadLimitConfig(c.text);
    // ASSERT stops the test here because the lines below dereference the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
    // What was read writes a text that reads back as the same configuration.
    auto again = ReadLimitConfig(write(*got));
    ASSERT_TRUE(again) << write(*got);
    EXPECT_EQ(*again, *got) << c.text;
  }
}

// The values are set out of order on purpose to show that the text does not depend on it: Memory
// before Streams, "zeta" before "alpha", and kPeerA before kPeerB although B comes first in the
// output.
TEST(LimitConfigJSON, WritesTheCanonicalText) {
  PartialLimitConfig c;
  EXPECT_EQ(write(c), "{}");

  c.System.Memory = 134217728;
  c.System.Streams = 128;
  c.Conn.Conns = -5;  // set in code: written and built as it is
  // The same number takes two forms in the output: Conns is the number -5, Memory the string "-5".
  c.Conn.Memory = -5;
  c.Stream.FD = kBlockAllLimit;
  c.Stream.Memory = kUnlimited;
  c.Service.emplace();
  (*c.Service)["zeta"].Streams = 1;
  (*c.Service)["alpha"];  // all defaults: an empty object
  c.ProtocolPeer.emplace();  // empty: left out
  c.Peer.emplace();
  (*c.Peer)[testPeer(kPeerA)].FD = 2;
  (*c.Peer)[testPeer(kPeerB)].FD = 1;
  EXPECT_EQ(write(c),
            std::string(R"({"Service":{"alpha":{},"zeta":{"Streams":1}},"Peer":{")") + kPeerB + R"(":{"FD":1},")" +
                kPeerA +
                R"(":{"FD":2}},"System":{"Streams":128,"Memory":"134217728"},"Conn":{"Conns":-5,"Memory":"-5"},)"
                R"("Stream":{"FD":"blockAll","Memory":"unlimited"}})");
  // Building over an empty concrete configuration and converting back shows that -5 is also
  // carried through unchanged there, although the reader would refuse it in a text.
  EXPECT_EQ(c.Build(ConcreteLimitConfig{}).ToPartialLimitConfig().Conn.Conns, LimitVal(-5));

  EXPECT_EQ(LimitVal(128).MarshalJSON(), "128");
  EXPECT_EQ(LimitVal(-5).MarshalJSON(), "-5");
  // A bare zero value is written as the word, while inside a configuration the field would be left
  // out.
  EXPECT_EQ(LimitVal(0).MarshalJSON(), R"("default")");
  EXPECT_EQ(LimitVal64(134217728).MarshalJSON(), R"("134217728")");
  EXPECT_EQ(LimitVal64(-1).MarshalJSON(), R"("unlimited")");
  // The arguments run Streams, StreamsInbound, StreamsOutbound, Conns, ConnsInbound,
  // ConnsOutbound, FD, Memory, so the 1 and the 9 land in StreamsInbound and Memory.
  EXPECT_EQ(BaseLimit(0, 1, 0, 0, 0, 0, 0, 9).MarshalJSON(), R"({"StreamsInbound":1,"Memory":9})");
}

// An error starts with the path to the refused member, map keys in quotes and field names bare.
// Only number-like failures of Memory carry the extra "failed to unmarshal limit value", so the
// same mistake reads differently under Streams.
TEST(LimitConfigJSON, RefusesWithTheMembersPath) {
  struct Case {
    const char* text;
    const char* error;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {R"({"System":{"Streams":"lots"}})", "System.Streams: json: cannot unmarshal string into a limit value"},
      {R"({"System":{"Streams":1.5}})", "System.Streams: json: cannot unmarshal number 1.5 into a limit value"},
      {R"({"System":{"Streams":9223372036854775808}})",
       "System.Streams: json: cannot unmarshal number 9223372036854775808 into a limit value"},
      {R"({"Service":{"libp2p.ping":{"Memory":true}}})",
       R"(Service."libp2p.ping".Memory: failed to unmarshal limit value: json: cannot unmarshal bool into a limit value)"},
      {R"({"Protocol":{"/p":{"Memory":null}}})",
       R"(Protocol."/p".Memory: failed to unmarshal limit value: json: cannot unmarshal null into a limit value)"},
      {R"({"System":{"Memory":"12abc"}})", R"(System.Memory: parsing "12abc": invalid syntax)"},
      {R"({"System":{"Memory":""}})", R"(System.Memory: parsing "": invalid syntax)"},
      {R"({"System":{"Memory":"99999999999999999999"}})",
       R"(System.Memory: parsing "99999999999999999999": value out of range)"},
      {R"({"System":{"Streams":-5}})", R"(System.Streams: limit value -5 is below -2 ("blockAll"))"},
      {R"({"ServicePeer":{"s":{"Memory":"-3"}}})", R"(ServicePeer."s".Memory: limit value -3 is below -2 ("blockAll"))"},
      {R"({"System":{"Memroy":1}})", "System.Memroy: unknown member"},
      {R"({"Sytem":{}})", "Sytem: unknown member"},
      {R"({"System":5})", "System: json: cannot unmarshal number 5 into limits"},
      {R"({"Service":[]})", "Service: json: cannot unmarshal array into a map of limits"},
      {R"({"Service":{"a":"x"}})", R"(Service."a": json: cannot unmarshal string into limits)"},
      {R"({"Peer":{"nope":{}}})", R"(Peer."nope": failed to parse peer ID: ...)"},
      {"[]", "json: cannot unmarshal array into a limit configuration"},
      {R"({"System":)", "json: ..."},
  };
  for (const auto& c : cases) {
    auto got = ReadLimitConfig(c.text);
    ASSERT_FALSE(got) << c.text;
    std::string want = c.error, msg = got.error().Message();
    // A trailing "..." marks texts whose end comes from the JSON library or the peer ID decoder;
    // dropping those three characters leaves the prefix to compare.
    if (want.ends_with("...")) {
      EXPECT_TRUE(msg.starts_with(want.substr(0, want.size() - 3))) << c.text << " -> " << msg;
    } else {
      EXPECT_EQ(msg, want) << c.text;
    }
  }

  // A refused text changes nothing.
  PartialLimitConfig held;
  held.System.Streams = 10;
  ASSERT_TRUE(held.UnmarshalJSON(R"({"System":{"Conns":4}})").ok());
  EXPECT_EQ(held.System.Conns, LimitVal(4));
  // The earlier 10 is gone because reading replaces the whole configuration instead of merging
  // into it.
  EXPECT_EQ(held.System.Streams, LimitVal(0));
  EXPECT_FALSE(held.UnmarshalJSON(R"({"System":{"Conns":5,"FD":"x"}})").ok());
  // Conns 5 was read before FD failed, yet the old 4 remains, since the new values were collected
  // in a separate object.
  EXPECT_EQ(held.System.Conns, LimitVal(4));

  LimitVal v(3);
  EXPECT_FALSE(v.UnmarshalJSON(R"("lots")").ok());
  EXPECT_EQ(v, LimitVal(3));
  ASSERT_TRUE(v.UnmarshalJSON("0").ok());
  EXPECT_EQ(v, LimitVal(kBlockAllLimit));
  LimitVal64 m;
  ASSERT_TRUE(m.UnmarshalJSON(R"("0")").ok());
  EXPECT_EQ(m, LimitVal64(kBlockAllLimit));
  ASSERT_TRUE(m.UnmarshalJSON(R"("default")").ok());
  EXPECT_EQ(m, LimitVal64(0));
}

TEST(LimitConfigJSON, ScaledConfigurationRoundTrips) {
  auto table = defaultLimitTable();
  table.AddServiceLimit("libp2p.relay/v2", BaseLimit(1, 2, 3, 0, 0, 0, 0, 4), {});
  // A budget of 2 GiB is above the scaling floor, so the increases take part and the values that
  // make the trip are scaled ones, not just the bases.
  auto partial = table.Scale(int64_t{2} << 30, 128).ToPartialLimitConfig();
  auto back = ReadLimitConfig(write(partial));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, partial);
}

}  // namespace
}  // namespace p2p::rcmgr
