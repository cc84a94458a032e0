// Whether the daemon is alive and what its links say: the periodic check with its
// three-failure hysteresis, the loops on the daemon's status sockets (service status,
// update announcements, data-plane status), the record that spots a status socket that
// connected but never became useful, and the reconnect of all links at most once a
// minute. No widgets here: every change of the window goes through `StatusView`, whose
// calls the window posts to its UI thread in the order they come.
//
// Thread safety: every operation may be called from any task. A run of the check holds
// one mutex for its whole length; the start and stop of each socket loop hold that
// loop's own mutex; the stuck record and the reconnect limit have their own locks, held
// only for their bookkeeping. Each loop watches the stop signal it was started with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/vantle-agent-gui/daemon_link.h"
#include "cmd/vantle-agent-gui/neighbour_data.h"
#include "util/clock.h"

namespace vantle::gui {

// Periods, pauses and counts of the tracking, in one place.
struct StatusTimings {
  util::Duration statusPause = std::chrono::seconds(3);      // after a failed dial or a closed status socket
  util::Duration dataPlanePause = std::chrono::seconds(3);   // the same for the data-plane socket
  util::Duration updatePause = std::chrono::seconds(10);     // the same for the update socket
  util::Duration stuckAfter = std::chrono::seconds(15);      // connecting or connected this long is stuck
  util::Duration recoveryEvery = std::chrono::seconds(60);   // at most one reconnect of all links per this
  util::Duration fetchDeadline = std::chrono::seconds(3);    // the one-shot status read
};
inline constexpr int kDownAfterFailedChecks = 3;

inline constexpr const char* kServiceStatusPath = "/api/v1/service/status/ws";
inline constexpr const char* kUpdatePath = "/api/v1/system/update/ws";
inline constexpr const char* kDataPlaneStatusPath = "/api/v1/dataplane/status/ws";

// A status message read: online or not, and the word to show ("Online", "Offline",
// "Direct", "Relay", "Idle").
struct StatusReading {
  bool online = false;
  std::string text;
  friend bool operator==(const StatusReading&, const StatusReading&) = default;
};
// A JSON object (or null) gives its boolean `status`; otherwise the trimmed, unquoted
// word: exactly online, direct, relay or idle is online; anything else offline.
StatusReading ParseServiceStatusMessage(std::string_view message);

// An update announcement's versions; none when it does not parse.
struct UpdateAnnouncement {
  std::string newVersion, currentVersion;
};
std::optional<UpdateAnnouncement> ParseUpdateMessage(std::string_view message);

// The check's hysteresis: what one check result does to the service state.
struct CheckState {
  bool serviceRunning = false;
  bool initialStatusCheck = false;  // true once the first check was applied
  int failedStatusChecks = 0;
};
enum class CheckEffect {
  None,           // nothing to paint
  CameUp,         // paint running and restart the links
  WentDown,       // paint not running and stop the links
};
CheckEffect ApplyCheckResult(CheckState& state, bool alive);

// The status socket's state and when it last changed; stuck when it has been
// "connecting" or "connected" for `stuckAfter`. An "active" socket is never stuck.
class StatusSocketRecord {
 public:
  StatusSocketRecord(const util::Clock& clock, util::Duration stuckAfter) : clock_(clock), stuckAfter_(stuckAfter) {}
  void Mark(std::string_view state);
  bool ConnectingStuck() const;
  std::string State() const;

 private:
  const util::Clock& clock_;
  util::Duration stuckAfter_;
  mutable std::mutex mu_;
  std::string state_;
  std::optional<util::MonoTime> since_;
};

// At most one reconnect of all links at a time, and none within `every` of the last start.
class RecoveryLimit {
 public:
  RecoveryLimit(const util::Clock& clock, util::Duration every) : clock_(clock), every_(every) {}
  // True when a reconnect may start now (it is then marked running).
  bool TryStart();
  void Done();
  bool Running();

