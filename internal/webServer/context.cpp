/*
 * Carries one web request through its chain of handlers and answers their questions about headers,
 * query, parameters and client address. Run starts at the first handler, and Next walks on through
 * an index shared by nested calls. Reply, AbortWithStatus and Upgrade fill in the response and
 * then call Abort, so later handlers are skipped.
 */
#include "internal/webServer/context.h"

#include <strings.h>

#include <algorithm>

namespace vantle::webserver {
namespace {

constexpr std::string_view kTrustedProxy = "127.0.0.1";

// Sizes are compared first because strncasecmp is given only one length and the views need not end
// in a null.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query text decoding: '+' is a space, a bad escape stays as it is.
std::string DecodeQueryText(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Adding 2 to i skips the digits, and the loop itself
      // steps past the "%".
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first match wins, and the view points into the list, so it must not outlive a change to that
// header. An absent header and an empty one look the same.
std::string_view FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return {};
}

}  // namespace

std::string_view Request::HeaderValue(std::string_view name) const { return FindHeader(headers, name); }

std::string Request::QueryValue(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    std::size_t eq = pair.find('=');
    // The key is decoded before the comparison, so "a%62=1" is found under "ab". Without a "=",
    // the whole pair is the key and its value is empty.
    std::string key = DecodeQueryText(pair.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : DecodeQueryText(pair.substr(eq + 1));
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (SameName(k, name)) {
      // Replaces the value in place and keeps the name's first spelling.
      v = value;
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

std::string_view Response::HeaderValue(std::string_view name) const { return FindHeader(headers, name); }

void Context::Next() {
  while (!aborted_ && index_ < chain_.size()) {
    // The index moves before the call, so a handler that calls Next runs the rest of the chain
    // inside itself. With three handlers, if the first does so, the index is 3 on return and the
    // outer loop ends.
    const HandlerFunc& h = chain_[index_++];
    h(*this);
  }
}

void Context::Run() {
  index_ = 0;
  Next();
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

std::string Context::ClientIP() const {
  if (req.controller) return "controller";
  // Forwarding headers count only when the peer is the local proxy; other peers could write
  // anything in them.
  if (req.peer != kTrustedProxy) return req.peer;
  std::string_view xff = req.HeaderValue("X-Forwarded-For");
  // Proxies append to this list, so it is read from the right, past empty entries and the proxy's
  // own address. "a, b" followed by that address gives b.
  while (!xff.empty()) {
    std::size_t comma = xff.rfind(',');
    std::string_view entry = Trim(comma == std::string_view::npos ? xff : xff.substr(comma + 1));
    xff = comma == std::string_view::npos ? std::string_view() : xff.substr(0, comma);
    if (!entry.empty() && entry != kTrustedProxy) return std::string(entry);
  }
  std::string_view real = Trim(req.HeaderValue("X-Real-IP"));
  if (!real.empty()) return std::string(real);
  return req.peer;
}

void Context::Reply(int status, std::string content_type, std::string body) {
  resp.status = status;
  // An empty type leaves a Content-Type set earlier in place.
  if (!content_type.empty()) resp.SetHeader("Content-Type", content_type);
  resp.body = std::move(body);
  Abort();
}

void Context::AbortWithStatus(int status) {
  resp.status = status;
  Abort();
}

void WebSocket::ReadFramesAsync(std::function<void(std::string_view, bool text)> on_message,
                                std::function<void(const util::Error&)> on_end) {
  // Adapts the plain reader: each message is passed on marked as text.
  ReadAsync([fn = std::move(on_message)](std::string_view m) { fn(m, true); }, std::move(on_end));
}

util::Status WebSocket::WriteBinary(std::string_view, util::MonoTime) {
  return util::Error::New("websocket write: binary frames not supported");
}

bool Context::IsWebSocketUpgrade() const {
  std::string_view upgrade = req.HeaderValue("Upgrade");
  // The method must match exactly, while the header's case and outer blanks do not matter.
  return req.method == "GET" && SameName(Trim(upgrade), "websocket");
}

void Context::Upgrade(WebSocketHandler handler) {
  // The handler is only stored here, not called.
  upgrade_ = std::move(handler);
  resp.status = 101;
  Abort();
}

}  // namespace vantle::webserver
