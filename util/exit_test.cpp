// A process may end while work is still queued or running: the default executor, the
// timer service and their threads last until the very end, past the static
// destructors. Whatever process-wide state their jobs touch (sentinel errors, the log
// sink) must therefore still be there after those destructors have run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "util/error.h"
#include "util/executor.h"
#include "util/log_sink.h"
#include "util/testing/test_counter.h"
#include "util/timer_service.h"

namespace vantle::util {
namespace {

using namespace std::chrono_literals;

// How often jobs and timer callbacks have used the process-wide state; made in the
// exiting child only, never destroyed.
testutil::WaitableCount* counter = nullptr;

// What a connection's job does with process-wide state: copies sentinels, wraps and
// matches them, asks the log sink whether to log.
void UseProcessState() {
  Error copy = ErrClosed;
  Error wrapped = Errorf("read failed: {}", ErrDeadlineExceeded);
  if (copy != ErrClosed || !Is(wrapped, ErrDeadlineExceeded) || !wrapped.Timeout()) std::abort();
  Logger("exit test").Debugf("{}", wrapped.Message());
  counter->Add();
}

// A job that posts itself again: work that is always pending.
struct Chain {
  void operator()() const {
    UseProcessState();
    (void)DefaultExecutor().Post(Chain{});
  }
};

// Runs from the loader's finalisers, after every static destructor of the program.
// The jobs must keep going here; if they stopped, the child says so with its status.
__attribute__((destructor)) void KeepWorkingAfterStaticDestructors() {
  if (!counter) return;
  if (!counter->WaitFor(counter->Now() + 1000, 10s)) _exit(3);
}

TEST(ProcessExit, PendingJobsAndTimersKeepWorkingThroughExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        counter = new testutil::WaitableCount();
        for (int i = 0; i < 2; ++i) (void)DefaultExecutor().Post(Chain{});
        auto* posted = new Timer(DefaultTimerService(), DefaultExecutor(), [] { UseProcessState(); });
        posted->ResetPeriodic(SystemClock().Now(), 1ms);
        auto* inline_ = new Timer(DefaultTimerService(), [] { UseProcessState(); });
        inline_->ResetPeriodic(SystemClock().Now(), 1ms);
        if (!counter->WaitFor(1000, 10s)) _exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantle::util
