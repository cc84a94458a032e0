// Test helpers: TLS configurations with the self-signed certificate made at run time
// for "localhost" and 127.0.0.1.
#pragma once

#include <memory>
#include <vector>

#include "platform/testing/self_signed_cert.h"
#include "quic/internal/handshake/key_log.h"
#include "quic/internal/handshake/tls_config.h"

namespace quic::testing {

inline constexpr const char* kTestALPN = "vantle-transport-test";

using vantle::platform::testing::LocalhostCert;

inline std::shared_ptr<const handshake::TLSConfig> ServerTLS() {
  static const auto conf = [] {
    auto creds = handshake::Credentials::New();
    const std::vector<std::vector<uint8_t>> chain = {LocalhostCert().der};
    (void)(*creds)->SetCertificate(chain, LocalhostCert().key);
    auto c = std::make_shared<handshake::TLSConfig>();
    c->Certificates = *creds;
    c->KeyLogWriter = handshake::KeyLogFromEnvironment();
    c->NextProtos = {kTestALPN};
    return std::shared_ptr<const handshake::TLSConfig>(c);
  }();
  return conf;
}

// serverName empty: the dialer fills it in from the address.
inline std::shared_ptr<const handshake::TLSConfig> ClientTLS(const char* serverName = "localhost") {
  auto creds = handshake::Credentials::New();
  (void)(*creds)->AddTrustedCA(LocalhostCert().der);
  auto c = std::make_shared<handshake::TLSConfig>();
  c->Certificates = *creds;
  c->KeyLogWriter = handshake::KeyLogFromEnvironment();
  c->NextProtos = {kTestALPN};
  c->ServerName = serverName;
  return c;
}

}  // namespace quic::testing
