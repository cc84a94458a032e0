/*
 * Turns a handler's error or JSON body into the reply sent to the client. Checks run from the
 * outside in: the error, then the body's shape, then its status, and the first that fails settles
 * the reply. A successful body is parsed and written again rather than copied, which is what sorts
 * its keys and makes it compact.
 */
#include "internal/network/web/api_template.h"

#include "model/codec.h"
#include "model/management.h"

namespace vantle::util {
namespace {

constexpr int kStatusOK = 200;
constexpr int kStatusServiceUnavailable = 503;
constexpr std::string_view kUnmarshalError = "json.Unmarshal Error";

APIReply ErrorReply(int status_code, std::string message, std::string code = "") {
  APIReply r;
  r.status_code = status_code;
  r.body = model::ToJson(model::ErrorMsg{false, std::move(message), std::move(code)});
  return r;
}

// Gives "" for any other kind, so an err_code of 5 becomes an empty code instead of failing the
// reply.
std::string TextOf(const model::codec::Value& v) {
  return v.kind() == model::codec::Value::Kind::kString ? std::string(v.AsString()) : "";
}

}  // namespace

APIReply APITemplate(const Error& err, std::string_view body) {
  using Kind = model::codec::Value::Kind;
  // Tested before the body is parsed, so a body that came along with an error is ignored.
  if (err) return ErrorReply(kStatusServiceUnavailable, err.Message());

  auto doc = model::codec::Document::Parse(body);
  if (!doc.ok() || doc->root().kind() != Kind::kObject) {
    return ErrorReply(kStatusServiceUnavailable, std::string(kUnmarshalError));
  }
  const model::codec::Value root = doc->root();
  const model::codec::Value status = root.Find("status");
  if (status.kind() != Kind::kBool) {
    return ErrorReply(kStatusServiceUnavailable, std::string(kUnmarshalError));
  }
  if (!status.AsBool()) {
    return ErrorReply(kStatusOK, TextOf(root.Find("err_message")), TextOf(root.Find("err_code")));
  }
  model::codec::Writer w;
  if (!model::codec::WriteValue(w, root).ok()) {
    return ErrorReply(kStatusServiceUnavailable, std::string(kUnmarshalError));
  }
  APIReply r;
  r.body = w.Take();
  return r;
}

}  // namespace vantle::util
