/*
 * Speaks the controller's HTTP API: an operation builds a JSON body where it needs one, sends a
 * single request through Send and turns the reply into a value or an error. Replies pass through
 * ParseObject and ReadStatus, so the operations agree on what a malformed one is. Login hands back
 * the session token, which the caller passes to the calls that need it; nothing is remembered
 * between calls. Nothing is retried here either: Login only marks its errors, and IsRetryable lets
 * the caller decide.
 */
#include "internal/auth/controller.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <strings.h>

namespace vantle::auth {
namespace {

using nlohmann::json;

#ifndef VANTLE_CONTROLLER_URL
// Used when the environment variable yields no URL; a build may define it beforehand.
#define VANTLE_CONTROLLER_URL ""
#endif

constexpr std::string_view kRegistrationPath = "/api/v1/customer/registrations";
constexpr std::string_view kLoginPath = "/api/v1/settings/account/login";
constexpr std::string_view kForgotPasswordPath = "/api/v1/settings/account/forgotPassword";
constexpr std::string_view kChangePasswordPath = "/api/v1/settings/account/changePassword";
constexpr std::string_view kDeviceListPath = "/api/v1/inventory/list?model=VantleAgent";
constexpr std::string_view kDeleteDevicePath = "/api/v1/inventory/delete";
// Start of HTTP's server error range. Only Login looks at the status code; the other operations go
// by the reply's body.
constexpr int kFirstServerError = 500;

// The API paths begin with a slash, so trailing ones are removed here to avoid a double slash when
// the two are joined.
std::string TrimURL(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // A non-blank character is known to exist by now, so the search from the end succeeds. For "
  // a//  " b is 2 and the last hit 4, which gives length 3 and "a//"; the loop then leaves "a".
  s = s.substr(b, s.find_last_not_of(kSpace) - b + 1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

util::Result<json> ParseObject(std::string_view body) {
  // The final false turns parse exceptions off; bad input gives a discarded value instead, tested
  // next.
  json j = json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) return util::Error::New("invalid JSON");
  if (!j.is_object()) return util::Error::New("not a JSON object");
  return j;
}

// A missing or null field keeps the default of StatusReply, while a field of the wrong type fails
// the whole reply, even if the other one is fine.
util::Result<StatusReply> ReadStatus(const json& j) {
  StatusReply r;
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return util::Error::New("status: not a boolean");
    r.status = it->get<bool>();
  }
  if (auto it = j.find("err_message"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return util::Error::New("err_message: not a string");
    r.err_message = it->get<std::string>();
  }
  return r;
}

// The reply's failure: its own message, else `fallback`.
util::Error Refused(const StatusReply& r, std::string_view fallback) {
  return util::Error::New(r.err_message.empty() ? std::string(fallback) : r.err_message);
}

// dump() throws on strings that are not valid UTF-8, which a typed password or address may
// contain. Catching it here keeps the exception from leaving the operations, which report through
// results.
util::Result<std::string> Marshal(const json& j, std::string_view what) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return util::Errorf("failed to marshal {} request: {}", what, util::Error::New(e.what()));
  }
}

util::Error LoginFailure(util::Error cause, bool retryable) {
  return util::MakeError<ControllerLoginError>(std::move(cause), retryable);
}

// Strips blanks and tabs only. The result points into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The environment wins over the built-in URL and is read on each call. A variable holding only
// blanks or slashes trims to nothing and counts as unset.
std::string ControllerBaseURL() {
  const char* env = std::getenv(std::string(kControllerURLEnv).c_str());
  std::string url = env ? TrimURL(env) : std::string();
  if (url.empty()) url = TrimURL(VANTLE_CONTROLLER_URL);
  return url;
}

// Errors of any other type, such as those from Register, find no ControllerLoginError and count as
// not retryable.
bool IsRetryable(const util::Error& err) {
  const auto* e = err.As<ControllerLoginError>();
  return e && e->retryable();
}

util::Result<StatusReply> ParseStatusReply(std::string_view body) {
  VTRY_ASSIGN(json j, ParseObject(body));
  return ReadStatus(j);
}

// All or nothing: one malformed entry fails the whole list, so a caller never works with part of
// an inventory.
util::Result<DeviceListReply> ParseDeviceList(std::string_view body) {
  VTRY_ASSIGN(json j, ParseObject(body));
  DeviceListReply out;
  VTRY_ASSIGN(out.reply, ReadStatus(j));
  auto it = j.find("deviceList");
  // Not an error at this level, because a refusal may come without a list; its status and message
  // still have to reach DeviceList.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return util::Error::New("deviceList: not an array");
  for (const json& d : *it) {
    if (!d.is_object()) return util::Error::New("deviceList: an entry is not an object");
    Device dev;
    if (auto sn = d.find("sn"); sn != d.end() && !sn->is_null()) {
      if (!sn->is_string()) return util::Error::New("deviceList: sn is not a string");
      dev.sn = sn->get<std::string>();
    }
    if (auto id = d.find("id"); id != d.end() && !id->is_null()) {
      // Accepts 17 but neither 17.0 nor "17", since the id is sent back in the delete request as
      // an integer.
      if (!id->is_number_integer()) return util::Error::New("deviceList: id is not an integer");
      dev.id = id->get<std::int64_t>();
    }
    out.devices.push_back(std::move(dev));
  }
  return out;
}

// The first cookie of the right name wins, and an empty string means there was none. Header names
// are compared without regard to case, the cookie's name exactly.
std::string SessionToken(const std::vector<util::HTTPHeader>& headers) {
  for (const auto& h : headers) {
    if (::strcasecmp(h.name.c_str(), "Set-Cookie") != 0) continue;
    std::string_view v = h.value;
    // Cuts off the attributes: "controller_jwt_token=tok-1; Path=/" becomes
    // "controller_jwt_token=tok-1". Without a semicolon find gives npos and the whole value is
    // kept.
    v = v.substr(0, v.find(';'));
    // Splits at the first equals sign, so any further ones remain part of the token.
    const std::size_t eq = v.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimSpace(v.substr(0, eq)) != kSessionCookie) continue;
    std::string_view value = TrimSpace(v.substr(eq + 1));
    // The length test keeps a lone quote, which is both front and back, from being taken for a
    // pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

Controller::Controller(std::string base_url, std::string root_ca_pem)
    : base_url_(std::move(base_url)), root_ca_pem_(std::move(root_ca_pem)) {}

// Makes one attempt with a new client and returns the response whatever its status code; judging
// it is left to the caller.
util::Result<util::HTTPResponse> Controller::Send(const std::string& method, const std::string& path,
                                                  const std::string& body, const std::string& token) const {
  util::HTTPRequest req;
  req.method = method;
  req.url = base_url_ + path;
  req.body = body;
  req.headers.push_back({"Accept", "application/json"});
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  // The token travels in a header named like the cookie, not in a Cookie header, and is left out
  // when empty.
  if (!token.empty()) req.headers.push_back({std::string(kSessionCookie), token});
  util::HTTPClientOptions opts;
  opts.root_ca_pem = root_ca_pem_;
  opts.max_body_bytes = kControllerReplyLimit;
  return util::NewHostHTTPClient(kControllerRequestTimeout, opts)->Do(req);
}

util::Status Controller::Register(const std::string& email) const {
  if (base_url_.empty()) return util::Error::New("no controller URL configured");
  VTRY_ASSIGN(std::string body, Marshal(json{{"mode", "personal"}, {"contactEmail", email}}, "registration"));
  auto resp = Send("POST", std::string(kRegistrationPath), body, "");
  if (!resp) return util::Errorf("failed to send registration request: {}", resp.error());
  auto r = ParseStatusReply(resp->body);
  if (!r) return util::Errorf("failed to parse registration response: {}", r.error());
  if (!r->status) return Refused(*r, "registration failed");
  return {};
}

// Decides what is worth another attempt. Transport errors, server errors and unreadable replies
// may pass, so they are retryable; a missing URL, an unencodable body and a clear refusal would
// only repeat.
util::Result<std::string> Controller::Login(const std::string& account, const std::string& password) const {
  if (base_url_.empty()) return LoginFailure(util::Error::New("no controller URL configured"), false);
  auto body = Marshal(json{{"account", account}, {"password", password}, {"provisionKey", ""}}, "login");
  if (!body) return LoginFailure(body.error(), false);
  auto resp = Send("POST", std::string(kLoginPath), *body, "");
  if (!resp) return LoginFailure(util::Errorf("failed to send login request: {}", resp.error()), true);
  // Tested before the body is parsed, so a 502 with an HTML page is reported by its code. Codes
  // below 500 go on to the body, where a 401 with status false becomes a refusal.
  if (resp->status_code >= kFirstServerError) {
    return LoginFailure(util::Errorf("controller returned status {}", resp->status_code), true);
  }
  auto r = ParseStatusReply(resp->body);
  if (!r) return LoginFailure(util::Errorf("failed to parse login response: {}", r.error()), true);
  if (!r->status) return LoginFailure(Refused(*r, "login failed"), false);
  // A successful reply without the cookie gives an empty token, not an error.
  return SessionToken(resp->headers);
}

util::Status Controller::ForgotPassword(const std::string& account) const {
  if (base_url_.empty()) return util::Error::New("no controller URL configured");
  VTRY_ASSIGN(std::string body, Marshal(json{{"account", account}}, "forgot password"));
  auto resp = Send("POST", std::string(kForgotPasswordPath), body, "");
  if (!resp) return util::Errorf("failed to send forgot password request: {}", resp.error());
  auto r = ParseStatusReply(resp->body);
  if (!r) return util::Errorf("failed to parse forgot password response: {}", r.error());
  // Goes by the message alone: an empty err_message is success, and status is not consulted.
  if (!r->err_message.empty()) return util::Error::New(r->err_message);
  return {};
}

util::Status Controller::ChangePassword(const std::string& token, const std::string& current,
                                        const std::string& next) const {
  if (base_url_.empty()) return util::Error::New("no controller URL configured");
  // `next` fills both the new and the confirmation field, so a mismatch typed by the user must be
  // caught before this call.
  VTRY_ASSIGN(std::string body,
              Marshal(json{{"currentPassword", current}, {"newPassword", next}, {"newConfirmPassword", next}},
                      "change password"));
  auto resp = Send("PATCH", std::string(kChangePasswordPath), body, token);
  if (!resp) return util::Errorf("failed to send change password request: {}", resp.error());
  auto r = ParseStatusReply(resp->body);
  if (!r) return util::Errorf("failed to parse change password response: {}", r.error());
  if (!r->status) return Refused(*r, "change password failed");
  return {};
}

util::Result<std::vector<Device>> Controller::DeviceList(const std::string& token) const {
  if (base_url_.empty()) return util::Error::New("no controller URL configured");
  auto resp = Send("GET", std::string(kDeviceListPath), "", token);
  if (!resp) return util::Errorf("failed to send leave controller request: {}", resp.error());
  auto r = ParseDeviceList(resp->body);
  if (!r) return util::Errorf("failed to parse inventory list response: {}", r.error());
  if (!r->reply.status) return Refused(r->reply, "inventory list request failed");
  // Comes after the status test, so a refusal keeps its own message. A successful result therefore
  // holds at least one device.
  if (r->devices.empty()) return util::Error::New("no device found in controller");
  return std::move(r->devices);
}

// `id` is the controller's number for the device, as found in DeviceList, not its serial number.
util::Status Controller::DeleteDevice(const std::string& token, std::int64_t id) const {
  if (base_url_.empty()) return util::Error::New("no controller URL configured");
  VTRY_ASSIGN(std::string body, Marshal(json{{"id", id}}, "delete device"));
  auto resp = Send("DELETE", std::string(kDeleteDevicePath), body, token);
  if (!resp) return util::Errorf("failed to send delete device request: {}", resp.error());
  auto r = ParseStatusReply(resp->body);
  if (!r) return util::Errorf("failed to parse delete device response: {}", r.error());
  if (!r->status) return Refused(*r, "delete device failed");
  return {};
}

}  // namespace vantle::auth
