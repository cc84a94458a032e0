// The controller account of this agent: registration, login (with retry), login
// status, password change, forgotten password and logout, with the account kept in
// the profile's database (table "auth_account", its password sealed).
//
// The daemon logs in again with the stored account whenever it needs the controller's
// session token; the token is never stored.
//
// The logout switches the service off through the toggle slot, which the daemon's
// start-up fills with its synchronous service toggle (SetServiceToggle); while the slot
// is empty a logout fails before anything local changes. The data plane's link-status
// reset of the logout goes through a second slot (SetDataPlaneReset), which does
// nothing while empty.
//
// Thread safety: the operations take no lock of their own and may run on any thread;
// each controller request blocks its caller for at most 10 s. Fill the slots at start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"

namespace vantle::auth {

inline constexpr std::string_view kErrCodeUnreachable = "controller_unreachable";
inline constexpr std::string_view kErrCodeInvalidCredentials = "invalid_stored_credentials";
inline constexpr int kLoginAttempts = 3;
inline constexpr std::chrono::seconds kLoginRetryDelay{2};
inline constexpr std::chrono::seconds kLoginRetryWindow{30};

// The synchronous service toggle: (enable, enable_on_boot, init) -> error.
using ServiceToggleFunc = std::function<util::Status(bool enable, bool enable_on_boot, bool init)>;
void SetServiceToggle(ServiceToggleFunc fn);
// Empties the data plane's link-status map (when a data plane exists) and signals its
// status push without waiting.
void SetDataPlaneReset(std::function<void()> fn);

struct AccountOptions {
  std::string base_url;     // empty: ControllerBaseURL() at each operation
  std::string root_ca_pem;  // empty: the system's roots
  std::string key_dir;      // directory of the sealing key; empty: the support directory
  util::Clock* clock = nullptr;                  // null: the system clock
  std::function<void(util::Duration)> sleep;     // null: sleeps the thread
  ServiceToggleFunc toggle;                      // null: the slot
  std::function<void()> data_plane_reset;        // null: the slot
};

struct LoginResult {
  std::string username;
  bool status = false;
  std::string err_code;
  std::string err_message;
};

struct LoginStatusResult {
  bool is_login = false;
  bool status = true;
  std::string err_code;
  std::string err_message;
};

class Account {
 public:
  explicit Account(AccountOptions options = {});

  util::Status Registration(const std::string& email) const;
  // On failure the error's text is err_message.
  util::Result<LoginResult> Login(const std::string& username, const std::string& password) const;
  LoginStatusResult LoginStatus() const;
  util::Status Logout() const;
  util::Status EditAccount(const std::string& current, const std::string& next, const std::string& confirm) const;
  util::Status ForgotPassword(const std::string& account) const;
  util::Result<std::string> GetControllerToken() const;

  // The error code of a failed Login ("" for other errors).
  static std::string ErrCode(const util::Error& login_error);

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The daemon's account (the system clock, the slots, the support directory's key).
Account DefaultAccount();
// Replaces the daemon's account's options (tests; before any request is served).
void SetDefaultAccountOptions(AccountOptions options);

}  // namespace vantle::auth
