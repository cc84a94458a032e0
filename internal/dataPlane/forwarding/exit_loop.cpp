/*
 * Runs one thread that blocks in epoll_wait, calls the handler registered for each ready
 * descriptor and then runs the queued jobs, round after round until told to stop. Registrations,
 * jobs and the stop flag share one mutex, which is released before a handler or job runs, so these
 * may themselves register, remove or post. Events carry a registration id instead of a descriptor,
 * and posting or stopping writes to an eventfd to end the wait.
 */
#include "internal/dataPlane/forwarding/exit_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "util/errno_text.h"
#include "util/recover.h"

namespace vantle::dataplane::forwarding {
namespace {

constexpr int kMaxEvents = 256;
// Registration ids start at 1, which leaves 0 free to mark the wake descriptor.
constexpr uint64_t kWakeId = 0;

void Signal(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

ExitLoop::ExitLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (epoll_.valid() && wake_.valid()) ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  thread_ = std::thread([this] { Run(); });
}

ExitLoop::~ExitLoop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  Signal(wake_.get());
  thread_.join();
}

util::Result<uint64_t> ExitLoop::Add(int fd, uint32_t events, Handler handler) {
  // Held across both the epoll registration and the table entry: the descriptor may be ready at
  // once, and the loop would find no handler if it could look in between.
  std::lock_guard lk(mu_);
  if (stopping_) return util::Error::New("exit loop stopped");
  const uint64_t id = next_id_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return util::Errorf("epoll_ctl add: {}", util::ErrnoText(errno));
  }
  watches_.emplace(id, Watch{fd, std::make_shared<Handler>(std::move(handler))});
  return id;
}

util::Status ExitLoop::Modify(uint64_t id, uint32_t events) {
  std::lock_guard lk(mu_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return util::Error::New("no such watch");
  epoll_event ev{};
  ev.events = events;
  // EPOLL_CTL_MOD replaces the stored data as well; left at 0, the events would be taken for
  // wake-ups and the handler would not run.
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second.fd, &ev) != 0) {
    return util::Errorf("epoll_ctl mod: {}", util::ErrnoText(errno));
  }
  return util::OkStatus();
}

void ExitLoop::Remove(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  watches_.erase(it);
}

bool ExitLoop::Post(util::Job job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  Signal(wake_.get());
  return true;
}

void ExitLoop::Sync() {
  // Waiting here would deadlock, since only this thread can run the job being waited for.
  if (OnLoopThread()) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  if (!Post([done] { done->set_value(); })) return;
  f.wait();
}

std::size_t ExitLoop::WatchCount() const {
  std::lock_guard lk(mu_);
  return watches_.size();
}

void ExitLoop::RunJobs() {
  std::deque<util::Job> jobs;
  {
    std::lock_guard lk(mu_);
    // Takes the whole queue so that jobs run unlocked, in posting order; a job posted meanwhile
    // waits for the next round, which its signal starts.
    jobs.swap(jobs_);
  }
  for (util::Job& j : jobs) util::RunRecovering("exit loop job", j);
}

void ExitLoop::Run() {
  thread_id_.store(std::this_thread::get_id());
  epoll_event events[kMaxEvents];
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // only a bad epoll descriptor gets here
    }
    for (int i = 0; i < n; ++i) {
      // epoll_event is packed: its 64-bit member is copied out, never bound by reference.
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t count;
        // One read resets the counter, so three posts before it cost one wake-up; left unread, the
        // level-triggered descriptor would keep epoll_wait from blocking.
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
        continue;
      }
      std::shared_ptr<Handler> h;
      {
        std::lock_guard lk(mu_);
        auto it = watches_.find(id);
        if (it == watches_.end()) continue;  // removed by an earlier handler of this batch
        // The copied pointer keeps the handler alive even if it removes its own registration while
        // running.
        h = it->second.handler;
      }
      const uint32_t ev = events[i].events;
      util::RunRecovering("exit socket handler", [&] { (*h)(ev); });
    }
    RunJobs();
    std::lock_guard lk(mu_);
    if (stopping_) break;
  }
  // Jobs queued before the stop still hold references; drop them without running,
  // outside the lock since their captures may post again.
  std::deque<util::Job> dropped;
  {
    std::lock_guard lk(mu_);
    dropped.swap(jobs_);
  }
}

}  // namespace vantle::dataplane::forwarding
