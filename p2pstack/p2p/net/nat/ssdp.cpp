/*
 * Finds UPnP devices on the LAN and vets what they answer. SSDPSearch sends one MSearchRequest
 * datagram, then polls its socket and an eventfd until the wait runs out, the context ends or
 * enough answers are held. Datagrams pass through ParseSSDPReply and are then stamped with their
 * source address. CheckLocation needs that stamp, because it parses LOCATION with ParseHTTPURL and
 * compares the host with the sender. The functions share no mutable state.
 */
#include "p2pstack/p2p/net/nat/ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "util/errno_text.h"
#include "util/fd.h"
#include "util/text.h"

namespace p2p::nat {

using util::Error;
using util::Result;

namespace {

// Answers larger than this are not SSDP answers; the datagram is dropped.
constexpr std::size_t kMaxReply = 8192;
// Answers kept from one search; a flood of forged answers costs no more than this.
constexpr std::size_t kMaxReplies = 64;

// Sizes are compared first because the three-iterator std::equal would read past a shorter b. The
// casts matter as well: std::tolower is undefined for a negative char.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Covers CR, LF, tab and space, so text that passes cannot break a request line or header. Without
// the cast, bytes from 0x80 up would be negative where char is signed and would count as control
// characters.
bool HasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

}  // namespace

std::string HTTPURL::HostPort() const { return fmt::format("{}:{}", host, port); }
std::string HTTPURL::String() const { return fmt::format("http://{}:{}{}", host, port, path); }

Result<HTTPURL> ParseHTTPURL(std::string_view url) {
  if (url.empty() || HasControlOrSpace(url)) return Error::New("invalid URL");
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !EqualFold(url.substr(0, kScheme.size()), kScheme)) {
    return Error::New(fmt::format("not an http URL: {}", util::ShortString(url)));
  }
  std::string_view rest = url.substr(kScheme.size());
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? "" : rest.substr(path_at);
  if (authority.find('@') != std::string_view::npos) return Error::New("URL with user info");
  if (path.find('#') != std::string_view::npos) path = path.substr(0, path.find('#'));
  HTTPURL out;
  const auto colon = authority.rfind(':');
  // Must come before the port is split off, since the last colon of "[::1]" lies inside the
  // address.
  if (authority.find('[') != std::string_view::npos) return Error::New("IPv6 URL host");
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // from_chars stops at the first non-digit without an error, so "80x" is caught only by
    // comparing end with the end of the text. The range is checked on the wider unsigned, before
    // the cast could turn 65536 into 0.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v == 0 ||
        v > 65535) {
      return Error::New("invalid URL port");
    }
    out.port = static_cast<std::uint16_t>(v);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return Error::New("URL without host");
  out.host = std::string(authority);
  out.path = path.empty() ? "/" : std::string(path);
  if (out.path[0] == '?') out.path.insert(out.path.begin(), '/');
  return out;
}

Result<HTTPURL> ResolveHTTPURL(const HTTPURL& base, std::string_view ref) {
  ref = util::TrimSpace(ref);
  // An absolute reference brings its own host and port, so the result may name another host than
  // base. This test precedes the "://" one, which would refuse http URLs too.
  if (ref.size() >= 5 && EqualFold(ref.substr(0, 5), "http:")) return ParseHTTPURL(ref);
  if (ref.find("://") != std::string_view::npos) return Error::New("not an http URL");
  if (HasControlOrSpace(ref)) return Error::New("invalid URL");
  // Without this, "//host/x" would pass the leading slash test below and become a path on the base
  // host.
  if (ref.starts_with("//")) return Error::New("network-path reference");
  HTTPURL out = base;
  if (ref.empty()) return out;
  if (ref[0] == '/') {
    out.path = std::string(ref);
  } else {
    // The query goes first, since it may hold slashes: "/dev/root.xml?a=/b" must give "/dev/", not
    // "/dev/root.xml?a=/".
    std::string dir = base.path.substr(0, base.path.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    out.path = dir + std::string(ref);
  }
  return out;
}

std::string MSearchRequest(std::string_view target, int mx_seconds) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: {}:{}\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: {}\r\n\r\n",
      kSSDPGroup, kSSDPPort, target, mx_seconds);
}

