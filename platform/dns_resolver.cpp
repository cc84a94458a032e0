/*
 * Runs blocking DNS look-ups on top of the asynchronous c-ares library. A look-up creates a result
 * state and a channel, configures the channel with InitChannel, starts one query and hands over to
 * RunQueries, which polls the sockets until the callback has marked the state done or the look-up
 * has to stop. Callbacks run on the calling thread, inside c-ares calls, so the state needs no
 * lock. LookupError then turns the way the loop ended and the query's status into one error, and
 * TXT answers also pass through ParseTXTResponse.
 */
#include "platform/dns_resolver.h"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/paths.h"
#include "util/fd.h"

namespace vantle::platform {

const util::Error& ErrDNSNotFound = util::Error::Sentinel("no such host");
const util::Error& ErrDNSNoData = util::Error::Sentinel("no records of the requested type");
const util::Error& ErrDNSTimeout = util::Error::Sentinel("i/o timeout", /*temporary=*/true, /*timeout=*/true);

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kClassIN = 1;
constexpr int kTypeTXT = 16;
// Tries per server within the time limit, so a lost datagram is resent.
constexpr int kTries = 3;
// Lower bound for one try. A limit of 90 ms would give 30 ms per try, which is raised to 50; the
// deadline in RunQueries still ends the look-up at 90 ms.
constexpr int kMinTryMs = 50;

void InitAresOnce() {
  static std::once_flag once;
  // Look-ups may start on several threads at once; call_once makes the others wait until the first
  // has finished the library's global set-up.
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Owns a c-ares channel.
struct Channel {
  ares_channel ch = nullptr;
  Channel() = default;
  // A copy would hold the same handle and destroy the channel twice.
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (ch) ares_destroy(ch);
  }
};

std::string JoinServers(const std::vector<std::string>& servers) {
  std::string csv;
  for (const auto& s : servers) {
    if (!csv.empty()) csv += ',';
    csv += s;
  }
  return csv;
}

util::Status InitChannel(Channel& channel, const std::string& name, const DNSQueryOptions& opts) {
  // Divides the whole limit among the tries: 5 s gives 5000 / 3 = 1666 ms. Tries are counted per
  // server, so several servers could take longer than the limit in total; RunQueries enforces the
  // limit itself.
  const auto per_try = std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout) / kTries;
  ares_options o{};
  // c-ares reads only the fields whose bit is set here. ARES_OPT_TIMEOUTMS also makes it take
  // `timeout` as milliseconds instead of seconds.
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
  o.flags = (opts.udp_only ? ARES_FLAG_IGNTC : 0) | (opts.use_search ? 0 : ARES_FLAG_NOSEARCH);
  o.timeout = static_cast<int>(std::clamp<int64_t>(per_try.count(), kMinTryMs, INT_MAX));
  o.tries = kTries;
  // The hosts file ("f") only with the system's configuration; chosen servers alone.
  std::string lookups = opts.servers.empty() ? "fb" : "b";
  // ares_options holds plain pointers, so `lookups` and `resolv_conf` must stay alive until
  // ares_init_options has returned.
  o.lookups = lookups.data();
  std::string resolv_conf = ResolverFile();
  if (opts.servers.empty()) {
    mask |= ARES_OPT_RESOLVCONF;
    o.resolvconf_path = resolv_conf.data();
  }
  if (int rc = ares_init_options(&channel.ch, &o, mask); rc != ARES_SUCCESS) {
    // Keeps the destructor from destroying a channel that was not set up.
    channel.ch = nullptr;
    return util::Errorf("lookup {}: {}", name, ares_strerror(rc));
  }
  if (!opts.servers.empty()) {
    std::string csv = JoinServers(opts.servers);
    // Replaces the channel's whole server list, so the configured servers are not used as a
    // fallback.
    if (int rc = ares_set_servers_ports_csv(channel.ch, csv.c_str()); rc != ARES_SUCCESS) {
      return util::Errorf("lookup {}: bad name server list {:?}: {}", name, csv, ares_strerror(rc));
    }
  }
  return {};
}

// Wakes the look-up's poll when its context ends; `arg` is the eventfd.
void SignalEventFd(void* arg) {
  // An eventfd takes 8-byte writes. Its counter stays non-zero, and the descriptor readable, until
  // someone reads it, so a signal sent before poll starts is not lost.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(static_cast<util::UniqueFd*>(arg)->get(), &one, sizeof one);
}

// Done says only that the callback has run. Whether the query succeeded is in the state's status.
enum class LoopEnd { Done, TimedOut, Canceled, Failed };

