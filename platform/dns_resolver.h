// DNS queries: the one resolver of the process (c-ares), for address records (A,
// AAAA) and text records (TXT). Every look-up has its own channel, so look-ups share
// no state and may run on any number of threads at once; each blocks the calling
// thread (call it from a BlockingPool job or an own thread) until the answer, its time
// limit or the end of its context, whichever comes first.
//
// Servers: the resolver file of platform/paths.h (and the hosts file, for address
// records) unless the options name servers, which then replace both. The time limit
// covers the whole look-up, retries and every server included; a lost datagram is
// resent within it.
//
// Errors read "lookup <name>: <reason>" and wrap one of the values below (test them
// with util::Is), the context's own error when it ended the look-up, or a plain
// reason for anything else (a refused query, a bad server list).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "platform/ip.h"

namespace vantle::platform {

// The time limit of a look-up whose options set none.
inline constexpr std::chrono::seconds kDefaultDNSTimeout{10};

extern const util::Error& ErrDNSNotFound;  // "no such host": the name does not exist
extern const util::Error& ErrDNSNoData;    // "no records of the requested type"
extern const util::Error& ErrDNSTimeout;   // "i/o timeout" (Timeout trait)

struct DNSQueryOptions {
  // Name servers as "ip", "ip:port" or "[ipv6]:port"; empty: the system's configuration.
  std::vector<std::string> servers;
  bool udp_only = false;   // never retry a truncated answer over TCP
  bool use_search = true;  // apply the configuration's search domains to short names
  util::Duration timeout = kDefaultDNSTimeout;  // for the whole look-up
  util::ContextPtr ctx;    // optional: ends the look-up early when done
};

// The addresses of `name`: family AF_INET asks for A records, AF_INET6 for AAAA
// records, AF_UNSPEC for both. In the resolver's order; never empty on success.
util::Result<std::vector<IPAddr>> LookupIPAddrs(std::string_view name, int family,
                                                const DNSQueryOptions& opts);

// The TXT records of `name`, one text per record (a record's character strings
// joined), in the answer's order; never empty on success.
util::Result<std::vector<std::string>> LookupTXT(std::string_view name, const DNSQueryOptions& opts);

// The TXT records of a DNS response message, as LookupTXT returns them. Errors:
// "malformed DNS response", ErrDNSNoData (no TXT record in the answer).
util::Result<std::vector<std::string>> ParseTXTResponse(std::span<const uint8_t> message);

}  // namespace vantle::platform
