/*
 * Loads, checks and saves the agent's YAML settings and holds the copy the running process uses.
 * Text from disk goes through Unmarshal into a Config, is tidied by the Check functions and
 * becomes a ConfigOutput in ToOutput; FromOutput and Marshal take the way back. A fault of shape
 * fails the whole load, while a bad port, address or count is reset or dropped with a warning.
 * FileMutex covers the read-change-write of the file and Current::mu the in-memory copy; where
 * both are held, FileMutex is taken first. A port of "0" stays "0" in the file and is drawn only
 * for the in-memory copy and its runtime file.
 */
#include "internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/network/free_port.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "platform/ip.h"
#include "platform/paths.h"
#include "util/errno_text.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/utf8.h"

namespace vantle::config {
namespace {

constexpr mode_t kDirMode = 0755;
// Owner only, because the file and its backup can hold the provision key in clear text.
constexpr mode_t kConfigMode = 0600;
// Readable by other users, which is why WriteRuntimeCopyLocked blanks the provision key before it
// writes with this mode.
constexpr mode_t kRuntimeMode = 0644;
constexpr std::string_view kUnknownHost = "unknown-host";
// mkstemp needs the six trailing X characters and replaces them in place, so the pattern is copied
// into a string before use.
constexpr std::string_view kProbePattern = ".vantle-agent-write-probe-XXXXXX";

// The file layout: three sections, keys in this order.
struct Config {
  struct {
    std::string ProvisionKey;
    std::string HostName;
    bool DisableCheckUpdate = false;
    bool EnableIntranetMode = false;
    bool AllowLanProvisioningWithoutKey = false;  // written only when set
  } Agent;
  struct {
    std::string HTTPPort;
    std::string HTTPSPort;
    std::string TLSCertFile;  // written only when set
    std::string TLSKeyFile;
    std::string GUIGroup;
  } Mgmt;
  struct {
    std::string ControlPlanePort;
    std::string DataPlanePort;
  } Tunnels;
  OverlaySettings Overlay;
  AgentToAgentSettings AgentToAgent;
  DevelopSettings Develop;
  DataPlaneSettings DataPlane;
  StandinNodeSettings StandinNode;
};

// The configuration and HFS paths both come from platform::SupportDir(), so that directory is
// listed, and therefore checked, twice.
std::vector<std::string> FixedDirectories() {
  return {VANTLEAGENTRUNPATH(), VANTLEAGENTCFGPATH(), VANTLEAGENTHFSPATH(), VANTLEAGENTLOGPATH()};
}

std::string SystemHostName() {
  // One byte more than the longest host name, so the terminator fits; a failed call or an empty
  // name gives kUnknownHost.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf)) != 0 || buf[0] == '\0') return std::string(kUnknownHost);
  return buf;
}

// ---- YAML -----------------------------------------------------------------------

bool LooksNonString(std::string_view s) {
  if (s.empty()) return true;
  static const char* kWords[] = {"~",   "null", "true", "false", "yes", "no",
                                 "on",  "off",  "y",    "n",     ".inf", ".nan"};
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* w : kWords) {
    if (lower == w) return true;
  }
  // Skips one sign, then looks at a single character: for "-5" it tests '5', for "-.inf" it tests
  // '.', and a lone "-" has nothing left to test and counts as text.
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  return i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.');
}

// An empty value is written as "" and not left bare, since a bare value would be read as null.
void EmitString(YAML::Emitter& out, const std::string& key, const std::string& value) {
  out << YAML::Key << key << YAML::Value;
  if (LooksNonString(value)) {
    out << YAML::DoubleQuoted << value;
  } else {
    out << value;
  }
}

// An empty list still writes its key with an empty sequence, so callers that want the key left out
// must test for that first, as EmitDataPlane does.
void EmitList(YAML::Emitter& out, const char* key, const std::vector<std::string>& values) {
  out << YAML::Key << key << YAML::Value << YAML::BeginSeq;
  for (const std::string& v : values) {
    if (LooksNonString(v)) {
      out << YAML::DoubleQuoted << v;
    } else {
      out << v;
    }
  }
  out << YAML::EndSeq;
}

// Once the section is written at all, its five keys are written even when blank; Marshal decides
// whether the section appears.
void EmitOverlay(YAML::Emitter& out, const OverlaySettings& o) {
  out << YAML::Key << "overlay" << YAML::Value << YAML::BeginMap;
  EmitList(out, "bootstrap_addrs", o.BootstrapAddrs);
  EmitList(out, "relay_addrs", o.RelayAddrs);
  EmitList(out, "identification_addrs", o.IdentificationAddrs);
  EmitString(out, "onprem_controller_host", o.OnpremControllerHost);
  EmitString(out, "onprem_controller_peer_id", o.OnpremControllerPeerID);
  out << YAML::EndMap;
}

void EmitAgentToAgent(YAML::Emitter& out, const AgentToAgentSettings& a) {
  out << YAML::Key << "agent_to_agent" << YAML::Value << YAML::BeginMap;
  EmitList(out, "admin_peers", a.AdminPeers);
  out << YAML::EndMap;
}

void EmitDevelop(YAML::Emitter& out, const DevelopSettings& d) {
  out << YAML::Key << "develop" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "terminal" << YAML::Value << d.Terminal;
  EmitString(out, "terminal_program", d.TerminalProgram);
  out << YAML::EndMap;
}

// Only values that are set are written. A zero count means unset here, and writing it would draw a
// warning on the next load, because CheckCount accepts nothing below 1.
void EmitDataPlane(YAML::Emitter& out, const DataPlaneSettings& d) {
  out << YAML::Key << "dataplane" << YAML::Value << YAML::BeginMap;
  if (d.PacketPoolBytes) out << YAML::Key << "packet_pool_bytes" << YAML::Value << d.PacketPoolBytes;
  if (!d.ExitAllowSubnets.empty()) EmitList(out, "exit_allow_subnets", d.ExitAllowSubnets);
  if (d.ExitUDPFlowsPerPeer) out << YAML::Key << "exit_udp_flows_per_peer" << YAML::Value << d.ExitUDPFlowsPerPeer;
  if (d.ExitTCPDialsPerPeer) out << YAML::Key << "exit_tcp_dials_per_peer" << YAML::Value << d.ExitTCPDialsPerPeer;
  if (d.ExitFailClosed) out << YAML::Key << "exit_fail_closed" << YAML::Value << true;
  out << YAML::EndMap;
}

void EmitStandinNode(YAML::Emitter& out, const StandinNodeSettings& n) {
  out << YAML::Key << "standin_node" << YAML::Value << YAML::BeginMap;
  EmitString(out, "tunnel_ip", n.TunnelIP);
  out << YAML::Key << "neighbors" << YAML::Value << YAML::BeginSeq;
  for (const StandinNeighbor& nb : n.Neighbors) {
    out << YAML::BeginMap;
    EmitString(out, "id", nb.Id);
    EmitString(out, "ip_addr", nb.IpAddr);
    EmitString(out, "addr", nb.Addr);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::EndMap;
}

// Serves both the saved file and the runtime copy. Each BeginMap needs its EndMap, or the
// following sections would nest in the wrong place. The agent, mgmt and tunnels sections are
// written every time, the rest only when they hold something.
std::string Marshal(const Config& c) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap;
  out << YAML::Key << "agent" << YAML::Value << YAML::BeginMap;
  EmitString(out, "provision_key", c.Agent.ProvisionKey);
  EmitString(out, "host_name", c.Agent.HostName);
  out << YAML::Key << "disable_check_update" << YAML::Value << c.Agent.DisableCheckUpdate;
  out << YAML::Key << "enable_intranet_mode" << YAML::Value << c.Agent.EnableIntranetMode;
  if (c.Agent.AllowLanProvisioningWithoutKey) {
    out << YAML::Key << "allow_lan_provisioning_without_key" << YAML::Value << true;
  }
  out << YAML::EndMap;
  out << YAML::Key << "mgmt" << YAML::Value << YAML::BeginMap;
  EmitString(out, "http_port", c.Mgmt.HTTPPort);
  EmitString(out, "https_port", c.Mgmt.HTTPSPort);
  if (!c.Mgmt.TLSCertFile.empty()) EmitString(out, "tls_cert_file", c.Mgmt.TLSCertFile);
  if (!c.Mgmt.TLSKeyFile.empty()) EmitString(out, "tls_key_file", c.Mgmt.TLSKeyFile);
  if (!c.Mgmt.GUIGroup.empty()) EmitString(out, "gui_group", c.Mgmt.GUIGroup);
  out << YAML::EndMap;
  out << YAML::Key << "tunnels" << YAML::Value << YAML::BeginMap;
  EmitString(out, "controlplane_port", c.Tunnels.ControlPlanePort);
  EmitString(out, "dataplane_port", c.Tunnels.DataPlanePort);
  out << YAML::EndMap;
  if (!c.Overlay.Empty()) EmitOverlay(out, c.Overlay);
  if (!c.AgentToAgent.Empty()) EmitAgentToAgent(out, c.AgentToAgent);
  if (!c.Develop.Empty()) EmitDevelop(out, c.Develop);
  if (!c.DataPlane.Empty()) EmitDataPlane(out, c.DataPlane);
  if (!c.StandinNode.Empty()) EmitStandinNode(out, c.StandinNode);
  out << YAML::EndMap;
  std::string text = out.c_str();
  text += '\n';
  return text;
}

// An absent or null key leaves `out` as it was, so the caller's default stands. The scalar's raw
// text is taken, so an unquoted 8080 and a quoted "8080" both give the text 8080. A list or
// mapping is an error, which makes Unmarshal fail as a whole.
util::Status ReadString(const YAML::Node& section, const char* key, std::string& out) {
  YAML::Node v = section[key];
  if (!v || v.IsNull()) return {};
  if (!v.IsScalar()) return util::Errorf("{}: expected a text value", key);
  out = v.Scalar();
  return {};
}

// Accepts the YAML 1.1 words in any letter case, so "Yes" and "ON" are true. Other scalars, "1"
// and "0" included, are errors and not false, so a typing slip cannot silently turn a setting off.
util::Status ReadBool(const YAML::Node& section, const char* key, bool& out) {
  YAML::Node v = section[key];
  if (!v || v.IsNull()) return {};
  if (!v.IsScalar()) return util::Errorf("{}: expected a boolean", key);
  std::string s = v.Scalar();
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (s == "true" || s == "yes" || s == "on" || s == "y") {
    out = true;
  } else if (s == "false" || s == "no" || s == "off" || s == "n") {
    out = false;
  } else {
    return util::Errorf("{}: cannot read {:?} as a boolean", key, v.Scalar());
  }
  return {};
}

// A list of texts; an entry that is not a text is dropped with a warning naming the key.
util::Status ReadList(const YAML::Node& section, const char* key, std::vector<std::string>& out,
                      std::vector<std::string>& warnings) {
  // Entries are appended to `out`, which is not cleared first; Unmarshal passes lists that are
  // still empty.
  YAML::Node v = section[key];
  if (!v || v.IsNull()) return {};
  if (!v.IsSequence()) return util::Errorf("{}: expected a list", key);
  for (const auto& entry : v) {
    if (!entry.IsScalar()) {
      warnings.push_back(fmt::format("{}: an entry is not a text; dropping it", key));
      continue;
    }
    out.push_back(entry.Scalar());
  }
  return {};
}

// A section that is absent or null reads as empty; anything but a mapping fails.
util::Result<YAML::Node> Section(const YAML::Node& root, const char* name) {
  YAML::Node s = root[name];
  // An empty map lets the readers look up their keys as usual and find none, so the callers need
  // no separate case for an absent section.
  if (!s || s.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!s.IsMap()) return util::Errorf("{}: expected a mapping", name);
  return s;
}

// YAML is Unicode text: a value that is not UTF-8 would come back changed (each bad
// byte as U+FFFD) from the next write, so it is neither read nor written.
util::Status CheckUTF8(const Config& c) {
  // A bad byte in one of these fields fails the whole load or write. Overlay entries, admin peers,
  // subnets and neighbours are tested one by one in their own Check functions on load, where only
  // the faulty value is lost.
  const std::pair<const char*, const std::string*> fields[] = {
      {"provision_key", &c.Agent.ProvisionKey},   {"host_name", &c.Agent.HostName},
      {"http_port", &c.Mgmt.HTTPPort},            {"https_port", &c.Mgmt.HTTPSPort},
      {"tls_cert_file", &c.Mgmt.TLSCertFile},     {"tls_key_file", &c.Mgmt.TLSKeyFile},
      {"gui_group", &c.Mgmt.GUIGroup},        {"terminal_program", &c.Develop.TerminalProgram},
      {"controlplane_port", &c.Tunnels.ControlPlanePort}, {"dataplane_port", &c.Tunnels.DataPlanePort}};
  for (const auto& [key, value] : fields) {
    if (!util::IsValidUTF8(*value)) return util::Errorf("{}: not UTF-8 text", key);
  }
  return {};
}

// The keys the file may hold, by section.
struct SectionKeys {
  const char* section;
  std::initializer_list<const char*> keys;
};
// Must stay in step with the reads in Unmarshal and the writes in Marshal. A key that is read but
// not listed here still takes effect, yet is reported as unknown on each load. The keys of a
// single neighbour are checked in ReadStandinNode, as they lie one level deeper than this table
// reaches.
const SectionKeys kKnownKeys[] = {
    {"agent",
     {"provision_key", "host_name", "disable_check_update", "enable_intranet_mode",
      "allow_lan_provisioning_without_key"}},
    {"mgmt", {"http_port", "https_port", "tls_cert_file", "tls_key_file", "gui_group"}},
    {"tunnels", {"controlplane_port", "dataplane_port"}},
    {"overlay",
     {"bootstrap_addrs", "relay_addrs", "identification_addrs", "onprem_controller_host",
      "onprem_controller_peer_id"}},
    {"agent_to_agent", {"admin_peers"}},
    {"develop", {"terminal", "terminal_program"}},
    {"dataplane", {"packet_pool_bytes", "exit_allow_subnets", "exit_udp_flows_per_peer", "exit_tcp_dials_per_peer",
                   "exit_fail_closed"}},
    {"standin_node", {"tunnel_ip", "neighbors"}},
};

// Calling Scalar() on a list or mapping used as a key would give no usable name, so a placeholder
// stands in for the warning.
std::string KeyText(const YAML::Node& key) {
  return key.IsScalar() ? key.Scalar() : std::string("<non-text key>");
}

// Names every key of the document that this program does not read (a misspelt key
// would otherwise be dropped silently by the next rewrite).
void NoteUnknownKeys(const YAML::Node& root, std::vector<std::string>& warnings) {
  for (const auto& top : root) {
    std::string name = KeyText(top.first);
    const SectionKeys* known = nullptr;
    for (const auto& k : kKnownKeys) {
      if (name == k.section) known = &k;
    }
    // An unknown section is reported once by its own name, and its contents are skipped because
    // there is no key list to compare them with.
    if (!known) {
      warnings.push_back(fmt::format("unknown key {}", name));
      continue;
    }
    // A known section with a null value has no keys to compare; any other non-mapping has already
    // made Section fail.
    if (!top.second.IsMap()) continue;
    for (const auto& entry : top.second) {
      std::string key = KeyText(entry.first);
      bool found = false;
      // `key` is a std::string, so this compares the characters and not the pointers.
      for (const char* k : known->keys) found = found || key == k;
      if (!found) warnings.push_back(fmt::format("unknown key {}", key));
    }
  }
}

// A port the setters would refuse is read as unset, with a warning naming its key.
void CheckPort(const char* key, std::string& value, bool management,
               std::vector<std::string>& warnings) {
  // ValidatePort's message already starts out with the key's name, so the warning adds only what
  // is done about it. An empty value passes and stays unset.
  if (auto st = ValidatePort(key, value, management); !st) {
    warnings.push_back(fmt::format("{}; reading {} as unset", st.error().Message(), key));
    value.clear();
  }
}

// Overlay entries the planes could not use are dropped on load, each named with its key.
void CheckServerList(const char* key, std::vector<std::string>& list, std::vector<std::string>& warnings) {
  // The survivors are gathered in a new list and swapped in at the end, which keeps their order
  // and avoids erasing from the list while it is walked.
  std::vector<std::string> kept;
  for (std::string& entry : list) {
    // Tested before ValidateServerAddr, whose error quotes the entry: this way the warning never
    // carries bytes that are not text.
    if (!util::IsValidUTF8(entry)) {
      warnings.push_back(fmt::format("{}: an entry is not UTF-8 text; dropping it", key));
    } else if (auto st = ValidateServerAddr(entry); !st) {
      warnings.push_back(fmt::format("{}: {}; dropping it", key, st.error().Message()));
    } else {
      kept.push_back(std::move(entry));
    }
  }
  list = std::move(kept);
}

// Works on the parsed values in place. List entries fall singly, while the controller's host and
// peer id are cleared as a whole, each on its own, so a bad peer id does not cost a good host.
void CheckOverlay(OverlaySettings& o, std::vector<std::string>& warnings) {
  CheckServerList("bootstrap_addrs", o.BootstrapAddrs, warnings);
  CheckServerList("relay_addrs", o.RelayAddrs, warnings);
  CheckServerList("identification_addrs", o.IdentificationAddrs, warnings);
  if (!util::IsValidUTF8(o.OnpremControllerHost) || o.OnpremControllerHost.find_first_of(" /\t\n") != std::string::npos) {
    warnings.push_back("onprem_controller_host: not a host name; reading onprem_controller_host as unset");
    o.OnpremControllerHost.clear();
  }
  if (!o.OnpremControllerPeerID.empty() && !p2p::peer::Decode(o.OnpremControllerPeerID).ok()) {
    warnings.push_back(fmt::format("onprem_controller_peer_id: invalid peer id {:?}; reading it as unset",
                                   util::IsValidUTF8(o.OnpremControllerPeerID) ? o.OnpremControllerPeerID : "?"));
    o.OnpremControllerPeerID.clear();
  }
}

// An administrator the agent could not recognise would never match a peer: dropped.
void CheckAgentToAgent(AgentToAgentSettings& a, std::vector<std::string>& warnings) {
  std::vector<std::string> kept;
  for (std::string& entry : a.AdminPeers) {
    if (!util::IsValidUTF8(entry)) {
      warnings.push_back("admin_peers: an entry is not UTF-8 text; dropping it");
    } else if (auto id = p2p::peer::Decode(entry); !id.ok()) {
      warnings.push_back(fmt::format("admin_peers: invalid peer id {:?}; dropping it", entry));
    } else {
      kept.push_back(std::move(entry));
    }
  }
  a.AdminPeers = std::move(kept);
}

// A decimal count from `min` to `max`, or nullopt.
std::optional<std::uint64_t> ParseCount(const std::string& text, std::uint64_t min, std::uint64_t max) {
  std::uint64_t v = 0;
  // Twenty digits are as many as the largest 64-bit value has. A twenty-digit number can still be
  // too large, and from_chars then reports it through `ec`, so no wrapped value gets out.
  bool digits = !text.empty() && text.size() <= 20 &&
                std::all_of(text.begin(), text.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; });
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (!digits || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return std::nullopt;
  return v;
}

// Values the plane would not take read as unset; a range that is not an IPv4 network
// (host bits set included) would open something else than the owner meant: dropped.
void CheckCount(const std::string& key, const std::string& text, std::uint64_t max, std::uint64_t& out,
                std::vector<std::string>& warnings) {
  // The key was absent or blank, so `out` keeps its zero or earlier value and there is nothing to
  // warn about.
  if (text.empty()) return;
  if (auto v = ParseCount(text, 1, max)) {
    out = *v;
  } else {
    warnings.push_back(fmt::format("{}: {:?} is not a count from 1 to {}; reading {} as unset", key,
                                   util::IsValidUTF8(text) ? text : "?", max, key));
  }
}

// Takes the three counts as raw text and the subnets from `d`, and writes the accepted values into
// `d`. A refused count leaves its field untouched, and the other fields are still checked.
void CheckDataPlane(const std::string& poolText, const std::string& flowsText, const std::string& dialsText,
                    DataPlaneSettings& d, std::vector<std::string>& warnings) {
  if (!poolText.empty()) {
    if (auto v = ParseCount(poolText, kMinPacketPoolBytes, kMaxPacketPoolBytes)) {
      d.PacketPoolBytes = *v;
    } else {
      warnings.push_back(fmt::format("packet_pool_bytes: {:?} is not a byte count from {} to {}; reading "
                                     "packet_pool_bytes as unset",
                                     util::IsValidUTF8(poolText) ? poolText : "?", kMinPacketPoolBytes,
                                     kMaxPacketPoolBytes));
    }
  }
  CheckCount("exit_udp_flows_per_peer", flowsText, kMaxExitUDPFlowsPerPeer, d.ExitUDPFlowsPerPeer, warnings);
  CheckCount("exit_tcp_dials_per_peer", dialsText, kMaxExitTCPDialsPerPeer, d.ExitTCPDialsPerPeer, warnings);
  std::vector<std::string> kept;
  for (std::string& entry : d.ExitAllowSubnets) {
    auto cidr = platform::ParseCIDR(entry);
    if (!cidr.ok() || !cidr->ip.is4() || !(cidr->ip == cidr->net.ip)) {
      warnings.push_back(fmt::format("exit_allow_subnets: {:?} is not an IPv4 network; dropping it",
                                     util::IsValidUTF8(entry) ? entry : "?"));
      continue;
    }
    // Stores the network's own spelling and not the owner's text, so a later save writes the
    // normalised form.
    kept.push_back(cidr->net.String());
  }
  d.ExitAllowSubnets = std::move(kept);
}

// The neighbours' list: each entry a mapping of the three texts; anything else is
// dropped with a warning.
util::Status ReadStandinNode(const YAML::Node& section, StandinNodeSettings& out, std::vector<std::string>& warnings) {
  // tunnel_ip of the wrong shape fails the load, whereas a neighbour of the wrong shape is only
  // dropped below.
  VTRY(ReadString(section, "tunnel_ip", out.TunnelIP));
  YAML::Node list = section["neighbors"];
  if (!list || list.IsNull()) return {};
  if (!list.IsSequence()) return util::Error::New("neighbors: expected a list");
  for (const auto& entry : list) {
    StandinNeighbor nb;
    // Reading stops at the first text that fails. A missing key is no failure here: it leaves the
    // field empty, and CheckStandinNode judges it later.
    if (!entry.IsMap() || !ReadString(entry, "id", nb.Id) || !ReadString(entry, "ip_addr", nb.IpAddr) ||
        !ReadString(entry, "addr", nb.Addr)) {
      warnings.push_back("neighbors: an entry is not a mapping of texts; dropping it");
      continue;
    }
    for (const auto& key : entry) {
      const std::string k = KeyText(key.first);
      if (k != "id" && k != "ip_addr" && k != "addr") warnings.push_back(fmt::format("unknown key {}", k));
    }
    out.Neighbors.push_back(std::move(nb));
  }
  return {};
}

// An IPv4 address with its prefix length, as the tunnel takes it.
bool IsTunnelAddress(const std::string& text) {
  if (text.find('/') == std::string::npos) return false;
  auto cidr = platform::ParseCIDR(text);
  return cidr.ok() && cidr->ip.is4();
}

// Keeps bytes that are not UTF-8 out of the warnings by showing "?" in their place.
std::string Shown(const std::string& text) { return util::IsValidUTF8(text) ? text : "?"; }

// An empty tunnel_ip means unset and passes quietly. A neighbour needs all three values, since the
// tests below have no exception for empty ones; the first failing test names the fault and drops
// the whole neighbour, so one warning is given for each.
void CheckStandinNode(StandinNodeSettings& n, std::vector<std::string>& warnings) {
  if (!n.TunnelIP.empty() && !(util::IsValidUTF8(n.TunnelIP) && IsTunnelAddress(n.TunnelIP))) {
    warnings.push_back(fmt::format("tunnel_ip: {:?} is not an IPv4 address with prefix; reading tunnel_ip as unset",
                                   Shown(n.TunnelIP)));
    n.TunnelIP.clear();
  }
  std::vector<StandinNeighbor> kept;
  for (StandinNeighbor& nb : n.Neighbors) {
    if (!util::IsValidUTF8(nb.Id) || !p2p::peer::Decode(nb.Id).ok()) {
      warnings.push_back(fmt::format("neighbors: invalid peer id {:?}; dropping it", Shown(nb.Id)));
    } else if (!util::IsValidUTF8(nb.IpAddr) || !IsTunnelAddress(nb.IpAddr)) {
      warnings.push_back(
          fmt::format("neighbors: ip_addr {:?} is not an IPv4 address with prefix; dropping it", Shown(nb.IpAddr)));
    } else if (!util::IsValidUTF8(nb.Addr) || !p2p::multiaddr::Multiaddr::FromString(nb.Addr).ok()) {
      warnings.push_back(fmt::format("neighbors: addr {:?} is not a multiaddress; dropping it", Shown(nb.Addr)));
    } else {
      kept.push_back(std::move(nb));
    }
  }
  n.Neighbors = std::move(kept);
}

// The result of a parse that succeeded, perhaps with some values reset. The warnings are kept
// apart so that LoadConfigLocked can log them, while KeepFileOnlySettings, which parses the same
// file, ignores them.
struct Parsed {
  Config config;
  std::vector<std::string> warnings;  // faults that did not stop the parse
};

// Runs in two steps. The first reads the document and gives up on the first value of the wrong
// kind; the second checks what the values mean, mostly resetting them with a warning. An error
// therefore means that nothing from the text may be used.
util::Result<Parsed> Unmarshal(const std::string& text) {
  Parsed p;
  Config& c = p.config;
  // Held as text so that a count such as "lots" costs only that setting; converting it during the
  // read would have to fail the load.
  std::string poolText, flowsText, dialsText;  // checked after the parse
  try {
    YAML::Node root = YAML::Load(text);
    // An empty document is valid and gives a Config with nothing set; SystemHostName and the "0"
    // ports of DefaultConfig are not filled in for it.
    if (!root || root.IsNull()) return p;
    if (!root.IsMap()) return util::Error::New("the document is not a mapping");
    VTRY_ASSIGN(YAML::Node agent, Section(root, "agent"));
    VTRY(ReadString(agent, "provision_key", c.Agent.ProvisionKey));
    VTRY(ReadString(agent, "host_name", c.Agent.HostName));
    VTRY(ReadBool(agent, "disable_check_update", c.Agent.DisableCheckUpdate));
    VTRY(ReadBool(agent, "enable_intranet_mode", c.Agent.EnableIntranetMode));
    VTRY(ReadBool(agent, "allow_lan_provisioning_without_key", c.Agent.AllowLanProvisioningWithoutKey));
    VTRY_ASSIGN(YAML::Node mgmt, Section(root, "mgmt"));
    VTRY(ReadString(mgmt, "http_port", c.Mgmt.HTTPPort));
    VTRY(ReadString(mgmt, "https_port", c.Mgmt.HTTPSPort));
    VTRY(ReadString(mgmt, "tls_cert_file", c.Mgmt.TLSCertFile));
    VTRY(ReadString(mgmt, "tls_key_file", c.Mgmt.TLSKeyFile));
    VTRY(ReadString(mgmt, "gui_group", c.Mgmt.GUIGroup));
    VTRY_ASSIGN(YAML::Node tunnels, Section(root, "tunnels"));
    VTRY(ReadString(tunnels, "controlplane_port", c.Tunnels.ControlPlanePort));
    VTRY(ReadString(tunnels, "dataplane_port", c.Tunnels.DataPlanePort));
    VTRY_ASSIGN(YAML::Node overlay, Section(root, "overlay"));
    VTRY(ReadList(overlay, "bootstrap_addrs", c.Overlay.BootstrapAddrs, p.warnings));
    VTRY(ReadList(overlay, "relay_addrs", c.Overlay.RelayAddrs, p.warnings));
    VTRY(ReadList(overlay, "identification_addrs", c.Overlay.IdentificationAddrs, p.warnings));
    VTRY(ReadString(overlay, "onprem_controller_host", c.Overlay.OnpremControllerHost));
    VTRY(ReadString(overlay, "onprem_controller_peer_id", c.Overlay.OnpremControllerPeerID));
    VTRY_ASSIGN(YAML::Node a2a, Section(root, "agent_to_agent"));
    VTRY(ReadList(a2a, "admin_peers", c.AgentToAgent.AdminPeers, p.warnings));
    VTRY_ASSIGN(YAML::Node develop, Section(root, "develop"));
    VTRY(ReadBool(develop, "terminal", c.Develop.Terminal));
    VTRY(ReadString(develop, "terminal_program", c.Develop.TerminalProgram));
    VTRY_ASSIGN(YAML::Node dataplane, Section(root, "dataplane"));
    VTRY(ReadString(dataplane, "packet_pool_bytes", poolText));
    VTRY(ReadList(dataplane, "exit_allow_subnets", c.DataPlane.ExitAllowSubnets, p.warnings));
    VTRY(ReadString(dataplane, "exit_udp_flows_per_peer", flowsText));
    VTRY(ReadString(dataplane, "exit_tcp_dials_per_peer", dialsText));
    VTRY(ReadBool(dataplane, "exit_fail_closed", c.DataPlane.ExitFailClosed));
    VTRY_ASSIGN(YAML::Node standin, Section(root, "standin_node"));
    VTRY(ReadStandinNode(standin, c.StandinNode, p.warnings));
    NoteUnknownKeys(root, p.warnings);
  } catch (const std::exception& e) {
    return util::Error::New(e.what());
  }
  // Comes before the checks below, so the ports and the terminal program are known to be text when
  // their warnings are put together.
  VTRY(CheckUTF8(c));
  CheckPort("http_port", c.Mgmt.HTTPPort, true, p.warnings);
  CheckPort("https_port", c.Mgmt.HTTPSPort, true, p.warnings);
  CheckPort("controlplane_port", c.Tunnels.ControlPlanePort, false, p.warnings);
  CheckPort("dataplane_port", c.Tunnels.DataPlanePort, false, p.warnings);
  CheckOverlay(c.Overlay, p.warnings);
  CheckAgentToAgent(c.AgentToAgent, p.warnings);
  // The empty test also guards front(), which must not be called on an empty string.
  if (!c.Develop.TerminalProgram.empty() && c.Develop.TerminalProgram.front() != '/') {
    p.warnings.push_back("terminal_program: not an absolute path; reading terminal_program as unset");
    c.Develop.TerminalProgram.clear();
  }
  CheckDataPlane(poolText, flowsText, dialsText, c.DataPlane, p.warnings);
  CheckStandinNode(c.StandinNode, p.warnings);
  return p;
}

// The reverse of ToOutput. A setting missing from either one is lost when a setter loads the file
// and writes it back, so a new field must be added to both. Status has no place in the file and is
// left out.
Config FromOutput(const ConfigOutput& o) {
  Config c;
  c.Agent.ProvisionKey = o.ProvisionKey;
  c.Agent.HostName = o.HostName;
  c.Agent.DisableCheckUpdate = o.DisableCheckUpdate;
  c.Agent.EnableIntranetMode = o.EnableIntranetMode;
  c.Agent.AllowLanProvisioningWithoutKey = o.AllowLanProvisioningWithoutKey;
  c.Mgmt.HTTPPort = o.MgmtPortHttp;
  c.Mgmt.HTTPSPort = o.MgmtPortHttps;
  c.Mgmt.TLSCertFile = o.MgmtTLSCertFile;
  c.Mgmt.TLSKeyFile = o.MgmtTLSKeyFile;
  c.Mgmt.GUIGroup = o.MgmtGUIGroup;
  c.Tunnels.ControlPlanePort = o.ControlPlaneTunPort;
  c.Tunnels.DataPlanePort = o.DataPlaneTunPort;
  c.Overlay = o.Overlay;
  c.AgentToAgent = o.AgentToAgent;
  c.Develop = o.Develop;
  c.DataPlane = o.DataPlane;
  c.StandinNode = o.StandinNode;
  return c;
}

ConfigOutput ToOutput(const Config& c) {
  ConfigOutput o;
  o.ProvisionKey = c.Agent.ProvisionKey;
  o.HostName = c.Agent.HostName;
  o.DisableCheckUpdate = c.Agent.DisableCheckUpdate;
  o.EnableIntranetMode = c.Agent.EnableIntranetMode;
  o.AllowLanProvisioningWithoutKey = c.Agent.AllowLanProvisioningWithoutKey;
  o.MgmtPortHttp = c.Mgmt.HTTPPort;
  o.MgmtPortHttps = c.Mgmt.HTTPSPort;
  o.MgmtTLSCertFile = c.Mgmt.TLSCertFile;
  o.MgmtTLSKeyFile = c.Mgmt.TLSKeyFile;
  o.MgmtGUIGroup = c.Mgmt.GUIGroup;
  o.ControlPlaneTunPort = c.Tunnels.ControlPlanePort;
  o.DataPlaneTunPort = c.Tunnels.DataPlanePort;
  o.Overlay = c.Overlay;
  o.AgentToAgent = c.AgentToAgent;
  o.Develop = c.Develop;
  o.DataPlane = c.DataPlane;
  o.StandinNode = c.StandinNode;
  // Set for any settings that were parsed, as in DefaultConfig; a ConfigOutput built without
  // either function keeps its own initial Status.
  o.Status = true;
  return o;
}

// ---- State ----------------------------------------------------------------------

// Serialises SaveConfig, the setters and LoadConfig (which may save a missing file).
std::recursive_mutex& FileMutex() {
  static auto* mu = new std::recursive_mutex;
  return *mu;
}

// `mu` guards `cfg` and also stays held while the runtime copy is written, so the copies reach the
// disk in the order of the changes. It is not recursive: code running under it must not call
// VANTLEAGENTCFG().
struct Current {
  std::mutex mu;
  ConfigOutput cfg;
};

Current& CurrentState() {
  static auto* c = new Current;
  return *c;
}

// Tells SetOneField why a load failed, which the error text alone does not: after kDirectories or
// kRead it must not write.
enum class LoadFailure { kNone, kDirectories, kRead, kParse };

struct LoadOutcome {
  LoadedConfig loaded;
  LoadFailure failure = LoadFailure::kNone;
};

// The caller holds FileMutex. A missing file is no error and gives the defaults; a file that
// cannot be read or parsed gives the defaults together with an error; a directory failure returns
// before the defaults are set.
LoadOutcome LoadConfigLocked() {
  LoadOutcome r;
  if (auto st = EnsureDirectories(); !st) {
    r.loaded.error = util::Errorf("failed to create directories: {}", st.error());
    r.failure = LoadFailure::kDirectories;
    return r;
  }
  ConfigOutput defaults = DefaultConfig();
  // Separates a file that does not exist, which may be created, from one that exists but cannot be
  // read, which must be left alone.
  bool missing = false;
  auto text = util::ReadFile(ConfigFilePath(), util::kWholeFile, &missing);
  // SaveConfig loads the file again after writing it, but the recursion ends there: the file now
  // exists, and if the write failed, SaveConfig returned before that load. Its result is ignored,
  // since the defaults serve even when they cannot be saved.
  if (!text && missing) {
    (void)SaveConfig(defaults.ProvisionKey, defaults.HostName, defaults.DisableCheckUpdate,
                     defaults.EnableIntranetMode, defaults.MgmtPortHttp, defaults.MgmtPortHttps,
                     defaults.ControlPlaneTunPort, defaults.DataPlaneTunPort);
    r.loaded.config = defaults;
    return r;
  }
  if (!text) {
    r.loaded.config = defaults;
    r.loaded.error = util::Errorf("failed to read config file: {}", text.error());
    r.failure = LoadFailure::kRead;
    return r;
  }
  auto parsed = Unmarshal(*text);
  if (!parsed) {
    // Kept aside before anything can overwrite it.
    if (auto st = util::WriteFileAtomic(BackupFilePath(), *text, kConfigMode); !st) {
      logger::With({{"module", "config"}, {"fn", "load_config"}})
          .WithError(st.error())
          .Warn("failed to keep a copy of the unparsable configuration file");
    }
    r.loaded.config = defaults;
    r.loaded.error = util::Errorf("failed to unmarshal config: {}", parsed.error());
    r.failure = LoadFailure::kParse;
    return r;
  }
  for (const std::string& w : parsed->warnings) {
    logger::With({{"module", "config"}, {"fn", "load_config"}, {"file", ConfigFilePath()}}).Warn(w);
  }
  // Ports are handed out as the file has them, "0" included; drawing real ones is left to
  // UpdateVantleAgentCfg.
  r.loaded.config = ToOutput(parsed->config);
  return r;
}

// The caller holds FileMutex. The text is built completely before the file is touched, so a failed
// check or an emitter exception leaves the old file in place.
util::Status WriteConfigFile(const Config& c) {
  if (auto st = CheckUTF8(c); !st) return util::Errorf("failed to marshal config: {}", st.error());
  std::string text;
  try {
    text = Marshal(c);
  } catch (const std::exception& e) {
    return util::Errorf("failed to marshal config: {}", e.what());
  }
  if (auto st = util::WriteFileAtomic(ConfigFilePath(), text, kConfigMode); !st) {
    return util::Errorf("failed to write file: {}", st.error());
  }
  return {};
}

// The settings SaveConfig's arguments do not carry stay as the file has them.
void KeepFileOnlySettings(Config& c) {
  auto text = util::ReadFile(ConfigFilePath());
  if (!text) return;
  auto parsed = Unmarshal(*text);
  if (!parsed) return;
  c.Agent.AllowLanProvisioningWithoutKey = parsed->config.Agent.AllowLanProvisioningWithoutKey;
  c.Mgmt.TLSCertFile = parsed->config.Mgmt.TLSCertFile;
  c.Mgmt.TLSKeyFile = parsed->config.Mgmt.TLSKeyFile;
  c.Mgmt.GUIGroup = parsed->config.Mgmt.GUIGroup;
  c.Overlay = parsed->config.Overlay;
  c.AgentToAgent = parsed->config.AgentToAgent;
  c.Develop = parsed->config.Develop;
  c.DataPlane = parsed->config.DataPlane;
  c.StandinNode = parsed->config.StandinNode;
}

// The common path of the four setters.
template <class ChangeFile, class ChangeCurrent>
util::Status SetOneField(ChangeFile change_file, ChangeCurrent change_current) {
  // Held until the in-memory update is done, so two setters cannot both start from the same old
  // file and undo each other's change.
  std::lock_guard<std::recursive_mutex> lk(FileMutex());
  if (auto st = util::EnsureDirExists(ConfigFilePath()); !st) {
    return util::Errorf("failed to create config directory: {}", st.error());
  }
  LoadOutcome r = LoadConfigLocked();
  // Writing the defaults over settings that could not be read would lose them.
  if (r.failure == LoadFailure::kDirectories || r.failure == LoadFailure::kRead) {
    return r.loaded.error;
  }
  Config c = FromOutput(r.loaded.config);
  change_file(c);
  // The file comes first: if the write fails, the setter returns here and the settings in use stay
  // as they were.
  VTRY(WriteConfigFile(c));
  // Starting from the copy in use keeps its drawn ports. The loaded settings may hold "0", and
  // UpdateVantleAgentCfg would then move the agent to new ports just because its name changed.
  ConfigOutput cur = VANTLEAGENTCFG();
  change_current(cur);
  UpdateVantleAgentCfg(std::move(cur));
  return {};
}

int DrawPort(const char* proto, std::initializer_list<std::string> excluded) {
  std::vector<std::string> ex(excluded);
  // A failed draw gives 0, which ResolvePorts turns back into "0", so the port stays undrawn and a
  // later update tries again.
  return network::VerifyRandomPort(proto, ex).value_or(0);
}

// Each "0" port drawn in turn (control plane, data plane, HTTP, HTTPS), excluding the
// other three as resolved so far.
void ResolvePorts(std::string& cp, std::string& dp, std::string& http, std::string& https) {
  // The order matters because each result feeds the next exclusion list. With all four at "0", a
  // control plane port drawn as 40001 is excluded from the three draws that follow. Values other
  // than "0", such as "none" or an empty text, are left as they are.
  if (cp == "0") cp = std::to_string(DrawPort("udp", {dp, http, https}));
  if (dp == "0") dp = std::to_string(DrawPort("udp", {cp, http, https}));
  if (http == "0") http = std::to_string(DrawPort("tcp", {cp, dp, https}));
  if (https == "0") https = std::to_string(DrawPort("tcp", {cp, dp, http}));
}

// The caller holds Current::mu. A failure is only logged: the settings in use are already changed,
// and the update does not depend on this copy.
void WriteRuntimeCopyLocked(const ConfigOutput& cur) {
  Config c = FromOutput(cur);
  // `c` is a copy, so the key is blanked for the file only and stays in the settings in use.
  c.Agent.ProvisionKey.clear();
  util::Status st;
  try {
    st = util::WriteFileAtomic(RuntimeFilePath(), Marshal(c), kRuntimeMode);
  } catch (const std::exception& e) {
    st = util::Error::New(e.what());
  }
  if (!st) {
    logger::With({{"module", "config"}, {"fn", "update_vantle_agent_cfg"}})
        .WithError(st.error())
        .Warn("failed to write the runtime configuration");
  }
}

// Accepts one spelling for each port, so equal ports are also equal as text: "8080" passes, while
// "08080", "+80" and " 80" do not.
bool IsCanonicalPort(std::string_view v) {
  // Five digits at most keep `n` at 99999 or below, so the sum cannot overflow; the range test at
  // the end then refuses values such as "65536".
  if (v.empty() || v.size() > 5 || v[0] == '0') return false;
  int n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + (ch - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

std::string VANTLEAGENTRUNPATH() { return platform::RunDir(); }
std::string VANTLEAGENTCFGPATH() { return platform::SupportDir(); }
std::string VANTLEAGENTHFSPATH() { return platform::SupportDir(); }
std::string VANTLEAGENTLOGPATH() { return platform::LogDir(); }
std::string ConfigFilePath() { return VANTLEAGENTCFGPATH() + std::string(VANTLEAGENTCFGFILE); }
std::string RuntimeFilePath() { return VANTLEAGENTRUNPATH() + std::string(VANTLEAGENTCFGFILE); }
std::string BackupFilePath() { return ConfigFilePath() + ".bak"; }

// Goes further than EnsureDirectories: besides creating each directory, it proves that a file can
// be created there. It stops at the first directory that fails and names it in the error.
util::Status EnsureRequiredDirectories() {
  for (const std::string& dir : FixedDirectories()) {
    if (auto st = util::MakeDirs(dir, kDirMode); !st) {
      return util::Errorf("failed to create directory {}: {}", dir, st.error());
    }
    struct stat sb;
    // Without its trailing slash, a path that turns out to be a regular file passes stat and
    // reaches the clearer "not a directory" message; with the slash, stat itself would fail. The
    // length test keeps "/" from becoming empty.
    std::string bare = dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
    if (::stat(bare.c_str(), &sb) != 0) {
      return util::Errorf("failed to stat directory {}: {}", dir, util::ErrnoError("stat " + dir, errno));
    }
    if (!S_ISDIR(sb.st_mode)) return util::Errorf("{} exists but is not a directory", dir);
    // No separator is added, so the probe lands inside the directory only if the path ends in '/'.
    std::string probe = dir + std::string(kProbePattern);
    // Creating a real file tests what the process can do at this moment, read-only mounts
    // included, which the permission bits alone would not show. mkstemp picks an unused name, so
    // no existing file is overwritten.
    util::UniqueFd probe_fd(::mkstemp(probe.data()));
    if (!probe_fd) {
      return util::Errorf("directory {} is not writable: {}", dir, util::ErrnoError("open " + probe, errno));
    }
    ::unlink(probe.c_str());
  }
  return {};
}

// The lighter check, run on each load: it creates what is missing but writes no probe files.
util::Status EnsureDirectories() {
  for (const std::string& dir : FixedDirectories()) {
    if (auto st = util::MakeDirs(dir, kDirMode); !st) {
      return util::Errorf("failed to create directory {}: {}", dir, st.error());
    }
  }
  return {};
}

// The ports are "0" and not empty, so the first UpdateVantleAgentCfg draws real ones; an empty
// port would count as unset and be left alone.
ConfigOutput DefaultConfig() {
  ConfigOutput o;
  o.HostName = SystemHostName();
  o.MgmtPortHttp = o.MgmtPortHttps = o.ControlPlaneTunPort = o.DataPlaneTunPort = "0";
  o.Status = true;
  return o;
}

// Returns the settings without putting them into use; the caller passes them to
// UpdateVantleAgentCfg for that. When the file is missing, though, the SaveConfig call inside also
// updates the settings in use.
LoadedConfig LoadConfig() {
  std::lock_guard<std::recursive_mutex> lk(FileMutex());
  return LoadConfigLocked().loaded;
}

util::Status SaveConfig(const std::string& provision_key, const std::string& host_name,
                        bool disable_check_update, bool enable_intranet_mode,
                        const std::string& http_port, const std::string& https_port,
                        const std::string& controlplane_port, const std::string& dataplane_port) {
  // All four ports are checked before the lock is taken or anything is written, so a refused value
  // changes neither the file nor the settings in use.
  VTRY(ValidatePort("http_port", http_port, true));
  VTRY(ValidatePort("https_port", https_port, true));
  VTRY(ValidatePort("controlplane_port", controlplane_port, false));
  VTRY(ValidatePort("dataplane_port", dataplane_port, false));
  std::lock_guard<std::recursive_mutex> lk(FileMutex());
  if (auto st = util::EnsureDirExists(ConfigFilePath()); !st) {
    return util::Errorf("failed to create config directory: {}", st.error());
  }
  Config c;
  c.Agent.ProvisionKey = provision_key;
  c.Agent.HostName = host_name;
  c.Agent.DisableCheckUpdate = disable_check_update;
  c.Agent.EnableIntranetMode = enable_intranet_mode;
  c.Mgmt.HTTPPort = http_port;
  c.Mgmt.HTTPSPort = https_port;
  c.Tunnels.ControlPlanePort = controlplane_port;
  c.Tunnels.DataPlanePort = dataplane_port;
  KeepFileOnlySettings(c);
  VTRY(WriteConfigFile(c));
  // The settings in use are taken from the file just written, so they pass the same checks as at a
  // start. Ports saved as "0" are drawn anew here, unlike in the single-field setters.
  UpdateVantleAgentCfg(LoadConfigLocked().loaded.config);
  return {};
}

// The name itself is not checked here, but text that is not UTF-8 is refused in WriteConfigFile,
// before the settings in use change.
util::Status Rename(const std::string& host_name) {
  return SetOneField([&](Config& c) { c.Agent.HostName = host_name; },
                     [&](ConfigOutput& o) { o.HostName = host_name; });
}

util::Status SetProvisionKey(const std::string& key) {
  return SetOneField([&](Config& c) { c.Agent.ProvisionKey = key; },
                     [&](ConfigOutput& o) { o.ProvisionKey = key; });
}

util::Status SetDisableCheckUpdate(bool v) {
  return SetOneField([&](Config& c) { c.Agent.DisableCheckUpdate = v; },
                     [&](ConfigOutput& o) { o.DisableCheckUpdate = v; });
}

util::Status SetEnableIntranetMode(bool v) {
  return SetOneField([&](Config& c) { c.Agent.EnableIntranetMode = v; },
                     [&](ConfigOutput& o) { o.EnableIntranetMode = v; });
}

// Replaces all the settings in use. `cfg` is taken by value because its "0" ports are overwritten
// with the drawn ones before it is stored.
void UpdateVantleAgentCfg(ConfigOutput cfg) {
  Current& cur = CurrentState();
  // Held across the draw, the store and the runtime file, so readers see either the old settings
  // or the new ones with their ports already drawn.
  std::lock_guard<std::mutex> lk(cur.mu);
  ResolvePorts(cfg.ControlPlaneTunPort, cfg.DataPlaneTunPort, cfg.MgmtPortHttp, cfg.MgmtPortHttps);
  cur.cfg = std::move(cfg);
  logger::SetHostName(cur.cfg.HostName);
  WriteRuntimeCopyLocked(cur.cfg);
}

// Changes only the ports that `cfg` gives as "0". With HTTP "8080" and HTTPS "0", a new HTTPS port
// other than 8080 is drawn and stored, while the HTTP port in use stays as it is, even if it is
// not 8080.
void UpdateVantleAgentPortCfg(const ConfigOutput& cfg) {
  Current& cur = CurrentState();
  std::lock_guard<std::mutex> lk(cur.mu);
  std::string cp = cfg.ControlPlaneTunPort, dp = cfg.DataPlaneTunPort;
  std::string http = cfg.MgmtPortHttp, https = cfg.MgmtPortHttps;
  ResolvePorts(cp, dp, http, https);
  // The test looks at `cfg`, which still has the original text, and not at `cp`, which
  // ResolvePorts has already replaced.
  if (cfg.ControlPlaneTunPort == "0") cur.cfg.ControlPlaneTunPort = cp;
  if (cfg.DataPlaneTunPort == "0") cur.cfg.DataPlaneTunPort = dp;
  if (cfg.MgmtPortHttp == "0") cur.cfg.MgmtPortHttp = http;
  if (cfg.MgmtPortHttps == "0") cur.cfg.MgmtPortHttps = https;
  WriteRuntimeCopyLocked(cur.cfg);
}

// Returns a copy made under the lock, so the caller may keep or change it freely; later updates do
// not show in it.
ConfigOutput VANTLEAGENTCFG() {
  Current& cur = CurrentState();
  std::lock_guard<std::mutex> lk(cur.mu);
  return cur.cfg;
}

util::Status ValidateServerAddr(std::string_view text) {
  auto info = p2p::peer::AddrInfoFromString(text);
  if (!info.ok()) return util::Errorf("invalid server address {:?}: {}", text, info.error());
  // An address can parse and still name only a peer, with no host or port to dial; such an entry
  // is refused here.
  if (info->Addrs.empty()) return util::Errorf("invalid server address {:?}: no transport address", text);
  return {};
}

// Shared by the load, which turns a refusal into a warning, and SaveConfig, which returns it as an
// error. Empty means unset and "0" asks for a drawn port; "none" is accepted for the two
// management ports only.
util::Status ValidatePort(std::string_view key, std::string_view value, bool management) {
  if (value.empty() || value == "0" || IsCanonicalPort(value)) return {};
  if (management && value == "none") return {};
  return util::Errorf("invalid {} {:?}: want a port 1-65535, \"0\"{}", key, value,
                      management ? " or \"none\"" : "");
}

}  // namespace vantle::config
