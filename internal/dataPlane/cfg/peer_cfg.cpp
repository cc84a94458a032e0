#include "internal/dataPlane/cfg/peer_cfg.h"

#include <set>

#include "internal/dataPlane/cfg/store_util.h"

namespace vantle::dataplane::cfg {
namespace {

using namespace internal;
using dbdp::ForwardingRuleDB;
using dbdp::PeerCfgDB;

PeerCfg FromRow(const PeerCfgDB& r) {
  PeerCfg p;
  p.IpAddr = r.IpAddr;
  p.Id = r.Id;
  p.DeviceName = r.DeviceName;
  p.OS = r.OS;
  p.LAN = Join(r.LAN);
  p.ExitNode = r.ExitNode;
  p.RouteToExit = r.RouteToExit;
  p.SiteName = r.SiteName;
  p.Status = r.Status;
  p.ExpireTime = r.ExpireTime;
  return p;
}

PeerCfgDB ToRow(const PeerCfg& p) {
  PeerCfgDB r;
  r.Id = p.Id;
  r.IpAddr = p.IpAddr;
  r.DeviceName = p.DeviceName;
  r.OS = p.OS;
  r.LAN = Split(p.LAN);
  r.ExitNode = p.ExitNode;
  r.RouteToExit = p.RouteToExit;
  r.SiteName = p.SiteName;
  r.Status = p.Status;
  r.ExpireTime = p.ExpireTime;
  return r;
}

util::Status ValidatePeers(std::string_view mode, const std::vector<PeerCfg>& peers) {
  if (mode != kModeAdd && mode != kModeEdit) {
    return util::Errorf("unknown peer configuration mode {:?}", mode);
  }
  std::set<std::string_view> seen;
  for (const auto& p : peers) {
    VTRY(RequirePeerID(p.Id));
    if (!seen.insert(p.Id).second) return util::Errorf("duplicate peer ID {}", p.Id);
  }
  return {};
}

util::Status EditPeer(db::Tx& tx, const PeerCfg& p) {
  // An edit of an unknown peer changes nothing: no insert behind an update.
  auto r = db::Exec(tx, db::Sql("UPDATE dataplane_peer_cfg SET ip_addr = ?, device_name = ?, os = ?, "
                                "lan = ?, exit_node = ?, route_to_exit = ?, site_name = ?, "
                                "status = ?, expire_time = ?, updated_at = ? "
                                "WHERE id = ? AND deleted_at IS NULL",
                                p.IpAddr, p.DeviceName, p.OS, p.LAN, p.ExitNode, p.RouteToExit,
                                p.SiteName, p.Status, p.ExpireTime, NowValue(), p.Id));
  if (!r) return r.error();
  return {};
}

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

LanText::LanText(const std::vector<std::string>& list) : text_(Join(list)) {}

util::Result<PeerCfgList> GetPeerCfgList() {
  auto d = db::Database();
  VTRY(Ensure<PeerCfgDB>(*d));
  VTRY_ASSIGN(auto rows, db::Find<PeerCfgDB>(*d));
  std::vector<PeerCfg> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(FromRow(r));
  return PeerCfgList(std::move(out));
}

util::Result<PeerCfg> GetPeerCfg(const std::string& id) {
  auto d = db::Database();
  (void)Ensure<PeerCfgDB>(*d);
  auto row = db::First<PeerCfgDB>(*d, db::Sql("id = ?", id));
  if (row) return FromRow(*row);
  if (IsNotFound(row.error())) return PeerCfg{};
  return row.error();
}

util::Result<PeerCfg> SetupPeer2Cfg(std::string_view mode, const std::string& id,
                                    const std::string& ipAddr, const std::string& deviceName,
                                    bool exitNode, const std::string& os, const LanText& lan,
                                    const std::string& routeToExit, const std::string& siteName,
                                    const std::string& expireTime, bool status) {
  PeerCfg p;
  p.IpAddr = ipAddr;
  p.Id = id;
  p.DeviceName = deviceName;
  p.OS = os;
  p.LAN = lan.text();
  p.ExitNode = exitNode;
  p.RouteToExit = routeToExit;
  p.SiteName = siteName;
  p.Status = status;
  p.ExpireTime = expireTime;
  VTRY(SetupPeer2CfgList(mode, {p}));
  return p;
}

util::Result<PeerCfgList> SetupPeer2CfgList(std::string_view mode, const std::vector<PeerCfg>& peers) {
  VTRY(ValidatePeers(mode, peers));
  auto d = db::Database();
  VTRY(Ensure<PeerCfgDB>(*d));
  VTRY(d->Transaction([&](db::Tx& tx) -> util::Status {
    for (const auto& p : peers) {
      if (mode == kModeAdd) {
        PeerCfgDB row = ToRow(p);
        VTRY(db::Create(tx, row));
      } else {
        VTRY(EditPeer(tx, p));
      }
    }
    return {};
  }));
  return PeerCfgList(peers);
}

util::Status RemovePeer2Cfg(const std::string& id) {
  auto r = db::DeletePermanently<PeerCfgDB>(*db::Database(), db::Sql("id = ?", id));
  if (!r) return r.error();
  return {};
}

util::Result<ForwardingRuleList> GetForwardingRuleList() {
  auto d = db::Database();
  VTRY(Ensure<ForwardingRuleDB>(*d));
  VTRY_ASSIGN(auto rows, db::Find<ForwardingRuleDB>(*d));
  std::vector<model::dataplane::ForwardingRule> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back({r.SrcIpAddr, r.DstIpAddr, r.SrcPort, r.DstPort, r.Protocol, r.Priority, r.NextHop});
  }
  return ForwardingRuleList(std::move(out));
}

std::optional<util::WallTime> ParseExpireTime(std::string_view s) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) ||
      !Expect(s, pos, '-') || !Digits(s, pos, 2, day) || !Expect(s, pos, ' ') ||
      !Digits(s, pos, 2, hour) || !Expect(s, pos, ':') || !Digits(s, pos, 2, minute) ||
      !Expect(s, pos, ':') || !Digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  int off_h, off_m;
  if (!Expect(s, pos, ' ') || pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  int sign = s[pos++] == '-' ? -1 : 1;
  if (!Digits(s, pos, 2, off_h) || !Digits(s, pos, 2, off_m) || !Expect(s, pos, ' ')) {
    return std::nullopt;
  }
  // The zone abbreviation: one word, not interpreted.
  std::string_view abbr = s.substr(pos);
  if (abbr.empty() || abbr.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59 || off_h > 23 || off_m > 59) {
    return std::nullopt;
  }
  int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second - sign * (off_h * 3600 + off_m * 60);
  return util::WallTime(std::chrono::seconds(secs)) + std::chrono::nanoseconds(nanos);
}

LinkExpiry CheckLinkExpireTime(const std::string& id, const util::Clock& clock) {
  auto peer = GetPeerCfg(id);
  if (!peer || peer->ExpireTime.empty()) return {};
  auto end = ParseExpireTime(peer->ExpireTime);
  if (!end) return {};
  return LinkExpiry{*end < clock.WallNow(), *end};
}

}  // namespace vantle::dataplane::cfg
