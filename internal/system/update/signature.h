// Internal: the release signature of update packages (Ed25519 over the package's
// exact bytes, detached).
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::system::detail {

// The 32 raw bytes of an Ed25519 public key given as a PEM public key or as base64 of
// the raw bytes (blanks around ignored).
util::Result<std::string> ParseSigningKey(std::string_view text);

// The release key: the override file signingKeyPath() when it exists (it must be a
// regular file owned by this process's user, root in service, and writable by nobody
// else), otherwise the built-in key. Fails when neither is there or the file breaks
// the rules.
util::Result<std::string> LoadUpdateSigningKey();

// The 64 signature bytes of a detached signature: the raw bytes, or their base64 text.
util::Result<std::string> ParseSignature(std::string_view body);

// Checks `signature` over the whole content of the regular file at `path` (opened
// without following a link) with the raw public key `key`.
util::Status VerifyFileSignature(const std::string& path, std::string_view signature,
                                 std::string_view key);

}  // namespace vantle::system::detail
