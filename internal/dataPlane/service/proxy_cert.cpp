// The HTTPS proxy's self-signed certificate for the tunnel address.
#include "internal/dataPlane/service/proxy.h"
#include "internal/network/web/self_signed_cert.h"

namespace vantle::dataplane::service {

util::Result<ProxyCertificate> generateProxyCertificate(std::string_view host) {
  VTRY_ASSIGN(auto made, network::web::MakeSelfSignedCertificate({.host = std::string(host)}));
  return ProxyCertificate{std::move(made.certificate_pem), std::move(made.private_key_pem)};
}

}  // namespace vantle::dataplane::service
