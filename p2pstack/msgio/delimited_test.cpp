/*
 * Tests of reading and writing varint-framed protobuf messages over an in-memory stream. Frames
 * are built by hand with a length prefix and put in the stream's script; a reader then consumes
 * them, and the test checks both the result and the bytes still unread. That second check shows
 * that the reader took neither too much nor too little. Writing is tested through the recorded
 * calls, whose bytes are fed back into a reader.
 */
#include "p2pstack/msgio/delimited.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2pstack/msgio/msgio.h"
#include "p2pstack/msgio/testdata/sample.pb.h"

#include <google/protobuf/stubs/logging.h>
#include "p2pstack/multiformats/varint.h"

namespace p2p::msgio {
namespace {

using vantle::util::Error;
using vantle::util::Is;

// Reads from a fixed script (as much as asked for) and records every Write call.
class ScriptedStream final : public manet::ReadWriteCloser {
 public:
  explicit ScriptedStream(std::string script) : script_(std::move(script)) {}
  vantle::util::Status Close() override { return {}; }
  // The end of the script is reported by a separate call that gives no bytes, not together with
  // the last data. Asking for too much would succeed here and show up as missing bytes in Unread.
  manet::IOResult Read(std::span<uint8_t> buf) override {
    if (pos_ == script_.size()) return {0, manet::ErrEOF};
    size_t n = std::min(buf.size(), script_.size() - pos_);
    std::memcpy(buf.data(), script_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  manet::IOResult Write(std::span<const uint8_t> data) override {
    // One entry for each call, so a test can count the writes as well as compare their bytes.
    writes_.emplace_back(data.begin(), data.end());
    return {data.size(), {}};
  }
  std::string Unread() const { return script_.substr(pos_); }
  std::vector<std::string> writes_;

 private:
  std::string script_;
  size_t pos_ = 0;
};

// A body of 4 bytes gets the prefix 0x04; one of 300 bytes gets two, 0xAC 0x02 (44 + 2 * 128).
std::string Frame(const std::string& body) {
  std::string out;
  varint::AppendUvarint(out, body.size());
  return out + body;
}

std::string Encoded(const std::string& data) {
  msgiotest::Sample m;
  m.set_data(data);
  return m.SerializeAsString();
}

TEST(DelimitedReader, ReadsExactlyOneMessageAndLeavesTheRest) {
  // The second message is longer than 127 bytes, so its length takes more than one varint byte.
  const std::string first = Encoded("hello"), second = Encoded(std::string(300, 'x'));
  ScriptedStream s(Frame(first) + Frame(second) + "next protocol");
  DelimitedReader r(s, 1024);
  msgiotest::Sample m;
  ASSERT_TRUE(r.ReadMsg(m));
  EXPECT_EQ(m.data(), "hello");
  EXPECT_EQ(s.Unread(), Frame(second) + "next protocol");
  ASSERT_TRUE(r.ReadMsg(m));
  EXPECT_EQ(m.data(), std::string(300, 'x'));
  EXPECT_EQ(s.Unread(), "next protocol");
}

TEST(DelimitedReader, FailuresTable) {
  struct Case {
    const char* name;
    std::string input;
    const Error* want;
    std::string unread;  // what the failure leaves on the stream
  };
  // One byte above the limit of 1024. The prefix is 0x81 0x08 (1 + 8 * 128), so the limit is
  // passed only at its second byte: both prefix bytes are consumed and the whole body stays
  // unread.
  const std::string body(1025, 'a');
  std::string long_prefix;
  varint::AppendUvarint(long_prefix, 1025);
  // The literal before "abc" is split because the hex escape would otherwise swallow the letters.
  // The non-minimal length is built with an explicit size, since its zero byte would end a C
  // string.
  const Case cases[] = {
      {"clean end before a message", "", &manet::ErrEOF, ""},
      {"end inside the length", "\x81", &ErrUnexpectedEOF, ""},
      {"end inside the body", "\x05" "abc", &ErrUnexpectedEOF, ""},
      {"end right after the length", "\x05", &ErrUnexpectedEOF, ""},
      {"length above the limit, body untouched", long_prefix + body, &ErrMessageTooLarge, body},
      {"non-minimal length", std::string("\x80\x00", 2), &varint::ErrNotMinimal, ""},
      {"body that is not the message", "\x02\xff\xff", &ErrInvalidMessage, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s(c.input);
    DelimitedReader r(s, 1024);
    msgiotest::Sample m;
    auto st = r.ReadMsg(m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), *c.want)) << st.error().Message();
    EXPECT_EQ(s.Unread(), c.unread);
  }
}

// A message missing a required field is refused without a line in protobuf's own log:
// a peer could otherwise write one line per frame it sends.
TEST(DelimitedReader, MissingRequiredFieldIsRefusedWithoutProtobufLogging) {
  // Static, so that the lambda can count without a capture and still convert to the plain function
  // pointer the log handler needs.
  static int logged = 0;
  auto* before = google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) { ++logged; });
  // An empty body parses as protobuf but leaves the required field unset, so the refusal comes
  // from the IsInitialized check.
  ScriptedStream s(Frame(""));
  DelimitedReader r(s, 1024);
  msgiotest::WithRequired m;
  auto st = r.ReadMsg(m);
  // Restored before the assertions: a failing ASSERT leaves the test at once and would keep the
  // counting handler installed for later tests.
  google::protobuf::SetLogHandler(before);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrInvalidMessage)) << st.error().Message();
  EXPECT_EQ(logged, 0);
}

