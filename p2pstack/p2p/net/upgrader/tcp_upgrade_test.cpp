// Two processes on loopback TCP: this test dials the upgrade peer (a program of its
// own) with plaintext security and yamux, records every byte of the negotiation on
// its raw connection and checks it byte for byte, then runs 8 streams at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "p2pstack/core/crypto/key_proto.h"
#include "p2pstack/core/sec/insecure/insecure.h"
#include "p2pstack/core/sec/insecure/pb/plaintext.pb.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/multiformats/varint.h"
#include "p2pstack/multistream/multistream.h"
#include "p2pstack/p2p/muxer/yamux/yamux.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"

namespace p2p::upgrader {
namespace {

using vantle::util::Error;

// The peer process: its standard input is our pipe (closing it ends the peer), its
// first output line is "<address> <peer ID>".
class PeerProcess {
 public:
  // Forks the peer program and blocks until its first output line arrives, so once the constructor
  // has returned normally the listener's address and ID are known and the test can dial.
  PeerProcess() {
    int in[2], out[2];
    // Both pipes are close-on-exec, while the copies dup2 makes in the child are not. The peer
    // thus keeps only its standard input and output. If it also inherited the write end in[1], it
    // would hold its own input open and never see end of file.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(VANTLE_UPGRADE_PEER, VANTLE_UPGRADE_PEER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The peer lives as long as this write end stays open; the destructor closes it.
    stdin_ = in[1];
    std::string line;
    // The loop ends at the newline or at end of file. If execl fails, the child exits with 127,
    // line stays empty and the constructor returns with an empty id, which the test checks before
    // dialling.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto space = line.find(' ');
    EXPECT_NE(space, std::string::npos) << "peer said: " << line;
    if (space == std::string::npos) return;
    addr = *multiaddr::Multiaddr::FromString(line.substr(0, space));
    id = *peer::Decode(line.substr(space + 1));
  }
  // The order matters: closing the pipe ends the peer's read loop and so the peer, and waitpid
  // then reaps it. Waiting first would block forever, since the peer would still be waiting for
  // its input to close.
  ~PeerProcess() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  multiaddr::Multiaddr addr;
  peer::ID id;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Records what passes through a raw connection in each direction (the first 4 KiB:
// the negotiation), also when the session reads it on readiness.
class Recording final : public manet::Conn, public manet::PollableReader {
 public:
  // pr_ is a second view of the object that c_ owns, so it stays valid exactly as long as c_ does.
  explicit Recording(std::shared_ptr<manet::Conn> c)
      : c_(std::move(c)), pr_(dynamic_cast<manet::PollableReader*>(c_.get())) {}
  vantle::util::Status Close() override { return c_->Close(); }
  // The inner read finishes before Note runs, so b already holds the data and r.N says how much of
  // it is valid.
  manet::IOResult Read(std::span<uint8_t> b) override { return Note(c_->Read(b), b, read_); }
  manet::IOResult TryRead(std::span<uint8_t> b) override { return Note(pr_->TryRead(b), b, read_); }
  int ReadinessFd() const override { return pr_->ReadinessFd(); }
  // Recorded after the write and only up to r.N, so bytes the connection did not accept are not
  // counted as sent.
  manet::IOResult Write(std::span<const uint8_t> d) override {
    auto r = c_->Write(d);
    Keep(d.first(r.N), written_);
    return r;
  }
  manet::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  vantle::util::Status SetDeadline(vantle::util::MonoTime t) override { return c_->SetDeadline(t); }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) override { return c_->SetReadDeadline(t); }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) override { return c_->SetWriteDeadline(t); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return c_->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return c_->RemoteMultiaddr(); }

  // Returns a copy made under the lock, so traffic still being recorded cannot change the string
  // while the test compares it.
  std::string Written() {
    std::lock_guard<std::mutex> lk(mu_);
    return written_;
  }
  std::string ReadBytes() {
    std::lock_guard<std::mutex> lk(mu_);
    return read_;
  }