 private:
  const util::Clock& clock_;
  util::Duration every_;
  std::mutex mu_;
  bool running_ = false;
  std::optional<util::MonoTime> last_;
};

// A one-shot signal a loop waits on together with a pause.
class StopSignal {
 public:
  void Fire();
  bool Fired() const;
  // Waits `d` or until fired; true when fired.
  bool WaitFor(util::Duration d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The one pattern of the status socket loops: a start stops any running loop and starts
// a new one with a new stop signal; the loop dials, reads until the connection fails,
// closes, pauses (or ends when its signal fires); a stop fires the signal, closes the
// socket and waits until the loop has ended.
class SocketLoop {
 public:
  struct Hooks {
    std::string path{};
    util::Duration pause{};
    std::function<void()> beforeDial{};            // each attempt
    std::function<void()> dialed{};                // the socket opened
    std::function<void(const util::Error&)> dialFailed{};
    std::function<void(const std::string&)> message{};
    std::function<void()> starting{};  // inside Start, after the old loop stopped
    std::function<void()> stopped{};   // inside Stop, once the loop has ended
  };
  SocketLoop(DaemonLink& link, Hooks hooks) : link_(link), hooks_(std::move(hooks)) {}
  ~SocketLoop() { Stop(); }
  SocketLoop(const SocketLoop&) = delete;
  SocketLoop& operator=(const SocketLoop&) = delete;

  void Start();
  void Stop();
  // Closes the open socket, which ends a read that is waiting.
  void CloseSocket();
  bool Running() const { return running_.load(); }

 private:
  void StopLocked();
  void Run(std::shared_ptr<StopSignal> stop, std::shared_ptr<DialAbort> abort);
  void ReadPhase(const std::shared_ptr<StopSignal>& stop, const std::shared_ptr<LocalWebSocket>& conn);

  DaemonLink& link_;
  Hooks hooks_;
  std::mutex startStopMu_;
  std::shared_ptr<StopSignal> stop_;  // under startStopMu_
  std::shared_ptr<DialAbort> abort_;  // under startStopMu_: ends the loop's dial in flight
  std::thread thread_;                // under startStopMu_
  std::atomic<bool> running_{false};
  std::mutex connMu_;
  std::shared_ptr<LocalWebSocket> conn_;  // under connMu_
};

// What the tracking shows. Each call is posted to the UI thread by the window.
struct StatusView {
  std::function<void(bool running)> paintRunning;                       // the running or not-running face
  std::function<void(const StatusReading& reading)> renderReading;      // the link's word, colour, menu item
  std::function<void()> showConnecting;                                 // grey "Connecting..."
  std::function<void()> showOffline;                                    // red "Offline", the daemon down
  std::function<void(const std::string& text, bool isError)> setStatus;  // the (unplaced) status line
  // A new data-plane status; the window replaces its copy and redraws in one step.
  std::function<void(const StatusData& data)> statusData;
};

// The daemon-side actions the tracking starts, filled by the window and later drafts.
struct StatusActions {
  std::function<void()> loadConfig;        // nothing until the settings form exists
  std::function<void()> loadToggle;        // the switches from the daemon's toggle
  std::function<void()> refreshProfiles;   // the header's profile selector
  std::function<void(const UpdateAnnouncement&)> updateAvailable;  // logged until the update prompt exists
};

class StatusTracker {
 public:
  StatusTracker(DaemonLink& link, StatusView view, StatusActions actions, const util::Clock& clock = util::SystemClock(),
                StatusTimings timings = {});
  ~StatusTracker();
  StatusTracker(const StatusTracker&) = delete;
  StatusTracker& operator=(const StatusTracker&) = delete;

  // One run of the periodic check with its effects; blocks for the check and, on a
  // change to running, the restart of the links.
  void UpdateServiceStatusFromCheck();
  // The check's decision on a result, with its effects (the check without the request).
  void ApplyCheck(bool alive);
  // The result of a check that stands alone (the wait after a save that lost its
  // connection): a failure declares the daemon down at once, past the hysteresis.
  void ApplyDefiniteCheck(bool alive);

  void StartServiceStatusWebSocket();
  void StopServiceStatusWebSocket();
  void StartUpdateWebSocket();
  void StopUpdateWebSocket();
  void StartStatusRefresh();
  void StopStatusRefresh();

  // Starts a reconnect of all links (a task) unless one runs or one started within the
  // limit; true when it started one.
  bool ScheduleServiceStatusRefresh(const std::string& message);
  void RecoverServiceStatusWebSocketIfStuck();
  // The daemon checked, then config, toggle, one status read and both sockets again.
  void RefreshOnWindowShow();
  // Dials the status socket, reads one message within 3 s and shows it.
  void FetchServiceStatus();

  CheckState State() const;
  const StatusSocketRecord& SocketRecord() const { return record_; }
  // Reconnects of all links started so far.
  int Recoveries() const { return recoveries_.load(); }
  bool RecoveryRunning() { return recovery_.Running(); }

 private:
  DaemonLink& link_;
  StatusView view_;
  StatusActions actions_;
  const util::Clock& clock_;
  StatusTimings timings_;
  void ApplyLocked(bool alive);
  // A task of the tracker's own; the destructor waits for them. False once closing.
  bool Spawn(std::function<void()> task);

  mutable std::mutex checkMu_;  // one run of the check at a time
  CheckState state_;            // under checkMu_
  StatusSocketRecord record_;
  RecoveryLimit recovery_;
  std::atomic<int> recoveries_{0};
  std::mutex tasksMu_;
  int tasks_ = 0;  // under tasksMu_
  bool closing_ = false;
  std::condition_variable tasksCv_;
  SocketLoop serviceLoop_;
  SocketLoop updateLoop_;
  SocketLoop dataPlaneLoop_;
};

}  // namespace vantle::gui
