/*
 * Bridges a WebSocket to a shell session and reports memory figures as JSON. A terminal request
 * passes the configuration switch, the token check and the session limit in that order before its
 * connection is upgraded. From then on the socket's read loop feeds the session, and the session
 * writes back through SocketPeer. The token key is shared by all requests under a mutex and has to
 * be stored before a terminal can open.
 */
#include "api/features/develop/develop.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

#include "api/middleware/middleware.h"
#include "internal/config/config.h"
#include "internal/develop/memory.h"
#include "internal/develop/shell_terminal.h"
#include "internal/network/web/api_template.h"
#include "internal/webServer/handlers.h"
#include "internal/webServer/jwt.h"
#include "internal/system/hub/hub.h"

namespace vantle::api::features::develop {
namespace {

using webserver::Context;
namespace dv = vantle::develop;

// Allocated once and not freed, like the key below, so a thread still running at process exit
// cannot touch a destroyed object.
std::mutex& KeyMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<std::uint8_t>& Key() {
  static auto* key = new std::vector<std::uint8_t>;
  return *key;
}

// A token of the management key whose holder is root: it may run a root login.
bool RootToken(const std::string& token) {
  std::vector<std::uint8_t> key;
  {
    // The key is copied under the lock, so the token checks run without holding it.
    std::lock_guard lock(KeyMutex());
    key = Key();
  }
  // With no key stored, as before SetTokenKey has run, every token is refused.
  if (key.empty() || !middleware::VerifyToken(token, key, std::chrono::system_clock::now())) return false;
  // The check above serves as a yes or no; this second one yields the claims text.
  auto verified = webserver::jwt::VerifyHMAC(token, key);
  if (!verified) return false;
  // With exceptions turned off, malformed claims give a discarded value, which is not an object
  // and is refused below.
  auto claims = nlohmann::json::parse(verified->claims_json, nullptr, false);
  if (!claims.is_object()) return false;
  auto uid = claims.find("uid");
  // The type test comes before get: the integer 0 passes, while "0", 0.0 or a missing uid is
  // refused.
  return uid != claims.end() && uid->is_number_integer() && uid->get<std::int64_t>() == 0;
}

// The WebSocket as the terminal session's client: output as binary frames. It holds
// the socket weakly: the socket's own read loop keeps it alive, so the shell's thread,
// which may outlive the server, never destroys a socket whose server has gone.
class SocketPeer final : public dv::TerminalPeer {
 public:
  explicit SocketPeer(const webserver::WebSocketPtr& ws) : ws_(ws) {}
  util::Status Send(std::string_view bytes) override {
    // The locked pointer keeps the socket alive during the write, whose deadline is worked out
    // anew for each call.
    auto ws = ws_.lock();
    if (!ws) return util::Error::New("terminal socket closed");
    return ws->WriteBinary(bytes, util::SystemClock().Now() + system::kHubWriteTimeout);
  }
  void Close() override {
    if (auto ws = ws_.lock()) ws->Close();
  }

 private:
  std::weak_ptr<webserver::WebSocket> ws_;
};

nlohmann::ordered_json StatsJSON(const dv::MemoryStats& s) {
  // Ordered JSON keeps the keys as written here; the tests compare that order.
  return {{"heap_sys_bytes", s.HeapSysBytes},   {"heap_inuse_bytes", s.HeapInuseBytes},
          {"heap_idle_bytes", s.HeapIdleBytes}, {"heap_released_bytes", s.HeapReleasedBytes},
          {"stack_sys_bytes", s.StackSysBytes}, {"num_goroutine", s.NumGoroutine},
          {"num_gc", s.NumGC},                  {"sys_bytes", s.SysBytes}};
}

void ReplyJSON(Context& c, const nlohmann::ordered_json& j) {
  c.Reply(200, std::string(util::kJSONContentType), j.dump());
}

}  // namespace

void SetTokenKey(std::vector<std::uint8_t> key) {
  std::lock_guard lock(KeyMutex());
  Key() = std::move(key);
}

webserver::HandlerFunc Terminal() {
  return [](Context& c) {
    // A copy taken for each request, so a configuration change applies from the next request on.
    const config::DevelopSettings settings = config::VANTLEAGENTCFG().Develop;
    if (!settings.Terminal) {
      webserver::ReplyError(c, 503, "developer terminal is disabled");
      return;
    }
    const std::string token = c.req.QueryValue("token");
    if (token.empty()) {
      webserver::ReplyError(c, 503, "token is missing");
      return;
    }
    if (!RootToken(token)) {
      webserver::ReplyError(c, 503, "unauthorized");
      return;
    }
    if (dv::ActiveTerminalSessions() >= kMaxTerminalSessions) {
      webserver::ReplyError(c, 503, "too many terminal sessions");
      return;
    }
    dv::TerminalOptions options;
    // An empty program name leaves the default of TerminalOptions in place.
    if (!settings.TerminalProgram.empty()) options.program = settings.TerminalProgram;
    c.Upgrade([options](webserver::WebSocketPtr ws) {
      auto term = dv::ShellTerminal::Start(std::make_shared<SocketPeer>(ws), options);
      // Both callbacks hold the session, whose peer points back at the socket. Were that pointer
      // strong, the read loop's callbacks would keep their own socket alive.
      ws->ReadFramesAsync([term](std::string_view m, bool text) { term->OnMessage(m, text); },
                          [term](const util::Error&) { term->OnClosed(); });
    });
  };
}

webserver::HandlerFunc MemoryStats() {
  return [](Context& c) { ReplyJSON(c, StatsJSON(dv::ReadMemoryStats())); };
}

webserver::HandlerFunc FreeOSMemory() {
  return [](Context& c) {
    // This reading must precede the release; the second is taken while the reply is built, after
    // it.
    const dv::MemoryStats before = dv::ReadMemoryStats();
    dv::FreeOSMemory();
    ReplyJSON(c, {{"before", StatsJSON(before)}, {"after", StatsJSON(dv::ReadMemoryStats())}});
  };
}

}  // namespace vantle::api::features::develop
