// The controller's replies (status bodies, device lists, Set-Cookie headers) and the
// opener of a stored sealed password: any input gives a value or an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/auth/controller.h"
#include "internal/auth/seal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)vantle::auth::ParseStatusReply(input);
  (void)vantle::auth::ParseDeviceList(input);

  // The input as header lines, one Set-Cookie header each.
  std::vector<vantle::util::HTTPHeader> headers;
  std::size_t pos = 0;
  while (pos <= input.size() && headers.size() < 64) {
    std::size_t end = input.find('\n', pos);
    if (end == std::string::npos) end = input.size();
    headers.push_back({"Set-Cookie", input.substr(pos, end - pos)});
    pos = end + 1;
  }
  (void)vantle::auth::SessionToken(headers);

  static const std::vector<std::uint8_t> key(vantle::auth::kSealKeySize, 0x5a);
  auto opened = vantle::auth::Decrypt(input, key);
  if (opened.ok()) {
    // Only a value sealed under this key opens; sealing it again must open the same.
    auto again = vantle::auth::Encrypt(*opened, key);
    if (!again.ok() || *vantle::auth::Decrypt(*again, key) != *opened) __builtin_trap();
  }
  return 0;
}