// Drives the channel's queries until `done` is set, the time limit passes or the
// context ends; in the last two cases the queries are cancelled (their callbacks run
// with ARES_ECANCELLED before this returns).
LoopEnd RunQueries(Channel& channel, const bool& done, const DNSQueryOptions& opts) {
  const auto deadline = SteadyClock::now() + opts.timeout;
  util::UniqueFd cancel;
  // Declared after `cancel` and therefore destroyed before it, while the eventfd whose address the
  // callback was given is still open.
  std::optional<util::ScopedDoneCallback> on_done;
  if (opts.ctx) {
    cancel.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel) {
      ares_cancel(channel.ch);
      return LoopEnd::Failed;
    }
    on_done.emplace(opts.ctx, &SignalEventFd, &cancel);
  }
  std::vector<pollfd> pfds;
  // `done` refers to the flag in the caller's state. It can be true on entry, because c-ares may
  // run the callback while the query is being started, for example for a name found in the hosts
  // file.
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      ares_cancel(channel.ch);
      return LoopEnd::TimedOut;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Asked again on every round, since c-ares opens and closes sockets as it moves between tries,
    // servers and TCP. The bits of the result say for each slot whether to wait for reading,
    // writing or neither.
    int bits = ares_getsock(channel.ch, socks, ARES_GETSOCK_MAXNUM);
    pfds.clear();
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) pfds.push_back(pollfd{socks[i], ev, 0});
    }
    if (cancel) pfds.push_back(pollfd{cancel.get(), POLLIN, 0});

    timeval maxtv{static_cast<time_t>(left.count() / 1000000),
                  static_cast<suseconds_t>(left.count() % 1000000)};
    timeval tv{};
    // Returns the shorter of the time left and the wait until the next resend, so poll wakes for
    // whichever comes first.
    timeval* t = ares_timeout(channel.ch, &maxtv, &tv);
    // Rounded up to whole milliseconds: 1 µs left becomes (1 + 999) / 1000 = 1 ms. Rounding down
    // would give 0 and make the loop spin until the time had passed.
    int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    int r = ::poll(pfds.data(), pfds.size(), ms);
    if (r < 0 && errno != EINTR) {
      ares_cancel(channel.ch);
      return LoopEnd::Failed;
    }
    // An interrupted poll is handled like an expired one: c-ares gets to resend what is due, and
    // the next round computes the time left afresh.
    if (r <= 0) {
      ares_process_fd(channel.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    bool canceled = false;
    for (const pollfd& p : pfds) {
      if (!p.revents) continue;
      if (cancel && p.fd == cancel.get()) {
        canceled = true;
        // The eventfd is not a c-ares socket and must not be passed to it. The sockets are still
        // processed first, so an answer that arrives together with the cancellation wins.
        continue;
      }
      // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and learns
      // of the failure.
      bool rd = p.revents & (POLLIN | POLLERR | POLLHUP);
      bool wr = p.revents & POLLOUT;
      ares_process_fd(channel.ch, rd ? p.fd : ARES_SOCKET_BAD, wr ? p.fd : ARES_SOCKET_BAD);
    }
    if (canceled && !done) {
      ares_cancel(channel.ch);
      return LoopEnd::Canceled;
    }
  }
  return LoopEnd::Done;
}

// The error of a look-up that did not answer, or of a failed query's status.
util::Error LookupError(const std::string& name, LoopEnd end, int status, const DNSQueryOptions& opts) {
  // The loop's end is looked at first: after ares_cancel the status says only that the query was
  // cancelled, not whether time or the context was the reason.
  switch (end) {
    case LoopEnd::TimedOut:
      return util::Errorf("lookup {}: {}", name, ErrDNSTimeout);
    case LoopEnd::Canceled:
      // `ctx` is set here, because RunQueries returns Canceled only through the eventfd it creates
      // for a context.
      return util::Errorf("lookup {}: {}", name, opts.ctx->Err());
    case LoopEnd::Failed:
      return util::Errorf("lookup {}: poll failed", name);
    case LoopEnd::Done:
      break;
  }
  switch (status) {
    case ARES_ENOTFOUND:
      return util::Errorf("lookup {}: {}", name, ErrDNSNotFound);
    case ARES_ENODATA:
      return util::Errorf("lookup {}: {}", name, ErrDNSNoData);
    case ARES_ETIMEOUT:
      return util::Errorf("lookup {}: {}", name, ErrDNSTimeout);
    default:
      return util::Errorf("lookup {}: {}", name, ares_strerror(status));
  }
}

struct AddrState {
  bool done = false;
  int status = ARES_SUCCESS;
  int family = AF_UNSPEC;
  std::vector<IPAddr> addrs;
};

