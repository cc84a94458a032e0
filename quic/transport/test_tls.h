// Test helpers: TLS configurations with a self-signed certificate made at run time.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>
#include <vector>

#include "quic/internal/handshake/tls_config.h"

namespace quic::testing {

inline constexpr const char* kTestALPN = "vantle-transport-test";

struct testCert {
  std::vector<uint8_t> der, key;
};

// An ECDSA P-256 certificate for "localhost" and 127.0.0.1, valid for a day.
inline const testCert& TestCert() {
  static const testCert c = [] {
    testCert out;
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    const unsigned char serial[] = {7};
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 3600);
    gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 86400);
    gnutls_x509_crt_set_dn(crt, "CN=localhost", nullptr);
    gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET);
    const unsigned char ip[] = {127, 0, 0, 1};
    gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip, sizeof ip, GNUTLS_FSAN_APPEND);
    gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
    gnutls_x509_crt_set_key(crt, key);
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    gnutls_datum_t d;
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d);
    out.der.assign(d.data, d.data + d.size);
    gnutls_free(d.data);
    gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_DER, &d);
    out.key.assign(d.data, d.data + d.size);
    gnutls_free(d.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return out;
  }();
  return c;
}

inline std::shared_ptr<const handshake::TLSConfig> ServerTLS() {
  static const auto conf = [] {
    auto creds = handshake::Credentials::New();
    const std::vector<std::vector<uint8_t>> chain = {TestCert().der};
    (void)(*creds)->SetCertificate(chain, TestCert().key);
    auto c = std::make_shared<handshake::TLSConfig>();
    c->Certificates = *creds;
    c->NextProtos = {kTestALPN};
    return std::shared_ptr<const handshake::TLSConfig>(c);
  }();
  return conf;
}

// serverName empty: the dialer fills it in from the address.
inline std::shared_ptr<const handshake::TLSConfig> ClientTLS(const char* serverName = "localhost") {
  auto creds = handshake::Credentials::New();
  (void)(*creds)->AddTrustedCA(TestCert().der);
  auto c = std::make_shared<handshake::TLSConfig>();
  c->Certificates = *creds;
  c->NextProtos = {kTestALPN};
  c->ServerName = serverName;
  return c;
}

}  // namespace quic::testing
