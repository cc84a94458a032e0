// The daemon's basic settings: the YAML file "vantle-agent.yaml" in the support
// directory, the resolved current configuration VANTLEAGENTCFG() and its runtime copy
// in the run directory (read by the tray application), and the fixed directories.
//
// Files are written whole through a temporary file with the final mode, synced and
// renamed, so a reader or a crash never sees half a file. The configuration file is
// 0600 (it holds the provision key); the runtime copy is 0644 and always carries an
// empty provision_key.
//
// Thread safety: all functions may be called from any thread. SaveConfig and the
// setters run one at a time (file lock); UpdateVantleAgentCfg and
// UpdateVantleAgentPortCfg run under the configuration lock, which readers of
// VANTLEAGENTCFG() take briefly to copy the record. Lock order: file lock, then
// configuration lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::config {

// Fixed directories (each ends with "/"), under VANTLE_AGENT_ROOT.
std::string VANTLEAGENTRUNPATH();  // run directory: runtime copy, event socket
std::string VANTLEAGENTCFGPATH();  // support directory: configuration and profiles files
std::string VANTLEAGENTHFSPATH();  // the same directory, for the database files
std::string VANTLEAGENTLOGPATH();  // log directory
inline constexpr std::string_view VANTLEAGENTCFGFILE = "vantle-agent.yaml";
inline constexpr std::string_view VANTLEAGENTLOGFILE = "vantle-agent.log";
inline constexpr std::string_view VANTLEAGENTPROFILEFILE = "vantle-agent-profile.yaml";

std::string ConfigFilePath();   // support directory + "vantle-agent.yaml"
std::string RuntimeFilePath();  // run directory + "vantle-agent.yaml"
std::string BackupFilePath();   // ConfigFilePath() + ".bak": the last unparsable file

// The overlay's servers, empty by default. Each address names its server's peer
// ("/p2p/<id>" at the end). On load an entry that is not such an address, or a peer
// identifier that does not parse, is logged with its key and dropped.
struct OverlaySettings {
  std::vector<std::string> BootstrapAddrs;       // "bootstrap_addrs"
  std::vector<std::string> RelayAddrs;           // "relay_addrs"
  std::vector<std::string> IdentificationAddrs;  // "identification_addrs"
  std::string OnpremControllerHost;              // "onprem_controller_host"
  std::string OnpremControllerPeerID;            // "onprem_controller_peer_id"

  bool Empty() const {
    return BootstrapAddrs.empty() && RelayAddrs.empty() && IdentificationAddrs.empty() &&
           OnpremControllerHost.empty() && OnpremControllerPeerID.empty();
  }
  friend bool operator==(const OverlaySettings&, const OverlaySettings&) = default;
};

// Who may change this agent over the agent-to-agent protocol: peer identifiers, empty
// by default (no neighbour may). On load an entry that is not UTF-8 text or not a peer
// identifier is logged with its key and dropped.
struct AgentToAgentSettings {
  std::vector<std::string> AdminPeers;  // "admin_peers"

  bool Empty() const { return AdminPeers.empty(); }
  friend bool operator==(const AgentToAgentSettings&, const AgentToAgentSettings&) = default;
};

// The developer terminal: off by default, since it runs a root login; the program it
// runs is an absolute path ("" reads as "/usr/bin/login"). A program that is not an
// absolute path is logged with its key and read as unset.
struct DevelopSettings {
  bool Terminal = false;         // "terminal"
  std::string TerminalProgram;   // "terminal_program"

