/*
 * Keeps the one controller account of this machine: checks its credentials with the controller,
 * stores the user name with an encrypted password, and undoes all of it on logout. No token is
 * stored; each operation that needs one decrypts the password and logs in again. `Account`
 * forwards to a constant, shared `Impl` holding the options, and process-wide slots supply the
 * service toggle, the data plane reset and the default account where the options give none.
 * Logging in as another user first runs a full logout of the stored one.
 */
#include "internal/auth/account.h"

#include <mutex>
#include <thread>

#include "internal/auth/controller.h"
#include "internal/auth/seal.h"
#include "internal/database/control_plane.h"
#include "internal/database/database.h"
#include "internal/database/tables.h"
#include "internal/logger/logger.h"
#include "model/controller_flags.h"

namespace vantle::auth {
namespace {

using database::AccountDB;

constexpr std::string_view kUnreachableMessage = "unable to reach the controller, please try again";
constexpr std::string_view kIncorrectMessage = "username or password is incorrect";
constexpr std::string_view kRejectedMessage = "stored credentials were rejected, please log in again";
// `Logout` looks for this text in the error from `LeaveController` to recognise a device the
// controller no longer lists. It must stay a part of the message built there.
constexpr std::string_view kMissingSNText = "device with SN";

// The tables of the account and of the data plane's settings that a logout removes;
// every other table (the control plane's own node among them) stays.
constexpr database::SqlText kLogoutDrops[] = {
    "DROP TABLE IF EXISTS auth_account",
    "DROP TABLE IF EXISTS control_plane_peer_cfg",
    "DROP TABLE IF EXISTS control_plane_secure_option_table",
    "DROP TABLE IF EXISTS dataplane_device_info",
    "DROP TABLE IF EXISTS dataplane_exit_node_mode",
    "DROP TABLE IF EXISTS dataplane_lan_subnet",
    "DROP TABLE IF EXISTS dataplane_lan_subnet_sharing",
    "DROP TABLE IF EXISTS dataplane_exit_node",
    "DROP TABLE IF EXISTS dataplane_route_subnet",
    "DROP TABLE IF EXISTS dataplane_route_to_exit",
    "DROP TABLE IF EXISTS dataplane_pending_task",
    "DROP TABLE IF EXISTS dataplane_cfg",
    "DROP TABLE IF EXISTS dataplane_peer_cfg",
    "DROP TABLE IF EXISTS dataplane_route_subnet_to_exit_table",
    "DROP TABLE IF EXISTS dataplane_daily_traffic",
    "DROP TABLE IF EXISTS dataplane_daily_traffic_history",
};

// Guards the two slots below; hold it for each access to them. The objects are allocated once and
// never freed, so they remain usable by code that still runs while the process exits.
std::mutex& SlotMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
ServiceToggleFunc& ToggleSlot() {
  static auto* fn = new ServiceToggleFunc;
  return *fn;
}
std::function<void()>& ResetSlot() {
  static auto* fn = new std::function<void()>;
  return *fn;
}

// A failed Login: its text is the message for the user, with the code beside it.
class LoginFailed final : public util::ErrorPayload {
 public:
  // The code travels inside the error, where `Account::ErrCode` finds it; the message alone is
  // what a user sees.
  LoginFailed(std::string code, std::string message) : code_(std::move(code)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
  std::string message_;
};

logger::Entry Log(std::string_view fn) { return logger::With({{"module", "auth"}, {"fn", std::string(fn)}}); }

// The stored account: "no account found" when there is none.
util::Result<AccountDB> StoredAccount() {
  auto db = database::Database();
  auto rec = database::First<AccountDB>(*db);
  if (!rec) {
    // Only a missing record gets this text; other database errors pass through unchanged.
    if (util::Is(rec.error(), database::ErrRecordNotFound)) return util::Error::New("no account found");
    return rec.error();
  }
  return rec;
}

}  // namespace

void SetServiceToggle(ServiceToggleFunc fn) {
  std::lock_guard lock(SlotMutex());
  ToggleSlot() = std::move(fn);
}

void SetDataPlaneReset(std::function<void()> fn) {
  std::lock_guard lock(SlotMutex());
  ResetSlot() = std::move(fn);
}

struct Account::Impl {
  AccountOptions o;

