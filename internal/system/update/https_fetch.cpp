/*
 * Fetches an address over https and follows redirects itself, so that the scheme is checked again
 * at each step. GetHTTPS streams an answer through two callbacks that share one FetchResult: the
 * head callback notes the status and declared length, and the data callback uses them to send the
 * body to a writer or into memory. A redirect goes through Resolve and starts the loop again with
 * a new FetchResult; another answer is returned after its length has been compared.
 */
#include "internal/system/update/https_fetch.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal/system/update/update_constants.h"

namespace vantle::system::detail {
namespace {

constexpr std::size_t kMaxErrorBody = 64u << 10;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// "https://host[:port]" of an absolute address.
std::string Origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, path));
}

// `location` resolved against `base` (absolute, scheme-relative, absolute-path or
// relative-path references).
std::string Resolve(std::string_view base, std::string_view location) {
  if (location.find("://") != std::string_view::npos &&
      location.find("://") < location.find_first_of("/?#")) {
    return std::string(location);
  }
  if (location.substr(0, 2) == "//") return "https:" + std::string(location);
  if (!location.empty() && location[0] == '/') return Origin(base) + std::string(location);
  std::string_view dir = base.substr(0, base.find_first_of("?#"));
  const auto origin_len = Origin(base).size();
  const auto slash = dir.rfind('/');
  // Without a path the last slash belongs to "://" and lies inside the origin, so the location
  // goes under the root. Otherwise base path /a/b with location c gives /a/c.
  if (slash == std::string_view::npos || slash < origin_len) return Origin(base) + "/" + std::string(location);
  return std::string(dir.substr(0, slash + 1)) + std::string(location);
}

std::int64_t DeclaredLength(const util::HTTPResponse& head) {
  const std::string v = head.Header("Content-Length");
  std::int64_t n = -1;
  if (v.empty()) return -1;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text has to be one number from 0 up; "12x", "-5" or an overflowing value counts as
  // no declared length.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 0) return -1;
  return n;
}

}  // namespace

bool IsHTTPS(std::string_view url) { return Lower(url.substr(0, 8)) == "https://"; }

std::string LastPathElement(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const auto path = url.find('/', scheme_end + 3);
    // An address without a path has no last element, so the host is not taken for a file name.
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

util::Result<FetchResult> GetHTTPS(util::HTTPClient& client, const std::string& url,
                                   const BodyWriter& writer, std::size_t max_body) {
  std::string current = url;
  for (int hop = 0;; ++hop) {
    if (!IsHTTPS(current)) return util::Errorf("refusing an address that is not https: {}", current);
    FetchResult res;
    res.final_url = current;
    util::HTTPBodySink sink;
    sink.on_head = [&](const util::HTTPResponse& head) -> util::Status {
      res.status_code = head.status_code;
      res.declared = DeclaredLength(head);
      return {};
    };
    sink.on_data = [&](std::span<const std::uint8_t> piece) -> util::Status {
      const bool ok = res.status_code >= 200 && res.status_code <= 299;
      res.received += piece.size();
      // received already includes this piece. With a writer, max_body plays no part.
      if (ok && writer) return writer(piece, res.received, res.declared);
      const std::size_t limit = ok ? max_body : kMaxErrorBody;
      if (res.body.size() + piece.size() > limit) {
        if (ok) return util::Errorf("response body exceeds {} bytes", max_body);
        return {};  // an error page: its start is enough
      }
      res.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return {};
    };
    util::HTTPRequest req{"GET", current, {}, ""};
    util::Result<util::HTTPResponse> head = client.DoStreaming(req, sink);
    if (!head.ok()) return head.error();
    if (IsRedirect(head->status_code)) {
      const std::string location = head->Header("Location");
      if (location.empty()) return res;  // a redirect without a target is the answer
      // hop is the number of redirects already followed, so kMaxRedirects of them pass and the
      // next one fails.
      if (hop >= kMaxRedirects) return util::Errorf("stopped after {} redirects", kMaxRedirects);
      current = Resolve(current, location);
      continue;
    }
    if (res.declared >= 0 && res.status_code >= 200 && res.status_code <= 299 &&
        res.received != static_cast<std::uint64_t>(res.declared)) {
      return util::Errorf("received {} bytes of the {} declared", res.received, res.declared);
    }
    return res;
  }
}

}  // namespace vantle::system::detail