  bool Empty() const { return !Terminal && TerminalProgram.empty(); }
  friend bool operator==(const DevelopSettings&, const DevelopSettings&) = default;
};
inline constexpr std::string_view kDefaultTerminalProgram = "/usr/bin/login";
// The data plane's settings. packet_pool_bytes: bytes of packet buffers out at once
// (kMinPacketPoolBytes to kMaxPacketPoolBytes); 0, or a value outside, is the built-in
// cap. exit_allow_subnets: private (RFC 1918) ranges that the exit node may reach for
// its peers, as IPv4 network texts ("192.168.10.0/24"); an entry that is not one is
// dropped. exit_udp_flows_per_peer: UDP flows one peer may hold through the exit node
// (1 to kMaxExitUDPFlowsPerPeer); 0, or a value outside, is the built-in 1024.
// exit_tcp_dials_per_peer: TCP connections one peer may have the exit node dialling at
// once (1 to kMaxExitTCPDialsPerPeer); 0, or a value outside, is the built-in 64.
// exit_fail_closed: while a route to an exit node is set, its split default route stays
// in place whatever the exit's link or the controller's state, so traffic waits or is
// dropped rather than leaving by the WAN (off: only over a direct link to the exit
// while the controller is connected). A refused value is logged with its key and read
// as unset.
inline constexpr std::uint64_t kMinPacketPoolBytes = 1u << 20;
inline constexpr std::uint64_t kMaxPacketPoolBytes = 1u << 30;
inline constexpr std::uint64_t kMaxExitUDPFlowsPerPeer = 16384;
inline constexpr std::uint64_t kMaxExitTCPDialsPerPeer = 512;
struct DataPlaneSettings {
  std::uint64_t PacketPoolBytes = 0;          // "packet_pool_bytes"
  std::vector<std::string> ExitAllowSubnets;  // "exit_allow_subnets"
  std::uint64_t ExitUDPFlowsPerPeer = 0;      // "exit_udp_flows_per_peer"
  std::uint64_t ExitTCPDialsPerPeer = 0;      // "exit_tcp_dials_per_peer"
  bool ExitFailClosed = false;                // "exit_fail_closed"

  bool Empty() const {
    return PacketPoolBytes == 0 && ExitAllowSubnets.empty() && ExitUDPFlowsPerPeer == 0 && ExitTCPDialsPerPeer == 0 &&
           !ExitFailClosed;
  }
  friend bool operator==(const DataPlaneSettings&, const DataPlaneSettings&) = default;
};

// A node record for trials and tests without a controller: this node's tunnel address
// and its neighbours, each with its peer identifier, tunnel address and the address its
// data-plane node listens on. Used at start only when no data-plane address is stored.
// On load a tunnel_ip that is not an IPv4 address with prefix ("10.200.0.1/24") reads
// as unset (and the section with it); a neighbour whose id is not a peer identifier,
// whose ip_addr is not such an address or whose addr is not a multiaddress is dropped,
// each logged with its key.
struct StandinNeighbor {
  std::string Id;      // "id"
  std::string IpAddr;  // "ip_addr"
  std::string Addr;    // "addr"
  friend bool operator==(const StandinNeighbor&, const StandinNeighbor&) = default;
};
struct StandinNodeSettings {
  std::string TunnelIP;                    // "tunnel_ip"
  std::vector<StandinNeighbor> Neighbors;  // "neighbors"

  bool Empty() const { return TunnelIP.empty() && Neighbors.empty(); }
  friend bool operator==(const StandinNodeSettings&, const StandinNodeSettings&) = default;
};

// The configuration record; ports are decimal text ("0" = draw a free port, "none"
// for a management port = that server is off).
struct ConfigOutput {
  std::string ProvisionKey;
  std::string HostName;
  bool DisableCheckUpdate = false;
  bool EnableIntranetMode = false;
  std::string MgmtPortHttp;
  std::string MgmtPortHttps;
  std::string ControlPlaneTunPort;
  std::string DataPlaneTunPort;
  bool Status = false;  // true when made by DefaultConfig or read from the file
  // The HTTPS server's PEM certificate and key files; both empty: the daemon's own pair.
  std::string MgmtTLSCertFile{};
  std::string MgmtTLSKeyFile{};
  // The group whose members get the tray's token; empty: "vantle-agent".
  std::string MgmtGUIGroup{};
  // Section "overlay", written only when it holds something.
  OverlaySettings Overlay{};
  // Section "agent_to_agent", written only when it holds something.
  AgentToAgentSettings AgentToAgent{};
  // Section "develop", written only when it holds something.
  DevelopSettings Develop{};
  // Section "dataplane", written only when it holds something.
  DataPlaneSettings DataPlane{};
  // Section "standin_node", written only when it holds something.
  StandinNodeSettings StandinNode{};
  // "allow_lan_provisioning_without_key" of the "agent" section, written only when set:
  // a profile may come over the LAN while no provision key is set (off by default,
  // since then any host of the LAN subnets may become the controller).
  bool AllowLanProvisioningWithoutKey{false};

