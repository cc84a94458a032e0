/*
 * Turns a caller's settings into the record that connections read. validateConfig clamps the
 * caller's numbers first, then populateConfig copies the record and fills in the zero fields. The
 * copy is not clamped again, so the order matters. InitialPacketSizeFor settles the one default
 * that has to wait for the remote address.
 */
#include "quic/conn/config.h"

#include <netinet/in.h>

#include "quic/conn/params.h"

namespace quic {

using vantle::util::Errorf;
using vantle::util::Status;

namespace {

template <class T, class D>
T orDefault(T v, D def) {
  return v == T{} ? static_cast<T>(def) : v;
}

// Zero selects the default, so a caller who wants no peer streams passes a negative number: 0
// gives def, -1 gives 0 and 7 stays 7.
int64_t incomingStreams(int64_t v, int64_t def) {
  if (v == 0) return def;
  return v < 0 ? 0 : v;
}

}  // namespace

Status validateConfig(Config* config) {
  if (config == nullptr) return {};
  if (config->MaxIncomingStreams > kMaxIncomingStreamsLimit) config->MaxIncomingStreams = kMaxIncomingStreamsLimit;
  if (config->MaxIncomingUniStreams > kMaxIncomingStreamsLimit) {
    config->MaxIncomingUniStreams = kMaxIncomingStreamsLimit;
  }
  if (config->MaxStreamReceiveWindow > kMaxReceiveWindowLimit) config->MaxStreamReceiveWindow = kMaxReceiveWindowLimit;
  if (config->MaxConnectionReceiveWindow > kMaxReceiveWindowLimit) {
    config->MaxConnectionReceiveWindow = kMaxReceiveWindowLimit;
  }
  // Zero must pass through unclamped, because it means that the size is chosen per path later.
  if (config->InitialPacketSize > 0 && config->InitialPacketSize < kMinInitialPacketSizeLimit) {
    config->InitialPacketSize = kMinInitialPacketSizeLimit;
  }
  if (config->InitialPacketSize > kMaxInitialPacketSizeLimit) config->InitialPacketSize = kMaxInitialPacketSizeLimit;
  // The check runs after the clamps, so a rejected record is already changed. An empty list passes
  // and is filled by populateConfig.
  for (protocol::Version v : config->Versions) {
    if (!protocol::IsValidVersion(v)) return Errorf("invalid QUIC version: {}", v);
  }
  return {};
}

std::shared_ptr<const Config> populateConfig(const Config* config) {
  const Config empty;
  const Config& c = config != nullptr ? *config : empty;
  // Copying first carries over the fields that have no default here, such as Tracer and
  // KeepAlivePeriod.
  auto out = std::make_shared<Config>(c);
  if (out->Versions.empty()) {
    auto supported = protocol::SupportedVersions();
    out->Versions.assign(supported.begin(), supported.end());
  }
  out->HandshakeIdleTimeout = orDefault(c.HandshakeIdleTimeout, kDefaultHandshakeIdleTimeout);
  out->MaxIdleTimeout = orDefault(c.MaxIdleTimeout, kDefaultMaxIdleTimeout);
  out->InitialStreamReceiveWindow = orDefault(c.InitialStreamReceiveWindow, kDefaultInitialStreamReceiveWindow);
  out->MaxStreamReceiveWindow = orDefault(c.MaxStreamReceiveWindow, kDefaultMaxStreamReceiveWindow);
  out->InitialConnectionReceiveWindow =
      orDefault(c.InitialConnectionReceiveWindow, kDefaultInitialConnectionReceiveWindow);
  out->MaxConnectionReceiveWindow = orDefault(c.MaxConnectionReceiveWindow, kDefaultMaxConnectionReceiveWindow);
  out->MaxIncomingStreams = incomingStreams(c.MaxIncomingStreams, kDefaultMaxIncomingStreams);
  out->MaxIncomingUniStreams = incomingStreams(c.MaxIncomingUniStreams, kDefaultMaxIncomingUniStreams);
  // InitialPacketSize stays zero: its default depends on the path (InitialPacketSizeFor).
  return out;
}

protocol::ByteCount InitialPacketSizeFor(const Config& config, const sockaddr_storage& remote) {
  if (config.InitialPacketSize != 0) return config.InitialPacketSize;
  if (remote.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(remote).sin6_addr;
    // An IPv4-mapped address is reached with IPv4 packets, whose header is 20 bytes smaller: 1280
    // - 20 - 8 = 1252, against 1280 - 40 - 8 = 1232 for IPv6.
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return kDefaultInitialPacketSizeIPv6;
  }
  return kDefaultInitialPacketSizeIPv4;
}

}  // namespace quic
