// The management interface's per-install secrets in the support directory, made at the
// first start: the token key "mgmt-token.key" (32 random bytes) and the HTTPS pair
// "mgmt-tls.key"/"mgmt-tls.crt" (self-signed RSA 2048 for 127.0.0.1, valid 100 years).
// Files are created exclusively (O_EXCL|O_NOFOLLOW), mode 0600, owned by root when
// the daemon is root, and never replaced: a damaged file is reported, not overwritten.
//
// Thread safety: call at start from one thread; the results are plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::webserver {

inline constexpr std::string_view kTokenKeyFile = "mgmt-token.key";
inline constexpr std::string_view kTLSKeyFile = "mgmt-tls.key";
inline constexpr std::string_view kTLSCertFile = "mgmt-tls.crt";
inline constexpr std::size_t kTokenKeySize = 32;

// Reads `dir`/mgmt-token.key, making it when absent.
util::Result<std::vector<std::uint8_t>> LoadOrCreateTokenKey(const std::string& dir);

// Reads `dir`/`name`, a key of exactly `size` random bytes, making it (0600, root's)
// when absent. Another size is an error ("%s does not hold %d bytes").
util::Result<std::vector<std::uint8_t>> LoadOrCreateKeyFile(const std::string& dir, std::string_view name,
                                                            std::size_t size);

struct TLSMaterial {
  std::string cert_pem;
  std::string key_pem;  // a secret
};
// With both `cert_file` and `key_file` set, reads those; otherwise the default pair in
// `dir`, made when neither file exists. The material is not checked here (the server
// does when it loads it).
util::Result<TLSMaterial> LoadOrCreateTLS(const std::string& dir, const std::string& cert_file,
                                          const std::string& key_file);

}  // namespace vantle::webserver
