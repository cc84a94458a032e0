/*
 * Builds a self-signed RSA server certificate in memory and returns it with its key as PEM text.
 * The options are checked first, then the key and certificate are made, filled in, signed and
 * encoded. Signing must come after every field and extension is set, because the signature covers
 * them. Each OpenSSL object sits in a unique_ptr, so an early return at any step frees what was
 * made so far.
 */
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>

#include "internal/network/web/self_signed_cert.h"
#include "platform/ip.h"

namespace vantle::network::web {

namespace {

// The free function is a template argument, so the smart pointers carry no function pointer of
// their own.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Reports the oldest queued OpenSSL error, then empties the queue so that a later failure does not
// pick up a leftover entry.
util::Error SslError(std::string_view step) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return util::Errorf("{}: {}", step, text);
}

// The data belongs to the BIO, so it is copied out while the BIO is still alive.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(n));
}

// The same date and time `years` calendar years later (29 February becomes 1 March).
time_t YearsLater(time_t t, int years) {
  struct tm tm;
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

util::Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext still frees its own object; -1 appends.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return SslError("failed to add certificate extension");
  return {};
}

}  // namespace

util::Result<SelfSignedCertificate> MakeSelfSignedCertificate(const SelfSignedOptions& options) {
  const std::string& host = options.host;
  if (options.validity_years < 1) return util::Error::New("certificate validity must be at least one year");
  bool is_ip = platform::ParseIP(host).has_value();
  // The host is pasted into an extension string where a comma starts another entry, so "a,DNS:b"
  // must be refused. An IPv6 address fails this test for its colons but passes as an IP.
  bool dns_ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
  if (!is_ip && !dns_ok) return util::Errorf("invalid certificate host \"{}\"", host);
  std::string san = (is_ip ? "IP:" : "DNS:") + host;
  PKey key(EVP_RSA_gen(2048));
  if (!key) return SslError("failed to generate RSA key");

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return SslError("failed to generate serial number");
  Bignum serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  Cert cert(X509_new());
  if (!serial || !cert) return SslError("failed to create certificate");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return SslError("failed to set certificate serial number");
  }

  time_t now = time(nullptr);
  // Starting an hour back keeps the certificate valid for peers whose clocks run slightly behind.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), YearsLater(now, options.validity_years))) {
    return SslError("failed to set certificate validity");
  }

  // Points into the certificate, which keeps ownership; it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return SslError("failed to set certificate name");
  }

  VTRY(AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  VTRY(AddExtension(cert.get(), NID_ext_key_usage, "serverAuth"));
  VTRY(AddExtension(cert.get(), NID_subject_alt_name, san.c_str()));

  // Returns the signature's length on success, so failure is 0 and not "anything but 1".
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return SslError("failed to sign certificate");

  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the key is written unencrypted.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("failed to encode certificate");
  }
  SelfSignedCertificate out;
  out.certificate_pem = Drain(cert_bio.get());
  out.private_key_pem = Drain(key_bio.get());
  return out;
}

}  // namespace vantle::network::web
