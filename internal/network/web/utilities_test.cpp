/*
 * Checks the shared utilities with tables of inputs and expected results, run against real
 * directories, sockets and time zones. The surroundings are held by helpers: a fixture with a
 * temporary directory, a struct that occupies a port while it lives, and a fixture that restores
 * TZ. Rows run in order and share their helper, so an earlier row can prepare the ground for a
 * later one.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "internal/network/web/utilities.h"
#include "platform/testing/temp_root.h"

namespace vantle::util {
namespace {

using namespace std::chrono_literals;

TEST(ShortStringTest, CutsByBytes) {
  // Seven bytes stay whole and eight are the first length to be cut. The last row is four two-byte
  // characters, so 4 bytes are two characters on either side.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"1234567", "1234567"},
      {"12345678", "1234...5678"},
      {"12D3KooWAbCdEfGhIjK", "12D3...hIjK"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9...\xc3\xa9\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShortString(in), want) << in;
}

class TempDir : public ::testing::Test {
 protected:
  bool IsDir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  const platform::testing::TempDir dir_{"vantle-util"};
  const std::string root_ = dir_.path();
};

TEST_F(TempDir, EnsureDirExistsTable) {
  struct Case {
    const char* path;     // under the temporary directory
    const char* created;  // must be a directory afterwards
    const char* absent;   // must not exist afterwards ("" for none)
  };
  // The part after the last slash decides: h.d has a dot, so just /g is made, while f has none and
  // becomes a directory itself. The last row needs the first to have made /a/b already.
  const Case cases[] = {
      {"/a/b/file.txt", "/a/b", "/a/b/file.txt"},
      {"/c/d/", "/c/d", ""},
      {"/e/f", "/e/f", ""},
      {"/g/h.d", "/g", "/g/h.d"},
      {"/a/b/other.log", "/a/b", "/a/b/other.log"},  // already there
  };
  for (const auto& c : cases) {
    const auto st = EnsureDirExists(root_ + c.path);
    ASSERT_TRUE(st.ok()) << c.path << ": " << st.error().Message();
    EXPECT_TRUE(IsDir(root_ + c.created)) << c.path;
    if (*c.absent) {
      EXPECT_FALSE(PathExists(root_ + c.absent)) << c.path;
    }
  }
  EXPECT_TRUE(PathExists(root_ + "/e"));
  EXPECT_FALSE(PathExists(root_ + "/nope"));

  // A regular file in the way.
  std::ofstream(root_ + "/file") << "x";
  // The trailing slash makes x a directory to create, and mkdir cannot create it below a regular
  // file. The outer message repeats the path with its slash, the inner one without.
  const auto st = EnsureDirExists(root_ + "/file/x/");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "failed to create directory " + root_ + "/file/x/: mkdir " + root_ +
                                      "/file/x: not a directory");
}

// Holds a port of the given socket type on all addresses until destroyed.
struct HeldPort {
  // The port is left zero, so the kernel picks a free one and getsockname reads it back. Clearing
  // IPV6_V6ONLY makes the socket take the port for IPv4 as well as IPv6.
  explicit HeldPort(int type) {
    fd = ::socket(AF_INET6, type, 0);
    const int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 1), 0);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
  }
  ~HeldPort() { ::close(fd); }
  int fd;
  int port;
};

TEST(CheckPortAvailableTest, ProbesAndErrors) {
  HeldPort tcp(SOCK_STREAM);
  HeldPort udp(SOCK_DGRAM);
  struct Case {
    int port;
    const char* proto;
    const char* want_error;  // "" for success
  };
  // Port 0 asks the kernel for a free port, and 70000 is beyond the 16-bit limit of 65535. The
  // sctp rows use a held port, so their error shows that the protocol is judged before a bind
  // failure could be reported.
  const Case cases[] = {
      {tcp.port, "tcp", "bind: address already in use"},
      {tcp.port, "TCP", "bind: address already in use"},
      {udp.port, "udp", "bind: address already in use"},
      {udp.port, "Udp", "bind: address already in use"},
      {0, "tcp", ""},
      {0, "udp", ""},
      {70000, "tcp", "listen tcp: address 70000: invalid port"},
      {tcp.port, "sctp", "unsupported protocol: sctp"},
      {tcp.port, "SCTP", "unsupported protocol: SCTP"},
  };
  for (const auto& c : cases) {
    const auto st = CheckPortAvailable(c.port, c.proto);
    if (*c.want_error == '\0') {
      EXPECT_TRUE(st.ok()) << c.port << " " << c.proto << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.port << " " << c.proto;
      EXPECT_NE(st.error().Message().find(c.want_error), std::string::npos) << st.error().Message();
    }
  }
  EXPECT_EQ(CheckPortAvailable(tcp.port, "tcp").error().Message(),
            fmt::format("listen tcp :{}: bind: address already in use", tcp.port));
}

std::chrono::system_clock::time_point Utc(int y, int mo, int d, int h, int mi, int s = 0) {
  // tm counts years from 1900 and months from 0, so March 2024 is 124 and 2. timegm reads the
  // fields as UTC whatever TZ says, which keeps the instants independent of the zone under test.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void Zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, NextMidnightOnClockChangeDays) {
  struct Case {
    const char* zone;
    std::chrono::system_clock::time_point now;
    std::chrono::nanoseconds want;
    const char* what;
  };
  // Berlin at 23:00 UTC on 30 March is at local midnight; the clocks skip an hour that day, so the
  // next midnight is 22:00 UTC, 23 hours on. From 22:00 UTC on 26 October it is 23:00 UTC the day
  // after, 25 hours on.
  const Case cases[] = {
      {"Europe/Berlin", Utc(2024, 3, 30, 11, 0), 12h, "ordinary day, noon"},
      {"Europe/Berlin", Utc(2024, 3, 30, 23, 0), 23h, "start of the 23-hour day"},
      {"Europe/Berlin", Utc(2024, 3, 30, 22, 30), 30min, "half an hour before the 23-hour day"},
      {"Europe/Berlin", Utc(2024, 3, 31, 0, 59), 21h + 1min, "just before the clocks go forward"},
      {"Europe/Berlin", Utc(2024, 10, 26, 22, 0), 25h, "start of the 25-hour day"},
      {"Europe/Berlin", Utc(2024, 10, 27, 11, 0), 12h, "noon of the 25-hour day"},
      {"Europe/Berlin", Utc(2024, 10, 26, 21, 59, 59) + 250ms, 750ms, "last second before it"},
      {"America/New_York", Utc(2024, 11, 3, 4, 0), 25h, "25-hour day elsewhere"},
      {"UTC", Utc(2024, 6, 1, 23, 59, 59), 1s, "zone without clock changes"},
  };
  for (const auto& c : cases) {
    Zone(c.zone);
    EXPECT_EQ(TimeUntilNextMidnight(c.now), c.want) << c.zone << ": " << c.what;
  }
  Zone("Europe/Berlin");
  const auto d = GetTimeUntilNextMidnight();
  EXPECT_GT(d, 0s);
  EXPECT_LE(d, 25h);
}

}  // namespace
}  // namespace vantle::util