 private:
  manet::IOResult Note(manet::IOResult r, std::span<uint8_t> b, std::string& to) {
    Keep(b.first(r.N), to);
    return r;
  }
  // Appends only what still fits under 4096 bytes. With 4000 bytes stored and 300 arriving, 4096 -
  // 4000 leaves room for 96; at 4096 the room is 0. The inner min keeps the unsigned subtraction
  // from wrapping.
  void Keep(std::span<const uint8_t> bytes, std::string& to) {
    std::lock_guard<std::mutex> lk(mu_);
    to.append(AsString(bytes.first(std::min(bytes.size(), 4096 - std::min<size_t>(4096, to.size())))));
  }
  std::shared_ptr<manet::Conn> c_;
  manet::PollableReader* pr_;
  std::mutex mu_;
  std::string written_, read_;
};

// Proposed first so that both negotiations see a refusal; never chosen.
class UnsupportedSecurity final : public sec::SecureTransport {
 public:
  // The peer registers plaintext alone, so it answers this proposal with "na" and the dialler
  // moves on to its next one.
  network::ProtocolID ID() const override { return "/noise"; }
  vantle::util::Result<std::shared_ptr<sec::SecureConn>> SecureInbound(const vantle::util::ContextPtr&,
                                                                       std::shared_ptr<manet::NetConn>,
                                                                       const peer::ID&) override {
    return Error::New("not here");
  }
  vantle::util::Result<std::shared_ptr<sec::SecureConn>> SecureOutbound(const vantle::util::ContextPtr&,
                                                                        std::shared_ptr<manet::NetConn>,
                                                                        const peer::ID&) override {
    return Error::New("not here");
  }
};
class UnsupportedMuxer final : public network::Multiplexer {
 public:
  vantle::util::Result<std::shared_ptr<network::MuxedConn>> NewConn(std::shared_ptr<manet::NetConn>, bool,
                                                                    std::shared_ptr<network::PeerScope>) override {
    return Error::New("not here");
  }
};

// Frames one multistream message: a length, the text and a newline, with the newline counted in
// the length. "/yamux/1.0.0" has 12 characters, so its prefix is 13 (0x0d).
std::string Msg(std::string_view s) {
  std::string out;
  multistream::AppendMessage(out, s);
  return out;
}

// Builds the plaintext handshake message one side sends: a varint length, then the protobuf body
// with the public key and the ID derived from that same key. The test uses it for both directions.
std::string ExchangeFrame(const crypto::PubKey& key) {
  ::plaintext::pb::Exchange msg;
  *msg.mutable_pubkey() = *crypto::PublicKeyToProto(key);
  // The field carries the ID's raw bytes, not its printable form.
  msg.set_id(std::string(AsString(peer::IDFromPublicKey(key)->bytes())));
  std::string body = msg.SerializeAsString();
  std::string frame;
  varint::AppendUvarint(frame, body.size());
  return frame + body;
}

TEST(UpgradeOverTCP, NegotiatesPlaintextAndYamuxByteForByteAndCarriesStreams) {
  PeerProcess far;
  ASSERT_FALSE(far.id.empty());
  auto kp = *crypto::GenerateEd25519Key();
  auto id = *peer::IDFromPublicKey(*kp.pub);
  auto plaintext = *insecure::Transport::NewWithIdentity(std::string(insecure::kID), id, kp.priv);
  // List order is proposal order for the dialler, so the unsupported entries must come first for a
  // refusal to show up in the recording.
  auto u = *New({std::make_shared<UnsupportedSecurity>(), plaintext},
                {{"/mplex/6.7.0", std::make_shared<UnsupportedMuxer>()},
                 {std::string(muxer::yamux::ID), muxer::yamux::DefaultTransport()}},
                std::nullopt, nullptr, nullptr);

  auto bounded = vantle::util::WithTimeout(nullptr, std::chrono::seconds(30));
  auto raw = manet::DialTCP(bounded.first, far.addr);
  ASSERT_TRUE(raw) << raw.error().Message();
  // The upgrader is given the recorder instead of the raw connection, so the negotiation has no
  // way around it.
  auto rec = std::make_shared<Recording>(*raw);
  auto c = u->Upgrade(bounded.first, nullptr, rec, network::Direction::Outbound, far.id, network::NullScope::Get());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->ConnState(), (network::ConnectionState{"/yamux/1.0.0", "/plaintext/2.0.0", "tcp", false}));
  EXPECT_EQ((*c)->RemotePeer(), far.id);

