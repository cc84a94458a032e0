#include "internal/dataPlane/cfg/store_util.h"

#include <openssl/evp.h>

#include "model/codec.h"

namespace vantle::dataplane::cfg::internal {

std::string Base64Encode(const std::string& bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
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
