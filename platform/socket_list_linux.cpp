/*
 * Collects sockets from the kernel over netlink, with the /proc tables as second source.
 * ListSockets goes through four family and protocol pairs, calls Dump for each and turns to
 * ReadProc and ParseProcNet when that fails. Both ways name states through StateName and format
 * addresses through AddrText, so their entries compare equal. Each Dump opens its own netlink
 * socket, and no state is shared between calls.
 */
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/socket_list.h"
#include "util/errno_text.h"
#include "util/fd.h"

namespace vantle::platform {

namespace {

// Bounds a whole dump, however many reads it takes.
constexpr auto kDumpTimeout = std::chrono::seconds(5);

const char* StateName(int kind, unsigned state) {
  // Indexed by the kernel's TCP state number, so the order is fixed: 1 is ESTABLISHED, 10 is
  // LISTEN. The kernel's numbers start at 1; slot 0 only fills the gap.
  static constexpr std::array<const char*, 13> kTCP = {
      "NONE",       "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
      "CLOSE",      "CLOSE_WAIT",  "LAST_ACK", "LISTEN",   "CLOSING",   "NEW_SYN_RECV"};
  if (kind != kSocketStream) return "NONE";
  return state < kTCP.size() ? kTCP[state] : "UNKNOWN";
}

// Gives an empty string when inet_ntop does not know the family.
std::string AddrText(int family, const void* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, bytes, buf, sizeof buf)) return {};
  return buf;
}

// Entries are appended as messages arrive, so after an error `out` may hold part of the list and
// the caller has to drop it.
util::Status Dump(int family, int protocol, uint32_t states, std::vector<SocketEntry>& out) {
  util::UniqueFd s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!s) return util::ErrnoError("failed to open sock_diag socket", errno);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = uint8_t(family);
  msg.req.sdiag_protocol = uint8_t(protocol);
  // A bit mask: bit n asks for sockets in state n.
  msg.req.idiag_states = states;
  // The port id stays 0, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return util::ErrnoError("failed to ask for the socket list", errno);
  }
  const int kind = protocol == IPPROTO_TCP ? kSocketStream : kSocketDatagram;
  const auto deadline = std::chrono::steady_clock::now() + kDumpTimeout;
  alignas(nlmsghdr) std::array<char, 64 * 1024> buf;
  for (;;) {
    // Worked out anew on each pass, so neither a signal nor a further batch restarts the 5
    // seconds. Once nothing is left, poll is skipped and pr = 0 leads to the timeout error.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s.get(), POLLIN, 0};
    int pr = left.count() > 0 ? ::poll(&p, 1, int(left.count())) : 0;
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return util::ErrnoError("failed to wait for the socket list", errno);
    if (pr == 0) return util::Error::New("socket list: no answer from the kernel");
    ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::ErrnoError("failed to read the socket list", errno);
    // One read can carry several messages, each with its own length.
    for (size_t off = 0; off + sizeof(nlmsghdr) <= size_t(n);) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf.data() + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || off + h->nlmsg_len > size_t(n)) break;
      // Advances before the type is looked at, so the `continue` below moves on to the next
      // message. Messages start on 4-byte bounds: a length of 70 moves the offset by 72.
      off += NLMSG_ALIGN(h->nlmsg_len);
      // The one successful way out; an empty list also ends with this message.
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends the errno negated.
        return util::ErrnoError("socket list refused", -e->error);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      SocketEntry e;
      e.kind = kind;
      e.localIP = AddrText(d->idiag_family, d->id.idiag_src);
      e.localPort = ntohs(d->id.idiag_sport);
      e.remoteIP = AddrText(d->idiag_family, d->id.idiag_dst);
      e.state = StateName(kind, d->idiag_state);
      out.push_back(std::move(e));
    }
  }
}

