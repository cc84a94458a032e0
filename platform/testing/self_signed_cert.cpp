/*
 * Builds a P-256 key and a certificate signed with that same key, then encodes them as DER and
 * PEM. MakeSelfSignedCert fills in the certificate, adds the extensions, signs, and only then
 * encodes. The OpenSSL objects it owns are freed by smart pointers, and a step that fails in check
 * ends the process.
 */
#include "platform/testing/self_signed_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vantle::platform::testing {

namespace {

template <class T, void (*Free)(T*)>
struct freer {
  void operator()(T* p) const { Free(p); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY, EVP_PKEY_free>>;
using certPtr = std::unique_ptr<X509, freer<X509, X509_free>>;
using bioPtr = std::unique_ptr<BIO, freer<BIO, BIO_free_all>>;
using p8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

void check(bool ok, const char* step) {
  if (ok) return;
  std::fprintf(stderr, "self-signed test certificate: %s failed\n", step);
  std::abort();
}

void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "an extension");
  check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

std::string subjectAltNames(const CertOptions& o) {
  std::string san;
  for (const auto& n : o.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : o.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  return san;
}

// encode(out) is an i2d_* call: the length with a null out, else it writes there.
template <class Encode>
std::vector<uint8_t> toDER(Encode encode) {
  const int n = encode(nullptr);
  check(n > 0, "DER encoding");
  std::vector<uint8_t> out(static_cast<size_t>(n));
  // An i2d call moves the pointer it is given past the bytes written, so it gets a separate one.
  unsigned char* p = out.data();
  encode(&p);
  return out;
}

}  // namespace

SelfSignedCert MakeSelfSignedCert(const CertOptions& o) {
  keyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  certPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(c, 2) == 1, "setting the version");
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  // Offsets are in seconds from now: by default -3600 here and 86400 for the end.
  X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(o.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(o.notAfter.count()));
  check(X509_set_pubkey(c, key.get()) == 1, "setting the key");
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(o.commonName.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(c, name);
  // Without any names the extension is left out, as an empty value would not parse.
  if (const std::string san = subjectAltNames(o); !san.empty()) addExtension(c, NID_subject_alt_name, san);
  addExtension(c, NID_basic_constraints, "critical,CA:TRUE");
  // Signing comes last because the signature covers every field set above.
  check(X509_sign(c, key.get(), EVP_sha256()) > 0, "signing");

  SelfSignedCert out;
  out.der = toDER([c](unsigned char** p) { return i2d_X509(c, p); });
  p8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  check(p8 != nullptr, "PKCS #8 conversion");
  out.key = toDER([&p8](unsigned char** p) { return i2d_PKCS8_PRIV_KEY_INFO(p8.get(), p); });
  bioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), c) == 1, "PEM encoding");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  out.pem.assign(data, static_cast<size_t>(n));
  return out;
}

const SelfSignedCert& LocalhostCert() {
  static const SelfSignedCert c = MakeSelfSignedCert();
  return c;
}

}  // namespace vantle::platform::testing
