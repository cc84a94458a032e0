/*
 * Sends the tray's toggle and profile requests through the daemon link and turns the JSON replies
 * into values or errors. A toggle runs in stages: the POST is repeated while nothing listens, a
 * POST that failed in another way is checked against the daemon's stored values, and the state is
 * then polled until it is no longer pending. Profile calls are a single exchange judged by the
 * reply's body. Clock and pauses come from the options, so the waits can run on a test clock.
 */
#include "cmd/vantle-agent-gui/toggle_requests.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/vantle-agent-gui/gui_log.h"
#include "util/duration.h"

namespace vantle::gui {

// ApplyServiceToggle returns this when its apply wait runs out, which is neither success nor a
// known failure.
const util::Error& ErrToggleOutcomeUnknown =
    util::Error::Sentinel("toggle processing did not complete within the deadline; outcome unknown");

namespace {

using Json = nlohmann::json;

constexpr std::string_view kTogglePath = "/api/v1/service/toggle";
// The daemon registers these with the trailing slash; sending it avoids a redirect that
// would have to be followed with the body.
constexpr std::string_view kProfilePath = "/api/v1/profile/";
constexpr std::string_view kProfileUsePath = "/api/v1/profile/use";

// Parses without exceptions: bad input, an empty body included, comes back as a discarded value
// and becomes an error naming the reply through `what`.
util::Result<Json> ParseObject(std::string_view body, std::string_view what) {
  Json j = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return util::Errorf("failed to parse {} reply: invalid JSON", what);
  // find() on a non-object reports every key as absent, so without this check a body of [] would
  // pass as a reply with default values.
  if (!j.is_object()) return util::Errorf("failed to parse {} reply: not a JSON object", what);
  return j;
}

// A key read as its type; absent or null leaves `out` as it is, another type fails.
bool ReadBool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Follows the same contract as ReadBool, for strings: false means a wrong type, not a missing key.
bool ReadText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

util::Error WrongType(std::string_view what, std::string_view key) {
  return util::Errorf("failed to parse {} reply: {} has the wrong type", what, QuoteText(key));
}

// Gives the log's duration text, such as 9s, or 1m0s for the 60 s send limit.
std::string Seconds(util::Duration d) { return util::FormatDuration(d); }

}  // namespace

// One key of the wrong type fails the whole reply, so a caller never sees a half-read state.
util::Result<ServiceToggleState> ParseToggleState(std::string_view body) {
  constexpr std::string_view what = "connect toggle";
  VTRY_ASSIGN(Json j, ParseObject(body, what));
  ServiceToggleState s;
  if (!ReadBool(j, "enable", s.enable)) return WrongType(what, "enable");
  if (!ReadBool(j, "enable_on_boot", s.enableOnBoot)) return WrongType(what, "enable_on_boot");
  if (!ReadBool(j, "status", s.status)) return WrongType(what, "status");
  if (!ReadBool(j, "pending", s.pending)) return WrongType(what, "pending");
  if (!ReadText(j, "last_error", s.lastError)) return WrongType(what, "last_error");
  return s;
}

std::string ToggleBody(bool enable, bool enableOnBoot) {
  // Doubled braces are fmt's escape for literal ones, and fmt prints bools as true and false,
  // which is already valid JSON.
  return fmt::format("{{\"enable\":{},\"enable_on_boot\":{}}}", enable, enableOnBoot);
}

util::Result<std::vector<ProfileInfo>> ParseProfilesReply(std::string_view body) {
  constexpr std::string_view what = "profile list";
  VTRY_ASSIGN(Json j, ParseObject(body, what));
  bool status = false;
  if (!ReadBool(j, "status", status)) return WrongType(what, "status");
  std::vector<ProfileInfo> out;
  auto it = j.find("profiles");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return WrongType(what, "profiles");
    for (const Json& p : *it) {
      if (!p.is_object()) return WrongType(what, "profiles");
      ProfileInfo info;
      if (!ReadText(p, "name", info.name)) return WrongType(what, "name");
      if (!ReadText(p, "database_name", info.databaseName)) return WrongType(what, "database_name");
      if (!ReadBool(p, "in_used", info.inUsed)) return WrongType(what, "in_used");
      out.push_back(std::move(info));
    }
  }
  // Checked after the list has been read, so a malformed list is reported as a parse error even
  // when `status` is false. A missing `status` counts as false.
  if (!status) return util::Error::New("failed to get profiles");
  return out;
}

