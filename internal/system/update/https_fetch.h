// Internal: GET over https that follows redirects only to https addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "util/result.h"
#include "internal/network/web/http_client.h"

namespace vantle::system::detail {

struct FetchResult {
  int status_code = 0;
  std::string final_url;         // the address that answered (after redirects)
  std::int64_t declared = -1;    // Content-Length of the answer, -1 when none
  std::uint64_t received = 0;    // body bytes of the answer
  std::string body;              // the body, unless a writer took it
};

// Takes the body of a 2xx answer piece by piece; an error ends the request.
using BodyWriter = std::function<util::Status(std::span<const std::uint8_t> piece,
                                              std::uint64_t received, std::int64_t declared)>;

// GET `url` with `client`, following up to kMaxRedirects redirects, each of which must
// lead to https. A 2xx body goes to `writer` when given, else into `body` (more than
// `max_body` bytes fails). Other answers keep at most 64 KiB of their body. When the
// answer declared a length, the received length must equal it.
util::Result<FetchResult> GetHTTPS(util::HTTPClient& client, const std::string& url,
                                   const BodyWriter& writer, std::size_t max_body);

// True for an address whose scheme is https (any case).
bool IsHTTPS(std::string_view url);

// The last element of the address's path (query and fragment removed).
std::string LastPathElement(std::string_view url);

}  // namespace vantle::system::detail
