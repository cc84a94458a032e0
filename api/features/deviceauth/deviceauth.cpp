/*
 * Answers the device-verification routes by turning a snapshot of the process-wide state, or the
 * outcome of a resend request, into a JSON record. A failed resend shows in the record, not in the
 * HTTP status.
 */
#include "api/features/deviceauth/deviceauth.h"

#include "internal/controller/report/report.h"
#include "internal/network/web/api_template.h"
#include "model/json.h"
#include "util/time_text.h"

namespace vantle::api::features::deviceauth {
namespace {

namespace da = vantle::deviceauth;
using webserver::Context;
using webserver::HandlerFunc;

constexpr std::string_view kFailedResult = "error";

void ReplyRecord(Context& c, const std::string& json) { c.Reply(200, std::string(util::kJSONContentType), json); }

}  // namespace

std::string FormatVerifiedAt(util::WallTime t) {
  // Rounds down, so 999 ms past a second still shows that second.
  return util::FormatLocalTime(std::chrono::floor<std::chrono::seconds>(t), 'T', true);
}

model::device_auth::StatusOutput StatusOf(const da::Snapshot& s) {
  model::device_auth::StatusOutput out = da::ToStatusOutput(s);
  // The default time means there is none; formatted, it would read as a date around 1970.
  out.VerifiedAt = s.VerifiedAt == util::WallTime{} ? "" : FormatVerifiedAt(s.VerifiedAt);
  return out;
}

HandlerFunc GetStatus() {
  return [](Context& c) { ReplyRecord(c, model::ToJson(StatusOf(da::GetSnapshot()))); };
}

HandlerFunc Resend() {
  return [](Context& c) {
    model::device_auth::ResendOutput out;
    // This branch is for a request that got no usable answer. A controller's own refusal, such as
    // a cool-down, arrives as a value and is copied below.
    if (auto r = report::RequestMagicLinkResend(); !r) {
      out.Result = std::string(kFailedResult);
      out.Error = r.error().Message();
    } else {
      out.Status = r->Status;
      out.Result = r->Result;
      out.Email = r->Email;
      out.RetryAfterSeconds = r->RetryAfterSeconds;
      out.Error = r->Error;
    }
    ReplyRecord(c, model::ToJson(out));
  };
}

}  // namespace vantle::api::features::deviceauth
