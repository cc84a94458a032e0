// Test support: self-signed certificates made at run time, so no key material sits in
// the tree. Each is an ECDSA P-256 certificate that is its own trust root (basic
// constraints CA:TRUE), usable by the OpenSSL servers of the web tests and by the
// GnuTLS credentials of QUIC alike. Thread safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vantle::platform::testing {

struct CertOptions {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1"};  // text form, IPv4 or IPv6
  // Validity, relative to now.
  std::chrono::seconds notBefore = std::chrono::hours(-1);
  std::chrono::seconds notAfter = std::chrono::hours(24);
};

struct SelfSignedCert {
  std::vector<uint8_t> der;  // the certificate
  std::vector<uint8_t> key;  // its private key, PKCS #8 DER
  std::string pem;           // the certificate again, PEM
};

// Aborts with a message if OpenSSL cannot make it (a broken test machine).
SelfSignedCert MakeSelfSignedCert(const CertOptions& options = {});

// The certificate of the default options, made once per process.
const SelfSignedCert& LocalhostCert();

}  // namespace vantle::platform::testing
