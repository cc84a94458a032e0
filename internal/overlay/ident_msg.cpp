/*
 * Turns an identification message into one line of JSON and back, with its binary data carried as
 * padded base64 text. Writing does not fail; reading returns an error for bad JSON or a field of
 * the wrong type.
 */
#include "internal/overlay/ident_msg.h"

#include <nlohmann/json.hpp>

#include "p2pstack/multiformats/multibase.h"

namespace vantle::overlay {

std::string MarshalIdentMsg(const IdentMsg& m) {
  nlohmann::ordered_json j;
  j["type"] = m.Type;
  if (m.Data.empty()) {
    j["data"] = nullptr;
  } else {
    auto b64 = p2p::multibase::EncodeRaw(
        p2p::multibase::Encoding::Base64pad,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.Data.data()), m.Data.size()));
    j["data"] = b64.value_or("");
  }
  j["error"] = m.Error;
  // Bytes that are not valid UTF-8 in the type or error text are replaced; by default dump would
  // throw on them.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

util::Result<IdentMsg> UnmarshalIdentMsg(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return util::Error::New("invalid identification reply: not JSON");
  if (!j.is_object()) return util::Error::New("identification reply is not an object");
  IdentMsg m;
  auto text_of = [&](const char* key, std::string& out) -> util::Status {
    auto it = j.find(key);
    // An absent or null field leaves the output empty, which also reads back the null written for
    // empty data.
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return util::Errorf("invalid identification reply: {} is not a text", key);
    out = it->get<std::string>();
    return {};
  };
  VTRY(text_of("type", m.Type));
  VTRY(text_of("error", m.Error));
  std::string data;
  VTRY(text_of("data", data));
  if (!data.empty()) {
    auto raw = p2p::multibase::DecodeRaw(p2p::multibase::Encoding::Base64pad, data);
    if (!raw.ok()) return util::Errorf("invalid identification reply: data: {}", raw.error());
    m.Data.assign(raw->begin(), raw->end());
  }
  return m;
}

}  // namespace vantle::overlay
