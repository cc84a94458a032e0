// The account routes under "/api/v1/auth": registration, login, login status, password
// change, forgotten password and logout, over the daemon's account (internal/auth).
//
// Bodies are decoded as JSON; an undecodable body is answered at once with 503 and
// the decoder's text, and no controller request is made. Otherwise the reply goes
// through APITemplate: 200 with the success record, or 200 with ErrorMsg carrying the
// operation's error text (and, for the login, its error code).
//
// Thread safety: the handlers may run on any number of threads; each is a blocking
// route (a controller request waits up to 10 s).
#pragma once

#include "internal/webServer/context.h"

namespace vantle::api::features::auth {

webserver::HandlerFunc CreateAccount();  // POST /auth/account/create
webserver::HandlerFunc LoginStatus();    // GET /auth/login/status
webserver::HandlerFunc Login();          // POST /auth/login
webserver::HandlerFunc EditAccount();    // POST /auth/account/edit
webserver::HandlerFunc ResetPassword();  // POST /auth/account/resetpassword
webserver::HandlerFunc Logout();         // POST /auth/logout

}  // namespace vantle::api::features::auth
