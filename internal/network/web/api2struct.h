// API2Struct: one controller request with its JSON reply decoded into a record.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"
#include "internal/network/web/http_client.h"
#include "model/json.h"

namespace vantle::util {

// The error of a reply whose status is not 200: its text is the reply body as it came.
class HTTPStatusError : public ErrorPayload {
 public:
  HTTPStatusError(int status_code, std::string body)
      : status_code_(status_code), body_(std::move(body)) {}
  std::string Message() const override { return body_; }
  int status_code() const { return status_code_; }

 private:
  int status_code_;
  std::string body_;
};

namespace detail {
// The reply body of a 200 reply; any other status gives an HTTPStatusError.
Result<std::string> API2Body(std::string_view method, std::string_view url,
                             std::string_view body, std::chrono::nanoseconds timeout);
}  // namespace detail

// Sends `body` (none when empty) with NewHTTPClient(timeout), adding no header of its
// own. A 200 reply's body is decoded into a T, an empty body giving the zero T; any
// other status fails with an HTTPStatusError. Transport, read and decoding failures
// are returned as they are (with the slot empty: ErrControlPlaneDown).
template <class T>
Result<T> API2Struct(std::string_view method, std::string_view url, std::string_view body,
                     std::chrono::nanoseconds timeout) {
  VTRY_ASSIGN(std::string text, detail::API2Body(method, url, body, timeout));
  T out{};
  if (text.empty()) return out;
  VTRY(model::FromJson(text, out));
  return out;
}

}  // namespace vantle::util
