// The device-authorisation routes under "/api/v1/deviceauth": the verification state
// as the tray application shows it, and the request for a new verification link
// ("/deviceauth/send" and "/deviceauth/resend" are the same handler).
//
// Both replies are written as they are with HTTP 200 (neither has a `status` that
// means success). The verification time is shown in the host's time zone with its
// offset ("2024-05-01T12:00:00+02:00"; "Z" for UTC) and left out when there is none;
// a resend that fails answers {"status":false,"result":"error","error":<the text>}.
//
// Thread safety: the handlers may run on any number of threads; the resend blocks
// for up to two controller requests and a report.
#pragma once

#include <string>

#include "internal/deviceAuth/device_auth.h"
#include "internal/webServer/context.h"
#include "model/management.h"

namespace vantle::api::features::deviceauth {

webserver::HandlerFunc GetStatus();  // GET /deviceauth/status
webserver::HandlerFunc Resend();     // POST /deviceauth/send, POST /deviceauth/resend

// The status record of a snapshot, the verification time in the host's zone.
model::device_auth::StatusOutput StatusOf(const vantle::deviceauth::Snapshot& s);
// RFC 3339 in the host's zone, whole seconds.
std::string FormatVerifiedAt(util::WallTime t);

}  // namespace vantle::api::features::deviceauth
