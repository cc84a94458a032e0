/*
 * Runs a real dnsmasq as a child process for one test. The constructor pairs Start with WaitReady
 * and tries again on a new port until the server answers a DNS probe; the destructor ends the
 * child through Stop. pid_ is positive only while there is a child left to reap, and every path
 * that reaps it sets -1. The child's output goes to log_, from which Queries counts look-ups and
 * WaitReady quotes a failed start.
 */
#include "platform/testing/dnsmasq.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/dns_resolver.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/testing/test_deadline.h"

extern char** environ;

namespace vantle::platform::testing {
namespace {

constexpr const char* kDnsmasqPaths[] = {"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"};
// A port found free can be taken by another process before dnsmasq binds it, so one failure is not
// final.
constexpr int kPortAttempts = 5;
constexpr auto kProbeTimeout = std::chrono::milliseconds(200);
constexpr int kProbePauseMs = 20;
constexpr int kStopGraceMs = 5000;

const char* DnsmasqPath() {
  for (const char* p : kDnsmasqPaths) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// A UDP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort() {
  // Binding to port 0 makes the kernel choose. The descriptor closes on return, which frees the
  // port for dnsmasq; 0 stands for failure and is turned down by Start.
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Waits up to `ms` for the child to end; true when it has (and was reaped).
bool WaitExit(pid_t pid, int ms) {
  // A pidfd becomes readable when the process ends, which gives a wait with a time limit that
  // waitpid lacks.
  util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
  }
  int status = 0;
  // After the poll the child has ended, so a blocking waitpid returns at once. Without a pidfd
  // nothing has been waited for, and WNOHANG keeps the call from blocking.
  return ::waitpid(pid, &status, pidfd ? 0 : WNOHANG) == pid;
}

}  // namespace

bool Dnsmasq::Available() { return DnsmasqPath() != nullptr; }

Dnsmasq::Dnsmasq(DnsmasqRecords records) : log_(dir_.path() + "/dnsmasq.log") {
  if (!Available()) {
    error_ = util::Error::New("dnsmasq is not installed (package dnsmasq-base)");
    return;
  }
  for (int i = 0; i < kPortAttempts; ++i) {
    auto st = Start(records, FreeLoopbackPort());
    if (st.ok()) st = WaitReady(records.local_domain);
    if (st.ok()) {
      // Clears what a failed earlier attempt left, since ok() looks only at error_.
      error_ = util::Error();
      return;
    }
    error_ = st.error();
    // Ends a child that started but did not answer, so the next attempt can overwrite pid_. Does
    // nothing if no child was started or WaitReady has reaped it.
    Stop();
  }
}

Dnsmasq::~Dnsmasq() { Stop(); }

util::Status Dnsmasq::Start(const DnsmasqRecords& records, int port) {
  if (port <= 0) return util::Error::New("no free port on 127.0.0.1");
  port_ = port;
  const std::string domain = records.local_domain;
  // The host's configuration, resolv.conf and hosts file are kept out, so only the test's records
  // count. "--log-facility=-" sends the log to standard error, and "--log-queries" writes the
  // lines that Queries counts.
  std::vector<std::string> args = {
      DnsmasqPath(), "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
      "--no-poll", "--bind-interfaces", "--listen-address=127.0.0.1",
      "--port=" + std::to_string(port), "--pid-file=", "--log-facility=-", "--log-queries",
      "--local=/" + domain + "/",
  };
  for (const auto& [name, ip] : records.hosts) args.push_back("--host-record=" + name + "," + ip);
  for (const auto& [name, text] : records.txt) args.push_back("--txt-record=" + name + "," + text);
  // These pointers lead into the strings of `args`, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC empties the log at each attempt, so it covers the last server only.
  posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of descriptor 1, which it copies.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself.
  if (rc != 0) return util::Errorf("starting dnsmasq: error {}", rc);
  pid_ = pid;
  return {};
}

util::Status Dnsmasq::WaitReady(const std::string& domain) {
  const auto deadline = util::testutil::Soon();
  DNSQueryOptions o;
  o.servers = {server()};
  o.use_search = false;
  o.timeout = kProbeTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked before each probe, so a server that could not start is reported at once with its
    // log. The call reaps the child; pid_ is cleared so that Stop cannot signal a process that got
    // the same number later.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      auto log = util::ReadFile(log_);
      return util::Errorf("dnsmasq exited at start: {}", log.ok() ? *log : std::string("(no log)"));
    }
    // A name of the local domain without records: NXDOMAIN once the server is up.
    auto r = LookupIPAddrs("ready-probe." + domain, AF_INET, o);
    // A negative answer also proves that the server is up; other errors lead to another try.
    if (r.ok() || util::Is(r.error(), ErrDNSNotFound) || util::Is(r.error(), ErrDNSNoData)) return {};
    ::poll(nullptr, 0, kProbePauseMs);  // a closed port answers at once; do not spin
  }
  return util::Error::New("dnsmasq did not answer in time");
}

void Dnsmasq::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGKILL cannot be caught, so the waitpid after it needs no time limit.
  if (!WaitExit(pid_, kStopGraceMs)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

int Dnsmasq::Queries(const std::string& type, const std::string& name) const {
  auto log = util::ReadFile(log_);
  if (!log.ok()) return 0;
  // The closing " from " makes the name match to its end: a count for "a.test" leaves out
  // "a.test.org".
  const std::string needle = "query[" + type + "] " + name + " from ";
  int n = 0;
  for (size_t at = log->find(needle); at != std::string::npos; at = log->find(needle, at + 1)) ++n;
  return n;
}

}  // namespace vantle::platform::testing
