// The one rule by which every management handler turns its result into an HTTP reply,
// and the JSON encoding of handler results.
//
// APITemplate builds the reply value; the management web server writes it. Both
// functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "model/json.h"

namespace vantle::util {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

struct APIReply {
  int status_code = 200;
  std::string content_type{kJSONContentType};
  std::string body;  // compact JSON, no trailing newline
};

// - `err` set: 503 with ErrorMsg {status false, err_message = the error's text}.
// - `body` not a JSON object, or without a boolean "status": 503 with err_message
//   "json.Unmarshal Error".
// - "status" true: 200 with the object re-encoded: keys sorted, integers exact, texts
//   escaped as in InterfaceConvertToBytes.
// - "status" false: 200 with ErrorMsg {status false, err_message and err_code of the
//   body (each "" when missing or not text; err_code left out when empty)}; every other
//   key is dropped.
APIReply APITemplate(const Error& err, std::string_view body);

// The JSON text of a record as a stream encoder writes it: compact, "<", ">" and "&"
// escaped, followed by one newline.
template <class T>
std::string InterfaceConvertToBytes(const T& v) {
  std::string s = model::ToJson(v);
  s += '\n';
  return s;
}

}  // namespace vantle::util
