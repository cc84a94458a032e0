// The connection's one timer on a manual clock, its expiries run by the test: which
// deadline it arms after an expiry was handled.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "util/clock.h"
#include "util/timer_service.h"
#include "quic/connection/connection_impl.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using vantle::util::Job;

// A JobTarget whose jobs run only when the test says so, on the test's thread.
class manualTarget final : public vantle::util::JobTarget {
 public:
  bool Post(Job job) override {
    std::lock_guard<std::mutex> lk(mu_);
    jobs_.push_back(std::move(job));
    return true;
  }
  // Runs what is queued; how many jobs ran.
  int runAll() {
    int n = 0;
    for (;;) {
      Job j;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (jobs_.empty()) return n;
        j = std::move(jobs_.front());
        jobs_.pop_front();
      }
      j();
      ++n;
    }
  }

 private:
  std::mutex mu_;
  std::deque<Job> jobs_;
};

class ConnectionTimerTest : public ::testing::Test {
 protected:
  vantle::util::ManualClock clock_;
  vantle::util::TimerService svc_{clock_};
  std::shared_ptr<manualTarget> target_ = std::make_shared<manualTarget>();
  int expiries_ = 0;
  connectionTimer timer_{svc_, target_, [this] { ++expiries_; }};
  const MonoTime start_ = clock_.Now();
  const MonoTime idle_ = start_ + 30s;
};

// A deadline that fired and was handled is not armed again (the loop could not act on
// it), but a later loss deadline is.
TEST_F(ConnectionTimerTest, HandledDeadlineIsNotArmedAgain) {
  const MonoTime loss = start_ + 10ms;
  timer_.SetTimer(idle_, MonoTime{}, loss, MonoTime{});
  clock_.Advance(10ms);
  ASSERT_EQ(target_->runAll(), 1);
  timer_.SetRead();
  timer_.SetTimer(idle_, MonoTime{}, loss, MonoTime{});
  EXPECT_EQ(timer_.Deadline(), idle_);
  timer_.SetTimer(idle_, MonoTime{}, loss + 20ms, MonoTime{});
  EXPECT_EQ(timer_.Deadline(), loss + 20ms);
}

// The loop re-arms the timer (here for the idle time-out) after an expiry ran but
// before it handles it. The probe timeout armed next must still fire: taking the idle
// deadline for the one that fired would hide it until the connection idles out.
TEST_F(ConnectionTimerTest, ExpiryHandledAfterReArmingKeepsEarlierDeadlines) {
  timer_.SetTimer(idle_, MonoTime{}, start_ + 10ms, MonoTime{});
  clock_.Advance(10ms);
  ASSERT_EQ(target_->runAll(), 1);
  timer_.SetTimer(idle_, MonoTime{}, MonoTime{}, MonoTime{});
  ASSERT_EQ(timer_.Deadline(), idle_);
  timer_.SetRead();

  const MonoTime pto = clock_.Now() + 40ms;
  timer_.SetTimer(idle_, MonoTime{}, pto, MonoTime{});
  EXPECT_EQ(timer_.Deadline(), pto);
  clock_.Advance(40ms);
  EXPECT_EQ(target_->runAll(), 1);
  EXPECT_EQ(expiries_, 2);
}

}  // namespace
}  // namespace quic
