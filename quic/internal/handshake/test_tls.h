// Test helpers: TLS configurations over the self-signed certificate that
// platform/testing makes at run time for "localhost" and 127.0.0.1, one per protocol
// name, for the tests of every layer that runs handshakes.
#pragma once

#include <memory>
#include <vector>

#include "platform/testing/self_signed_cert.h"
#include "quic/internal/handshake/tls_config.h"

namespace quic::testing {

using vantle::platform::testing::LocalhostCert;

// A server presenting the certificate and offering `alpn`.
inline std::shared_ptr<const handshake::TLSConfig> LocalhostServerTLS(const char* alpn) {
  auto creds = handshake::Credentials::New();
  const std::vector<std::vector<uint8_t>> chain = {LocalhostCert().der};
  (void)(*creds)->SetCertificate(chain, LocalhostCert().key);
  auto c = std::make_shared<handshake::TLSConfig>();
  c->Certificates = *creds;
  c->NextProtos = {alpn};
  return c;
}

// A client trusting only the certificate, asking for `alpn` and `serverName` (empty:
// the dialer fills it in from the address).
inline std::shared_ptr<const handshake::TLSConfig> LocalhostClientTLS(const char* alpn, const char* serverName) {
  auto creds = handshake::Credentials::New();
  (void)(*creds)->AddTrustedCA(LocalhostCert().der);
  auto c = std::make_shared<handshake::TLSConfig>();
  c->Certificates = *creds;
  c->NextProtos = {alpn};
  c->ServerName = serverName;
  return c;
}

}  // namespace quic::testing
