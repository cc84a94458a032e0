// The device-verification mail sent again, at the user's request, through the
// controller's resend endpoint over the control plane.
#include "internal/controller/report/report.h"
#include "internal/database/control_plane.h"
#include "internal/database/database.h"
#include "internal/deviceAuth/device_auth.h"
#include "internal/logger/logger.h"
#include "internal/network/web/http_client.h"
#include "model/json.h"

namespace vantle::report {
namespace {

namespace ctl = model::controller;

// Builds the entry on each call; both functions below log through it, so their lines share one
// module and fn even though the retry sits in the outer function.
logger::Entry resendLog() {
  return logger::With({{"module", "report"}, {"fn", "request_magic_link_resend"}});
}

}  // namespace

// Makes a single attempt. The two checks at the top return before anything is sent, and a reply
// that parses counts as a result even when the controller declined to send the mail.
util::Result<ctl::MagicLinkResendResult> requestMagicLinkResend() {
  if (!deviceauth::GetSnapshot().Negotiated) {
    return util::Error::New("the controller has not negotiated device magic link verification with this agent");
  }
  const auto session = deviceauth::CurrentSession();
  if (!session) return util::Error::New("no active control session; is the control plane connected?");

  ctl::MagicLinkResendRequest body;
  // Without a stored SN the field keeps its default and the request still goes out.
  if (auto sn = database::LoadSN()) body.SN = *sn;
  body.ControlSession = ctl::ControlSessionInfo{session->ID, session->StartedAt, std::nullopt};
  util::HTTPRequest req{"POST", std::string(kResendURL), {{"Content-Type", "application/json"}},
                        model::ToJson(body)};

  int status = 0;
  bool tooLong = false;
  std::string reply;
  util::HTTPBodySink sink;
  // The status has to be known before the first body piece, because the data callback uses it to
  // skip the body of a 404.
  sink.on_head = [&status](const util::HTTPResponse& head) {
    status = head.status_code;
    return util::Status{};
  };
  sink.on_data = [&](std::span<const std::uint8_t> piece) {
    // A 404 says all there is to say; any other reply is read up to the bound.
    if (status == 404 || tooLong) return util::Status{};
    // Tested before the append, so reply never grows past the bound. The piece that would cross it
    // is dropped whole, and tooLong then drops every later piece, so a small one cannot be joined
    // on after a gap. Returning an ok Status reports no error to the client.
    if (reply.size() + piece.size() > kMaxResendReplyBody) {
      tooLong = true;
      return util::Status{};
    }
    reply.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return util::Status{};
  };
  auto resp = util::NewHTTPClient(kResendTimeout)->DoStreaming(req, sink);
  if (!resp) return util::Errorf("failed to reach the controller: {}", resp.error());
  // Has to come before parsing: the body of a 404 was skipped, so reply is empty here.
  if (status == 404) {
    return util::Error::New("the controller does not support agent-initiated resend (upgrade VantleLink)");
  }
  // An overlong reply takes the same path as one that does not parse; the caller sees only the
  // HTTP status, not which of the two happened.
  auto result = tooLong ? util::Result<ctl::MagicLinkResendResult>(util::Error::New("reply too long"))
                        : ctl::ParseMagicLinkResendResult(reply);
  if (!result) return util::Errorf("unexpected controller response (HTTP {})", status);
  resendLog().Infof("magic link resend requested result={} status={}", result->Result, result->Status);
  if (result->Status) {
    deviceauth::NoteMagicLinkSent();
  } else if (result->Result == "cooldown" && result->RetryAfterSeconds > 0) {
    deviceauth::NoteResendCooldown(result->RetryAfterSeconds);
  }
  // Reached for every reply that parsed, refusals included, and after the notes above have updated
  // the device-auth state.
  TriggerReportAsync();
  return result;
}

// Retries at most once, and only for "unknown_session". The report must be saved first, since that
// is what tells the controller about the session; if saving fails, the first answer is returned. A
// second "unknown_session" goes back to the caller as it is.
util::Result<ctl::MagicLinkResendResult> RequestMagicLinkResend() {
  auto first = requestMagicLinkResend();
  if (!first || first->Result != "unknown_session") return first;
  resendLog().Info("controller does not know the current session yet, reporting before retrying the send");
  if (!SaveToController()) return first;
  return requestMagicLinkResend();
}

}  // namespace vantle::report
