#include "internal/logger/upload/controller_upload.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/logger/log_lines_testing.h"
#include "util/testing/test_deadline.h"

namespace vantle::logger::upload {
namespace {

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
      s->cv.wait_until(lk, util::testutil::Soon(), [&] { return !s->hold; });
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
  // Waits until `pred(bodies)` holds; false at the test deadline.
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock<std::mutex> lk(s_->mu);
    return s_->cv.wait_until(lk, util::testutil::Soon(), [&] { return pred(s_->bodies); });
  }
  // Waits until the sender has looked at `n` more records than `since`.
  bool WaitProbes(int since, int n) {
    std::unique_lock<std::mutex> lk(s_->mu);
    return s_->cv.wait_until(lk, util::testutil::Soon(), [&] { return s_->probes >= since + n; });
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

bool Contains(const std::vector<std::string>& v, std::string_view needle) {
  for (const auto& s : v) {
    if (s.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The daemon loggers made from here on carry the controller hook.
class ControllerUpload : public ::testing::Test {
 protected:
  void SetUp() override { InstallControllerHook(); }
};

TEST_F(ControllerUpload, PostsTheEntryAsARecord) {
  FakeController ctl;
  auto log = newLogger(std::make_shared<CaptureWriter>(), Level::Info);
  Entry(log).WithField({"module", "daemon"}).Warn("disk is slow");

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

TEST_F(ControllerUpload, QueueIsBoundedAndOnlyPostsWhileConnected) {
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
  // Logging does not wait for the held post: what finds the queue full is dropped.
  for (int i = 0; i < 150; ++i) Entry(log).Info(fmt::format("burst-{}", i));
  EXPECT_EQ(DroppedUploads() - dropped_before, 50u);

  ctl.Release();
  ASSERT_TRUE(ctl.WaitFor([&](auto& b) { return Contains(b, "burst-99\""); }));
  auto bodies = ctl.bodies();
  EXPECT_EQ(bodies.size(), before + 1 + 100);
  EXPECT_FALSE(Contains(bodies, "burst-100\""));
}

}  // namespace
}  // namespace vantle::logger::upload
