/*
 * Converts strings holding raw bytes to base64 text and back through the model codec, leaving the
 * output untouched when decoding fails, and turns an empty peer ID into an error.
 */
#include "internal/dataPlane/cfg/store_util.h"

#include "model/codec.h"

namespace vantle::dataplane::cfg::internal {

std::string Base64Encode(const std::string& bytes) {
  return model::codec::EncodeBase64(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool Base64Decode(const std::string& text, std::string& out) {
  model::Bytes raw;
  if (!model::codec::DecodeBase64(text, raw)) return false;
  out.assign(raw.begin(), raw.end());
  return true;
}

util::Status RequirePeerID(const std::string& id) {
  if (id.empty()) return util::Error::New("peer ID must not be empty");
  return {};
}

}  // namespace vantle::dataplane::cfg::internal