// Appends to `out` only after the whole file has been read and parsed.
util::Status ReadProc(const char* path, int kind, bool v6, std::vector<SocketEntry>& out) {
  std::ifstream f(path);
  if (!f) return util::ErrnoError(fmt::format("failed to open {}", path), errno ? errno : ENOENT);
  std::stringstream ss;
  ss << f.rdbuf();
  auto entries = ParseProcNet(ss.str(), kind, v6);
  out.insert(out.end(), entries.begin(), entries.end());
  return {};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A hexadecimal field of at most 8 digits.
bool ParseHex(std::string_view s, uint32_t& out) {
  // Eight digits are 32 bits, so the shifts below lose nothing.
  if (s.empty() || s.size() > 8) return false;
  out = 0;
  for (char c : s) {
    int v = HexDigit(c);
    if (v < 0) return false;
    // "0A" gives 0, then 0 << 4 | 10 = 10.
    out = out << 4 | uint32_t(v);
  }
  return true;
}

// "0100007F:0CEA" as written by the kernel: address words in host order, port in hex.
bool ParseProcAddr(std::string_view field, bool v6, std::string& ip, uint16_t& port) {
  size_t colon = field.find(':');
  size_t hex_len = v6 ? 32 : 8;
  // The address must have its full width and the port four digits: an IPv4 field has its colon at
  // 8 and 13 characters in all. A missing colon fails here too.
  if (colon != hex_len || field.size() != colon + 5) return false;
  uint8_t bytes[16];
  for (size_t w = 0; w < hex_len / 8; ++w) {
    uint32_t word = 0;
    if (!ParseHex(field.substr(w * 8, 8), word)) return false;
    // Each word is copied in native order, which restores the network bytes: on a little-endian
    // host 0100007F becomes 7F 00 00 01, 127.0.0.1. IPv6 takes four such words, each converted by
    // itself.
    std::memcpy(bytes + w * 4, &word, 4);
  }
  uint32_t p = 0;
  if (!ParseHex(field.substr(colon + 1), p)) return false;
  ip = AddrText(v6 ? AF_INET6 : AF_INET, bytes);
  // The port is printed as a plain number, so it needs no ntohs, unlike the one in Dump: 0CEA is
  // 3306.
  port = uint16_t(p);
  return !ip.empty();
}

}  // namespace

std::vector<SocketEntry> ParseProcNet(std::string_view text, int kind, bool v6) {
  std::vector<SocketEntry> out;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    // The state is the fourth column; the rest of the row is not read.
    if (!(fields >> slot >> local >> remote >> state)) continue;
    SocketEntry e;
    e.kind = kind;
    uint16_t rport = 0;
    if (!ParseProcAddr(local, v6, e.localIP, e.localPort) || !ParseProcAddr(remote, v6, e.remoteIP, rport)) {
      continue;
    }
    uint32_t st = 0;
    if (!ParseHex(state, st)) continue;
    e.state = StateName(kind, st);
    out.push_back(std::move(e));
  }
  return out;
}

util::Result<std::vector<SocketEntry>> ListSockets() {
  struct Source {
    int family;
    int protocol;
    uint32_t states;
    const char* proc;
  };
  // 1u << 10 selects state 10, LISTEN; ~0u asks for UDP sockets in every state.
  static constexpr Source kSources[] = {
      {AF_INET, IPPROTO_TCP, 1u << 10, "/proc/net/tcp"},  // listening only
      {AF_INET6, IPPROTO_TCP, 1u << 10, "/proc/net/tcp6"},
      {AF_INET, IPPROTO_UDP, ~0u, "/proc/net/udp"},
      {AF_INET6, IPPROTO_UDP, ~0u, "/proc/net/udp6"},
  };
  std::vector<SocketEntry> out;
  for (const auto& src : kSources) {
    std::vector<SocketEntry> part;
    auto st = Dump(src.family, src.protocol, src.states, part);
    if (!st.ok()) {
      // A dump can fail halfway; without this its entries would appear again from /proc.
      part.clear();
      int kind = src.protocol == IPPROTO_TCP ? kSocketStream : kSocketDatagram;
      // The dump's own error is not reported; when both ways fail for IPv4, the caller gets the
      // one from /proc.
      if (!ReadProc(src.proc, kind, src.family == AF_INET6, part).ok()) {
        // No IPv6 in this kernel: nothing listens there.
        if (src.family == AF_INET6) continue;
        return st.error();
      }
    }
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace vantle::platform
