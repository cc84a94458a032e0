/*
 * Makes and checks self-signed certificates that tie a short-lived TLS key to a node's libp2p key.
 * NewCertificate generates the TLS key, fills in a certificate, adds an extension in which the
 * node key signs that TLS key, and signs the whole last. PubKeyFromCertChain goes the other way:
 * it parses, scans the extensions, verifies validity and self-signature, and then checks the
 * extension's signature with the key the extension names. Both paths build the signed text with
 * SPKIOfCertificate and SignedMessage, so a change to either helper must suit signer and checker
 * alike. Owning wrappers release the GnuTLS handles on early returns.
 */
#include "p2pstack/p2p/security/tls/certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "util/error.h"
#include "util/random.h"
#include "quic/internal/handshake/tls_config.h"
#include "p2pstack/p2p/security/tls/der.h"
#include "p2pstack/p2p/security/tls/signed_key.h"

namespace p2p::libp2ptls {

using quic::handshake::gnutlsError;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

namespace {

// Critical extensions the X.509 verifier interprets itself; any other critical one,
// apart from the signed key, makes the certificate unusable (RFC 5280 section 4.2).
constexpr std::array<std::string_view, 4> kUnderstoodCritical = {
    "2.5.29.15",  // key usage
    "2.5.29.17",  // subject alternative name
    "2.5.29.19",  // basic constraints
    "2.5.29.37",  // extended key usage
};

// The subject's only attribute: serialNumber (X.520).
constexpr const char* kSerialNumberOID = "2.5.4.5";
// Serial numbers and the subject's serial number are drawn from [0, 2^62).
constexpr uint64_t kSerialMask = (uint64_t{1} << 62) - 1;

// GnuTLS handles are pointers to opaque structs, so a unique_ptr to the struct with this deleter
// holds the handle itself.
struct CrtFree {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
struct X509KeyFree {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct PubKeyFree {
  void operator()(gnutls_pubkey_t k) const { gnutls_pubkey_deinit(k); }
};
struct TrustListFree {
  // The 1 asks for a deep release that also frees the certificates in the list, so a certificate
  // added to it must have no other owner.
  void operator()(gnutls_x509_trust_list_t l) const { gnutls_x509_trust_list_deinit(l, 1); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtFree>;
using X509Key = std::unique_ptr<gnutls_x509_privkey_int, X509KeyFree>;
using PubKey = std::unique_ptr<gnutls_pubkey_st, PubKeyFree>;
using TrustList = std::unique_ptr<gnutls_x509_trust_list_st, TrustListFree>;

// Owns what GnuTLS allocated for an output datum.
struct OwnedDatum {
  gnutls_datum_t d{};
  // The datum starts out empty, and freeing null does nothing, so a call that failed before
  // allocating is fine too.
  ~OwnedDatum() { gnutls_free(d.data); }
  Bytes bytes() const { return Bytes(d.data, d.data + d.size); }
};

// Borrows the bytes without copying, so b must outlive the datum. The cast is there because GnuTLS
// declares input data as non-const.
gnutls_datum_t View(ByteView b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

Result<Crt> ParseCertificate(ByteView der) {
  gnutls_x509_crt_t c = nullptr;
  if (int r = gnutls_x509_crt_init(&c); r < 0) return gnutlsError("x509: failed to allocate a certificate", r);
  // The handle gets its owner before the import, so a parse failure releases it.
  Crt crt(c);
  gnutls_datum_t d = View(der);
  if (int r = gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER); r < 0) {
    return gnutlsError("x509: failed to parse certificate", r);
  }
  return crt;
}

Result<uint64_t> RandomSerial() {
  std::array<uint8_t, 8> b{};
  VTRY(vantle::util::RandomBytes(b));
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  // The mask clears the top two of the 64 random bits and leaves a value below 2^62.
  return v & kSerialMask;
}

// The minimal big-endian bytes of a non-negative INTEGER.
Bytes SerialBytes(uint64_t v) {
  // Writes eight bytes, then drops leading zeros while the next byte has its top bit clear. A DER
  // INTEGER is signed, so a zero before a set top bit must stay: 127 becomes 7f, 128 becomes 00
  // 80, and 0 keeps its single 00.
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  while (out.size() > 1 && out[0] == 0 && (out[1] & 0x80) == 0) out.erase(out.begin());
  return out;
}

// Re-encodes the certificate's public key as a DER SubjectPublicKeyInfo. The certificate must
// already have its key set.
Result<Bytes> SPKIOfCertificate(gnutls_x509_crt_t crt) {
  gnutls_pubkey_t p = nullptr;
  if (int r = gnutls_pubkey_init(&p); r < 0) return gnutlsError("x509: failed to allocate a public key", r);
  PubKey pub(p);
  if (int r = gnutls_pubkey_import_x509(p, crt, 0); r < 0) return gnutlsError("x509: failed to read the public key", r);
  OwnedDatum out;
  if (int r = gnutls_pubkey_export2(p, GNUTLS_X509_FMT_DER, &out.d); r < 0) {
    return gnutlsError("x509: failed to encode the public key", r);
  }
  return out.bytes();
}

// The text the node key signs: the prefix followed directly by the encoded TLS key. A signer and a
// checker that differ by one byte here would reject each other's certificates.
Bytes SignedMessage(ByteView spki) {
  const ByteView prefix = AsBytes(kCertificatePrefix);
  Bytes msg;
  msg.reserve(prefix.size() + spki.size());
  msg.insert(msg.end(), prefix.begin(), prefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

Result<X509Key> NewP256Key() {
  gnutls_x509_privkey_t k = nullptr;
  if (int r = gnutls_x509_privkey_init(&k); r < 0) return gnutlsError("failed to allocate a key", r);
  X509Key key(k);
  // The generator has no parameter for a curve, so the macro packs the curve into the argument for
  // the key size.
  if (int r = gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      r < 0) {
    return gnutlsError("failed to generate the certificate key", r);
  }
  return key;
}

// Leaves out the extensions and the signature. The caller adds these in that order, because the
// signature covers the extensions.
Result<Crt> CertificateTemplate(gnutls_x509_privkey_t key, const CertificateOptions& opts) {
  gnutls_x509_crt_t c = nullptr;
  if (int r = gnutls_x509_crt_init(&c); r < 0) return gnutlsError("x509: failed to allocate a certificate", r);
  Crt crt(c);
  VTRY_ASSIGN(uint64_t serial, RandomSerial());
  VTRY_ASSIGN(uint64_t subjectSerial, RandomSerial());
  const auto now = std::chrono::system_clock::now();
  const auto notBefore = opts.NotBefore.value_or(now - kValidBefore);
  const auto notAfter = opts.NotAfter.value_or(now + kValidFor);
  const Bytes serialBytes = SerialBytes(serial);
  const std::string subject = std::to_string(subjectSerial);
  // The first failing call leaves its negative code in r, the later calls are skipped, and the
  // check at the end reports that code. Version 3 is needed because earlier X.509 versions have no
  // extensions.
  int r = gnutls_x509_crt_set_version(c, 3);
  if (r >= 0) r = gnutls_x509_crt_set_serial(c, serialBytes.data(), serialBytes.size());
  if (r >= 0) r = gnutls_x509_crt_set_dn_by_oid(c, kSerialNumberOID, 0, subject.data(), subject.size());
  if (r >= 0) r = gnutls_x509_crt_set_activation_time(c, std::chrono::system_clock::to_time_t(notBefore));
  if (r >= 0) r = gnutls_x509_crt_set_expiration_time(c, std::chrono::system_clock::to_time_t(notAfter));
  // Copies the public half of the key into the certificate, from where SPKIOfCertificate reads it
  // back for the node's signature.
  if (r >= 0) r = gnutls_x509_crt_set_key(c, key);
  if (r < 0) return gnutlsError("x509: failed to fill the certificate", r);
  return crt;
}

Status AddExtension(gnutls_x509_crt_t crt, const Extension& ext) {
  int r = gnutls_x509_crt_set_extension_by_oid(crt, ext.ID.c_str(), ext.Value.data(), ext.Value.size(),
                                               ext.Critical ? 1 : 0);
  if (r < 0) return gnutlsError("x509: failed to add an extension", r);
  return {};
}

// Where the signed-key extension sits among the certificate's extensions, and
// whether any other critical extension is one the verifier would not understand.
struct ExtensionScan {
  std::optional<unsigned> signedKey;
  std::optional<std::string> unhandledCritical;
};

// Walks the extensions by index until GnuTLS reports that there is none at that index. Any other
// error ends the scan as a failure, so a half-read list is not taken for a complete one.
Result<ExtensionScan> ScanExtensions(gnutls_x509_crt_t crt) {
  ExtensionScan scan;
  for (unsigned i = 0;; ++i) {
    std::string oid(128, '\0');
    size_t oidSize = oid.size();
    unsigned critical = 0;
    int r = gnutls_x509_crt_get_extension_info(crt, i, oid.data(), &oidSize, &critical);
    // When 128 bytes are too few, GnuTLS has put the needed size in oidSize, so the second call
    // uses a buffer of that size.
    if (r == GNUTLS_E_SHORT_MEMORY_BUFFER) {
      oid.assign(oidSize, '\0');
      r = gnutls_x509_crt_get_extension_info(crt, i, oid.data(), &oidSize, &critical);
    }
    if (r == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (r < 0) return gnutlsError("x509: failed to read the extensions", r);
    // Reading up to the terminating zero drops the buffer's padding, which would otherwise make
    // the comparisons fail.
    const std::string_view id(oid.c_str());
    if (id == kSignedKeyOID) {
      // The first signed-key extension wins. It skips the check below, so marking it critical does
      // not make the certificate unusable.
      if (!scan.signedKey) scan.signedKey = i;
      continue;
    }
    if (critical && !scan.unhandledCritical &&
        std::find(kUnderstoodCritical.begin(), kUnderstoodCritical.end(), id) == kUnderstoodCritical.end()) {
      scan.unhandledCritical = std::string(id);
    }
  }
  return scan;
}

// The chain check of the verifier, with the certificate as the only trust anchor, at
// the current time and for the default purpose (server authentication). Unknown
// critical extensions were checked by ScanExtensions already.
Status VerifySelfSigned(gnutls_x509_crt_t crt, ByteView der) {
  // The trust list takes ownership of its anchors while crt stays with the caller, so the anchor
  // has to be a second handle parsed from the same bytes.
  VTRY_ASSIGN(Crt anchor, ParseCertificate(der));
  gnutls_x509_trust_list_t l = nullptr;
  if (int r = gnutls_x509_trust_list_init(&l, 0); r < 0) return gnutlsError("failed to allocate a trust list", r);
  TrustList list(l);
  gnutls_x509_crt_t a = anchor.get();
  if (int r = gnutls_x509_trust_list_add_cas(l, &a, 1, 0); r < 0) return gnutlsError("failed to add the trust anchor", r);
  (void)anchor.release();  // the list owns it now
  // A size of 0 tells GnuTLS that the purpose is a zero-terminated string.
  gnutls_typed_vdata_st purpose{GNUTLS_DT_KEY_PURPOSE_OID,
                                reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
  unsigned status = 0;
  int r = gnutls_x509_trust_list_verify_crt2(l, &crt, 1, &purpose, 1, GNUTLS_VERIFY_IGNORE_UNKNOWN_CRIT_EXTENSIONS,
                                             &status, nullptr);
  if (r < 0) return gnutlsError("x509", r);
  // A negative r means the check could not be carried out, whereas status holds the verdict, with
  // a bit for each reason to refuse. If the verdict cannot be put into words, it is reported in
  // hex: 0x42 gives "x509: verification status 0x42".
  if (status != 0) {
    OwnedDatum text;
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text.d, 0) < 0) {
      return Errorf("x509: verification status {:#x}", status);
    }
    return Error::New(std::string(reinterpret_cast<const char*>(text.d.data), text.d.size));
  }
  return {};
}

// A chain walk takes a trust anchor as it is, without checking its signature; the
// peer's self-signature must be valid all the same.
Status VerifySelfSignature(gnutls_x509_crt_t crt, ByteView der) {
  ByteView rest = der;
  VTRY_ASSIGN(ByteView body, der::ReadElement(rest, der::kTagSequence, "certificate"));
  // The signature covers the tag and length of tbsCertificate as well as its content, so this
  // element is read raw. The outer certificate's header was stripped just before.
  VTRY_ASSIGN(ByteView tbs, der::ReadRawElement(body, der::kTagSequence, "tbsCertificate"));
  std::array<uint8_t, 1024> sig{};
  // Goes in as the capacity and comes out as the actual length. 1024 bytes hold an RSA signature
  // of up to 8192 bits; a longer one makes the call fail and the certificate is refused.
  size_t sigSize = sig.size();
  if (int r = gnutls_x509_crt_get_signature(crt, reinterpret_cast<char*>(sig.data()), &sigSize); r < 0) {
    return gnutlsError("x509: failed to read the signature", r);
  }
  gnutls_pubkey_t p = nullptr;
  if (int r = gnutls_pubkey_init(&p); r < 0) return gnutlsError("x509: failed to allocate a public key", r);
  PubKey pub(p);
  // Taking the key from the certificate itself is what makes this a check of a self-signature.
  if (int r = gnutls_pubkey_import_x509(p, crt, 0); r < 0) return gnutlsError("x509: failed to read the public key", r);
  const int algo = gnutls_x509_crt_get_signature_algorithm(crt);
  if (algo < 0) return gnutlsError("x509: unknown signature algorithm", algo);
  gnutls_datum_t tbsD = View(tbs);
  gnutls_datum_t sigD = View(ByteView(sig.data(), sigSize));
  if (int r = gnutls_pubkey_verify_data2(p, static_cast<gnutls_sign_algorithm_t>(algo), 0, &tbsD, &sigD); r < 0) {
    return gnutlsError("x509: invalid self-signature", r);
  }
  return {};
}

// The order of the steps decides which error a caller sees. The scan must come first, because
// VerifySelfSigned tells GnuTLS to ignore unknown critical extensions and relies on
// unhandledCritical having been checked.
Result<crypto::PubKeyPtr> PubKeyFromCertificate(gnutls_x509_crt_t crt, ByteView der) {
  VTRY_ASSIGN(ExtensionScan scan, ScanExtensions(crt));
  if (!scan.signedKey) return Error::New("expected certificate to contain the key extension");
  if (scan.unhandledCritical) {
    return Errorf("certificate verification failed: x509: unhandled critical extension {}", *scan.unhandledCritical);
  }
  Status verified = VerifySelfSigned(crt, der);
  // Runs only after the first check has passed, so the earlier reason is the one reported.
  if (verified.ok()) verified = VerifySelfSignature(crt, der);
  if (!verified.ok()) {
    return Errorf("certificate verification failed: {}", verified.error().Message());
  }
  OwnedDatum value;
  // Reads by the index that the scan recorded, so the value comes from the same extension that was
  // found there.
  if (int r = gnutls_x509_crt_get_extension_data2(crt, *scan.signedKey, &value.d); r < 0) {
    return Errorf("unmarshalling signed certificate failed: {}", gnutlsError("x509", r).Message());
  }
  auto sk = UnmarshalSignedKey(ByteView(value.d.data, value.d.size));
  if (!sk) return Errorf("unmarshalling signed certificate failed: {}", sk.error().Message());
  auto key = crypto::UnmarshalPublicKey(sk->PubKey);
  if (!key) return Errorf("unmarshalling public key failed: {}", key.error().Message());
  // The signed text is rebuilt from this certificate's own key. An extension copied from another
  // node's certificate was signed over a different key and fails here.
  VTRY_ASSIGN(Bytes spki, SPKIOfCertificate(crt));
  auto valid = (*key)->Verify(SignedMessage(spki), sk->Signature);
  // An error means that the signature could not be checked; a false result means that it was
  // checked and does not match.
  if (!valid) return Errorf("signature verification failed: {}", valid.error().Message());
  if (!*valid) return Error::New("signature invalid");
  return std::move(*key);
}

}  // namespace

Result<Extension> GenerateSignedExtension(const crypto::PrivKey& node, ByteView certKeySPKI) {
  VTRY_ASSIGN(Bytes pub, crypto::MarshalPublicKey(*node.GetPublic()));
  VTRY_ASSIGN(Bytes sig, node.Sign(SignedMessage(certKeySPKI)));
  return Extension{std::string(kSignedKeyOID), false, MarshalSignedKey({std::move(pub), std::move(sig)})};
}

Result<CertificateAndKey> NewCertificate(const crypto::PrivKey& node, const CertificateOptions& opts) {
  VTRY_ASSIGN(X509Key key, NewP256Key());
  VTRY_ASSIGN(Crt crt, CertificateTemplate(key.get(), opts));
  VTRY_ASSIGN(Bytes spki, SPKIOfCertificate(crt.get()));
  VTRY_ASSIGN(Extension ext, GenerateSignedExtension(node, spki));
  // From here the options bend the correct extension. The trailer is appended after any
  // replacement value, so it follows whichever value is in use, and OmitSignedKey drops the result
  // altogether.
  ext.Critical = opts.SignedKeyCritical;
  if (opts.SignedKeyValue) ext.Value = *opts.SignedKeyValue;
  ext.Value.insert(ext.Value.end(), opts.SignedKeyTrailer.begin(), opts.SignedKeyTrailer.end());
  if (!opts.OmitSignedKey) VTRY(AddExtension(crt.get(), ext));
  for (const Extension& extra : opts.Extra) VTRY(AddExtension(crt.get(), extra));
  // Passing the same certificate as subject and issuer makes it self-signed. Any field or
  // extension changed after this call would no longer be covered by the signature.
  if (int r = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0); r < 0) {
    return gnutlsError("x509: failed to sign the certificate", r);
  }
  CertificateAndKey out;
  OwnedDatum der, keyDer;
  if (int r = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der.d); r < 0) {
    return gnutlsError("x509: failed to encode the certificate", r);
  }
  if (int r = gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_DER, &keyDer.d); r < 0) {
    return gnutlsError("failed to encode the certificate key", r);
  }
  out.Certificate = der.bytes();
  out.Key = keyDer.bytes();
  return out;
}

// Parses the whole chain before counting it. Two certificates of which the second is malformed
// give a parse error, two valid ones give the count error, and so does an empty chain.
Result<crypto::PubKeyPtr> PubKeyFromCertChain(std::span<const std::vector<uint8_t>> chain) {
  std::vector<Crt> parsed;
  for (const auto& der : chain) {
    VTRY_ASSIGN(Crt crt, ParseCertificate(der));
    parsed.push_back(std::move(crt));
  }
  if (parsed.size() != 1) return Error::New("expected one certificates in the chain");
  // The raw bytes go along with the parsed handle because the checks parse a second copy from them
  // and cut out the signed part.
  return PubKeyFromCertificate(parsed[0].get(), chain[0]);
}

}  // namespace p2p::libp2ptls
