/*
 * Puts the account operations behind HTTP: each factory returns a lambda that captures nothing,
 * calls DefaultAccount() and hands the outcome to Answer. State that outlives a request is
 * therefore held behind DefaultAccount(), not here. Where a route takes a body, it is decoded
 * before the account is touched.
 */
#include "api/features/auth/auth.h"

#include "internal/auth/account.h"
#include "internal/webServer/handlers.h"
#include "model/management.h"

namespace vantle::api::features::auth {
namespace {

namespace am = model::auth;
using vantle::auth::Account;
using vantle::auth::DefaultAccount;
using webserver::Context;

using webserver::Answer;

const am::Output kDone{true};

}  // namespace

webserver::HandlerFunc CreateAccount() {
  return [](Context& c) {
    am::CreateAccountInput in;
    // False means the reply has been written already; going on would answer twice.
    if (!webserver::BindJSON(c, in)) return;
    Answer(c, DefaultAccount().Registration(in.Mail), kDone);
  };
}

webserver::HandlerFunc LoginStatus() {
  return [](Context& c) {
    const auto r = DefaultAccount().LoginStatus();
    am::LoginStatusOutput out{r.is_login, r.status, r.err_code, r.err_message};
    Answer(c, {}, out);
  };
}

webserver::HandlerFunc Login() {
  return [](Context& c) {
    am::LoginInput in;
    if (!webserver::BindJSON(c, in)) return;
    auto r = DefaultAccount().Login(in.Username, in.Password);
    if (!r) {
      // The error text decides this reply, so the true in kDone does not reach the client; the
      // code lets the client tell an unreachable controller from refused credentials.
      Answer(c, r.error(), kDone, Account::ErrCode(r.error()));
      return;
    }
    Answer(c, {}, am::LoginOutput{r->username, r->status, r->err_code, r->err_message});
  };
}

webserver::HandlerFunc EditAccount() {
  return [](Context& c) {
    am::EditAccountInput in;
    if (!webserver::BindJSON(c, in)) return;
    Answer(c, DefaultAccount().EditAccount(in.CurrentPassword, in.NewPassword, in.ConfirmPassword), kDone);
  };
}

webserver::HandlerFunc ResetPassword() {
  return [](Context& c) {
    am::ResetPasswordInput in;
    if (!webserver::BindJSON(c, in)) return;
    Answer(c, DefaultAccount().ForgotPassword(in.Username), kDone);
  };
}

webserver::HandlerFunc Logout() {
  return [](Context& c) { Answer(c, DefaultAccount().Logout(), kDone); };
}

}  // namespace vantle::api::features::auth
