// The requests that change the daemon's state for the user: the connect toggle (sent,
// retried while the daemon is still starting, then waited on until the daemon has
// applied it) and the four profile requests. Every call blocks on the network and is
// made from a task, never from the UI thread. The replies' readers are pure and are
// fuzzed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vantle-agent-gui/daemon_link.h"
#include "util/clock.h"
#include "util/result.h"

namespace vantle::gui {

// The toggle was accepted but still not applied at the wait's end; callers compare
// against this very value.
extern const util::Error& ErrToggleOutcomeUnknown;

// The toggle reply; absent keys read as false or empty, others are ignored.
struct ServiceToggleState {
  bool enable = false;
  bool enableOnBoot = false;
  bool status = false;
  bool pending = false;
  std::string lastError;
};
util::Result<ServiceToggleState> ParseToggleState(std::string_view body);
// {"enable":E,"enable_on_boot":B}, in that order.
std::string ToggleBody(bool enable, bool enableOnBoot);

struct ProfileInfo {
  std::string name;
  std::string databaseName;
  bool inUsed = false;
};
// The list reply: `profiles` in order when `status` is true (absent: empty).
util::Result<std::vector<ProfileInfo>> ParseProfilesReply(std::string_view body);
// An action reply: success when `status` is true, else the daemon's `err_message`, else
// its `error`, else `fallback`.
util::Status ParseProfileActionReply(std::string_view body, std::string_view fallback);
// {"name":N}.
std::string ProfileBody(std::string_view name);

// "On" or "Off".
const char* OnOffText(bool on);

// Time limits of the toggle and the waits around it.
inline constexpr auto kToggleConnectLimit = std::chrono::seconds(3);
inline constexpr auto kToggleReadLimit = std::chrono::seconds(10);
inline constexpr auto kToggleSendLimit = std::chrono::seconds(60);
inline constexpr auto kNotListeningWindow = std::chrono::seconds(45);
inline constexpr auto kNotListeningPause = std::chrono::seconds(1);
inline constexpr auto kStoredCheckPause = std::chrono::seconds(2);
inline constexpr int kStoredChecks = 2;
inline constexpr auto kApplyWait = std::chrono::seconds(120);
inline constexpr auto kApplyPoll = std::chrono::seconds(2);
inline constexpr auto kProfileLimit = std::chrono::seconds(60);

// The two long waits of the toggle; the window tests set them shorter.
struct ToggleWaits {
  util::Duration notListening = kNotListeningWindow;  // retries while nothing listens
  util::Duration apply = kApplyWait;                  // until the daemon has applied it
};

class DaemonRequests {
 public:
  struct Options {
    const util::Clock* clock = &util::SystemClock();
    // The pauses between attempts and reads; tests inject their own.
    std::function<void(util::Duration)> sleep;
    ToggleWaits waits;
  };

  explicit DaemonRequests(DaemonLink& link);
  DaemonRequests(DaemonLink& link, Options options);

  // Each toggle exchange has its own connection, 3 s to connect and 10 s (GET) or 60 s
  // (POST) in all.
  util::Result<ServiceToggleState> GetServiceToggle();
  // One POST, retried every 1 s for 45 s (waits.notListening) while nothing listens; a
  // status other than 200 is "API error: <body>".
  util::Status SetServiceToggle(bool enable, bool enableOnBoot);
  // Sends the toggle and waits (up to 120 s, waits.apply) until the daemon has applied it; the
  // applied toggle's error text comes back as the error.
  util::Status ApplyServiceToggle(bool enable, bool enableOnBoot);

  util::Result<std::vector<ProfileInfo>> GetProfiles();
  util::Status CreateProfile(std::string_view name);
  util::Status DeleteProfile(std::string_view name);
  util::Status UseProfile(std::string_view name);

 private:
  void Sleep(util::Duration d);
  util::Status ProfileAction(std::string_view method, std::string_view path, std::string_view name,
                             std::string_view fallback);

  DaemonLink& link_;
  Options options_;
};

}  // namespace vantle::gui
