#include "util/random.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace vantle::util {
namespace {

TEST(RandomTest, FillsLongBuffersCompletely) {
  // Past getrandom's 256-byte unit and its 32 MiB cap on one call, so short reads occur.
  std::vector<std::uint8_t> big(33u << 20, 0);
  ASSERT_TRUE(RandomBytes(big).ok());
  std::size_t zeros = 0;
  for (std::size_t i = big.size() - 4096; i < big.size(); ++i) zeros += big[i] == 0;
  EXPECT_LT(zeros, 64u);  // the tail was written too (about 16 zeros expected)
  EXPECT_TRUE(RandomBytes({}).ok());
}

// Small requests come from a per-thread block: never the same bytes twice, on one
// thread, across threads, or in a forked child and its parent after the fork.
TEST(RandomTest, SmallRequestsNeverRepeat) {
  std::set<std::array<std::uint8_t, 16>> seen;
  auto take = [&] {
    std::array<std::uint8_t, 16> b{};
    EXPECT_TRUE(RandomBytes(b).ok());
    EXPECT_TRUE(seen.insert(b).second) << "bytes handed out twice";
    return b;
  };
  for (int i = 0; i < 100; ++i) take();  // crosses block boundaries
  std::array<std::uint8_t, 16> other{};
  std::thread([&] { EXPECT_TRUE(RandomBytes(other).ok()); }).join();
  EXPECT_TRUE(seen.insert(other).second);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<std::uint8_t, 16> b{};
    const bool ok = RandomBytes(b).ok();
    _exit(ok && write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::array<std::uint8_t, 16> child{};
  ASSERT_EQ(read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(seen.insert(child).second) << "the child reused bytes of its parent's block";
  take();  // the parent's next bytes, which a copied block would have given the child too
}

TEST(RandomTest, UUIDv4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto u = NewUUIDv4();
    ASSERT_TRUE(u.ok());
    const std::string& s = *u;
    ASSERT_EQ(s.size(), 36u) << s;
    for (std::size_t j = 0; j < s.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(s[j], '-') << s;
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(s[j]), std::string_view::npos) << s;
      }
    }
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vantle::util