  // Pins Msg to literal bytes first. The expected strings below are built with it, and without
  // these checks an error in the framing could appear on both sides of the comparison and cancel
  // out.
  ASSERT_EQ(Msg("/multistream/1.0.0"), std::string("\x13/multistream/1.0.0\n"));
  ASSERT_EQ(Msg("na"), std::string("\x03na\n"));
  // The multistream header appears twice because the multiplexer is negotiated anew over the
  // secured connection. Each refused name is followed by the next proposal without repeating the
  // header.
  const std::string sent = Msg("/multistream/1.0.0") + Msg("/noise") + Msg("/plaintext/2.0.0") +
                           ExchangeFrame(*kp.pub) + Msg("/multistream/1.0.0") + Msg("/mplex/6.7.0") +
                           Msg("/yamux/1.0.0");
  // The peer's public key is recovered from its ID, which works because an Ed25519 peer ID embeds
  // the key itself.
  const std::string received = Msg("/multistream/1.0.0") + Msg("na") + Msg("/plaintext/2.0.0") +
                               ExchangeFrame(**far.id.ExtractPublicKey()) + Msg("/multistream/1.0.0") +
                               Msg("na") + Msg("/yamux/1.0.0");
  // What follows the negotiation belongs to yamux.
  EXPECT_EQ(rec->Written().substr(0, sent.size()), sent);
  EXPECT_EQ(rec->ReadBytes().substr(0, received.size()), received);

  constexpr int kStreams = 8;
  constexpr size_t kBytes = 256 * 1024;
  std::vector<std::thread> threads;
  std::atomic<int> echoed{0};
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      auto s = (*c)->OpenStream(bounded.first);
      // A fatal assertion here leaves only this lambda. The failed stream then also shows as a
      // missing count in echoed.
      ASSERT_TRUE(s) << s.error().Message();
      // Each stream sends its own letter, 'a' to 'h', so data delivered to the wrong stream would
      // fail the comparison.
      std::string data(kBytes, static_cast<char>('a' + i));
      // Writing runs beside reading because the peer echoes as it receives. Sending all 256 KiB
      // before reading could stall both sides once the buffers in each direction are full.
      std::thread writer([&] {
        EXPECT_FALSE((*s)->Write(AsBytes(data)).Err);
        // Ending our write side makes the peer's read report the end, after which it closes the
        // stream and the read loop below finishes.
        EXPECT_TRUE((*s)->CloseWrite().ok());
      });
      std::string back;
      std::vector<uint8_t> buf(32 * 1024);
      for (;;) {
        auto r = (*s)->Read(buf);
        // The bytes are kept before the error is looked at, because a read may return its last
        // data together with the end of the stream.
        back.append(AsString(std::span<const uint8_t>(buf.data(), r.N)));
        if (r.Err) break;
      }
      writer.join();
      if (back == data) ++echoed;
      (void)(*s)->Close();
    });
  }
  // The threads use the connection and echoed by reference, so they must all finish before the
  // count is read and the connection closed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(echoed.load(), kStreams);
  EXPECT_TRUE((*c)->Close().ok());
}

}  // namespace
}  // namespace p2p::upgrader
