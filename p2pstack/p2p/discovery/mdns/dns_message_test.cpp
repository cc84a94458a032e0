/*
 * Checks the decoder against datagrams kept as hex text and the encoder by decoding its output.
 * Datagram loads the former; the tests then look at the outcome, at names reached through pointers
 * and at records around a skipped one. The encoding tests build records with NewRecord and
 * ParseName, first a message that must come back intact, then records that must each be refused.
 */
#include "p2pstack/p2p/discovery/mdns/dns_message.h"

#include <gtest/gtest.h>

#include <sstream>

#include "util/testing/files.h"

namespace p2p::mdns {
namespace {

// A datagram of testdata/: hex bytes, '#' starts a comment. Held in a buffer of its
// exact size, so that a read past its end is a sanitizer report.
std::vector<uint8_t> Datagram(const std::string& file) {
  std::istringstream in(vantle::util::testutil::ReadFile("testdata/" + file));
  std::vector<uint8_t> out;
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#' find returns npos, and substr then keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string byte;
    while (words >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  }
  return out;
}

TEST(DNSMessage, DecodesDatagramsOrRefusesThemWhole) {
  struct Case {
    std::string file;
    std::string error;  // "" when it decodes
  };
  for (const auto& c : std::vector<Case>{{"compress_earlier.hex", ""},
                                         {"compress_question.hex", ""},
                                         {"unknown_between.hex", ""},
                                         {"pointer_loop_self.hex", "dns: bad compression pointer"},
                                         {"pointer_loop_two.hex", "dns: bad compression pointer"},
                                         {"pointer_past_end.hex", "dns: bad compression pointer"},
                                         {"truncated_record.hex", "dns: truncated record"}}) {
    SCOPED_TRACE(c.file);
    const auto wire = Datagram(c.file);
    // Less than a header would mean a badly written data file, not a decoder result worth testing.
    ASSERT_GE(wire.size(), 12u);
    auto m = DecodeMessage(wire);
    if (c.error.empty()) {
      EXPECT_TRUE(m.ok()) << m.error().Message();
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().Message(), c.error);
    }
    // Any cut of a datagram is refused or decodes, never read past its end.
    for (std::size_t n = 0; n < wire.size(); ++n) {
      // A new vector for each length, since a view into wire would let a read past the cut go
      // unnoticed.
      std::vector<uint8_t> cut(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
      (void)DecodeMessage(cut);
    }
  }
}

TEST(DNSMessage, FollowsPointersToEarlierNamesAndToTheQuestion) {
  auto earlier = DecodeMessage(Datagram("compress_earlier.hex"));
  ASSERT_TRUE(earlier.ok());
  ASSERT_EQ(earlier->answers.size(), 2u);
  EXPECT_TRUE(earlier->response());
  EXPECT_EQ(NameText(earlier->answers[0].ptr), "abcd._p2p._udp.local");
  // The owner name of the second answer and the data of the first must decode to the same labels,
  // though at most one of them needs to be spelled out.
  EXPECT_EQ(NameText(earlier->answers[1].name), "abcd._p2p._udp.local");
  EXPECT_EQ(earlier->answers[1].type, RRType::TXT);
  EXPECT_TRUE(earlier->answers[1].cache_flush);
  EXPECT_EQ(earlier->answers[1].txt, (std::vector<std::string>{"a=1", "b=2"}));

  auto question = DecodeMessage(Datagram("compress_question.hex"));
  ASSERT_TRUE(question.ok());
  EXPECT_EQ(question->id, 0x1234);
  EXPECT_FALSE(question->response());
  ASSERT_EQ(question->questions.size(), 1u);
  EXPECT_EQ(NameText(question->questions[0].name), "_p2p._udp.local");
  EXPECT_EQ(question->questions[0].type, RRType::PTR);
  ASSERT_EQ(question->answers.size(), 1u);
  EXPECT_EQ(NameText(question->answers[0].name), "_p2p._udp.local");
  EXPECT_EQ(NameText(question->answers[0].ptr), "wxyz._p2p._udp.local");
}

TEST(DNSMessage, SkipsAnUnknownRecordTypeBetweenKnownOnes) {
  auto m = DecodeMessage(Datagram("unknown_between.hex"));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].type, RRType::A);
  EXPECT_EQ(m->answers[0].ip.String(), "192.0.2.1");
  // The record after the unknown one decodes properly only if the skip moved by exactly its data
  // length.
  EXPECT_EQ(m->answers[1].type, RRType::TXT);
  EXPECT_EQ(m->answers[1].txt, std::vector<std::string>{"x=yes"});
}

