// The host's DNS servers: the stand-in for `networksetup -setdnsservers`. Two
// back ends: systemd-resolved (per-interface servers through `resolvectl`) when it
// manages the resolver file, and otherwise the resolver file itself
// (ResolverFile() in platform/paths.h, with its backup ResolverBackupFile()), so
// VANTLE_AGENT_ROOT moves both for tests.
//
// The resolver file we write starts with kResolverFileMarker and has one
// "nameserver" line per server. Writing keeps the file it replaces in the backup
// (unless the current file is already ours); restoring puts the backup back only
// while the file is still exactly what we wrote, so a file that the system rewrote
// since (DHCP, an administrator) is left alone. Every write is a temporary file and a
// rename. Servers are always parsed addresses: no outside text reaches the file or
// a command line. Not safe against concurrent writers in several processes; callers
// in this process serialise through the data plane.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "platform/ip.h"

namespace vantle::platform {

inline constexpr std::string_view kResolverFileMarker = "# vantle-agent tunnel DNS\n";

// The entries of a DNS setting: one address or a list separated by commas and/or
// blanks. No entry is empty.
std::vector<std::string_view> SplitDNSList(std::string_view text);

// A DNS setting (SplitDNSList) of IP addresses; an
// address may be written in square brackets. Fails with
// "invalid DNS server address %q" on the first entry that is not an IP address.
// An empty or blank text gives an empty list.
util::Result<std::vector<IPAddr>> ParseDNSServers(std::string_view text);

// The resolver file text for these servers.
std::string RenderResolverFile(const std::vector<IPAddr>& servers);

// Replaces the resolver file with `servers` (at least one), keeping the current file
// in the backup first.
util::Status WriteResolverFile(const std::vector<IPAddr>& servers);

enum class RestoreOutcome {
  NoBackup,       // nothing to restore; the resolver file is untouched
  Restored,       // the backup is the resolver file again
  FileChanged,    // the resolver file was changed by someone else; kept, backup dropped
};
// Puts the backup back (see above) and removes it.
util::Result<RestoreOutcome> RestoreResolverFile();

// The "nameserver" entries of the resolver file, as written.
util::Result<std::vector<std::string>> ResolverFileServers();

// True when systemd-resolved manages the resolver file (it is a link into
// /run/systemd/resolve/ and resolvectl is installed).
bool ResolvedManagesResolverFile();

// Sets the DNS servers used for traffic of interface `ifname` (the "network service"
// of that device); an empty list removes what we set. With systemd-resolved this is
// `resolvectl dns` / `resolvectl revert` on the interface; without it, the resolver
// file (written, or restored from its backup). Command failures wrap a CommandError,
// whose output() is the command's output.
util::Status SetInterfaceDNS(std::string_view ifname, const std::vector<IPAddr>& servers);

// The servers currently in use for `ifname`, as the system lists them (the resolvectl
// listing, or the resolver file's "nameserver" lines). Output parsing is the
// caller's: this returns the raw listing text.
util::Result<std::string> InterfaceDNSListing(std::string_view ifname);

}  // namespace vantle::platform
