// SSDP search (UPnP device discovery over UDP multicast) and the checks that decide
// whether an answer may be followed.
//
// Any host on the LAN may answer a search, and the answer's LOCATION decides where the
// daemon then sends HTTP requests. So an answer is followed only when LOCATION is a
// plain http URL whose host is a numeric IPv4 address equal to the answer's sender, on a
// directly connected subnet, and neither loopback nor one of this host's addresses.
// Functions are thread safe; Search blocks the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip.h"
#include "platform/net_config.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"

namespace p2p::nat {

namespace util = vantle::util;
namespace platform = vantle::platform;

inline constexpr std::string_view kSSDPGroup = "239.255.255.250";
inline constexpr std::uint16_t kSSDPPort = 1900;

// One answer to an M-SEARCH, with the address it came from.
struct SSDPReply {
  platform::IPAddr sender;
  std::uint16_t sender_port = 0;
  std::string location;  // LOCATION header
  std::string st;        // ST header: the search target or type that answered
  std::string usn;       // USN header
};

// An http URL split into its parts. Only "http://host[:port][/path]" is accepted: no
// user info, no https (the gateway's description is not worth a TLS stack), no fragment.
struct HTTPURL {
  std::string host;  // as written (an IPv4 literal for every URL this module follows)
  std::uint16_t port = 80;
  std::string path;  // path and query, "/" when empty
  std::string HostPort() const;  // "host:port"
  std::string String() const;    // "http://host:port/path"
};

util::Result<HTTPURL> ParseHTTPURL(std::string_view url);
// `ref` (absolute, or a path relative to `base`) resolved against `base`.
util::Result<HTTPURL> ResolveHTTPURL(const HTTPURL& base, std::string_view ref);

// The M-SEARCH request for `target` with the answer delay `mx_seconds`.
std::string MSearchRequest(std::string_view target, int mx_seconds);

// Parses one datagram answering a search: "HTTP/1.1 200 OK" and header lines (names in
// any case). Fails when it is not a 200 answer or has no LOCATION.
util::Result<SSDPReply> ParseSSDPReply(std::string_view datagram);

// The LOCATION of `reply` when it may be followed (see the header comment); `local`
// holds this host's IPv4 addresses with their prefixes.
util::Result<HTTPURL> CheckLocation(const SSDPReply& reply,
                                    const std::vector<platform::HostAddr>& local);

struct SSDPSearchOptions {
  util::Duration wait = std::chrono::seconds(2);
  std::string group = std::string(kSSDPGroup);
  std::uint16_t port = kSSDPPort;
};

// Sends M-SEARCH for `target` and collects the answers that arrive within the wait (or
// until `ctx` ends), one per LOCATION, in the order they came. Unparseable datagrams
// are skipped.
util::Result<std::vector<SSDPReply>> SSDPSearch(const util::ContextPtr& ctx, std::string_view target,
                                                const SSDPSearchOptions& opts = {});

}  // namespace p2p::nat
