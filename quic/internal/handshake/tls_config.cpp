#include "quic/internal/handshake/tls_config.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <list>
#include <mutex>
#include <unordered_map>

#include "quic/internal/handshake/session_ticket.h"
#include "quic/internal/handshake/verified_chains.h"

namespace quic::handshake {

using vantle::util::Errorf;

vantle::util::Error gnutlsError(std::string_view what, int code) {
  return Errorf("{}: {}", what, gnutls_strerror(code));
}

namespace {

gnutls_datum_t datum(std::span<const uint8_t> b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

class lruClientSessionCache final : public ClientSessionCache {
 public:
  explicit lruClientSessionCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::optional<ClientSessionState> Get(const std::string& key) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void Put(const std::string& key, ClientSessionState state) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(state);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(state));
    index_[key] = order_.begin();
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  using Item = std::pair<std::string, ClientSessionState>;
  std::mutex mu_;
  size_t capacity_;
  std::list<Item> order_;  // most recent first
  std::unordered_map<std::string, std::list<Item>::iterator> index_;
};

}  // namespace

vantle::util::Result<std::shared_ptr<Credentials>> Credentials::New() {
  gnutls_certificate_credentials_t c = nullptr;
  if (int r = gnutls_certificate_allocate_credentials(&c); r < 0) return gnutlsError("failed to allocate credentials", r);
  return std::shared_ptr<Credentials>(new Credentials(c));
}

std::shared_ptr<Credentials> Credentials::Adopt(gnutls_certificate_credentials_st* native) {
  return std::shared_ptr<Credentials>(new Credentials(native));
}

Credentials::Credentials(gnutls_certificate_credentials_st* c) : cred_(c), verified_(std::make_unique<VerifiedChains>()) {}

Credentials::~Credentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

vantle::util::Status Credentials::SetCertificate(std::span<const std::vector<uint8_t>> chainDER,
                                                 std::span<const uint8_t> keyDER) {
  if (chainDER.empty()) return vantle::util::Error::New("failed to set certificate: empty chain");
  std::vector<gnutls_x509_crt_t> crts;
  gnutls_x509_privkey_t key = nullptr;
  auto cleanup = [&] {
    for (auto c : crts) gnutls_x509_crt_deinit(c);
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
  };
  for (const auto& der : chainDER) {
    gnutls_x509_crt_t c = nullptr;
    gnutls_datum_t d = datum(der);
    if (int r = gnutls_x509_crt_init(&c); r < 0) {
      cleanup();
      return gnutlsError("failed to set certificate", r);
    }
    crts.push_back(c);
    if (int r = gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER); r < 0) {
      cleanup();
      return gnutlsError("failed to parse certificate", r);
    }
  }
  gnutls_datum_t k = datum(keyDER);
  int r = gnutls_x509_privkey_init(&key);
  if (r >= 0) r = gnutls_x509_privkey_import2(key, &k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (r < 0) {
    cleanup();
    return gnutlsError("failed to parse private key", r);
  }
  r = gnutls_certificate_set_x509_key(cred_, crts.data(), static_cast<int>(crts.size()), key);
  cleanup();  // the credential keeps its own copies
  if (r < 0) return gnutlsError("failed to set certificate", r);
  return {};
}

vantle::util::Status Credentials::AddTrustedCA(std::span<const uint8_t> der) {
  gnutls_datum_t d = datum(der);
  int r = gnutls_certificate_set_x509_trust_mem(cred_, &d, GNUTLS_X509_FMT_DER);
  verified_->Clear();  // other anchors, other outcomes
  if (r < 0) return gnutlsError("failed to add trust anchor", r);
  return {};
}

vantle::util::Status Credentials::AddSystemTrust() {
  int r = gnutls_certificate_set_x509_system_trust(cred_);
  verified_->Clear();
  if (r < 0) return gnutlsError("failed to load the system trust anchors", r);
  return {};
}

std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity) {
  return std::make_shared<lruClientSessionCache>(capacity);
}

TLSConfig::TLSConfig() : serverSessions(std::make_shared<ServerSessions>()) {}

}  // namespace quic::handshake
