/*
 * Loads the management secrets from disk and makes them when they are absent. Both loaders read
 * first, create only when the open failed with ENOENT, and return every other failure instead of
 * writing over what is there. Creation is exclusive, so two starts at the same moment cannot
 * replace each other's files.
 */
#include "internal/webServer/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/network/web/self_signed_cert.h"
#include "util/errno_text.h"
#include "util/fd.h"
#include "util/random.h"

namespace vantle::webserver {
namespace {

constexpr mode_t kSecretMode = 0600;
constexpr int kCertificateYears = 100;
constexpr std::size_t kMaxPEMSize = 1 << 20;

std::string Join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

// Creates `path` with `data`; EEXIST is reported through `exists`.
util::Status CreateExclusive(const std::string& path, std::string_view data, bool* exists) {
  // O_EXCL makes the open fail if the name exists in any form, and the mode applies from the
  // moment of creation, so the content is never on disk under wider permissions.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSecretMode));
  if (!fd) {
    if (exists) *exists = errno == EEXIST;
    return util::ErrnoError("create " + path, errno);
  }
  if (::geteuid() == 0 && ::fchown(fd.get(), 0, 0) != 0) return util::ErrnoError("chown " + path, errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved because unlink may change it. The partial file is removed since a later
      // start would otherwise find it and refuse its size.
      int e = errno;
      ::unlink(path.c_str());
      return util::ErrnoError("write " + path, e);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return util::ErrnoError("sync " + path, errno);
  return {};
}

// Reads a regular file without following a link; `missing` tells ENOENT apart.
util::Result<std::string> ReadSecret(const std::string& path, std::size_t limit, bool* missing) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // `missing` is written only when the open fails, so callers set it to false beforehand.
    if (missing) *missing = errno == ENOENT;
    return util::ErrnoError("open " + path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return util::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return util::Errorf("{} is not a regular file", path);
  if (static_cast<std::size_t>(st.st_size) > limit) return util::Errorf("{} is too large", path);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::ErrnoError("read " + path, errno);
    // The file became shorter after fstat; the resize below cuts the result to the bytes really
    // read.
    if (n == 0) break;
    off += static_cast<std::size_t>(n);
  }
  out.resize(off);
  return out;
}

}  // namespace

util::Result<std::vector<std::uint8_t>> LoadOrCreateTokenKey(const std::string& dir) {
  return LoadOrCreateKeyFile(dir, kTokenKeyFile, kTokenKeySize);
}

util::Result<std::vector<std::uint8_t>> LoadOrCreateKeyFile(const std::string& dir, std::string_view name,
                                                            std::size_t size) {
  const std::string path = Join(dir, name);
  bool missing = false;
  // The limit is one byte above the size so that a slightly long file is read and reported by the
  // size check below. For a 32-byte key, 33 bytes give "does not hold 32 bytes", while 34 give "is
  // too large".
  auto text = ReadSecret(path, size + 1, &missing);
  if (!text && missing) {
    std::vector<std::uint8_t> key(size);
    VTRY(util::RandomBytes(key));
    bool exists = false;
    auto st = CreateExclusive(path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), &exists);
    if (st) return key;
    // When the file exists by now, another start won the race; its key is read below and the one
    // generated here is dropped, so both processes use the same key.
    if (!exists) return st.error();
    text = ReadSecret(path, size + 1, nullptr);  // made meanwhile by another start
  }
  if (!text) return text.error();
  if (text->size() != size) return util::Errorf("{} does not hold {} bytes", path, size);
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

util::Result<TLSMaterial> LoadOrCreateTLS(const std::string& dir, const std::string& cert_file,
                                          const std::string& key_file) {
  TLSMaterial m;
  if (!cert_file.empty() && !key_file.empty()) {
    // A failure to read a named file is returned; there is no fall back to the default pair.
    VTRY_ASSIGN(m.cert_pem, ReadSecret(cert_file, kMaxPEMSize, nullptr));
    VTRY_ASSIGN(m.key_pem, ReadSecret(key_file, kMaxPEMSize, nullptr));
    return m;
  }
  const std::string cert_path = Join(dir, kTLSCertFile), key_path = Join(dir, kTLSKeyFile);
  bool cert_missing = false, key_missing = false;
  auto cert = ReadSecret(cert_path, kMaxPEMSize, &cert_missing);
  auto key = ReadSecret(key_path, kMaxPEMSize, &key_missing);
  if (cert && key) return TLSMaterial{std::move(*cert), std::move(*key)};
  // A new pair is made only when both files are absent. With a certificate but no key, the key's
  // open error is returned and the certificate stays untouched.
  if (!(cert_missing && key_missing)) return cert ? key.error() : cert.error();
  VTRY_ASSIGN(auto made, network::web::MakeSelfSignedCertificate({.host = "127.0.0.1", .validity_years = kCertificateYears}));
  // The key first: a certificate never exists without its key.
  VTRY(CreateExclusive(key_path, made.private_key_pem, nullptr));
  VTRY(CreateExclusive(cert_path, made.certificate_pem, nullptr));
  return TLSMaterial{std::move(made.certificate_pem), std::move(made.private_key_pem)};
}

}  // namespace vantle::webserver