// Leaves sender and sender_port at their defaults, as the datagram text does not carry them. If a
// header is repeated, the last value wins.
Result<SSDPReply> ParseSSDPReply(std::string_view datagram) {
  const auto line_end = datagram.find("\r\n");
  if (line_end == std::string_view::npos) return Error::New("SSDP reply without status line");
  const auto status = util::SplitFields(datagram.substr(0, line_end));
  if (status.size() < 2 || !status[0].starts_with("HTTP/1.") || status[1] != "200") {
    return Error::New("SSDP reply is not 200 OK");
  }
  SSDPReply r;
  std::string_view rest = datagram.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    // A last line without CRLF is still read; rest then becomes empty and ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = util::TrimSpace(line.substr(0, colon));
    const std::string value(util::TrimSpace(line.substr(colon + 1)));
    if (EqualFold(name, "LOCATION")) {
      r.location = value;
    } else if (EqualFold(name, "ST")) {
      r.st = value;
    } else if (EqualFold(name, "USN")) {
      r.usn = value;
    }
  }
  if (r.location.empty()) return Error::New("SSDP reply without LOCATION");
  return r;
}

Result<HTTPURL> CheckLocation(const SSDPReply& reply, const std::vector<platform::HostAddr>& local) {
  VTRY_ASSIGN(HTTPURL url, ParseHTTPURL(reply.location));
  const auto host = platform::ParseIP(url.host);
  if (!host || !host->is4()) return Error::New(fmt::format("LOCATION host {} is not an IPv4 address", url.host));
  if (!(*host == reply.sender)) {
    return Error::New(fmt::format("LOCATION host {} is not the sender {}", url.host, reply.sender.String()));
  }
  if (host->IsLoopback() || host->IsUnspecified() || host->IsMulticast()) {
    return Error::New(fmt::format("LOCATION host {} is not a LAN host", url.host));
  }
  bool on_link = false;
  for (const auto& a : local) {
    if (!a.addr.local.is4()) continue;
    if (a.addr.local == *host) return Error::New(fmt::format("LOCATION host {} is this host", url.host));
    if (a.addr.local.IsLoopback()) continue;
    if (platform::IPNet{a.addr.local.Masked(a.addr.prefix), a.addr.prefix}.Contains(*host)) on_link = true;
  }
  if (!on_link) return Error::New(fmt::format("LOCATION host {} is not on a connected subnet", url.host));
  return url;
}

namespace {

// An eventfd takes writes of eight bytes, hence the 64-bit value. The int behind arg must stay
// alive while the callback is registered.
void WakeFd(void* arg) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(*static_cast<int*>(arg), &one, sizeof one);
}

}  // namespace

Result<std::vector<SSDPReply>> SSDPSearch(const util::ContextPtr& ctx, std::string_view target,
                                          const SSDPSearchOptions& opts) {
  util::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return util::ErrnoError("SSDP socket", errno);
  const int ttl = 2;
  ::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(opts.port);
  if (::inet_pton(AF_INET, opts.group.c_str(), &dst.sin_addr) != 1) {
    return Error::New("invalid SSDP group address");
  }
  // MX is in whole seconds, rounded down but at least 1: a wait of 2500 ms gives 2, one of 300 ms
  // gives 1.
  const int mx = std::max<int>(1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(opts.wait).count()));
  const std::string req = MSearchRequest(target, mx);
  if (::sendto(sock.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0) {
    return util::ErrnoError("SSDP search", errno);
  }

  util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return util::ErrnoError("eventfd", errno);
  int wake_fd = wake.get();
  // Declared after wake and wake_fd, so it is destroyed before the descriptor and the int it
  // points to.
  util::ScopedDoneCallback on_done(ctx ? ctx : util::Background(), &WakeFd, &wake_fd);

  std::vector<SSDPReply> out;
  const auto end = std::chrono::steady_clock::now() + opts.wait;
  // The spare byte reveals oversized datagrams: recvfrom cuts them to the buffer, so 8193 bytes
  // read means more than kMaxReply.
  std::string buf(kMaxReply + 1, '\0');
  while (out.size() < kMaxReplies) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // The cast above drops fractions, so 1.7 ms left counts as 1; the added millisecond keeps poll
    // from returning before the end.
    const int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::ErrnoError("poll", errno);
    if (fds[1].revents) break;  // the context ended: keep what came
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = ::recvfrom(sock.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0 || static_cast<std::size_t>(got) > kMaxReply) continue;
    auto reply = ParseSSDPReply(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    if (!reply) continue;
    // Taken from the socket, not from the reply's text, and converted from network byte order.
    reply->sender = platform::IPAddr::V4FromUint(ntohl(from.sin_addr.s_addr));
    reply->sender_port = ntohs(from.sin_port);
    const bool seen = std::any_of(out.begin(), out.end(), [&](const SSDPReply& r) { return r.location == reply->location; });
    if (!seen) out.push_back(std::move(*reply));
  }
  return out;
}

}  // namespace p2p::nat
