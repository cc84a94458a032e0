// The identify service as the host uses it: the host waits on IdentifyWait before a
// new connection carries its streams, and hands the service its options.
//
// This build's service is a stand-in that exchanges nothing: IdentifyWait's signal is
// already raised, and the address look-ups answer nothing. The full protocol replaces
// NewIDService without changing this contract.
//
// Every operation may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "util/chan.h"
#include "util/result.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::host {
class Host;
}

namespace p2p::identify {

// A one-shot signal: closed once identify finished on the connection.
using Signal = vantle::util::Chan<std::monostate>;

struct Options {
  std::string userAgent;  // empty: the module's own identity and version
  std::string protocolVersion;
  bool disableSignedPeerRecord = false;
  bool disableObservedAddrManager = false;
};

class IDService {
 public:
  virtual ~IDService() = default;
  virtual vantle::util::Status Close() = 0;
  // Starts identify on the connection unless it ran or runs already.
  virtual void IdentifyConn(const std::shared_ptr<network::Conn>& c) = 0;
  virtual std::shared_ptr<Signal> IdentifyWait(const std::shared_ptr<network::Conn>& c) = 0;
  // The addresses peers observed for one of our local addresses.
  virtual std::vector<multiaddr::Multiaddr> ObservedAddrsFor(const multiaddr::Multiaddr& local) = 0;
  virtual std::vector<multiaddr::Multiaddr> OwnObservedAddrs() = 0;
  virtual void Start() = 0;
};

vantle::util::Result<std::shared_ptr<IDService>> NewIDService(host::Host& h, Options opts = {});

}  // namespace p2p::identify
