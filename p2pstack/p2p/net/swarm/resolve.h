// DNS resolution of multiaddresses: "/dns", "/dns4" and "/dns6" names by their address
// records, "/dnsaddr" names by the TXT records of the dnsaddr convention, all through
// the platform resolver (platform/dns_resolver.h). DNSResolver is the multiaddress
// resolver; ResolverFromMaDNS is the swarm's MultiaddrDNSResolver over it, which
// follows dnsaddr names recursively within a recursion and an output limit.
//
// Blocking: the look-ups block the calling thread until their answer, the resolver's
// time limit or the context's end. Both types are immutable after construction and
// safe from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/result.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "platform/dns_resolver.h"
#include "platform/ip.h"

namespace p2p::swarm {

// The prefix of a dnsaddr TXT record, and of the name that holds them.
inline constexpr std::string_view kDNSAddrTXTPrefix = "dnsaddr=";
inline constexpr std::string_view kDNSAddrNamePrefix = "_dnsaddr.";

// The addresses that dnsaddr TXT records name: every record "dnsaddr=<multiaddress>"
// whose address ends with `suffix` (every one when the suffix is empty), in record
// order. Other records and malformed addresses are skipped: the records are outside
// input and one bad record must not hide the good ones.
std::vector<multiaddr::Multiaddr> ParseDNSAddrRecords(std::span<const std::string> records,
                                                      const multiaddr::Multiaddr& suffix);

class DNSResolver {
 public:
  // `base` supplies the servers and the time limit of every look-up (its context is
  // replaced by the one each call gets); the default asks the system's configuration.
  explicit DNSResolver(vantle::platform::DNSQueryOptions base = {});

  vantle::util::Result<std::vector<vantle::platform::IPAddr>> LookupIPAddr(
      const vantle::util::ContextPtr& ctx, std::string_view host) const;
  vantle::util::Result<std::vector<std::string>> LookupTXT(const vantle::util::ContextPtr& ctx,
                                                           std::string_view name) const;

  // The addresses that `maddr` stands for. Its first dns, dns4, dns6 or dnsaddr
  // component is resolved and whatever comes before it kept in front: a dns4 name
  // gives one address per IPv4 address, dns6 per IPv6 address, dns per address of
  // either family, each followed by the rest of `maddr`; a dnsaddr name gives the
  // addresses of its TXT records that end with the rest of `maddr` (the rest is not
  // appended), which may be dnsaddr names themselves (not followed here). An address
  // without such a component is returned alone. Fails with the look-up's error.
  vantle::util::Result<std::vector<multiaddr::Multiaddr>> Resolve(const vantle::util::ContextPtr& ctx,
                                                                  const multiaddr::Multiaddr& maddr) const;

 private:
  vantle::platform::DNSQueryOptions Options(const vantle::util::ContextPtr& ctx) const;
  vantle::platform::DNSQueryOptions base_;
};

class ResolverFromMaDNS final : public network::MultiaddrDNSResolver {
 public:
  explicit ResolverFromMaDNS(std::shared_ptr<const DNSResolver> resolver);
  // Over a DNSResolver with the system's configuration.
  static std::shared_ptr<ResolverFromMaDNS> Default();

  const std::shared_ptr<const DNSResolver>& Resolver() const { return resolver_; }

  // dnsaddr names are followed while recursionLimit lasts; a name still unresolved
  // at the limit is returned as it is. A nested name that fails is dropped with a
  // warning. With `expected` set, addresses ending in another peer's "/p2p" go.
  vantle::util::Result<std::vector<multiaddr::Multiaddr>> ResolveDNSAddr(
      const vantle::util::ContextPtr& ctx, const peer::ID& expected, const multiaddr::Multiaddr& maddr,
      int recursionLimit, int outputLimit) override;
  vantle::util::Result<std::vector<multiaddr::Multiaddr>> ResolveDNSComponent(
      const vantle::util::ContextPtr& ctx, const multiaddr::Multiaddr& maddr, int outputLimit) override;

  // The resolver's own operations, unchanged.
  vantle::util::Result<std::vector<vantle::platform::IPAddr>> LookupIPAddr(
      const vantle::util::ContextPtr& ctx, std::string_view host) const {
    return resolver_->LookupIPAddr(ctx, host);
  }
  vantle::util::Result<std::vector<std::string>> LookupTXT(const vantle::util::ContextPtr& ctx,
                                                           std::string_view name) const {
    return resolver_->LookupTXT(ctx, name);
  }
  vantle::util::Result<std::vector<multiaddr::Multiaddr>> Resolve(const vantle::util::ContextPtr& ctx,
                                                                  const multiaddr::Multiaddr& maddr) const {
    return resolver_->Resolve(ctx, maddr);
  }

 private:
  std::shared_ptr<const DNSResolver> resolver_;
};

}  // namespace p2p::swarm