// All three keys are type-checked before `status` decides, so a malformed `error` fails even a
// reply that says true.
util::Status ParseProfileActionReply(std::string_view body, std::string_view fallback) {
  constexpr std::string_view what = "profile action";
  VTRY_ASSIGN(Json j, ParseObject(body, what));
  bool status = false;
  std::string errMessage;
  std::string error;
  if (!ReadBool(j, "status", status)) return WrongType(what, "status");
  if (!ReadText(j, "err_message", errMessage)) return WrongType(what, "err_message");
  if (!ReadText(j, "error", error)) return WrongType(what, "error");
  if (status) return util::OkStatus();
  // The daemon's failure reply carries its reason under err_message; the user should
  // read that ("cannot delete the profile in use"), not the generic text.
  if (!errMessage.empty()) return util::Error::New(errMessage);
  if (!error.empty()) return util::Error::New(error);
  return util::Error::New(std::string(fallback));
}

// dump() does the escaping, so a name a"b is sent as a\"b. The name must be valid UTF-8, because
// dump() throws on other bytes by default.
std::string ProfileBody(std::string_view name) { return Json{{"name", std::string(name)}}.dump(); }

const char* OnOffText(bool on) { return on ? "On" : "Off"; }

DaemonRequests::DaemonRequests(DaemonLink& link) : DaemonRequests(link, Options{}) {}
DaemonRequests::DaemonRequests(DaemonLink& link, Options options) : link_(link), options_(std::move(options)) {}

