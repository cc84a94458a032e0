// The socket runtime of the service proxies: descriptors, the target checks, the
// accept back-off and the thread and stop protocol every proxy shares. Internal to the
// service package.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/dataPlane/service/constants.h"
#include "internal/dataPlane/service/proxy.h"
#include "util/clock.h"
#include "util/fd.h"
#include "util/result.h"

namespace vantle::dataplane::service::detail {

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// Where a proxy listens and where it forwards to.
struct ProxyEndpoints {
  SockAddr listen;         // tunnel address and proxy port
  SockAddr target;         // service address and port
  SockAddr source;         // tunnel address, port 0: where target connections leave from
  bool bind_source = false;
  std::string target_host;  // "host:port" of the target, for the Host header
};

// Parses and checks the addresses and ports of a proxy: ports decimal 1-65535
// ("invalid proxy port"), addresses ("invalid proxy address"), the management ports
// and the family rule (see proxy.h).
util::Result<ProxyEndpoints> ResolveEndpoints(std::string_view tunnelIP, std::string_view listenIP,
                                              std::string_view port, std::string_view proxyPort);

// A non-blocking listening socket (`type` SOCK_STREAM or SOCK_DGRAM) on ep.listen.
util::Result<util::UniqueFd> Listen(const ProxyEndpoints& ep, int type);
// A non-blocking socket towards the target, bound to the tunnel address when the
// endpoints say so; connect() has been called (for TCP it may still be in progress).
util::Result<util::UniqueFd> DialTarget(const ProxyEndpoints& ep, int type);
// Clears O_NONBLOCK.
void SetBlocking(int fd);
// The address text of a peer ("10.8.0.9"), "" when unknown.
std::string PeerIP(const SockAddr& a);

class Backoff {
 public:
  util::Duration Next() {
    auto d = next_;
    next_ = std::min<util::Duration>(next_ * 2, kAcceptBackoffMax);
    return d;
  }
  void Reset() { next_ = kAcceptBackoffMin; }

 private:
  util::Duration next_ = kAcceptBackoffMin;
};

// True for accept() failures that say nothing about the listener (retry at once).
bool TransientAcceptError(int err);

// A proxy's own thread and its stop protocol. Run() starts Loop() on a new thread
// (which inherits the calling thread's network namespace); Cancel() and Close() set
// their flag and wake the loop through an eventfd, which Loop() polls.
class ProxyBase {
 public:
  ProxyBase();
  virtual ~ProxyBase();
  ProxyBase(const ProxyBase&) = delete;
  ProxyBase& operator=(const ProxyBase&) = delete;

  void Cancel();
  // Asks the loop to close the listener and end, waits for it and joins it (a wait
  // longer than kProxyStopTimeout is logged).
  util::Status Close();

 protected:
  void Run();
  // Must return once Close was asked for and its remaining work ended.
  virtual void Loop() = 0;

  int wake_fd() const { return wake_.get(); }
  void Wake();
  void DrainWake();
  bool cancel_requested() const { return cancel_.load(); }
  bool close_requested() const { return close_.load(); }

 private:

  util::UniqueFd wake_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> close_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool closed_ = false;
};

// The instance handed to the registry; stops the proxy if dropped while running.
proxyInstance MakeInstance(std::shared_ptr<ProxyBase> proxy);

}  // namespace vantle::dataplane::service::detail
