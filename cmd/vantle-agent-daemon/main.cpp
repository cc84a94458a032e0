// vantle-agent-daemon: the background daemon. Start-up brings up the foundation in
// order (directories, log, database of the profile in use, configuration with its
// runtime copy), then the daemon runs until SIGINT or SIGTERM.
#include <openssl/crypto.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/logger/logger.h"
#include "internal/logger/upload/controller_upload.h"
#include "internal/profile/profile.h"

namespace {

using vantle::logger::With;

vantle::logger::Entry DaemonLog() { return With({{"module", "daemon"}, {"fn", "runDaemon"}}); }

// SIGINT and SIGTERM are blocked in every thread (threads inherit the mask) and taken
// synchronously by the signal wait, so no handler runs at an arbitrary point.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void OpenProfileDatabase() {
  std::string name = vantle::profile::GetUsedProfileDB();
  if (auto st = vantle::database::Reset(); !st) {
    DaemonLog().WithError(st.error()).Error("Failed to reset database connection");
  }
  if (auto st = vantle::database::SetFileName(name); !st) {
    DaemonLog().WithError(st.error()).Error("Failed to select the profile database");
  }
}

void LoadConfiguration() {
  vantle::config::LoadedConfig loaded = vantle::config::LoadConfig();
  if (loaded.error) {
    DaemonLog().WithError(loaded.error).Warn("Configuration loading failed, using defaults");
  } else {
    DaemonLog().Info("Configuration loaded successfully");
  }
  vantle::config::UpdateVantleAgentCfg(loaded.config);
}

int WaitForTermination(const sigset_t& set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0 && (sig == SIGINT || sig == SIGTERM)) return sig;
  }
}

int runDaemon() {
  sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (auto st = vantle::config::EnsureRequiredDirectories(); !st) {
    std::fprintf(stderr, "VantleAgent daemon cannot start: %s\n", st.error().Message().c_str());
    return 1;
  }
  vantle::logger::InitLogger(
      vantle::config::VANTLEAGENTLOGPATH() + std::string(vantle::config::VANTLEAGENTLOGFILE),
      vantle::logger::Level::Info);
  vantle::logger::upload::InstallControllerHook();
  OpenProfileDatabase();
  LoadConfiguration();

  WaitForTermination(signals);
  DaemonLog().Info("Termination signal received, shutting down...");
  DaemonLog().Info("VantleAgent daemon shutdown completed");
  return 0;
}

}  // namespace

int main() {
  // Worker threads outlive main; OpenSSL's exit handler would free its state under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return runDaemon();
}
