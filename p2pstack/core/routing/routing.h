// Routing: the options of one routing query, the progress events of DHT queries, and
// the peer-routing contract through which the routed host finds addresses.
//
// FindPeer blocks (BlockingPool job or own thread); PublishQueryEvent waits while a
// registered channel's reader has not taken the previous event; the rest return at
// once. All may be called from any thread.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/chan.h"
#include "util/context.h"
#include "util/result.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/core/peer/peer_id.h"

namespace p2p::routing {

// Options of one routing query.
struct Options {
  bool Expired = false;  // accept expired records
  bool Offline = false;  // answer from local data only
  // Options private to one router; nullopt when absent.
  std::optional<std::map<std::string, std::any>> Other;

  // Runs each option in order and stops at the first failure, returning its error.
  vantle::util::Status Apply(std::span<const std::function<vantle::util::Status(Options&)>> opts);
  // An option that copies Expired and Offline into its target and replaces the
  // target's Other with a copy of this record's (absent stays absent); it never fails.
  std::function<vantle::util::Status(Options&)> ToOption() const;
};
using Option = std::function<vantle::util::Status(Options&)>;

using QueryEventType = intptr_t;
inline constexpr QueryEventType SendingQuery = 0;  // before a request to a peer
inline constexpr QueryEventType PeerResponse = 1;  // the peer's answers in Responses
inline constexpr QueryEventType QueryError = 3;    // the failure's text in Extra

struct QueryEvent {
  peer::ID ID;
  QueryEventType Type = SendingQuery;
  std::vector<std::shared_ptr<const peer::AddrInfo>> Responses;
  std::string Extra;
};

// The routing key of a peer's public key: "/pk/" and the identifier's bytes.
std::string KeyForPublicKey(const peer::ID& id);

// A context whose query events go to the returned channel, which takes one event at
// a time (capacity 0) and is closed when `ctx` ends.
std::pair<vantle::util::ContextPtr, std::shared_ptr<vantle::util::Chan<QueryEvent>>>
RegisterForQueryEvents(const vantle::util::ContextPtr& ctx);
// Delivers `ev` to the channel registered in `ctx`, if any; waits until it is taken,
// the registering context ends or `ctx` ends. Without a channel it does nothing.
void PublishQueryEvent(const vantle::util::ContextPtr& ctx, const QueryEvent& ev);

class PeerRouting {
 public:
  virtual ~PeerRouting() = default;
  virtual vantle::util::Result<peer::AddrInfo> FindPeer(const vantle::util::ContextPtr& ctx,
                                                        const peer::ID& id) = 0;
};

}  // namespace p2p::routing
