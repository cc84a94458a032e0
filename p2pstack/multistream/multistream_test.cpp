// multistream-select on the wire: byte-exact messages, both roles against each other
// over an in-memory pipe, and the responder's answers to malformed input.
#include "p2pstack/multistream/multistream.h"

#include <gtest/gtest.h>

#include <thread>

#include "p2pstack/msgio/msgio.h"
#include "p2pstack/multiformats/varint.h"
#include "p2pstack/testing/fake_stream.h"

namespace p2p::multistream {
namespace {

using vantle::util::Error;
using vantle::util::Is;
using vantle::util::Result;

// A stream that reads from a fixed script and records what is written to it.
class ScriptedStream final : public manet::ReadWriteCloser {
 public:
  explicit ScriptedStream(std::string script) : script_(std::move(script)) {}
  vantle::util::Status Close() override { return {}; }
  // Hands out as much of the script as buf can hold, so a caller with a small buffer sees it in
  // pieces. The end is reported by a later call of its own, with zero bytes.
  manet::IOResult Read(std::span<uint8_t> buf) override {
    if (pos_ == script_.size()) return {0, manet::ErrEOF};
    size_t n = std::min(buf.size(), script_.size() - pos_);
    std::memcpy(buf.data(), script_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  // Reports the full span as written, so errors in the scripted tests come from what is read.
  manet::IOResult Write(std::span<const uint8_t> data) override {
    written_.append(AsString(data));
    return {data.size(), {}};
  }
  const std::string& Written() const { return written_; }
  // pos_ counts the bytes already handed out, so this is what a negotiation has left for the
  // protocol after it.
  std::string Unread() const { return script_.substr(pos_); }

 private:
  std::string script_;
  size_t pos_ = 0;
  std::string written_;
};

// Records the bytes that pass through one end of a pipe.
class Recorder final : public manet::ReadWriteCloser {
 public:
  explicit Recorder(std::shared_ptr<manet::ReadWriteCloser> inner) : inner_(std::move(inner)) {}
  vantle::util::Status Close() override { return inner_->Close(); }
  manet::IOResult Read(std::span<uint8_t> buf) override {
    auto r = inner_->Read(buf);
    // This call filled just the first r.N bytes of buf; what lies behind them stays out of the
    // record.
    read_.append(AsString(buf.first(r.N)));
    return r;
  }
  manet::IOResult Write(std::span<const uint8_t> data) override {
    written_.append(AsString(data));
    return inner_->Write(data);
  }
  std::string read_, written_;

 private:
  std::shared_ptr<manet::ReadWriteCloser> inner_;
};

// Expected bytes come from the same AppendMessage the library offers. The first test pins it to
// literal bytes, and the other tests build on that.
std::string Msg(std::string_view text) {
  std::string out;
  AppendMessage(out, text);
  return out;
}

TEST(Multistream, MessagesAreLengthPrefixedLines) {
  // The prefix counts the newline too: 18 characters and the newline make 19, which is 0x13.
  EXPECT_EQ(Msg("/multistream/1.0.0"), std::string("\x13/multistream/1.0.0\n"));
  EXPECT_EQ(Msg("na"), std::string("\x03na\n"));
  // 127 bytes with the newline fit one length byte; 128 take two.
  EXPECT_EQ(Msg(std::string(126, 'a')).substr(0, 1), std::string("\x7f"));
  // 128 goes out in groups of seven bits, the low group first: 0 with the continuation bit is
  // 0x80, then 1 is 0x01.
  EXPECT_EQ(Msg(std::string(127, 'a')).substr(0, 2), std::string("\x80\x01"));

  ScriptedStream s(Msg(std::string(127, 'a')) + "rest");
  auto m = ReadMessage(s);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, std::string(127, 'a'));
  EXPECT_EQ(s.Unread(), "rest");  // nothing past the message is taken
}

TEST(Multistream, ProposerFallsBackAfterRefusalAndLeavesTheStreamToTheProtocol) {
  auto [a, b] = testing::FakeStream::Pair();
  MultistreamMuxer<int> mux;
  mux.AddHandler("/noise", 7);
  mux.AddHandler("/yamux/1.0.0", 8);
  auto rec = std::make_shared<Recorder>(a);

  // Starts as an error, so the assertion after the join fails with a clear text unless the thread
  // has stored a result.
  Result<MultistreamMuxer<int>::Negotiated> server = Error::New("not run");
  // The init capture gives the thread its own copy of b, which is a structured binding; mux and
  // server are shared by reference.
  std::thread t([&, b = b] {
    server = mux.Negotiate(*b);
    uint8_t buf[5];
    auto r = b->Read(buf);  // the protocol's first bytes follow at once
    b->Write(std::span<const uint8_t>(buf, r.N));
  });
  // The muxer has no handler for "/tls/1.0.0", so this takes one refusal and then a second
  // proposal on the same stream.
  auto chosen = SelectOneOf({"/tls/1.0.0", "/noise"}, *rec);
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(*chosen, "/noise");
  rec->Write(AsBytes("hello"));
  uint8_t back[5];
  // A single Read may return fewer than five bytes, so the echo is gathered until it is complete.
  size_t got = 0;
  while (got < 5) got += rec->Read(std::span<uint8_t>(back + got, 5 - got)).N;
  // The thread writes server without a lock; the join must come before the reads below.
  t.join();
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_EQ(server->protocol, "/noise");
  EXPECT_EQ(server->handler, 7);

  // The header appears once: after a refusal the next protocol is proposed without a new header.
  EXPECT_EQ(rec->written_, Msg("/multistream/1.0.0") + Msg("/tls/1.0.0") + Msg("/noise") + "hello");
  EXPECT_EQ(rec->read_, Msg("/multistream/1.0.0") + Msg("na") + Msg("/noise") + "hello");
}

TEST(Multistream, ProposerErrors) {
  struct Case {
    const char* name;
    std::string reply;
    std::function<bool(const Error&)> check;
  };
  // Replies are scripted in full beforehand, whatever the proposer sends. In "closed early" the
  // length byte promises 5 bytes and 2 arrive, so the stream ends inside a message, which is a
  // different error from an end before the first byte.
  const Case cases[] = {
      {"all refused", Msg("/multistream/1.0.0") + Msg("na") + Msg("na"),
       [](const Error& e) {
         auto* ns = e.As<NotSupportedError>();
         return ns && e.Message() == "protocols not supported: [/a /b]";
       }},
      {"wrong header", Msg("/multistream/2.0.0") + Msg("/a"),
       [](const Error& e) { return Is(e, ErrIncorrectVersion); }},
      {"other answer", Msg("/multistream/1.0.0") + Msg("/c"),
       [](const Error& e) { return e.Message() == "unexpected response: /c"; }},
      {"closed early", Msg("/multistream/1.0.0") + std::string("\x05/a"),
       [](const Error& e) { return Is(e, msgio::ErrUnexpectedEOF); }},
      {"closed before anything", "", [](const Error& e) { return Is(e, manet::ErrEOF); }},
  };
  for (const auto& c : cases) {
    ScriptedStream s(c.reply);
    auto r = SelectOneOf({"/a", "/b"}, s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(c.check(r.error())) << c.name << ": " << r.error().Message();
  }
  // With an empty script a read would give ErrEOF, so getting ErrNoProtocols shows that the empty
  // list is refused before reading.
  ScriptedStream s("");
  EXPECT_TRUE(Is(SelectOneOf({}, s).error(), ErrNoProtocols));
}

TEST(Multistream, ResponderRefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string input;
    const Error* want;
  };
  // Inputs with a zero byte pass their length to std::string, since the plain constructor would
  // stop at the zero. The length bytes 0x81 0x08 mean 1 + 8 * 128 = 1025; 0x83 0x00 means 3 with a
  // needless second byte. An end inside a message gives ErrUnexpectedEOF, an end between messages
  // ErrEOF.
  const Case cases[] = {
      {"wrong header", Msg("/multistream/0.9"), &ErrIncorrectVersion},
      {"no newline", std::string("\x13/multistream/1.0.0x"), &ErrNoNewline},
      {"empty message", std::string("\x00", 1), &ErrNoNewline},
      {"length above the limit", std::string("\x81\x08"), &ErrTooLarge},
      {"endless length", std::string(12, '\xff'), &ErrTooLarge},
      {"non-minimal length", std::string("\x83\x00", 2), &varint::ErrNotMinimal},
      {"ends inside the length", std::string("\x83"), &msgio::ErrUnexpectedEOF},
      {"ends inside the body", std::string("\x13/multi"), &msgio::ErrUnexpectedEOF},
      {"ends after refusals", Msg("/multistream/1.0.0") + Msg("/x"), &manet::ErrEOF},
  };
  MultistreamMuxer<int> mux;
  mux.AddHandler("/a", 1);
  for (const auto& c : cases) {
    ScriptedStream s(c.input);
    auto r = mux.Negotiate(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().Message();
    // The greeting is 20 bytes: the length byte, 18 characters and the newline. It is expected
    // even when the first message is malformed; the cut drops replies that may follow it.
    EXPECT_EQ(s.Written().substr(0, 20), Msg("/multistream/1.0.0")) << c.name;
  }
}

TEST(Multistream, ResponderListsAndMatchesByFunction) {
  MultistreamMuxer<std::string> mux;
  mux.AddHandler("/a", "A");
  // The function decides the match and the name is what gets listed, so "/echo/2.1" is accepted
  // below and reported as the peer asked for it.
  mux.AddHandlerWithFunc("/echo/1.0.0", [](std::string_view n) { return n.starts_with("/echo/"); }, "E");
  mux.AddHandler("/gone", "G");
  mux.RemoveHandler("/gone");
  EXPECT_EQ(mux.Protocols(), (std::vector<std::string>{"/a", "/echo/1.0.0"}));

  ScriptedStream s(Msg("/multistream/1.0.0") + Msg("ls") + Msg("/gone") + Msg("/echo/2.1"));
  auto r = mux.Negotiate(s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->protocol, "/echo/2.1");
  EXPECT_EQ(r->handler, "E");
  // The list is one message whose body holds a complete message per protocol and a closing
  // newline: 4 + 13 + 1 = 18 bytes. Below 128 the length fits one byte, which the cast to char
  // relies on.
  const std::string list_body = Msg("/a") + Msg("/echo/1.0.0") + "\n";
  EXPECT_EQ(s.Written(), Msg("/multistream/1.0.0") + static_cast<char>(list_body.size()) + list_body +
                             Msg("na") + Msg("/echo/2.1"));
}

// The responder driven by readiness, over a script that arrives a byte at a time with
// "nothing now" between bytes: what the blocking responder does, step by step.
struct SteppedRun {
  Result<std::string> chosen = Error::New("not finished");
  std::string written;
  std::string unread;
};

SteppedRun RespondStepped(const MultistreamMuxer<int>& mux, const std::string& script) {
  SteppedRun run;
  size_t pos = 0;
  bool starved = false;
  TryReadFn tryRead = [&](std::span<uint8_t> buf) -> manet::IOResult {
    // The flag flips on each call: the first returns no bytes and no error, the second delivers,
    // and so on. The end of the script also waits for its turn.
    if ((starved = !starved)) return {};
    if (pos == script.size()) return {0, manet::ErrEOF};
    buf[0] = static_cast<uint8_t>(script[pos++]);
    return {1, {}};
  };
  Responder responder([&](std::string_view n) { return mux.Match(n).has_value(); }, [&] { return mux.Protocols(); });
  // The greeting does not depend on input and is not part of a step's reply, so the record starts
  // with it.
  run.written = Responder::Greeting();
  // Lives outside the loop because it keeps the part of a message that has arrived across wakeups.
  MessageReader reader;
  // The bound turns a responder that makes no progress into a failed test with "not finished"
  // instead of a hang.
  for (int wakeups = 0; wakeups < 10000; ++wakeups) {
    auto msg = TryReadMessage(reader, tryRead);
    if (!msg) {
      run.chosen = msg.error();
      break;
    }
    if (!*msg) continue;  // would block: the next readiness
    auto step = responder.OnMessage(**msg);
    if (!step) {
      run.chosen = step.error();
      break;
    }
    // Added before chosen is looked at, so that the confirmation of the accepted protocol is in
    // the record.
    run.written += step->reply;
    if (step->chosen) {
      run.chosen = *step->chosen;
      break;
    }
  }
  run.unread = script.substr(pos);
  return run;
}

TEST(Multistream, ReadinessResponderMatchesTheBlockingOne) {
  MultistreamMuxer<int> mux;
  mux.AddHandler("/a", 1);
  // Covers a listing, a refusal and an acceptance, with bytes behind them that belong to the next
  // protocol.
  const std::string script = Msg("/multistream/1.0.0") + Msg("ls") + Msg("/x") + Msg("/a") + "payload";
  auto run = RespondStepped(mux, script);
  ASSERT_TRUE(run.chosen) << run.chosen.error().Message();
  EXPECT_EQ(*run.chosen, "/a");
  EXPECT_EQ(run.unread, "payload") << "nothing past the last message is read";
  ScriptedStream blocking(script);
  ASSERT_TRUE(mux.Negotiate(blocking));
  EXPECT_EQ(run.written, blocking.Written());

  // The same inputs and errors as in the blocking responder's table, now split at each byte.
  const std::pair<std::string, const Error*> bad[] = {
      {Msg("/multistream/0.9"), &ErrIncorrectVersion},
      {std::string("\x13/multistream/1.0.0x"), &ErrNoNewline},
      {std::string("\x81\x08"), &ErrTooLarge},
      {std::string("\x83\x00", 2), &varint::ErrNotMinimal},
      {std::string("\x13/multi"), &msgio::ErrUnexpectedEOF},
      {Msg("/multistream/1.0.0") + Msg("/x"), &manet::ErrEOF},
  };
  for (const auto& [input, want] : bad) {
    auto r = RespondStepped(mux, input);
    ASSERT_FALSE(r.chosen) << input;
    EXPECT_TRUE(Is(r.chosen.error(), *want)) << input << ": " << r.chosen.error().Message();
  }
}

}  // namespace
}  // namespace p2p::multistream
