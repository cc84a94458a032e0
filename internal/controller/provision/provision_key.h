// The provision key a user configures: either the controller's peer ID text, or the
// base64 text (standard or URL-safe alphabet, padded or not) of a JSON object
// {"provision_key": controller peer ID, "relay_addresses": [multiaddress, ...]}.
//
// The key is a secret: nothing here logs it. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::provision {

struct ProvisionKeyPayload {
  std::string Controller;           // "provision_key"
  std::vector<std::string> Relays;  // "relay_addresses"
};

// The payload of the first alphabet that decodes `key` into a parsable object; none
// when no alphabet does, or when that object names no controller.
std::optional<ProvisionKeyPayload> decodeProvisionKeyPayload(std::string_view key);

// The controller a key names: its payload's, else the whole key; "" for no key.
std::string ProvisionController(std::string_view key);

}  // namespace vantle::provision
