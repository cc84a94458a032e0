#include "internal/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "util/log_sink.h"
#include "platform/testing/temp_root.h"

namespace vantle::logger {
namespace {

class CaptureWriter final : public Writer {
 public:
  util::Result<size_t> Write(std::string_view p) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(p);
    return p.size();
  }
  util::Status Close() override { return {}; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class CountingHook final : public Hook {
 public:
  std::vector<Level> Levels() const override {
    return {Level::Panic, Level::Fatal, Level::Error, Level::Warning,
            Level::Info,  Level::Debug, Level::Trace};
  }
  util::Status Fire(const EntryData&) override {
    ++fired;
    return {};
  }
  std::atomic<int> fired{0};
};

// Records the upload posts; a post can be held until released. The state is shared
// with the hooks so that a record still being sent after the test cannot outlive it.
class FakeController {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    int probes = 0;
    std::atomic<bool> connected{true};
    std::vector<std::string> urls, bodies;
    std::chrono::seconds timeout{0};
  };

 public:
  FakeController() : s_(std::make_shared<Shared>()) {
    auto s = s_;
    SetConnectedProbe([s] {
      std::lock_guard<std::mutex> lk(s->mu);
      ++s->probes;
      s->cv.notify_all();
      return s->connected.load();
    });
    SetUploadPoster([s](const std::string& url, const std::string& body, std::chrono::seconds t) {
      std::unique_lock<std::mutex> lk(s->mu);
      s->urls.push_back(url);
      s->bodies.push_back(body);
      s->timeout = t;
      s->cv.notify_all();
      s->cv.wait_for(lk, std::chrono::seconds(20), [&] { return !s->hold; });
    });
  }
  ~FakeController() {
    s_->connected = false;
    Release();
    SetUploadPoster(nullptr);
    SetConnectedProbe(nullptr);
  }
  void SetConnected(bool c) { s_->connected = c; }
  void Hold() {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->hold = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->hold = false;
    s_->cv.notify_all();
  }
  // Waits until `pred(bodies)` holds; false after 20 s.
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock<std::mutex> lk(s_->mu);
    return s_->cv.wait_for(lk, std::chrono::seconds(20), [&] { return pred(s_->bodies); });
  }
  // Waits until the sender has looked at `n` more records than `since`.
  bool WaitProbes(int since, int n) {
    std::unique_lock<std::mutex> lk(s_->mu);
    return s_->cv.wait_for(lk, std::chrono::seconds(20), [&] { return s_->probes >= since + n; });
  }
  int probes() {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->probes;
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->bodies;
  }
  std::string url() {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->urls.empty() ? "" : s_->urls.back();
  }
  std::chrono::seconds timeout() {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->timeout;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// '#' in `pattern` matches one digit; every other character matches itself.
bool MatchesDigits(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

bool Contains(const std::vector<std::string>& v, std::string_view needle) {
  for (const auto& s : v) {
    if (s.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(Logger, LineFormatAndUploadMessage) {
  FakeController ctl;
  SetHostName("mac-mini");
  auto out = std::make_shared<CaptureWriter>();
  auto log = newLogger(out, Level::Info);
  Entry(log).WithField({"module", "daemon"}).Warn("disk is slow");

  auto lines = out->lines();
  ASSERT_EQ(lines.size(), 1u);
  // 29-character local time with milliseconds and offset, then the fixed head.
  ASSERT_GT(lines[0].size(), 29u);
  std::string_view time = std::string_view(lines[0]).substr(0, 29);
  EXPECT_TRUE(MatchesDigits(time, "####-##-##T##:##:##.###+##:##") ||
              MatchesDigits(time, "####-##-##T##:##:##.###-##:##"))
      << lines[0];
  EXPECT_EQ(lines[0].substr(29), fmt::format(" mac-mini VantleAgent[{}] [WARNING]: disk is slow "
                                             "module=daemon\n",
                                             ::getpid()));

  ASSERT_TRUE(ctl.WaitFor([](auto& b) { return Contains(b, "disk is slow"); }));
  std::string body = ctl.bodies().back();
  const std::string prefix =
      R"([{"level":3,"message":"disk is slow, module: daemon","program":"","function":"",)"
      R"("createdAt":")";
  ASSERT_TRUE(body.starts_with(prefix)) << body;
  ASSERT_TRUE(body.ends_with("\"}]")) << body;
  std::string created = body.substr(prefix.size(), body.size() - prefix.size() - 3);
  EXPECT_TRUE(MatchesDigits(created.substr(0, 19), "####-##-##T##:##:##")) << created;
  EXPECT_TRUE(created.ends_with("Z") || created[created.size() - 6] == '+' ||
              created[created.size() - 6] == '-')
      << created;
  EXPECT_EQ(ctl.url(), "http://100.64.0.1:8080/api/v1/logs/create");
  EXPECT_EQ(ctl.timeout(), std::chrono::seconds(10));
}

TEST(Logger, FieldsKeepOrderAndTextForms) {
  auto out = std::make_shared<CaptureWriter>();
  auto log = newLogger(out, Level::Info);
  Entry(log)
      .WithFields({{"module", "network"},
                   {"failures", 3},
                   {"ok", true},
                   {"wait", std::chrono::milliseconds(90500)},
                   {"provision_key", "s3cret"}})
      .WithError(util::Error::New("boom"))
      .Info("x");
  auto lines = out->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      "]: x module=network failures=3 ok=true wait=1m30.5s provision_key=[REDACTED] error=boom\n"))
      << lines[0];
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
}

TEST(Logger, DebugIsDroppedBeforeHooksAndFormatting) {
  auto out = std::make_shared<CaptureWriter>();
  auto log = std::make_shared<Logger>(out, Level::Info);
  auto hook = std::make_shared<CountingHook>();
  log->AddHook(hook);
  Entry(log).Debug("hidden");
  Entry(log).Trace("hidden");
  EXPECT_TRUE(out->lines().empty());
  EXPECT_EQ(hook->fired.load(), 0);
  Entry(log).Error("shown");
  EXPECT_EQ(out->lines().size(), 1u);
  EXPECT_EQ(hook->fired.load(), 1);
}

TEST(Logger, UploadQueueIsBoundedAndOnlyPostsWhileConnected) {
  FakeController ctl;
  auto log = newLogger(std::make_shared<CaptureWriter>(), Level::Info);

  // Not connected: records are taken and dropped, never kept for later.
  ctl.SetConnected(false);
  int seen = ctl.probes();
  for (int i = 0; i < 5; ++i) Entry(log).Info(fmt::format("offline-{}", i));
  ASSERT_TRUE(ctl.WaitProbes(seen, 5));
  ctl.SetConnected(true);
  Entry(log).Info("first-online");
  ASSERT_TRUE(ctl.WaitFor([](auto& b) { return Contains(b, "first-online"); }));
  EXPECT_FALSE(Contains(ctl.bodies(), "offline-"));

  // A slow controller: one post in flight, 100 queued, the rest dropped at once.
  ctl.Hold();
  size_t before = ctl.bodies().size();
  Entry(log).Info("in-flight");
  ASSERT_TRUE(ctl.WaitFor([&](auto& b) { return b.size() == before + 1; }));
  uint64_t dropped_before = DroppedUploads();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 150; ++i) Entry(log).Info(fmt::format("burst-{}", i));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(DroppedUploads() - dropped_before, 50u);
  EXPECT_LT(took, std::chrono::seconds(2));  // logging never waits for the controller

  ctl.Release();
  ASSERT_TRUE(ctl.WaitFor([&](auto& b) { return Contains(b, "burst-99\""); }));
  auto bodies = ctl.bodies();
  EXPECT_EQ(bodies.size(), before + 1 + 100);
  EXPECT_FALSE(Contains(bodies, "burst-100\""));
}

TEST(Logger, InitLoggerFeedsSubsystemLoggersIntoTheFile) {
  const platform::testing::TempDir dir("vantle-log");
  std::string path = dir.path() + "/vantle-agent.log";
  InitLogger(path, Level::Info);

  util::Logger quic("quic");
  quic.Infof("listening on {}", 4433);
  quic.Debugf("hidden {}", 1);
  SetSubsystemLevel("quic", Level::Debug);
  quic.Debugf("visible {}", 2);
  With({{"module", "daemon"}}).Info("daemon line");

  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_NE(text.find("[INFO]: listening on 4433 module=quic\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("[DEBUG]: visible 2 module=quic\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO]: daemon line module=daemon\n"), std::string::npos) << text;

  SetDaemonLogger(newLogger(StdoutWriter(), Level::Info));
}

}  // namespace
}  // namespace vantle::logger
