// The stored neighbours (peer configurations), the link end-date check and the stored
// forwarding rules that the data plane loads when it is built.
//
// List reads report database errors; a peer without a row reads as an empty PeerCfg
// (empty Id) without error, which callers use to spot a new peer. Writes of several
// peers are validated first and then written in one transaction, all or nothing.
//
// Thread safety: plain functions over the shared database handle; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "model/dataplane.h"

namespace vantle::dataplane::cfg {

using model::dataplane::ForwardingRuleList;
using model::dataplane::PeerCfg;
using model::dataplane::PeerCfgList;

// The two modes of SetupPeer2Cfg.
inline constexpr std::string_view kModeAdd = "add";    // insert; an existing peer fails
inline constexpr std::string_view kModeEdit = "edit";  // update; an unknown peer is left alone

// Every stored peer in stored order (a present, possibly empty list).
util::Result<PeerCfgList> GetPeerCfgList();
// The stored peer, or an empty PeerCfg when there is none.
util::Result<PeerCfg> GetPeerCfg(const std::string& id);

// The lan argument of SetupPeer2Cfg: a list (joined with ",") or one text taken as is.
class LanText {
 public:
  LanText(const std::vector<std::string>& list);
  LanText(std::string text) : text_(std::move(text)) {}
  LanText(const char* text) : text_(text) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Writes one peer in `mode` ("add" or "edit"; any other mode is refused) and returns
// the record as written.
util::Result<PeerCfg> SetupPeer2Cfg(std::string_view mode, const std::string& id,
                                    const std::string& ipAddr, const std::string& deviceName,
                                    bool exitNode, const std::string& os, const LanText& lan,
                                    const std::string& routeToExit, const std::string& siteName,
                                    const std::string& expireTime, bool status);
// Writes several peers in one mode: the mode, every ID (non-empty, no repeats) checked
// first, then all rows in one transaction; any failure writes nothing.
util::Result<PeerCfgList> SetupPeer2CfgList(std::string_view mode, const std::vector<PeerCfg>& peers);

// Deletes the peer's row for good; no row is no error.
util::Status RemovePeer2Cfg(const std::string& id);

// Every stored forwarding rule in stored order.
util::Result<ForwardingRuleList> GetForwardingRuleList();

// The link end-date question. `end` is the zero time when the peer has no row, no end
// date or one that does not parse; then `expired` is false.
struct LinkExpiry {
  bool expired = false;
  util::WallTime end{};
};
LinkExpiry CheckLinkExpireTime(const std::string& id, const util::Clock& clock = util::SystemClock());

// An end date "2023-12-31 23:59:59 +0000 UTC" (a fraction of a second may follow the
// seconds); the numeric offset fixes the instant, the abbreviation is not interpreted.
std::optional<util::WallTime> ParseExpireTime(std::string_view text);

}  // namespace vantle::dataplane::cfg
