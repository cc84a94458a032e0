/*
 * Checks the ownership rules of UniqueFd against real pipes, asking the kernel whether a
 * descriptor is open instead of trusting the object's own state. One test follows descriptors
 * through moves, release, reset and close; the other checks that closing leaves errno alone.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>
#include <utility>

namespace vantle::util {
namespace {

static_assert(!std::is_copy_constructible_v<UniqueFd> && !std::is_copy_assignable_v<UniqueFd>);
static_assert(std::is_nothrow_move_constructible_v<UniqueFd> && std::is_nothrow_move_assignable_v<UniqueFd>);

// F_GETFD fails on a closed number. The kernel hands out freed numbers again, so a check means
// something only until the next descriptor is opened.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  int fds[2];
};

TEST(UniqueFdTest, ClosesOnceAndOnlyWhatItOwns) {
  Pipe p;
  const int r = p.fds[0], w = p.fds[1];
  {
    UniqueFd a(r);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), r);
    UniqueFd c(w);
    c = std::move(b);  // closes w, takes r
    EXPECT_FALSE(IsOpen(w));
    EXPECT_TRUE(IsOpen(r));
    c = std::move(c);  // self-move keeps it
    EXPECT_TRUE(IsOpen(r));
  }
  EXPECT_FALSE(IsOpen(r));

  Pipe q;
  UniqueFd kept(q.fds[0]);
  const int raw = kept.release();
  kept.reset();
  EXPECT_TRUE(IsOpen(raw));  // released: no longer ours to close
  kept.reset(raw);
  kept.reset(raw);  // the same descriptor again is not a close
  EXPECT_TRUE(IsOpen(raw));
  UniqueFd other(q.fds[1]);
  EXPECT_EQ(other.close(), 0);
  EXPECT_FALSE(other.valid());
  EXPECT_FALSE(IsOpen(q.fds[1]));
  EXPECT_EQ(other.close(), 0);  // nothing left to close
}

TEST(UniqueFdTest, ClosingKeepsErrno) {
  Pipe p;
  {
    UniqueFd a(p.fds[0]);
    errno = EACCES;
    a.reset(p.fds[1]);
    EXPECT_EQ(errno, EACCES);
    // A second value, set just before the scope ends, so that the destructor's close is checked as
    // well as reset's.
    errno = ENOENT;
  }
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(IsOpen(p.fds[1]));
}

}  // namespace
}  // namespace vantle::util
