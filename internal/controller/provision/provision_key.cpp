#include "internal/controller/provision/provision_key.h"

#include "model/codec.h"
#include "model/json.h"
#include "p2pstack/multiformats/multibase.h"

namespace vantle::provision {

// Outside the anonymous namespace: the codec's hooks of a record are found by
// argument-dependent lookup, and an internal record's unused encode hook would warn.
struct encodedProvisionKeyPayload {
  std::string ProvisionKey;
  std::vector<std::string> RelayAddresses;
};
VANTLE_JSON_DECLARE(encodedProvisionKeyPayload);
VANTLE_JSON_FIELDS(encodedProvisionKeyPayload, Field("provision_key", &encodedProvisionKeyPayload::ProvisionKey),
                   Field("relay_addresses", &encodedProvisionKeyPayload::RelayAddresses))

namespace {

// The order in which the alphabets are tried.
constexpr p2p::multibase::Encoding kAlphabets[] = {
    p2p::multibase::Encoding::Base64pad,
    p2p::multibase::Encoding::Base64,
    p2p::multibase::Encoding::Base64urlPad,
    p2p::multibase::Encoding::Base64url,
};

}  // namespace

std::optional<ProvisionKeyPayload> decodeProvisionKeyPayload(std::string_view key) {
  for (const auto alphabet : kAlphabets) {
    auto raw = p2p::multibase::DecodeRaw(alphabet, key);
    if (!raw) continue;
    auto payload = model::ParseJson<encodedProvisionKeyPayload>(
        std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    if (!payload) continue;
    if (payload->ProvisionKey.empty()) return std::nullopt;
    return ProvisionKeyPayload{std::move(payload->ProvisionKey), std::move(payload->RelayAddresses)};
  }
  return std::nullopt;
}

std::string ProvisionController(std::string_view key) {
  if (auto payload = decodeProvisionKeyPayload(key)) return payload->Controller;
  return std::string(key);
}

}  // namespace vantle::provision