// An injected sleep has to move the injected clock forward as well, since the retry and apply
// loops end only when that clock reaches their deadline.
void DaemonRequests::Sleep(util::Duration d) {
  if (options_.sleep) {
    options_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

util::Result<ServiceToggleState> DaemonRequests::GetServiceToggle() {
  auto reply = link_.Request("GET", kTogglePath, std::nullopt, kToggleReadLimit, kReplyBodyLimit, kToggleConnectLimit);
  if (!reply) {
    std::string url = DaemonLink::URL(link_.HTTPPort().value_or(""), kTogglePath);
    WriteGUILog("WARN", fmt::format("failed to get connect toggle url={} error={}", QuoteText(url),
                                    reply.error().Message()));
    return reply.error();
  }
  // Any reply that parses is the state: neither the status code nor `status` counts.
  return ParseToggleState(reply->body);
}

util::Status DaemonRequests::SetServiceToggle(bool enable, bool enableOnBoot) {
  const std::string body = ToggleBody(enable, enableOnBoot);
  // Asks for the port again at each log line, because the daemon may come up on a different port
  // between attempts.
  auto urlNow = [&] { return QuoteText(DaemonLink::URL(link_.HTTPPort().value_or(""), kTogglePath)); };
  WriteGUILog("INFO", fmt::format("sending connect toggle request url={} enable={} enable_on_boot={} timeout={}",
                                  urlNow(), enable, enableOnBoot, Seconds(kToggleSendLimit)));
  const auto start = options_.clock->Now();
  // Fixed once, before the first attempt, so retries do not extend the window.
  const auto deadline = start + options_.waits.notListening;
  for (int attempt = 1;; ++attempt) {
    auto reply = link_.Request("POST", kTogglePath, body, kToggleSendLimit, kReplyBodyLimit, kToggleConnectLimit);
    const auto elapsed = options_.clock->Now() - start;
    if (!reply) {
      const util::Error& err = reply.error();
      // Only a refusal is retried: no daemon received that POST, so repeating it cannot apply the
      // toggle twice. With the default 45 s and instant refusals, attempts 1 to 45 (at 0 to 44 s)
      // are retried and attempt 46, at 45 s, returns the error.
      if (IsDaemonNotListening(err) && options_.clock->Now() < deadline) {
        WriteGUILog("INFO", fmt::format("daemon not listening yet, retrying connect toggle url={} enable={} "
                                        "attempt={} elapsed={} error={}",
                                        urlNow(), enable, attempt, Seconds(elapsed), err.Message()));
        Sleep(kNotListeningPause);
        continue;
      }
      WriteGUILog("WARN", fmt::format("connect toggle request failed url={} enable={} attempt={} elapsed={} error={}",
                                      urlNow(), enable, attempt, Seconds(elapsed), err.Message()));
      return err;
    }
    if (reply->status == 200) {
      WriteGUILog("INFO", fmt::format("connect toggle request completed url={} enable={} status={} elapsed={}",
                                      urlNow(), enable, reply->status, Seconds(elapsed)));
      return util::OkStatus();
    }
    WriteGUILog("WARN", fmt::format("connect toggle request returned non-OK url={} enable={} status={} elapsed={} "
                                    "body={}",
                                    urlNow(), enable, reply->status, Seconds(elapsed), QuoteText(reply->body)));
    return util::Errorf("API error: {}", reply->body);
  }
}

util::Status DaemonRequests::ApplyServiceToggle(bool enable, bool enableOnBoot) {
  util::Status sent = SetServiceToggle(enable, enableOnBoot);
  if (!sent) {
    const util::Error& err = sent.error();
    // Nothing listened for the whole window, so there are no stored values to ask for and the
    // checks below are skipped. The error itself is passed on, not just its text, so
    // IsDaemonNotListening still recognises the result.
    if (IsDaemonNotListening(err)) {
      return util::Errorf(
          "the VantleAgent service is not responding on the local API port; it may still be starting or has "
          "stopped: {}",
          err);
    }
    // The POST may have reached the daemon before it failed: its stored values tell.
    bool stored = false;
    // Pauses before each read to give the daemon time to store the values: by default the reads
    // come 2 s and 4 s after the failure. A read that fails counts as not stored.
    for (int i = 0; i < kStoredChecks && !stored; ++i) {
      Sleep(kStoredCheckPause);
      auto state = GetServiceToggle();
      stored = state && state->enable == enable && state->enableOnBoot == enableOnBoot;
    }
    // Reports why the POST failed, not what the reads said.
    if (!stored) return err;
  }
  // Starts after the POST and the stored checks, so the time they took does not shorten the apply
  // wait.
  const auto deadline = options_.clock->Now() + options_.waits.apply;
  for (;;) {
    auto state = GetServiceToggle();
    // A failed read is treated like a pending one and polled again until the deadline.
    if (state && !state->pending) {
      if (!state->lastError.empty()) return util::Error::New(state->lastError);
      return util::OkStatus();
    }
    // Tested after a read, so there is at least one read and a last one at the deadline: 120 s at
    // 2 s pauses makes 61 reads.
    if (options_.clock->Now() >= deadline) return ErrToggleOutcomeUnknown;
    Sleep(kApplyPoll);
  }
}

util::Result<std::vector<ProfileInfo>> DaemonRequests::GetProfiles() {
  // The HTTP status is not looked at; the body's own `status` decides.
  VTRY_ASSIGN(HttpReply reply, link_.Request("GET", kProfilePath, std::nullopt, kProfileLimit));
  return ParseProfilesReply(reply.body);
}

// Shared by create, delete and use, which differ in method, path and fallback text. The name
// travels in the body, for DELETE too.
util::Status DaemonRequests::ProfileAction(std::string_view method, std::string_view path, std::string_view name,
                                           std::string_view fallback) {
  VTRY_ASSIGN(HttpReply reply, link_.Request(method, path, ProfileBody(name), kProfileLimit));
  return ParseProfileActionReply(reply.body, fallback);
}

util::Status DaemonRequests::CreateProfile(std::string_view name) {
  return ProfileAction("POST", kProfilePath, name, "failed to create profile");
}
util::Status DaemonRequests::DeleteProfile(std::string_view name) {
  return ProfileAction("DELETE", kProfilePath, name, "failed to delete profile");
}
util::Status DaemonRequests::UseProfile(std::string_view name) {
  return ProfileAction("POST", kProfileUsePath, name, "failed to use profile");
}

}  // namespace vantle::gui
