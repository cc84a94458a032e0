/*
 * Helpers for shortening text, creating directories, probing ports and timing the next local
 * midnight. They keep no state of their own, and the fallible ones return a Status that carries
 * the system's error text. Where more calls come before that text is built, errno is saved first,
 * since they may overwrite it.
 */
#include "internal/network/web/utilities.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

#include "internal/network/web/sys_error.h"

namespace vantle::util {
namespace {

constexpr std::size_t kShortKeep = 4;
constexpr mode_t kDirMode = 0755;

// mkdir -p: each missing element is made in turn; one that exists already is fine.
Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return Errorf("mkdir : {}", detail::ErrnoText(ENOENT));
  // Starts at 1 so that a leading slash does not give an empty prefix: "/a/b" makes "/a", then
  // "/a/b".
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), kDirMode) == 0 || errno == EEXIST) continue;
    const int e = errno;
    return Errorf("mkdir {}: {}", prefix, detail::ErrnoText(e));
  }
  // EEXIST is also what mkdir reports for a regular file, so the final path is checked to be a
  // directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("mkdir {}: {}", dir, detail::ErrnoText(ENOTDIR));
  }
  return {};
}

// Closes the descriptor when the probe is done with it.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Tries the port by really binding it, then closes the socket on return. Success therefore
// describes that moment only and reserves nothing.
Status BindAll(int port, const std::string& proto) {
  const bool tcp = proto == "tcp";
  const std::string where = fmt::format("listen {} :{}", proto, port);
  // Must precede the 16-bit casts below, which would turn 65536 into 0.
  if (port < 0 || port > 65535) return Errorf("listen {}: address {}: invalid port", proto, port);

  // Dual-stack [::] first, as a wildcard listener is; IPv4 alone when IPv6 is missing.
  int fd = ::socket(AF_INET6, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  const bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int e = errno;
    return Errorf("{}: socket: {}", where, detail::ErrnoText(e));
  }
  FdCloser closer{fd};
  const int one = 1, zero = 0;
  // Lets the probe pass over old connections in TIME_WAIT. UDP goes without it, since there the
  // option can let two sockets share a port.
  if (tcp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    const int e = errno;
    return Errorf("{}: bind: {}", where, detail::ErrnoText(e));
  }
  // With SO_REUSEADDR a clash between two bound sockets may show only at listen.
  if (tcp && ::listen(fd, 1) != 0) {
    const int e = errno;
    return Errorf("{}: listen: {}", where, detail::ErrnoText(e));
  }
  return {};
}

}  // namespace

// Up to 7 bytes come back whole; "abcdefghijkl" becomes "abcd...ijkl". Counts bytes, not
// characters.
std::string ShortString(std::string_view s) {
  if (s.size() < 2 * kShortKeep) return std::string(s);
  std::string out(s.substr(0, kShortKeep));
  out += "...";
  out.append(s.substr(s.size() - kShortKeep));
  return out;
}

// stat follows links, so a dangling link counts as absent, and so does a path that cannot be
// reached.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A dot in the last element marks it as a file name, and its parent is made instead: "/x/y.json"
// gives "/x", "/y.json" gives "/", and "y.json" gives ".".
Status EnsureDirExists(const std::string& path) {
  std::string dir = path;
  const auto slash = path.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (last.find('.') != std::string_view::npos) {
    if (slash == std::string::npos) {
      dir = ".";
    } else {
      dir = slash == 0 ? "/" : path.substr(0, slash);
    }
  }
  if (PathExists(dir)) return {};
  if (auto st = MakeDirs(dir); !st.ok()) {
    return Errorf("failed to create directory {}: {}", dir, st.error());
  }
  return {};
}

Status CheckPortAvailable(int port, std::string_view protocol) {
  std::string proto(protocol);
  for (char& c : proto) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (proto != "tcp" && proto != "udp") return Errorf("unsupported protocol: {}", protocol);
  return BindAll(port, proto);
}

// Measured in local time, so a day with a clock change can give more than 24 hours. Exactly at
// midnight the result is the whole coming day, not zero.
std::chrono::nanoseconds TimeUntilNextMidnight(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const std::time_t t = system_clock::to_time_t(now);
  ::tzset();  // follow a changed TZ; localtime_r alone may keep the zone it read first
  std::tm local{};
  if (::localtime_r(&t, &local) != nullptr) {
    // The next calendar date at 00:00:00, with the zone's offset on that date; where
    // midnight itself does not exist the library moves to the day's first instant.
    local.tm_mday += 1;
    // mktime carries the overflow, so 32 January becomes 1 February; -1 below makes it work out
    // daylight saving itself.
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    const std::time_t midnight = std::mktime(&local);
    if (midnight != static_cast<std::time_t>(-1)) {
      const auto d = system_clock::from_time_t(midnight) - now;
      if (d > nanoseconds::zero()) return duration_cast<nanoseconds>(d);
    }
  }
  return hours(24);  // no zone data: a day from now
}

std::chrono::nanoseconds GetTimeUntilNextMidnight() {
  return TimeUntilNextMidnight(std::chrono::system_clock::now());
}

}  // namespace vantle::util
