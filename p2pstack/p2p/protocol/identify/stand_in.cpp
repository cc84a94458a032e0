/*
 * Supplies an identify service that does no identification: each wait gets the same signal, closed
 * at construction, so a caller goes on at once, and both address queries come back empty.
 * NewIDService returns it whatever host and options it is given, and it cannot fail.
 */
#include "p2pstack/p2p/protocol/identify/id_service.h"

namespace p2p::identify {

namespace util = vantle::util;

namespace {

class StandInIDService final : public IDService {
 public:
  StandInIDService() : done_(std::make_shared<Signal>()) { done_->Close(); }
  util::Status Close() override { return {}; }
  void IdentifyConn(const std::shared_ptr<network::Conn>&) override {}
  std::shared_ptr<Signal> IdentifyWait(const std::shared_ptr<network::Conn>&) override { return done_; }
  std::vector<multiaddr::Multiaddr> ObservedAddrsFor(const multiaddr::Multiaddr&) override { return {}; }
  std::vector<multiaddr::Multiaddr> OwnObservedAddrs() override { return {}; }
  void Start() override {}

 private:
  std::shared_ptr<Signal> done_;  // closed: every connection counts as identified
};

}  // namespace

util::Result<std::shared_ptr<IDService>> NewIDService(host::Host&, Options) {
  return std::shared_ptr<IDService>(std::make_shared<StandInIDService>());
}

}  // namespace p2p::identify