TEST(DNSMessage, EncodesWithCompressionAndDecodesBack) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  Record ptr = NewRecord(ParseName("_p2p._udp.local"), RRType::PTR, false, 4500);
  // Written with a capital and before the other "peer" names, so this spelling is the one their
  // pointers lead to.
  ptr.ptr = ParseName("Peer._p2p._udp.local");
  Record srv = NewRecord(ParseName("peer._p2p._udp.local"), RRType::SRV, true, 120);
  srv.srv = SRVData{0, 0, 4001, ParseName("peer.local")};
  Record txt = NewRecord(ParseName("peer._p2p._udp.local"), RRType::TXT, true, 4500);
  // The empty second string must survive as a string of its own, a lone zero length byte.
  txt.txt = {"dnsaddr=/ip4/10.0.0.1/udp/4001/quic-v1", ""};
  Record a = NewRecord(ParseName("peer.local"), RRType::A, true, 120);
  a.ip = *vantle::platform::ParseIP("10.0.0.1");
  Record aaaa = NewRecord(ParseName("peer.local"), RRType::AAAA, true, 120);
  aaaa.ip = *vantle::platform::ParseIP("fe80::1");
  m.answers = {ptr, srv, txt};
  m.additionals = {a, aaaa};
  // The size comes to 167 bytes: header 12, PTR 34, SRV 25, TXT 52, A 16, AAAA 28. Spelling out
  // "local" once more would take 7 bytes in place of a 2-byte pointer and give 172, over the limit
  // below.
  auto wire = EncodeMessage(m);
  ASSERT_TRUE(wire.ok()) << wire.error().Message();
  // "_p2p._udp.local" once in full, then pointers (case folded: "Peer" and "peer").
  EXPECT_LT(wire->size(), 170u);
  auto back = DecodeMessage(*wire);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->answers.size(), 3u);
  ASSERT_EQ(back->additionals.size(), 2u);
  EXPECT_EQ(NameText(back->answers[0].ptr), "Peer._p2p._udp.local");
  // This owner name was sent as a pointer to "Peer", so it comes back with the capital; hence the
  // comparison without regard to case.
  EXPECT_TRUE(SameName(back->answers[1].name, ParseName("PEER._p2p._udp.LOCAL")));
  EXPECT_EQ(back->answers[1].srv.port, 4001);
  EXPECT_EQ(NameText(back->answers[1].srv.target), "peer.local");
  EXPECT_EQ(back->answers[2].txt, txt.txt);
  EXPECT_EQ(back->additionals[0].ip, a.ip);
  EXPECT_EQ(back->additionals[1].ip, aaaa.ip);
  EXPECT_TRUE(back->additionals[1].cache_flush);
}

TEST(DNSMessage, RefusesToEncodeWhatTheWireCannotHold) {
  // 64 characters are one more than a label may have.
  Record long_label = NewRecord(ParseName(std::string(64, 'x') + ".local"), RRType::PTR, false, 1);
  long_label.ptr = ParseName("a.local");
  Record long_txt = NewRecord(ParseName("a.local"), RRType::TXT, false, 1);
  // One byte more than a single length byte can express.
  long_txt.txt = {std::string(256, 't')};
  Record wrong_family = NewRecord(ParseName("a.local"), RRType::A, false, 1);
  wrong_family.ip = *vantle::platform::ParseIP("::1");
  std::string long_name;
  // Each label of 60 is fine by itself, so just the total can fail: 5 * 61 for these, 6 for
  // "local" and 1 for the root make 312, above 255.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'n') + ".";
  Record too_long = NewRecord(ParseName(long_name + "local"), RRType::TXT, false, 1);
  // Each record gets a message of its own, so one refusal cannot hide that another record was
  // accepted.
  for (const auto& r : {long_label, long_txt, wrong_family, too_long}) {
    Message m;
    m.answers = {r};
    EXPECT_FALSE(EncodeMessage(m).ok()) << NameText(r.name);
  }
}

}  // namespace
}  // namespace p2p::mdns
