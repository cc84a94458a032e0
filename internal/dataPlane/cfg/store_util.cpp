#include "internal/dataPlane/cfg/store_util.h"

#include <openssl/evp.h>

#include "model/codec.h"

namespace vantle::dataplane::cfg::internal {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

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