  friend bool operator==(const ConfigOutput&, const ConfigOutput&) = default;
};

// Creates the run, support and log directories (mode 0755) and proves each writable
// with a probe file. Errors: "failed to create directory %s: %w", "failed to stat
// directory %s: %w", "%s exists but is not a directory", "directory %s is not
// writable: %w".
util::Status EnsureRequiredDirectories();
// Creates the directories without checking them.
util::Status EnsureDirectories();

// Defaults: empty provision key, the machine's host name ("unknown-host" when it
// cannot be read), both switches off, all four ports "0", Status true.
ConfigOutput DefaultConfig();

// LoadConfig's answer: the record and the error, if any. On an error the record is
// the defaults, except when the directories cannot be created (then it is empty).
struct LoadedConfig {
  ConfigOutput config;
  util::Error error;
};

// Reads the file. A missing file is written with the defaults first. An unparsable
// file is copied to BackupFilePath() (replacing an older copy) before the error is
// returned. Keys absent from the file read as "" or false. A port the setters would
// refuse (ValidatePort) reads as unset (""), and it and every key this program does
// not know ("unknown key htps_port") are logged as warnings; neither is an error. Does
// not change VANTLEAGENTCFG() except through the SaveConfig of a missing file.
LoadedConfig LoadConfig();

// Writes the whole file and re-applies it (LoadConfig + UpdateVantleAgentCfg). Ports
// must be "0", "" or 1-65535; the management ports may also be "none". The mgmt
// settings the arguments do not name (certificate and key files, tray group) keep
// the file's values.
util::Status SaveConfig(const std::string& provision_key, const std::string& host_name,
                        bool disable_check_update, bool enable_intranet_mode,
                        const std::string& http_port, const std::string& https_port,
                        const std::string& controlplane_port, const std::string& dataplane_port);

// Change one field in the file and in the current configuration. The file keeps its
// own port values ("0" included). When the file cannot be parsed it is rewritten with
// the defaults and the one field (its old text is in BackupFilePath()); when the
// directories cannot be created or the file cannot be read, nothing is written and
// the error is returned.
util::Status Rename(const std::string& host_name);
util::Status SetProvisionKey(const std::string& key);
util::Status SetDisableCheckUpdate(bool v);
util::Status SetEnableIntranetMode(bool v);

// Resolves the record's "0" ports (free UDP ports for the tunnels, TCP for the
// management servers, all different), makes it the current configuration, hands the
// host name to the log formatter and writes the runtime copy. A failed draw leaves
// "0"; a failed runtime write is logged.
void UpdateVantleAgentCfg(ConfigOutput cfg);
// Draws new ports for the record's "0" ports and stores only those into the current
// configuration, then writes the runtime copy.
void UpdateVantleAgentPortCfg(const ConfigOutput& cfg);

// A copy of the current configuration.
ConfigOutput VANTLEAGENTCFG();

// Checks a port text: "0", "" or 1-65535 (decimal, no sign or leading zero), and
// "none" when `management`. `key` names the port in the error.
util::Status ValidatePort(std::string_view key, std::string_view value, bool management);

// Checks an overlay server address: a multiaddress with a transport part that ends in
// "/p2p/<id>". "invalid server address %q: %v".
util::Status ValidateServerAddr(std::string_view text);

}  // namespace vantle::config