void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* st = static_cast<AddrState*>(arg);
  st->done = true;
  st->status = status;
  if (status == ARES_SUCCESS && res) {
    for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
      if (!n->ai_addr) continue;
      // With AF_UNSPEC both families are kept; otherwise a node of another family is dropped.
      if (st->family != AF_UNSPEC && n->ai_family != st->family) continue;
      if (n->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
        st->addrs.push_back(IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4));
      } else if (n->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        st->addrs.push_back(IPAddr::FromBytes(sin6->sin6_addr.s6_addr, 16));
      }
    }
  }
  // The callback owns the result list and frees it whatever the status was.
  if (res) ares_freeaddrinfo(res);
}

struct TXTState {
  bool done = false;
  int status = ARES_SUCCESS;
  // A result of its own, because a query can succeed and still deliver a message that does not
  // parse.
  util::Result<std::vector<std::string>> records = std::vector<std::string>{};
};

void OnTXT(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* st = static_cast<TXTState*>(arg);
  st->done = true;
  st->status = status;
  if (status != ARES_SUCCESS) return;
  // The buffer belongs to c-ares and is valid only during the callback, so it is parsed here and
  // not after the loop. A negative length would become a huge size in the cast and is taken as 0.
  st->records = ParseTXTResponse(std::span<const uint8_t>(abuf, alen > 0 ? static_cast<size_t>(alen) : 0));
}

}  // namespace

util::Result<std::vector<IPAddr>> LookupIPAddrs(std::string_view name_view, int family,
                                                const DNSQueryOptions& opts) {
  InitAresOnce();
  const std::string name(name_view);
  if (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC) {
    return util::Errorf("lookup {}: unknown address family {}", name, family);
  }
  // The state outlives the channel: destroying a channel runs pending callbacks.
  AddrState st;
  st.family = family;
  Channel channel;
  VTRY(InitChannel(channel, name, opts));
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  ares_getaddrinfo(channel.ch, name.c_str(), nullptr, &hints, &OnAddrInfo, &st);
  LoopEnd end = RunQueries(channel, st.done, opts);
  if (end != LoopEnd::Done || st.status != ARES_SUCCESS) return LookupError(name, end, st.status, opts);
  // A successful answer may leave no address after the family filter; reporting it as "no records"
  // keeps the promise that success is never empty.
  if (st.addrs.empty()) return LookupError(name, end, ARES_ENODATA, opts);
  return std::move(st.addrs);
}

util::Result<std::vector<std::string>> LookupTXT(std::string_view name_view, const DNSQueryOptions& opts) {
  InitAresOnce();
  const std::string name(name_view);
  TXTState st;
  Channel channel;
  VTRY(InitChannel(channel, name, opts));
  ares_search(channel.ch, name.c_str(), kClassIN, kTypeTXT, &OnTXT, &st);
  LoopEnd end = RunQueries(channel, st.done, opts);
  if (end != LoopEnd::Done || st.status != ARES_SUCCESS) return LookupError(name, end, st.status, opts);
  if (!st.records.ok()) {
    // Sent through LookupError so that an answer without TXT records reads the same whether c-ares
    // or the parser noticed it.
    if (util::Is(st.records.error(), ErrDNSNoData)) return LookupError(name, end, ARES_ENODATA, opts);
    return util::Errorf("lookup {}: {}", name, st.records.error());
  }
  return std::move(*st.records);
}

util::Result<std::vector<std::string>> ParseTXTResponse(std::span<const uint8_t> message) {
  // c-ares takes the length as an int, so a larger size would not survive the cast below.
  if (message.size() > static_cast<size_t>(INT_MAX)) return util::Error::New("malformed DNS response");
  ares_txt_ext* head = nullptr;
  int rc = ares_parse_txt_reply_ext(message.data(), static_cast<int>(message.size()), &head);
  if (rc == ARES_ENODATA) return ErrDNSNoData;
  if (rc != ARES_SUCCESS) return util::Error::New("malformed DNS response");
  std::vector<std::string> out;
  for (const ares_txt_ext* t = head; t; t = t->next) {
    // c-ares returns one node per character string and marks the first of each record. For ["ab",
    // "c"] and ["d"], "ab" opens a text, "c" is appended to it and "d" opens the next. The empty
    // check keeps back() valid.
    if (t->record_start || out.empty()) out.emplace_back();
    // Copies by length, since a character string may contain zero bytes.
    out.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(head);
  if (out.empty()) return ErrDNSNoData;
  return out;
}

}  // namespace vantle::platform
