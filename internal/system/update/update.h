// The daemon's self-update: the check for a newer published package, its
// announcement to the tray applications, and the background download, verification
// and installation with its progress record.
//
// Safety rules the installation keeps:
// - Every address (metadata, package, signature, redirects) must be https; TLS is
//   verified against the system roots (or the roots of UpdaterOptions).
// - A version is used only when one of the two grammars of version.h accepts it.
// - The download and the staged package live in the root-only (0700) directory
//   "update-stage" of the support directory, under names of our own, created without
//   following links; there is no fallback to another directory.
// - A detached Ed25519 signature over the exact staged bytes, fetched from the
//   package address + ".sig", is checked against the release key before anything is
//   stopped or installed; a missing or wrong signature refuses the package.
// - The installer is a fixed script run by /bin/sh with the paths and version as
//   arguments (never shell text made from input), in a session of its own; its pid and
//   start time are kept in a root-only file so a restarted daemon knows whether it
//   still runs.
// - The tray applications are stopped only once the package is verified, and when the
//   installer cannot be started or the package manager fails they are started again
//   (as their users, with their arguments and environment) by this daemon.
//
// Thread safety: every Updater method may be called from any thread at any time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/system/autostart/autostart.h"
#include "internal/system/update/update_constants.h"
#include "internal/system/update/version.h"
#include "util/clock.h"
#include "util/result.h"
#include "model/management.h"

namespace vantle::system {

using model::system::MetaData;
using model::system::UpdateProgress;

// Delivers an update-available announcement. The default is the system WebSocket
// hub's Send(url, version), which gives up after 100 ms when the hub's loop is busy.
using UpdateAnnouncer = std::function<void(const std::string& url, const std::string& version)>;

// VANTLE_AGENT_FWUPDATE_METADATA_URL without blanks around it, else the built-in address.
std::string fwUpdateMetadataURL();

// Fills and corrects an entry from its address: the version from a file name
// "VantleAgent-<version>-Installer...", the operating system from ".pkg" / ".msi" /
// ".deb", the architecture from "amd64" / "arm64".
void normalizeInstallerMetadata(MetaData& entry);

// The "installing" record: "Installing v<version>..." with " Service will reconnect
// automatically." when `will_reconnect`.
UpdateProgress installProgress(const std::string& version, int percent, bool will_reconnect);

// Paths, worked out at each use (they follow VANTLE_AGENT_ROOT).
std::string progressPath();        // support directory + "update-progress.json"
std::string updateStageDir();      // support directory + "update-stage/"
std::string installerLogPath();    // log directory + "vantle-agent-update-installer.log"
std::string signingKeyPath();      // support directory + "update-signing-key.pub"

struct UpdaterOptions {
  std::string running_version{kRunningVersion};
  // Empty: fwUpdateMetadataURL() at each check.
  std::string metadata_url;
  // Trusted roots (PEM) for every update request; empty: the system's roots.
  std::string root_ca_pem;
  // Empty: SystemWebSocket().Send.
  UpdateAnnouncer announce;
  // Tells whether announcements are switched off; empty: the configuration's
  // "disable_check_update".
  std::function<bool()> announcements_disabled;
  // The package manager that the install script runs as `<program> ... -i <package>`.
  std::string installer_program;  // empty: /usr/bin/dpkg
  // The shell that runs the install script; empty: /bin/sh.
  std::string installer_shell;
  // Run the install script in a systemd scope of its own, so that stopping the
  // daemon's unit does not stop it. Empty: when systemd runs this host.
  std::optional<bool> systemd_scope;
  // Tray application executables to stop before installing; empty: GuiProgram().
  std::vector<std::string> gui_paths;
  GUIStopTiming gui_stop;
  // How often and for how long a restarted daemon follows a running installer.
  std::chrono::milliseconds poll_interval{kPollerInterval};
  std::chrono::milliseconds poll_limit{kPollerLimit};
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options = {});
  // Cancels its tasks (a download stops at its next piece) and waits for them. A
  // started installer is not touched.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Fetches the metadata list and returns the first entry (in list order) that is not
  // a ".tar.gz", fits this host's operating system and architecture exactly and is
  // newer than the running version; none when nothing fits. With `announce`, and
  // announcements not switched off, the entry is announced once
  // (broadcastUpdateAvailableOnce). Failures: the transport error, "unexpected status
  // <code>: <body>", the decoding error, the host-name error of GetOS.
  util::Result<std::optional<MetaData>> checkUpdate(bool announce);

  // Announces unless this (version, url) pair was the last one announced.
  void broadcastUpdateAvailableOnce(const std::string& name, const std::string& version,
                                    const std::string& os, const std::string& arch,
                                    const std::string& url);

  // Starts the update task, or refuses with "update already in progress (status:
  // <status>)". A stale "installing" (no installer process runs) is reset first.
  util::Status StartBackgroundUpdate();

  // The current progress; the first call reconciles the progress file left by an
  // earlier run (see the .cpp).
  UpdateProgress GetUpdateProgress();
  // Replaces the progress (empty status stored as "idle") and rewrites the file.
  void SetUpdateProgress(UpdateProgress p);

  // Whether the installer this daemon (or an earlier run of it) started still runs.
  bool isDetachedInstallerRunning() const;

  // Waits until no task of this Updater runs (the update task and the progress
  // poller); false at the deadline.
  bool WaitIdle(util::MonoTime deadline);
  // Waits until the installer started by this process has ended; true at once when
  // none was started.
  bool WaitInstallerExit(util::MonoTime deadline);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The process-wide Updater (running version VANTLE_VERSION, default options), made on
// first use and never destroyed.
Updater& DefaultUpdater();

// The operations of DefaultUpdater().
util::Result<std::optional<MetaData>> checkUpdate(bool announce);
util::Status StartBackgroundUpdate();
UpdateProgress GetUpdateProgress();
void SetUpdateProgress(UpdateProgress p);

}  // namespace vantle::system
