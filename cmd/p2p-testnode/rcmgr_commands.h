// What p2p-testnode's listen adds around the resource manager: a limits file over the
// scaled defaults (read at start and again on SIGHUP), a trace file, a report of what
// the manager holds (on SIGUSR1), and a sink protocol that holds streams unread.
// flood is the other side: many identities, connections and streams against one node.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "p2pstack/config/config.h"
#include "p2pstack/p2p/host/resource-manager/limit.h"
#include "p2pstack/p2p/host/resource-manager/rcmgr.h"

namespace p2ptestnode {

inline constexpr const char* kSinkProtocol = "/vantle-test/sink/1.0.0";

// A limiter whose limits a reload replaces; scopes made afterwards get the new ones.
class ReloadableLimiter final : public p2p::rcmgr::Limiter {
 public:
  explicit ReloadableLimiter(std::shared_ptr<const p2p::rcmgr::Limiter> l) : current_(std::move(l)) {}
  void Replace(std::shared_ptr<const p2p::rcmgr::Limiter> l);

  std::shared_ptr<const p2p::rcmgr::Limit> GetAllowlistedSystemLimits() const override;
  std::shared_ptr<const p2p::rcmgr::Limit> GetAllowlistedTransientLimits() const override;
  std::shared_ptr<const p2p::rcmgr::Limit> GetConnLimits() const override;
  std::shared_ptr<const p2p::rcmgr::Limit> GetPeerLimits(const p2p::peer::ID& p) const override;
  std::shared_ptr<const p2p::rcmgr::Limit> GetProtocolLimits(const p2p::rcmgr::ProtocolID& proto) const override;
  std::shared_ptr<const p2p::rcmgr::Limit> GetProtocolPeerLimits(const p2p::rcmgr::ProtocolID& proto) const override;
  std::shared_ptr<const p2p::rcmgr::Limit> GetServiceLimits(const std::string& svc) const override;
  std::shared_ptr<const p2p::rcmgr::Limit> GetServicePeerLimits(const std::string& svc) const override;
  std::shared_ptr<const p2p::rcmgr::Limit> GetStreamLimits(const p2p::peer::ID& p) const override;
  std::shared_ptr<const p2p::rcmgr::Limit> GetSystemLimits() const override;
  std::shared_ptr<const p2p::rcmgr::Limit> GetTransientLimits() const override;

 private:
  std::shared_ptr<const p2p::rcmgr::Limiter> get() const;
  mutable std::mutex mu_;
  std::shared_ptr<const p2p::rcmgr::Limiter> current_;
};

// The manager of listen, with the defaults or --limits, --rcmgr-trace and
// --rcmgr-collect-every.
class ListenManager {
 public:
  // Prints "limits file FILE: <error>" and returns null when the file is refused.
  // collectEvery: the period of the manager's collection passes; zero: once a minute.
  static std::unique_ptr<ListenManager> Make(const std::string& limitsFile, const std::string& tracePath,
                                             vantle::util::Duration collectEvery = {});
  std::shared_ptr<p2p::rcmgr::resourceManager> Manager() const { return rm_; }
  // Reads the file again: a refused one changes nothing (and says so on stderr); an
  // accepted one applies to new scopes, and to the system and transient scopes now.
  void Reload();

 private:
  std::string file_;
  std::shared_ptr<ReloadableLimiter> limiter_;
  std::shared_ptr<p2p::rcmgr::resourceManager> rm_;
};

// From now on the manager's "resource manager blocked ..." debug lines of the
// transports and the upgrader are logged at info, over the sink in place now.
void ShowManagerRefusals();

// The limits of `file` built over the defaults scaled to this machine.
vantle::util::Result<p2p::rcmgr::ConcreteLimitConfig> ReadLimitsFile(const std::string& file);

// Prints the manager's snapshot ("system ...", "transient ...", then each service,
// protocol and peer) and the "libp2p_rcmgr" families in the text format, then "end".
void PrintManagerState(p2p::rcmgr::resourceManager& rm);

// Serves kSinkProtocol: each stream stays open and unread until its peer ends it.
void ServeSink(p2p::host::Host& h);

// flood ADDR [--key FILE] [--identities N] [--conns N] [--streams N] [--no-negotiate]
// [--write BYTES]: see main.cpp.
int Flood(int argc, char** argv);

}  // namespace p2ptestnode
