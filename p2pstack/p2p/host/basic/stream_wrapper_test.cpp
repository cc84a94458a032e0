// The lazy outbound handshake when the reader goes first: TryRead never waits for the
// handshake's write, what the stream cannot take at once goes out from a job that may
// wait, ahead of any later data, and a failure of that write reaches the reader.
#include "p2pstack/p2p/host/basic/stream_wrapper.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "util/blocking_pool.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/multistream/multistream.h"

namespace p2p::basichost::wrappertest {
namespace {

namespace util = vantle::util;
using network::IOResult;

const std::string kProto = "/echo/1.0.0";

std::string Handshake() {
  std::string out;
  multistream::AppendMessage(out, multistream::kProtocolID);
  multistream::AppendMessage(out, kProto);
  return out;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A stream read on readiness whose TryWrite takes at most `room` bytes in all, and
// whose Write waits until `Open` (or fails, when told to).
class narrowStream final : public network::Stream {
 public:
  explicit narrowStream(size_t room, bool writeFails = false) : room_(room), writeFails_(writeFails) {}

  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Answer(const std::string& bytes) {
    std::lock_guard lk(mu_);
    in_ += bytes;
  }
  std::string Sent() const {
    std::lock_guard lk(mu_);
    return out_;
  }
  bool WasReset() const {
    std::lock_guard lk(mu_);
    return reset_;
  }

  bool ReadsOnReadiness() const override { return true; }
  IOResult TryRead(std::span<uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (reset_) return {0, util::Error::New("stream reset")};
    const size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.begin(), n, buf.begin());
    in_.erase(0, n);
    return {n, {}};
  }
  void NotifyReadable(util::JobTarget&, util::Job) override {}
  IOResult TryWrite(std::span<const uint8_t> d) override {
    std::lock_guard lk(mu_);
    const size_t n = std::min(d.size(), room_);
    room_ -= n;
    out_.append(reinterpret_cast<const char*>(d.data()), n);
    return {n, {}};
  }
  IOResult Write(std::span<const uint8_t> d) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
    if (writeFails_) return {0, util::Error::New("write failed")};
    out_.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), {}};
  }
  IOResult Read(std::span<uint8_t>) override { return {0, util::Error::New("not read here")}; }
  util::Status Close() override { return {}; }
  util::Status CloseRead() override { return {}; }
  util::Status CloseWrite() override { return {}; }
  util::Status Reset() override {
    std::lock_guard lk(mu_);
    reset_ = true;
    return {};
  }
  util::Status ResetWithError(network::StreamErrorCode) override { return Reset(); }
  util::Status SetDeadline(util::MonoTime) override { return {}; }
  util::Status SetReadDeadline(util::MonoTime) override { return {}; }
  util::Status SetWriteDeadline(util::MonoTime) override { return {}; }
  std::shared_ptr<network::Conn> Conn() const override { return nullptr; }
  std::string ID() const override { return "narrow"; }
  network::ProtocolID Protocol() const override { return {}; }
  std::shared_ptr<network::StreamScope> Scope() const override { return nullptr; }
  util::Status SetProtocol(const network::ProtocolID&) override { return {}; }
  network::Stats Stat() const override { return {}; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t room_;
  const bool writeFails_;
  bool open_ = false;
  bool reset_ = false;
  std::string in_, out_;
};

class StreamWrapperTest : public ::testing::Test {
 protected:
  std::shared_ptr<streamWrapper> Wrap(std::shared_ptr<narrowStream> s, bool withJobs = true) {
    streamWrapper::WriteLater later;
    if (withJobs) later = [this](util::Job j) { return pool_.Submit(std::move(j)); };
    return std::make_shared<streamWrapper>(std::move(s), kProto, std::move(later));
  }

  util::BlockingPool pool_{{.max_threads = 2, .max_queue = 4, .name = "wrapper test"}};
};

TEST_F(StreamWrapperTest, AReaderFirstNeverWaitsForTheHandshakesWrite) {
  auto s = std::make_shared<narrowStream>(5);
  auto w = Wrap(s);
  uint8_t buf[16];
  // The stream's Write is shut: a TryRead that waited for it would not come back.
  auto r = w->TryRead(buf);
  EXPECT_EQ(r.N, 0u);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(s->Sent(), Handshake().substr(0, 5));
  // Nothing of the caller's may pass the handshake's rest.
  EXPECT_EQ(w->TryWrite(Bytes("early")).N, 0u);

  s->Open();
  EXPECT_TRUE(util::testutil::Eventually([&] { return s->Sent() == Handshake(); }));
  s->Answer(Handshake() + "hi");
  r = w->TryRead(buf);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), r.N), "hi");
  EXPECT_EQ(w->Write(Bytes("x")).N, 1u);
  EXPECT_EQ(s->Sent(), Handshake() + "x");
}

// What becomes of a reader that goes first, by what the stream takes and who can write
// the rest.
TEST_F(StreamWrapperTest, AReaderFirstWhenTheStreamCannotTakeTheHandshake) {
  struct Case {
    const char* name;
    size_t room;
    bool withJobs;
    bool writeFails;
    bool readFails;  // the first TryRead, or the one after the rest's write
    bool reset;
  };
  const size_t all = Handshake().size();
  const Case cases[] = {
      {"taken whole: no job", all, false, false, false, false},
      {"taken in part, nobody for the rest", 3, false, false, true, false},
      {"taken in part, the rest's write fails", 3, true, true, true, true},
      {"nothing taken, the rest written", 0, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<narrowStream>(c.room, c.writeFails);
    auto w = Wrap(s, c.withJobs);
    uint8_t buf[8];
    auto r = w->TryRead(buf);
    s->Open();
    if (c.withJobs) {
      EXPECT_TRUE(util::testutil::Eventually([&] { return s->WasReset() || s->Sent() == Handshake(); }));
      r = w->TryRead(buf);
    }
    EXPECT_EQ(static_cast<bool>(r.Err), c.readFails) << (r.Err ? r.Err.Message() : "");
    EXPECT_EQ(s->WasReset(), c.reset);
    if (!c.readFails) {
      EXPECT_EQ(s->Sent(), Handshake());
    }
  }
}

}  // namespace
}  // namespace p2p::basichost::wrappertest
