/*
 * Answers what the agent is and drives its updater: check, installation and progress. Apart from
 * the info route, the HTTP replies are built here as JSON text and pass through one function that
 * sorts their keys and keeps the given status code. The update socket joins the system hub and
 * then has a check run in the blocking pool, whose notice comes back through that hub.
 */
#include "api/features/system/system.h"

#include <atomic>

#include "internal/logger/logger.h"
#include "internal/system/hub/hub.h"
#include "internal/system/update/update.h"
#include "internal/webServer/handlers.h"
#include "model/codec.h"
#include "util/blocking_pool.h"

namespace vantle::api::features::system {
namespace {

namespace sys = vantle::system;
using webserver::Context;
using webserver::HandlerFunc;

constexpr std::string_view kSystemModel = "VantleAgent";
constexpr std::string_view kMode = "vantle-agent";
constexpr std::string_view kUpToDate = "Already up to date";
constexpr std::string_view kStarted = "Update started";
constexpr int kConflict = 409;
constexpr int kUnavailable = 503;

std::atomic<sys::Updater*> g_updater{nullptr};

// Looked up at each use, so a change through UseUpdater counts from the next call. A check already
// waiting in the pool takes the updater that is set when it runs.
sys::Updater& U() {
  sys::Updater* u = g_updater.load();
  return u ? *u : sys::DefaultUpdater();
}

logger::Entry Log() { return logger::With({{"module", "api"}, {"fn", "UpdateSystem"}}); }

// The JSON text with its object keys sorted.
std::string Sorted(std::string_view json) {
  auto doc = model::codec::Document::Parse(json);
  model::codec::Writer w;
  // Text that cannot be parsed or written again is sent as it came, unsorted, so the client still
  // gets a reply.
  if (!doc || !model::codec::WriteValue(w, doc->root())) return std::string(json);
  return w.Take();
}

void ReplyJSON(Context& c, int status, std::string_view json) {
  c.Reply(status, std::string(util::kJSONContentType), Sorted(json));
}

// Gives {"err_message": text, "status": false} under the caller's code, for example 409 for an
// installation that is already running.
void ReplyError(Context& c, int status, const util::Error& err) {
  model::ErrorMsg e;
  e.Error = err.Message();
  ReplyJSON(c, status, model::ToJson(e));
}

// Writes {key: text...} plus "status" true and any flags, keys sorted by ReplyJSON.
std::string Object(std::initializer_list<std::pair<std::string_view, std::string_view>> texts,
                   std::initializer_list<std::pair<std::string_view, bool>> flags) {
  model::codec::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : texts) {
    w.Key(k);
    w.String(v);
  }
  for (const auto& [k, v] : flags) {
    w.Key(k);
    w.Bool(v);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

void UseUpdater(sys::Updater* updater) { g_updater.store(updater); }

HandlerFunc GetSystemInfo() {
  return [](Context& c) {
    webserver::Answer(c, {},
                      model::system::SystemInfo{std::string(kSystemModel), std::string(sys::ProgramVersion()),
                                                std::string(kMode), true});
  };
}

HandlerFunc CheckUpdate() {
  return [](Context& c) {
    auto r = U().checkUpdate(true);
    if (!r) return ReplyError(c, kUnavailable, r.error());
    // Two levels of result: `r` fails when the metadata could not be had, while a good `r` without
    // an entry means that nothing newer is listed.
    if (const auto& entry = *r) {
      return ReplyJSON(c, 200, Object({{"version", entry->Version}, {"os", entry->OS}, {"url", entry->URL},
                                       {"name", entry->Name}},
                                      {{"status", true}, {"update", true}}));
    }
    // Written as version, message, status, update; the client receives message, status, update,
    // version after the sorting.
    ReplyJSON(c, 200, Object({{"version", sys::ProgramVersion()}, {"message", kUpToDate}},
                             {{"status", true}, {"update", false}}));
  };
}

HandlerFunc InstallUpdate() {
  return [](Context& c) {
    // Returns once the update has been started; how it ends shows only in the progress route.
    // Whatever the reason for a refused start, it is answered with 409.
    if (auto st = U().StartBackgroundUpdate(); !st) return ReplyError(c, kConflict, st.error());
    ReplyJSON(c, 200, Object({{"message", kStarted}}, {{"status", true}}));
  };
}

HandlerFunc GetUpdateProgress() {
  return [](Context& c) { ReplyJSON(c, 200, model::ToJson(U().GetUpdateProgress())); };
}

HandlerFunc UpdateSystem() {
  return webserver::HubWebSocket(webserver::HubClients{
      [](sys::WebSocketConnPtr conn) {
        // Joining comes first, since a notice goes to the clients then in the hub and this one
        // would otherwise miss its own. If the hub does not take the client, no check is started.
        if (!sys::SystemWebSocket().OfferRegister(std::move(conn))) return false;
        // The check may take its 5 s: a job of its own, after the client is in the hub.
        auto st = util::DefaultBlockingPool().Submit([] {
          if (auto r = U().checkUpdate(true); !r) Log().Debugf("Update check failed: {}", r.error().Message());
        });
        // A full pool costs only this check: the client stays registered and still gets later
        // notices.
        if (!st) Log().Debug("Update check not started: the pool is full");
        return true;
      },
      [](sys::WebSocketConnPtr conn) { return sys::SystemWebSocket().OfferUnregister(std::move(conn)); },
      "UpdateSystem"});
}

}  // namespace vantle::api::features::system
