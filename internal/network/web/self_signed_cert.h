// Self-signed server certificates made with OpenSSL in memory: the service proxies'
// certificate of the tunnel address and the management server's own certificate.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::network::web {

struct SelfSignedOptions {
  std::string host;      // an IP address (SAN IP) or a DNS name (SAN DNS); also the CN
  int validity_years = 1;  // calendar years from now
};

// RSA 2048, SHA-256, random 128-bit serial, valid from one hour ago to
// `validity_years` calendar years from now (29 February becomes 1 March), key usage
// digital signature + key encipherment, extended key usage server authentication,
// not a CA; both PEM encoded (the key as PKCS#8).
struct SelfSignedCertificate {
  std::string certificate_pem;
  std::string private_key_pem;  // a secret: never logged
};
util::Result<SelfSignedCertificate> MakeSelfSignedCertificate(const SelfSignedOptions& options);

}  // namespace vantle::network::web
