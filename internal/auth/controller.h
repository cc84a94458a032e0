// The controller's web service as the account sees it: its base URL and the six
// requests (registration, login, forgotten password, password change, device list,
// device removal), each one exchange of JSON over HTTPS on the host network.
//
// Every request is made by a new host client (TLS 1.3, the system's roots unless a
// root is given, no redirects) with a limit of 10 s for the whole exchange and a reply
// body of at most 1 MiB; every request sends "Accept: application/json", those with a
// body also "Content-Type: application/json".
//
// The reply readers (ParseStatusReply, ParseDeviceList, SessionToken) are the parsers
// of what the controller sends and never fail on any input other than with an error.
//
// Thread safety: a Controller is immutable; any thread may use it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/network/web/http_client.h"
#include "util/result.h"

namespace vantle::auth {

inline constexpr std::string_view kControllerURLEnv = "VANTLE_AGENT_CONTROLLER_URL";
inline constexpr std::string_view kSessionCookie = "controller_jwt_token";
inline constexpr std::chrono::seconds kControllerRequestTimeout{10};
inline constexpr std::size_t kControllerReplyLimit = 1u << 20;

// The environment variable trimmed of white space and of every trailing "/", else the
// build's default (empty unless the build sets one).
std::string ControllerBaseURL();

// The failure of one controller login: its text is the cause's, and it tells whether
// trying again may help (the controller could not be reached or answered garbage).
class ControllerLoginError final : public util::ErrorPayload {
 public:
  ControllerLoginError(util::Error cause, bool retryable) : cause_{std::move(cause)}, retryable_(retryable) {}
  std::string Message() const override { return cause_[0].Message(); }
  const std::vector<util::Error>* Causes() const override { return &cause_; }
  bool retryable() const { return retryable_; }

 private:
  std::vector<util::Error> cause_;
  bool retryable_;
};
bool IsRetryable(const util::Error& err);

// `status` and `err_message` of a reply body; `status` false when absent.
struct StatusReply {
  bool status = false;
  std::string err_message;
};
// Fails when the body is not a JSON object or a key has the wrong type.
util::Result<StatusReply> ParseStatusReply(std::string_view body);

struct Device {
  std::string sn;
  std::int64_t id = 0;
};
struct DeviceListReply {
  StatusReply reply;
  std::vector<Device> devices;
};
util::Result<DeviceListReply> ParseDeviceList(std::string_view body);

// The value of the first "controller_jwt_token" cookie among the Set-Cookie headers;
// "" when there is none.
std::string SessionToken(const std::vector<util::HTTPHeader>& headers);

class Controller {
 public:
  // `base_url` as ControllerBaseURL() gives it; `root_ca_pem` empty: the system roots.
  Controller(std::string base_url, std::string root_ca_pem = {});

  // Every request fails with "no controller URL configured" when the base URL is empty.
  util::Status Register(const std::string& email) const;
  // One login: the token, or a ControllerLoginError.
  util::Result<std::string> Login(const std::string& account, const std::string& password) const;
  util::Status ForgotPassword(const std::string& account) const;
  util::Status ChangePassword(const std::string& token, const std::string& current,
                              const std::string& next) const;
  util::Result<std::vector<Device>> DeviceList(const std::string& token) const;
  util::Status DeleteDevice(const std::string& token, std::int64_t id) const;

 private:
  util::Result<util::HTTPResponse> Send(const std::string& method, const std::string& path,
                                        const std::string& body, const std::string& token) const;

  std::string base_url_;
  std::string root_ca_pem_;
};

}  // namespace vantle::auth
