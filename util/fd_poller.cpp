/*
 * Turns epoll readiness into jobs on each owner's JobTarget. Watch records a registration under a
 * fresh id, Arm hands the descriptor to epoll for one event, and the polling thread maps the
 * reported id back to the registration and posts its callback. The mutex orders arming, cancelling
 * and posting against each other, while the wait itself runs unlocked. An eventfd registered under
 * a reserved id ends the thread.
 */
#include "util/fd_poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/errno_text.h"

namespace vantle::util {
namespace detail {

// Shared by the FdWatch, the poller's map and posted jobs, so a job that runs after Cancel can
// still read the cancelled flag.
struct FdWatchState {
  uint64_t id = 0;
  int fd = -1;
  std::shared_ptr<JobTarget> target;
  std::function<void()> on_ready;
  bool added = false;                   // known to epoll; guarded by the poller's mu_
  std::atomic<bool> cancelled{false};   // written under the poller's mu_
};

}  // namespace detail

namespace {

// Registration ids start at 1, so no watch can be mistaken for the wake event.
constexpr uint64_t kWakeId = 0;
constexpr int kEventsPerWait = 64;

}  // namespace

FdWatch::FdWatch(FdPoller& poller, std::shared_ptr<detail::FdWatchState> state)
    : poller_(poller), state_(std::move(state)) {}

FdWatch::~FdWatch() { Cancel(); }

Status FdWatch::Arm() { return poller_.Arm(*state_, true, false); }

Status FdWatch::ArmFor(bool readable, bool writable) {
  return poller_.Arm(*state_, readable, writable);
}

void FdWatch::Cancel() { poller_.Cancel(*state_); }

int FdWatch::fd() const { return state_->fd; }

FdPoller::FdPoller() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll_ || !wake_) {
    std::fprintf(stderr, "BUG: fd poller: cannot create its descriptors: %s\n",
                 ErrnoText(errno).c_str());
    std::abort();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
    std::fprintf(stderr, "BUG: fd poller: cannot watch its wake descriptor: %s\n",
                 ErrnoText(errno).c_str());
    std::abort();
  }
  thread_ = std::thread([this] { Run(); });
}

FdPoller::~FdPoller() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // Joined before mu_ is taken: Run needs the mutex to handle the wake event, so joining with it
  // held would deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  // Callbacks already posted but not yet started see the flag and do nothing.
  for (auto& [id, s] : watches_) s->cancelled.store(true);
  watches_.clear();
}

Result<std::unique_ptr<FdWatch>> FdPoller::Watch(int fd, std::shared_ptr<JobTarget> target,
                                                 std::function<void()> on_ready) {
  if (fd < 0 || !target || !on_ready) return Error::New("fd poller: invalid registration");
  auto s = std::make_shared<detail::FdWatchState>();
  s->fd = fd;
  s->target = std::move(target);
  s->on_ready = std::move(on_ready);
  std::lock_guard lock(mu_);
  s->id = next_id_++;
  watches_.emplace(s->id, s);
  // FdWatch's constructor is private, which rules out make_unique.
  return std::unique_ptr<FdWatch>(new FdWatch(*this, std::move(s)));
}

std::size_t FdPoller::WatchCount() const {
  std::lock_guard lock(mu_);
  return watches_.size();
}

Status FdPoller::Arm(detail::FdWatchState& s, bool readable, bool writable) {
  std::lock_guard lock(mu_);
  // Checked under the mutex that Cancel also takes, so a cancelled descriptor cannot slip back
  // into epoll.
  if (s.cancelled.load()) return Error::New("fd poller: watch cancelled");
  epoll_event ev{};
  // After one event the kernel mutes the descriptor but keeps it registered, so later arms must
  // use MOD instead of ADD. MOD checks readiness afresh, so data left unread fires again at once.
  // Hang-ups and errors are reported even when neither direction is requested.
  uint32_t events = EPOLLONESHOT;
  if (readable) events |= EPOLLIN | EPOLLRDHUP;
  if (writable) events |= EPOLLOUT;
  ev.events = events;
  ev.data.u64 = s.id;
  if (::epoll_ctl(epoll_.get(), s.added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s.fd, &ev) != 0) {
    return ErrnoError("fd poller: epoll_ctl", errno);
  }
  s.added = true;
  return {};
}

void FdPoller::Cancel(detail::FdWatchState& s) {
  std::lock_guard lock(mu_);
  // The exchange lets only the first call unregister. A second one could otherwise remove a
  // descriptor number that has since been closed and reused.
  if (s.cancelled.exchange(true)) return;
  if (s.added) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.fd, nullptr);
  watches_.erase(s.id);
}

void FdPoller::Run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events, kEventsPerWait, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "BUG: fd poller: epoll_wait: %s\n", ErrnoText(errno).c_str());
      std::abort();
    }
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      // Drops the rest of the batch, which is fine because only the destructor writes to the
      // eventfd.
      if (id == kWakeId) return;
      // Events are fetched before the lock is taken, so a watch may have been cancelled in
      // between. Ids are not reused, so a stale event finds nothing, even if its descriptor number
      // already belongs to a new watch.
      auto it = watches_.find(id);
      if (it == watches_.end()) continue;
      // Posting under mu_ is what lets Cancel promise that nothing is posted after it
      // returns; posting only queues, it never runs the job here.
      std::shared_ptr<detail::FdWatchState> s = it->second;
      s->target->Post([s] {
        // Checked again when the job runs, since Cancel may have come after the post.
        if (!s->cancelled.load()) s->on_ready();
      });
    }
  }
}

FdPoller& DefaultFdPoller() {
  static FdPoller* poller = new FdPoller();
  return *poller;
}

}  // namespace vantle::util
