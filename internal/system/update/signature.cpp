/*
 * Decides whether a package file was signed with the release key. Key and signature are first
 * reduced to raw bytes of a fixed length: LoadUpdateSigningKey chooses between the override file
 * and the built-in text and hands either to ParseSigningKey, while ParseSignature does the same
 * for a downloaded signature body. VerifyFileSignature takes both results, maps the package and
 * checks it in one call. The functions share no state of their own, but they clear OpenSSL's
 * per-thread error queue so that later users of the thread find no stale errors.
 */
#include "internal/system/update/signature.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "internal/system/update/update.h"
#include "internal/system/update/update_constants.h"
#include "model/codec.h"
#include "util/errno_text.h"
#include "util/fd.h"
#include "util/text.h"

namespace vantle::system::detail {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

std::optional<std::string> Base64Bytes(std::string_view text, std::size_t want) {
  model::Bytes raw;
  // The exact length is part of the test, so a key or signature that decodes but is too short or
  // too long is refused here.
  if (!model::codec::DecodeBase64(util::TrimSpace(text), raw) || raw.size() != want) return std::nullopt;
  return std::string(raw.begin(), raw.end());
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

util::Error SysError(std::string_view what, const std::string& path, int e) {
  return util::ErrnoError(fmt::format("{} {}", what, path), e);
}

// Reads a small file opened without following links, checking who may change it.
util::Result<std::string> ReadProtectedFile(const std::string& path) {
  // The checks below use this descriptor and not the path, so the file that is checked is also the
  // file that is read.
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  // 022 covers the write bits of group and others: mode 0644 passes, 0664 leaves 020 and fails.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return util::Errorf("{} must be a regular file owned by root and writable by nobody else", path);
  }
  if (st.st_size > 16384) return util::Errorf("{} is too large for a public key", path);
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t n = ::read(fd.get(), text.data(), text.size());
  // A short read is a failure too. It sets no errno, so EIO stands in for it.
  if (n != static_cast<ssize_t>(text.size())) return SysError("read", path, n < 0 ? errno : EIO);
  return text;
}

}  // namespace

util::Result<std::string> ParseSigningKey(std::string_view text) {
  text = util::TrimSpace(text);
  if (text.substr(0, 10) == "-----BEGIN") {
    // The BIO reads text in place without a copy, so text has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)
                                                : nullptr);
    ERR_clear_error();
    if (!key) return util::Error::New("unreadable PEM public key");
    // A PEM block can hold a key of another algorithm, while VerifyFileSignature treats the raw
    // bytes as Ed25519, so the type is checked before they are taken out.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return util::Error::New("signing key is not Ed25519");
    std::string raw(kKeyBytes, '\0');
    std::size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
        len != kKeyBytes) {
      ERR_clear_error();
      return util::Error::New("unreadable Ed25519 public key");
    }
    return raw;
  }
  if (auto raw = Base64Bytes(text, kKeyBytes)) return *raw;
  return util::Error::New("signing key is neither PEM nor base64 of 32 bytes");
}

util::Result<std::string> LoadUpdateSigningKey() {
  const std::string path = signingKeyPath();
  struct stat st{};
  // lstat does not follow links, so a dangling link counts as present. Only ENOENT leads to the
  // built-in key; a file that exists but cannot be used gives an error instead of a silent
  // fallback.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    VTRY_ASSIGN(const std::string text, ReadProtectedFile(path));
    auto key = ParseSigningKey(text);
    if (!key.ok()) return util::Errorf("signing key file {}: {}", path, key.error());
    return key;
  }
  if (kBuiltInSigningKey.empty()) return util::Error::New("no update signing key is configured");
  return ParseSigningKey(kBuiltInSigningKey);
}

util::Result<std::string> ParseSignature(std::string_view body) {
  // Raw bytes are tried first. The base64 text of 64 bytes has more than 80 characters, so the two
  // forms cannot be confused.
  if (body.size() == kSignatureBytes) return std::string(body);
  if (auto raw = Base64Bytes(body, kSignatureBytes)) return *raw;
  return util::Error::New("signature is neither 64 bytes nor their base64 text");
}

util::Status VerifyFileSignature(const std::string& path, std::string_view signature,
                                 std::string_view key) {
  if (signature.size() != kSignatureBytes || key.size() != kKeyBytes) {
    return util::Error::New("bad signature or key length");
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!pkey) {
    ERR_clear_error();
    return util::Error::New("unusable Ed25519 public key");
  }
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  struct stat st{};
  // mmap refuses a length of zero, so an empty file has to stop here.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    return util::Errorf("{} is not a non-empty regular file", path);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  fd.reset();  // the mapping stays valid without the descriptor
  if (data == MAP_FAILED) return SysError("map", path, errno);
  // Ed25519 signs the whole message in one pass (no streaming form), hence the mapping.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify gives 1 for a match and 0 or a negative number otherwise, hence the
  // comparison with 1 and not a test for non-zero. The digest argument is null because Ed25519
  // does its own hashing.
  const bool valid =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       static_cast<const unsigned char*>(data), size) == 1;
  ERR_clear_error();
  ::munmap(data, size);
  if (!valid) return util::Error::New("signature does not match the package");
  return {};
}

}  // namespace vantle::system::detail
