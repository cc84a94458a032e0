// Test helpers: the Transport tests' TLS configurations (protocol
// "vantle-transport-test") over the self-signed certificate made at run time.
#pragma once

#include <memory>

#include "quic/internal/handshake/test_tls.h"

namespace quic::testing {

inline constexpr const char* kTestALPN = "vantle-transport-test";

inline std::shared_ptr<const handshake::TLSConfig> ServerTLS() {
  static const auto conf = LocalhostServerTLS(kTestALPN);
  return conf;
}

// serverName empty: the dialer fills it in from the address.
inline std::shared_ptr<const handshake::TLSConfig> ClientTLS(const char* serverName = "localhost") {
  return LocalhostClientTLS(kTestALPN, serverName);
}

}  // namespace quic::testing