  // Built anew for each use, so the configured URL is read at the time of the call and not when
  // the account object was made.
  Controller controller() const { return Controller(o.base_url.empty() ? ControllerBaseURL() : o.base_url, o.root_ca_pem); }
  util::Clock& clock() const { return o.clock ? *o.clock : util::SystemClock(); }
  void Sleep(util::Duration d) const {
    if (o.sleep) {
      o.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }
  util::Result<std::vector<std::uint8_t>> Key() const { return LoadOrCreateSealKey(o.key_dir); }

  util::Status NeedURL() const {
    if (o.base_url.empty() && ControllerBaseURL().empty()) return util::Error::New("no controller URL configured");
    return {};
  }

  // Up to three attempts, 2 s apart, while the failure is retryable and the next
  // attempt still starts inside 30 s of the first.
  util::Result<std::string> LoginWithRetry(const std::string& user, const std::string& password) const {
    const Controller c = controller();
    const util::MonoTime deadline = clock().Now() + kLoginRetryWindow;
    for (int attempt = 1;; ++attempt) {
      auto token = c.Login(user, password);
      if (token) return token;
      // The third failure returns at once, without a last sleep. The window limits when an attempt
      // may start, not how long it runs: after a failure at 27 s the next starts at 29 s, but
      // after one at 28 s it would start at 30 s, so the error is returned.
      if (!IsRetryable(token.error()) || attempt >= kLoginAttempts ||
          clock().Now() + kLoginRetryDelay >= deadline) {
        return token.error();
      }
      Log("login_controller")
          .WithField({"error", token.error()})
          .Warnf("Login attempt {}/{} failed; retrying in {}", attempt, kLoginAttempts, "2s");
      Sleep(kLoginRetryDelay);
    }
  }

  util::Result<std::string> OpenPassword(const AccountDB& rec) const {
    VTRY_ASSIGN(auto key, Key());
    return Decrypt(rec.Password, key);
  }

  // Makes a single attempt, without the retries of `LoginWithRetry`. It works from the stored
  // credentials only, so it fails when no account is stored or its password cannot be decrypted.
  util::Result<std::string> ControllerToken() const {
    VTRY(NeedURL());
    VTRY_ASSIGN(AccountDB rec, StoredAccount());
    auto password = OpenPassword(rec);
    if (!password) return util::Errorf("failed to decrypt password: {}", password.error());
    return controller().Login(rec.Username, *password);
  }

  util::Status LeaveController() const {
    auto token = ControllerToken();
    if (!token) return util::Errorf("failed to get controller token: {}", token.error());
    const Controller c = controller();
    VTRY_ASSIGN(auto devices, c.DeviceList(*token));
    VTRY_ASSIGN(std::string sn, database::LoadSN());
    // The controller deletes by its own id, so the device is first looked up by this machine's SN.
    for (const auto& d : devices) {
      if (d.sn == sn) return c.DeleteDevice(*token, d.id);
    }
    // Keep the opening words in step with `kMissingSNText`.
    return util::Errorf("device with SN {} not found in controller", sn);
  }

  // The account's own option wins over the process-wide slot. The function is copied under the
  // lock and called after its release, so a slow toggle does not block the setters. The result may
  // be empty, which `Logout` checks.
  ServiceToggleFunc Toggle() const {
    if (o.toggle) return o.toggle;
    std::lock_guard lock(SlotMutex());
    return ToggleSlot();
  }

  std::function<void()> DataPlaneReset() const {
    if (o.data_plane_reset) return o.data_plane_reset;
    std::lock_guard lock(SlotMutex());
    return ResetSlot();
  }

  // Everything that can stop a logout comes before the first table is dropped, so a failure leaves
  // the account stored and the logout can be tried again. If the toggle fails after the device was
  // deleted, the next try finds the device missing and carries on from there.
  util::Status Logout() const {
    VTRY(NeedURL());
    VTRY(StoredAccount());
    // The service must be switchable before the controller forgets this device.
    ServiceToggleFunc toggle = Toggle();
    if (!toggle) return util::Error::New("service toggle is not available");
    if (auto st = LeaveController(); !st) {
      if (st.error().Message().find(kMissingSNText) == std::string::npos) return st;
      Log("logout").WithField({"error", st.error()}).Warn("Device no longer listed by the controller; logging out locally");
    }
    // Must succeed before local data goes, since the steps after it can no longer be undone.
    VTRY(toggle(false, false, false));
    auto db = database::Database();
    // The results are ignored, so one failed drop does not keep the other tables from being
    // removed.
    for (const database::SqlText& drop : kLogoutDrops) (void)database::Exec(*db, database::Sql(drop));
    // The dropped tables are made again on their next use.
    database::ResetMigrateCache();
    if (auto reset = DataPlaneReset()) reset();
    model::controller::IsProvisioned.store(0);
    model::controller::IsConnectedController.store(0);
    return {};
  }

  util::Result<LoginResult> Login(const std::string& user, const std::string& password) const {
    VTRY(NeedURL());
    // Nothing stored is touched until the controller has accepted the credentials. The token
    // serves only as that proof and is dropped.
    if (auto token = LoginWithRetry(user, password); !token) {
      // Retryable failures blame the connection, all others the credentials. The underlying error
      // goes to the log only.
      const bool retryable = IsRetryable(token.error());
      std::string code(retryable ? kErrCodeUnreachable : kErrCodeInvalidCredentials);
      std::string message(retryable ? kUnreachableMessage : kIncorrectMessage);
      Log("Login").WithFields({{"err_code", code}, {"error", token.error()}}).Warn("Login failed");
      return util::MakeError<LoginFailed>(std::move(code), std::move(message));
    }
    AccountDB rec;
    if (auto stored = StoredAccount()) {
      rec = *stored;
      if (rec.Username != user) {
        // Removes the previous user's device and settings with that user's own stored password. If
        // this fails, the new login fails too and the old account stays.
        VTRY(Logout());
        // Clears the old ID, so the new user gets a new row below.
        rec = AccountDB{};
      }
    }
    VTRY_ASSIGN(auto key, Key());
    auto sealed = Encrypt(password, key);
    if (!sealed) return util::Errorf("failed to encrypt password: {}", sealed.error());
    rec.Username = user;
    rec.Password = *sealed;
    auto db = database::Database();
    // Needed after the logout above as well: it dropped the account table and reset the migration
    // cache, so the table is made again here.
    VTRY(database::MigrateOnce<AccountDB>(*db));
    // The same user again keeps the row and takes the new password.
    if (rec.ID != 0) {
      VTRY(database::Save(*db, rec));
    } else {
      VTRY(database::Create(*db, rec));
    }
    return LoginResult{user, true, "", ""};
  }

  // Asks the controller each time, with the same retries as a login, so a call can take several
  // seconds when it is unreachable. With no readable stored account the result comes back without
  // a code, which tells "not logged in" from "could not log in".
  LoginStatusResult LoginStatus() const {
    LoginStatusResult out;
    auto rec = StoredAccount();
    if (!rec) return out;
    auto password = OpenPassword(*rec);
    if (!password) return out;
    if (auto st = NeedURL(); !st) {
      out.err_code = kErrCodeInvalidCredentials;
      out.err_message = st.error().Message();
      return out;
    }
    if (auto token = LoginWithRetry(rec->Username, *password); !token) {
      if (IsRetryable(token.error())) {
        out.err_code = kErrCodeUnreachable;
        out.err_message = kUnreachableMessage;
      } else {
        out.err_code = kErrCodeInvalidCredentials;
        // The user typed nothing here, so the text speaks of stored credentials and not of a wrong
        // password.
        out.err_message = kRejectedMessage;
      }
      return out;
    }
    out.is_login = true;
    return out;
  }

  util::Status EditAccount(const std::string& current, const std::string& next, const std::string& confirm) const {
    VTRY(NeedURL());
    VTRY_ASSIGN(AccountDB rec, StoredAccount());
    auto stored = OpenPassword(rec);
    if (!stored) return util::Errorf("failed to decrypt stored password: {}", stored.error());
    // The typed password is compared with the decrypted one first, so a mistake is reported
    // without contacting the controller.
    if (current != *stored) return util::Error::New("current password is incorrect");
    if (next != confirm) return util::Error::New("new password and confirm password do not match");
    auto token = ControllerToken();
    if (!token) return util::Errorf("failed to get controller token: {}", token.error());
    // The controller changes first, with a token obtained through the old password. If it refuses,
    // the stored password is left as it was and still matches.
    VTRY(controller().ChangePassword(*token, current, next));
    VTRY_ASSIGN(auto key, Key());
    auto sealed = Encrypt(next, key);
    if (!sealed) return util::Errorf("failed to encrypt new password: {}", sealed.error());
    rec.Password = *sealed;
    auto db = database::Database();
    return database::Save(*db, rec);
  }
};

// Copies of an `Account` share this one `Impl`. It is constant, so they need no lock to read the
// options.
Account::Account(AccountOptions options) : impl_(std::make_shared<const Impl>(Impl{std::move(options)})) {}

// Needs only a controller URL, not a stored account; the same holds for `ForgotPassword`.
util::Status Account::Registration(const std::string& email) const {
  VTRY(impl_->NeedURL());
  return impl_->controller().Register(email);
}
util::Result<LoginResult> Account::Login(const std::string& username, const std::string& password) const {
  return impl_->Login(username, password);
}
LoginStatusResult Account::LoginStatus() const { return impl_->LoginStatus(); }
util::Status Account::Logout() const { return impl_->Logout(); }
util::Status Account::EditAccount(const std::string& current, const std::string& next,
                                  const std::string& confirm) const {
  return impl_->EditAccount(current, next, confirm);
}
util::Status Account::ForgotPassword(const std::string& account) const {
  VTRY(impl_->NeedURL());
  return impl_->controller().ForgotPassword(account);
}
util::Result<std::string> Account::GetControllerToken() const { return impl_->ControllerToken(); }

// Empty for errors other than a refused or unreachable login, such as a missing URL or a failed
// logout of the previous user.
std::string Account::ErrCode(const util::Error& login_error) {
  const auto* e = login_error.As<LoginFailed>();
  return e ? e->code() : std::string();
}

namespace {
std::mutex& DefaultMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
Account& DefaultSlot() {
  static auto* a = new Account;
  return *a;
}
}  // namespace

// Returns a copy, so the lock is not held while the account is used.
Account DefaultAccount() {
  std::lock_guard lock(DefaultMutex());
  return DefaultSlot();
}

void SetDefaultAccountOptions(AccountOptions options) {
  std::lock_guard lock(DefaultMutex());
  // Replaces the slot's object. Accounts handed out earlier keep the options they were made with.
  DefaultSlot() = Account(std::move(options));
}

}  // namespace vantle::auth