TEST(DelimitedReader, LimitIsInclusiveAndEmptyMessagesAreValid) {
  const std::string at_limit(1024, 'b');
  ScriptedStream s(Frame("") + Frame(at_limit));
  DelimitedReader r(s, 1024);
  // Next is used because these bodies are plain bytes, not messages. A length of 0 asks the stream
  // for no body bytes, so it cannot be mistaken for an end of stream.
  auto empty = r.Next();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto full = r.Next();
  ASSERT_TRUE(full);
  EXPECT_EQ(std::string(full->begin(), full->end()), at_limit);
}

TEST(DelimitedReader, GivenBufferIsReusedAndCapsTheLimit) {
  std::vector<uint8_t> buf(16);
  ScriptedStream s(Frame(std::string(16, 'c')) + Frame(std::string(4, 'd')) + Frame(std::string(17, 'e')));
  // The 16-byte buffer lowers the requested limit of 4096 to 16, which is why the 17-byte frame
  // fails below.
  DelimitedReader r(s, 4096, buf);
  EXPECT_EQ(r.MaxSize(), 16u);
  auto a = r.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data(), buf.data());
  auto b = r.Next();
  ASSERT_TRUE(b);
  // The same address as before: this body has overwritten the first one, so the span in `a` no
  // longer shows its old bytes.
  EXPECT_EQ(b->data(), buf.data());
  EXPECT_EQ(std::string(b->begin(), b->end()), "dddd");
  auto c = r.Next();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrMessageTooLarge));
}

TEST(WriteDelimited, OneWriteOfLengthAndMessageThatReadsBack) {
  msgiotest::Sample m;
  m.set_data(std::string(200, 'z'));
  m.add_names("a");
  ScriptedStream out("");
  ASSERT_TRUE(WriteDelimited(out, m));
  // Two writes, one for the length and one for the message, would give the same bytes but fail
  // here.
  ASSERT_EQ(out.writes_.size(), 1u);
  EXPECT_EQ(out.writes_[0], Frame(m.SerializeAsString()));

  ScriptedStream in(out.writes_[0]);
  DelimitedReader r(in, 8192);
  msgiotest::Sample back;
  ASSERT_TRUE(r.ReadMsg(back));
  EXPECT_EQ(back.data(), m.data());
  EXPECT_EQ(back.names_size(), 1);
}

}  // namespace
}  // namespace p2p::msgio
