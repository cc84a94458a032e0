// Joined peers: a neighbour takes part in the data plane while it is joined. Joining
// maps its tunnel address and shared LAN subnets to it in the classification tables,
// gives it a link-status entry ("offline" until the first check) and a wake queue,
// and arms the expiry timer of its stored end date. Removing undoes all of it and
// releases what the packet path holds for the peer; its pooled streams and, when it
// had any, its connections are closed.
//
// A link whose stored end date has passed is ended: its stored record gets status
// false, the peer is removed and the plane's Peers list is read again. The end date is
// always the stored one; a timer that fires for a date moved later does nothing.
//
// Thread safety: every function may be called from any thread that may block (they
// use the database); joins, removals and timer tasks may run at once. RemoveJoinedPeer
// holds the subnet-route lock (Routes.subnetRouteMu) for its whole run; PeerToTimer and
// the replacement of Peers are serialised by CfgMux, which no other lock is taken under.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/forwarding/lan_subnets.h"

namespace vantle::dataplane::forwarding {

struct JoinResult {
  std::vector<std::string> subnets;  // found in the peer's "lan", also on failure
  util::Status status;
};

// Joins the peer. A peer joined already is removed first, so it has one wake queue.
// Errors: the peer ID's decoding error (only the reverse look-up is then set);
// "dataplane is shutting down, cannot join peer %s" (the address and link-status
// entries stay).
JoinResult NewJoinedPeer(DataPlane& p, const md::PeerCfg& peer);
// Removes the peer; nothing that is absent is an error, so it always succeeds. The
// routes of the subnets in `peer.LAN` are removed from the device.
util::Status RemoveJoinedPeer(DataPlane& p, const md::PeerCfg& peer);
// Arms (or re-arms) the peer's expiry timer from its stored end date, or ends the link
// at once when that date has passed.
void SetDisableLinkTimer(DataPlane& p, const std::string& peer);

}  // namespace vantle::dataplane::forwarding
