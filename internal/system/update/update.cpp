/*
 * Carries out the agent's self-update, from the metadata check to a detached package installer.
 * Start stores the first record and launches RunTask, which picks an entry, downloads and stages
 * it, verifies its signature, stops the tray applications and spawns the install script. Progress
 * is kept in memory under record_mu and in a file that the script writes too; after a restart
 * GetProgressLocked reads that file and a poller follows it while the installer still runs.
 * progress_mu guards starting and loading and is taken before record_mu. The destructor waits for
 * the task and the poller, but not for the installer.
 */
#include "internal/system/update/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/system/hub/hub.h"
#include "internal/system/system.h"
#include "internal/system/update/https_fetch.h"
#include "internal/system/update/installer.h"
#include "internal/system/update/metadata.h"
#include "internal/system/update/signature.h"
#include "util/context.h"
#include "util/errno_text.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/random.h"
#include "util/text.h"
#include "util/go.h"
#include "util/wait_group.h"
#include "internal/network/web/http_client.h"
#include "model/json.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace vantle::system {
namespace {

// These words are written to the progress file and compared when a later process reads it back, so
// changing one makes older files unrecognisable.
constexpr std::string_view kIdle = "idle";
constexpr std::string_view kChecking = "checking";
constexpr std::string_view kDownloading = "downloading";
constexpr std::string_view kInstalling = "installing";
constexpr std::string_view kDone = "done";
constexpr std::string_view kError = "error";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// From the last "." to the end; "" when there is none.
std::string Extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

UpdateProgress Record(std::string_view status, std::int64_t percent, std::string message,
                      std::string error = "", std::string new_version = "") {
  UpdateProgress p;
  p.Status = std::string(status);
  p.Percent = percent;
  p.Message = std::move(message);
  p.Error = std::move(error);
  p.NewVersion = std::move(new_version);
  return p;
}

// Used both for the script's success record and by Reconciled, so an update reads the same
// whichever of them reports it.
UpdateProgress DoneRecord(const std::string& version) {
  return Record(kDone, 100, "Successfully updated to v" + version + ".", "", version);
}

// Idle counts as terminal as well: in these three states Start may begin an update and Poll stops.
bool Terminal(std::string_view status) { return status == kDone || status == kError || status == kIdle; }

// Gives two digits per byte, high half first: 0xa7 becomes "a7", and 16 bytes make a name part of
// 32 characters.
std::string RandomHex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (!util::RandomBytes(raw).ok()) std::abort();  // the kernel's random source never fails here
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

util::Error SysError(std::string_view what, const std::string& path, int e) {
  return util::ErrnoError(fmt::format("{} {}", what, path), e);
}

logger::Entry UpdateLog() { return logger::With({{"module", "system"}, {"fn", "background_update"}}); }

// The stage directory, made root-only: created 0700, or, when it exists, a real
// directory of ours whose mode is brought back to 0700. Never a link, never elsewhere.
util::Result<std::string> ensureUpdateStageDir() {
  const std::string dir = updateStageDir();
  (void)util::MakeDirs(platform::SupportDir(), kSupportDirMode);
  VTRY(util::MakeDirs(dir, kStageDirMode));
  const util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return SysError("open", dir, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", dir, errno);
  if (st.st_uid != ::geteuid()) return util::Errorf("{} belongs to another user", dir);
  // The mask 07777 includes the set-id and sticky bits, so a directory with 02700 is also brought
  // back. Working through the descriptor keeps the check and the change on the same directory.
  if ((st.st_mode & 07777) != kStageDirMode && ::fchmod(fd.get(), kStageDirMode) != 0) {
    return SysError("chmod", dir, errno);
  }
  return dir;
}

// A new file of ours: never an existing name, never through a link.
util::Result<util::UniqueFd> CreateExclusive(const std::string& path) {
  // O_EXCL together with O_CREAT makes an existing name an error, even when that name is a link.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return SysError("create", path, errno);
  return fd;
}

// write may take only part of the data, so the loop goes on from where it stopped. An interrupted
// call is repeated, and a return of 0 becomes EIO because the loop would otherwise not advance.
util::Status WriteAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::ErrnoError("write", n < 0 ? errno : EIO);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads a small file of ours (not through a link; no one else may have written it).
std::optional<std::string> ReadOwnFile(const std::string& path, std::size_t max) {
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  // Missing, oversized, foreign or group-writable files all give nullopt, which callers treat as
  // no record. The size test comes before the allocation, so max also bounds the memory used.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 022) == 0 && static_cast<std::size_t>(st.st_size) <= max) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    if (::read(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size())) out = std::move(text);
  }
  return out;
}

std::string InstallerPidPath() { return updateStageDir() + std::string(kInstallerPidFileName); }

// Leftovers of an update that did not finish (a crash mid-download): removed before a
// new one starts, while no installer uses them.
void RemoveStaleStageFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // These are the prefixes that downloadInstaller and stageDownloadedInstaller give their files;
    // other names in the directory are left alone. dir ends in a slash, so a name can be appended
    // directly.
    if (name.starts_with("download-") || name.starts_with("installer-")) {
      ::unlink((dir + std::string(name)).c_str());
    }
  }
  ::closedir(d);
}

std::string DescribeExit(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

// Fires when the installer this process started has ended; the reaper thread that
// waits for it keeps it alive as long as needed.
struct InstallerWatch {
  std::mutex mu;
  std::condition_variable cv;
  // While this is false WaitInstallerExit returns at once, since there is nothing to wait for.
  bool started = false;
  bool exited = false;
};

}  // namespace

std::string fwUpdateMetadataURL() {
  const char* env = std::getenv(std::string(kMetadataURLEnv).c_str());
  // A variable that is set but blank counts as unset.
  const std::string_view v = util::TrimSpace(env ? env : "");
  return v.empty() ? std::string(kDefaultMetadataURL) : std::string(v);
}

// Fills in what the entry's address reveals. A Version already given is kept, but OS and Arch are
// overwritten whenever the address contains a known marker, and keep their listed values when it
// does not.
void normalizeInstallerMetadata(MetaData& entry) {
  const std::string file = detail::LastPathElement(entry.URL);
  const auto dot = file.rfind('.');
  const std::string name = dot == std::string::npos ? file : file.substr(0, dot);
  // For the file VantleAgent-1.4.2-Installer.deb the name without extension is searched: the head
  // ends at 12, the tail starts at 17, and the text between them is 1.4.2.
  if (entry.Version.empty()) {
    constexpr std::string_view kHead = "VantleAgent-", kTail = "-Installer";
    const auto head = name.find(kHead);
    if (head != std::string::npos) {
      const auto from = head + kHead.size();
      const auto tail = name.find(kTail, from);
      if (tail != std::string::npos) entry.Version = name.substr(from, tail - from);
    }
  }
  // The markers are looked for in the whole lower-cased address, not just in the file name, and
  // the first match in the order below wins.
  const std::string url = Lower(entry.URL);
  if (url.find(".pkg") != std::string::npos) {
    entry.OS = "macOS";
  } else if (url.find(".msi") != std::string::npos) {
    entry.OS = "Windows";
  } else if (url.find(".deb") != std::string::npos) {
    entry.OS = "Linux";
  }
  if (url.find("amd64") != std::string::npos) {
    entry.Arch = "amd64";
  } else if (url.find("arm64") != std::string::npos) {
    entry.Arch = "arm64";
  }
}

// The version also goes into NewVersion, which Reconciled needs after a restart to tell whether
// the installation took effect.
UpdateProgress installProgress(const std::string& version, int percent, bool will_reconnect) {
  std::string msg = "Installing v" + version + "...";
  if (will_reconnect) msg += " Service will reconnect automatically.";
  return Record(kInstalling, percent, std::move(msg), "", version);
}

std::string progressPath() { return platform::SupportDir() + std::string(kProgressFileName); }
// The trailing slash is part of the result; callers append file names without adding one.
std::string updateStageDir() { return platform::SupportDir() + std::string(kStageDirName) + "/"; }
std::string installerLogPath() { return platform::LogDir() + std::string(kInstallerLogFileName); }
std::string signingKeyPath() { return platform::SupportDir() + std::string(kSigningKeyFileName); }

util::Result<std::optional<MetaData>> detail::PickInstaller(std::string_view body, std::string_view os,
                                                            std::string_view arch,
                                                            std::string_view running_version) {
  std::vector<MetaData> list;
  // An empty body is not decoded, since it is not valid JSON; the list stays empty and the result
  // is "nothing found" and not an error.
  if (!body.empty()) VTRY(model::FromJson(body, list));
  for (MetaData& e : list) {
    if (Lower(e.URL).find(".tar.gz") != std::string::npos) continue;
    normalizeInstallerMetadata(e);
    const auto version = AcceptedVersion(e.Version);
    // List order decides, not the highest version: with 1.2 running and fitting entries 1.3 and
    // 1.5 in that order, 1.3 is returned.
    if (!version || !IsNewerVersion(*version, running_version)) continue;
    if (e.OS != os || e.Arch != arch) continue;
    e.Version = *version;
    return std::optional<MetaData>(std::move(e));
  }
  return std::optional<MetaData>();
}

// ---- State ----------------------------------------------------------------------

struct Updater::State {
  explicit State(UpdaterOptions o) : opt(std::move(o)) {
    std::tie(ctx, cancel) = util::WithCancel(util::Background());
  }

  UpdaterOptions opt;
  util::ContextPtr ctx;
  util::CancelFunc cancel;
  util::WaitGroup task_wg;    // the update task
  util::WaitGroup poller_wg;  // the progress poller

  std::mutex announce_mu;  // guards the last announcement
  // Tells "nothing announced yet" from an announcement whose strings happen to be empty.
  bool announced = false;
  std::string last_version, last_url;

  mutable std::mutex record_mu;  // guards `record`, the shared progress
  UpdateProgress record = Record(kIdle, 0, "");

  // The progress lock: the start step, and whether the file was read and the poller runs.
  std::mutex progress_mu;
  // Set by the first GetProgressLocked. From then on the record in memory is the answer, and the
  // poller is what brings in later changes to the file.
  bool progress_loaded = false;
  bool poller_running = false;

  // Shared with the detached reaper thread, which may still be waiting for the installer after
  // this State is gone.
  std::shared_ptr<InstallerWatch> installer = std::make_shared<InstallerWatch>();

  // -- check
  util::Result<std::optional<MetaData>> Check(bool announce);
  void Announce(const std::string& version, const std::string& url);
  bool AnnouncementsDisabled() const {
    // A callback in the options takes the place of the configuration setting.
    if (opt.announcements_disabled) return opt.announcements_disabled();
    return config::VANTLEAGENTCFG().DisableCheckUpdate;
  }

  // -- progress
  UpdateProgress Memory() const {
    std::lock_guard<std::mutex> lk(record_mu);
    UpdateProgress p = record;
    if (p.Status.empty()) p.Status = std::string(kIdle);
    return p;
  }
  void StoreMemory(UpdateProgress p) {
    if (p.Status.empty()) p.Status = std::string(kIdle);
    std::lock_guard<std::mutex> lk(record_mu);
    record = std::move(p);
  }
  void Store(UpdateProgress p) {
    // Filled in here as well because StoreMemory corrects only its own copy, and the file should
    // not get an empty status.
    if (p.Status.empty()) p.Status = std::string(kIdle);
    StoreMemory(p);
    persistUpdateProgress(p);
  }
  // message is the general text for the failed stage and err supplies the detail; the percentage
  // drops back to 0.
  void setUpdateError(const std::string& message, const util::Error& err) {
    Store(Record(kError, 0, message, err.Message()));
  }
  static void persistUpdateProgress(const UpdateProgress& p);
  static std::optional<UpdateProgress> loadPersistedUpdateProgress();
  // The caller holds progress_mu, because this may load the file and start the poller.
  UpdateProgress GetProgressLocked();
  UpdateProgress Reconciled(const UpdateProgress& installing) const;

  // -- task
  util::Status Start();
  void RunTask(const util::ContextPtr& ctx);
  struct Download {
    std::string path;
    std::string extension;
  };
  util::Result<Download> downloadInstaller(const util::ContextPtr& ctx, const std::string& url,
                                           const std::string& version);
  util::Result<std::string> stageDownloadedInstaller(const Download& d);
  util::Status verifyPackage(const std::string& staged, const std::string& package_url);
  util::Status installInstaller(const std::string& staged, const MetaData& entry, const logger::Entry& log);
  util::Status installDeb(const std::string& staged, const std::string& version, const StoppedGUI& tray,
                          const logger::Entry& log);
  // max_body differs by use: the metadata list, the signature and the package each pass their own
  // limit.
  util::HTTPClientOptions ClientOptions(std::size_t max_body) const {
    util::HTTPClientOptions o;
    o.root_ca_pem = opt.root_ca_pem;
    o.max_body_bytes = max_body;
    return o;
  }

  // -- installer process
  bool InstallerRunning() const;
  void StartPollerLocked();
  void Poll(const util::ContextPtr& ctx);
};

// ---- Check ----------------------------------------------------------------------

util::Result<std::optional<MetaData>> Updater::State::Check(bool announce) {
  const std::string url = opt.metadata_url.empty() ? fwUpdateMetadataURL() : opt.metadata_url;
  auto client = util::NewHostHTTPClient(kMetadataTimeout, ClientOptions(kMaxMetadataBytes));
  // No writer is given, so the list is collected in memory, under the same limit for the client
  // and for GetHTTPS.
  VTRY_ASSIGN(const detail::FetchResult res, detail::GetHTTPS(*client, url, nullptr, kMaxMetadataBytes));
  if (res.status_code < 200 || res.status_code > 299) {
    return util::Errorf("unexpected status {}: {}", res.status_code, res.body);
  }
  const Fact os = GetOS();
  if (os.error) return os.error;
  VTRY_ASSIGN(std::optional<MetaData> found,
              detail::PickInstaller(res.body, os.value, GetArchitecture(), opt.running_version));
  // RunTask passes false for announce, so an update that is about to be installed is not offered
  // as well.
  if (found && announce && !AnnouncementsDisabled()) Announce(found->Version, found->URL);
  return found;
}

void Updater::State::Announce(const std::string& version, const std::string& url) {
  {
    std::lock_guard<std::mutex> lk(announce_mu);
    // Only the last pair is remembered: A, A, B, A is sent as A, B, A. The pair is noted under the
    // lock but sent outside it, so a slow send does not hold up other callers.
    if (announced && last_version == version && last_url == url) return;
    announced = true;
    last_version = version;
    last_url = url;
  }
  if (opt.announce) {
    opt.announce(url, version);
  } else {
    SystemWebSocket().Send(url, version);
  }
}

// ---- Progress -------------------------------------------------------------------

void Updater::State::persistUpdateProgress(const UpdateProgress& p) {
  // Saving is best effort: errors from both steps are dropped, and the record in memory still
  // serves callers. Mode 0644 matters on the way back, since ReadOwnFile rejects a file that group
  // or others may write.
  std::error_code ec;
  std::filesystem::create_directories(platform::SupportDir(), ec);
  (void)util::WriteFileAtomic(progressPath(), model::ToJson(p), 0644);
}

std::optional<UpdateProgress> Updater::State::loadPersistedUpdateProgress() {
  const auto text = ReadOwnFile(progressPath(), 1u << 16);
  if (!text) return std::nullopt;
  UpdateProgress p;
  if (!model::FromJson(*text, p).ok()) return std::nullopt;
  if (p.Status.empty()) p.Status = std::string(kIdle);
  return p;
}

// An "installing" record whose installer has gone: done when the running version is
// the one it installed, otherwise the installation did not take.
UpdateProgress Updater::State::Reconciled(const UpdateProgress& installing) const {
  // With a record for 1.5.0, a running 1.4.0 is still older and gives idle, while a running 1.5.0
  // gives done. Without NewVersion nothing can be compared, so the result is idle.
  if (installing.NewVersion.empty() || IsNewerVersion(installing.NewVersion, opt.running_version)) {
    return Record(kIdle, 0, "");
  }
  return DoneRecord(opt.running_version);
}

UpdateProgress Updater::State::GetProgressLocked() {
  if (progress_loaded) return Memory();
  // Set before the file is read, so a missing or unreadable file is not tried again on each call.
  progress_loaded = true;
  const auto file = loadPersistedUpdateProgress();
  if (!file) return Memory();
  // Start comes through here before it stores its own "checking" record, so that one is not
  // mistaken for a leftover.
  if (file->Status == kChecking || file->Status == kDownloading) {
    // A check or download does not survive a restart.
    Store(Record(kIdle, 0, ""));
    return Memory();
  }
  if (file->Status == kInstalling) {
    // The script, not this process, writes the file now, so the poller has to carry its changes
    // into memory.
    if (InstallerRunning()) {
      StoreMemory(*file);
      StartPollerLocked();
      return *file;
    }
    Store(Reconciled(*file));
    return Memory();
  }
  // A finished record from an earlier run is kept, so the outcome of an update can still be seen
  // after the restart it caused.
  StoreMemory(*file);
  return Memory();
}

// ---- Installer process ----------------------------------------------------------

bool Updater::State::InstallerRunning() const {
  // The file holds the pid and the process start time, such as "4321 98765". Both have to match,
  // because the system may have given the pid to another process since; a file that does not parse
  // counts as no installer.
  const auto text = ReadOwnFile(InstallerPidPath(), 256);
  if (!text) return false;
  pid_t pid = 0;
  std::uint64_t start = 0;
  const char* p = text->data();
  const char* end = p + text->size();
  auto r = std::from_chars(p, end, pid);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') return false;
  r = std::from_chars(r.ptr + 1, end, start);
  if (r.ec != std::errc()) return false;
  return platform::ProcessStartTime(pid) == start;
}

void Updater::State::StartPollerLocked() {
  // Relies on progress_mu being held by the caller; Poll clears the flag under the same lock.
  if (poller_running) return;
  poller_running = true;
  util::Go(ctx, poller_wg, "Exiting update progress poller", [this](const util::ContextPtr& c) { Poll(c); });
}

void Updater::State::Poll(const util::ContextPtr& c) {
  const auto deadline = std::chrono::steady_clock::now() + opt.poll_limit;
  bool finished = false;
  while (!finished) {
    // Sleeps for one interval, but not past the deadline.
    const auto wake = std::min(deadline, std::chrono::steady_clock::now() + opt.poll_interval);
    // Leaves without storing anything, so the file still describes the installer to the next
    // process.
    if (c->Wait(wake)) break;  // the Updater is going away
    // When the time limit is reached the record goes back to idle in memory and in the file, so
    // that a stalled installation does not stay on display.
    if (std::chrono::steady_clock::now() >= deadline) {
      Store(Record(kIdle, 0, ""));
      break;
    }
    const auto file = loadPersistedUpdateProgress();
    // A file that cannot be read now is tried again at the next wake-up, until the deadline.
    if (!file) continue;
    StoreMemory(*file);
    if (Terminal(file->Status)) {
      finished = true;
    } else if (file->Status == kInstalling && !InstallerRunning()) {
      // The installer ended without leaving a final record, so the running version decides the
      // outcome.
      Store(Reconciled(*file));
      finished = true;
    }
  }
  // The loop above runs without this lock, so GetUpdateProgress is not held up while the poller
  // sleeps.
  std::lock_guard<std::mutex> lk(progress_mu);
  poller_running = false;
}

// ---- The update task ------------------------------------------------------------

util::Status Updater::State::Start() {
  // Held over both the status check and the store of "checking", so two calls at the same moment
  // cannot both find a terminal record.
  std::lock_guard<std::mutex> lk(progress_mu);
  const UpdateProgress p = GetProgressLocked();
  if (!Terminal(p.Status)) {
    if (p.Status == kInstalling && !InstallerRunning()) {
      Store(Record(kIdle, 0, ""));
    } else {
      return util::Errorf("update already in progress (status: {})", p.Status);
    }
  }
  // Stored before the task is launched, so a caller that asks for progress right after Start
  // already sees the new update.
  Store(Record(kChecking, 0, "Checking for updates..."));
  util::Go(ctx, task_wg, "Exiting background update", [this](const util::ContextPtr& c) { RunTask(c); });
  return {};
}

// Runs the stages in order. A failing stage stores its own error message and ends the task, so the
// last record tells how far the update came.
void Updater::State::RunTask(const util::ContextPtr& c) {
  const logger::Entry log = UpdateLog();
  auto found = Check(false);
  if (!found.ok()) {
    log.WithField({"error", found.error()}).Warn("Update check failed");
    setUpdateError("Failed to check for updates", found.error());
    return;
  }
  if (!*found) {
    log.Info("No newer version available");
    Store(Record(kDone, 100, "Already up to date"));
    return;
  }
  const MetaData entry = **found;
  const std::string& version = entry.Version;  // accepted by the version grammars
  log.Infof("Downloading update v{} from {}", version, entry.URL);
  // 5 is also where the writer in downloadInstaller begins its scale, so the percentage does not
  // step back.
  Store(Record(kDownloading, 5, "Downloading v" + version + "...", "", version));

  auto download = downloadInstaller(c, entry.URL, version);
  if (!download.ok()) {
    log.WithField({"error", download.error()}).Warn("Download failed");
    setUpdateError("Download failed", download.error());
    return;
  }
  // Removes the .part name however the task ends. The staged file is a second hard link to the
  // same data, so it keeps its content.
  struct RemoveDownload {
    std::string path;
    ~RemoveDownload() { ::unlink(path.c_str()); }
  } remove_download{download->path};

  auto staged = stageDownloadedInstaller(*download);
  if (!staged.ok()) {
    log.WithField({"error", staged.error()}).Warn("Failed to stage installer");
    setUpdateError("Failed to stage installer", staged.error());
    return;
  }
  Store(installProgress(version, 80, false));
  Store(installProgress(version, 85, true));
  // On failure the staged package is removed here; once the installer has been launched, the
  // script deletes it instead.
  if (auto st = installInstaller(*staged, entry, log); !st.ok()) {
    ::unlink(staged->c_str());
    log.WithField({"error", st.error()}).Error("Installation failed");
    setUpdateError("Installation failed", st.error());
  }
}

util::Result<Updater::State::Download> Updater::State::downloadInstaller(const util::ContextPtr& c,
                                                                         const std::string& url,
                                                                         const std::string& version) {
  VTRY_ASSIGN(const std::string dir, ensureUpdateStageDir());
  // A running installer may still need its staged package, so old files are cleared only when none
  // is running.
  if (!InstallerRunning()) RemoveStaleStageFiles(dir);
  Download d;
  d.path = dir + "download-" + RandomHex(16) + ".part";
  VTRY_ASSIGN(util::UniqueFd fd, CreateExclusive(d.path));

  const std::string message = "Downloading v" + version + "...";
  // Below the lowest percentage of 5, so the first piece always reaches the progress file.
  std::int64_t written_percent = -1;
  auto written_at = std::chrono::steady_clock::time_point{};
  auto writer = [&](std::span<const std::uint8_t> piece, std::uint64_t received,
                    std::int64_t declared) -> util::Status {
    // Cancellation is noticed as pieces arrive; the error ends the request.
    if (c->Done()) return util::ErrCanceled;
    // Stops as soon as the answer grows beyond its declared length, before the surplus is written.
    // An answer that is too short is caught by GetHTTPS at the end.
    if (declared >= 0 && received > static_cast<std::uint64_t>(declared)) {
      return util::Errorf("received more than the {} bytes declared", declared);
    }
    VTRY(WriteAll(fd.get(), piece));
    std::int64_t percent = 5;
    // Maps the download onto 5 to 80: 100 of 200 bytes give 5 + 7500 / 200 = 42, and the full
    // length gives 80. A declared length of 0 or -1 skips the division and stays at 5.
    if (declared >= 1) percent = 5 + static_cast<std::int64_t>(75 * received / static_cast<std::uint64_t>(declared));
    UpdateProgress p = Record(kDownloading, percent, message, "", version);
    p.DownloadedBytes = static_cast<std::int64_t>(received);
    p.TotalBytes = declared;
    StoreMemory(p);
    // The file follows at most once per percent step or per interval.
    const auto now = std::chrono::steady_clock::now();
    if (percent > written_percent || now - written_at >= kProgressWriteInterval) {
      persistUpdateProgress(p);
      written_percent = percent;
      written_at = now;
    }
    return {};
  };
  auto client = util::NewHostHTTPClient(kDownloadTimeout, ClientOptions(kMaxInstallerBytes));
  // The 0 for max_body is not used, because a 2xx body goes to the writer; the size limit is set
  // in the client options.
  auto res = detail::GetHTTPS(*client, url, writer, 0);
  util::Status st;
  if (!res.ok()) {
    st = res.error();
  } else if (res->status_code < 200 || res->status_code > 299) {
    st = util::Errorf("unexpected status {}", res->status_code);
  } else if (::fsync(fd.get()) != 0) {
    st = SysError("sync", d.path, errno);
  }
  // close can report a write error that came late, so it is checked too, but it does not replace
  // an earlier error.
  if (fd.close() != 0 && st.ok()) st = SysError("close", d.path, errno);
  // The partial file is removed here because RunTask sets up its own clean-up only after this
  // method has succeeded.
  if (!st.ok()) {
    ::unlink(d.path.c_str());
    return st.error();
  }
  d.extension = Extension(detail::LastPathElement(res->final_url));
  // Covers addresses that carry the file name in the query: "get?file=a.deb" has the last element
  // "get" without an extension, and the whole address then yields ".deb".
  if (d.extension.empty()) d.extension = Extension(res->final_url);
  return d;
}

util::Result<std::string> Updater::State::stageDownloadedInstaller(const Download& d) {
  struct stat st{};
  if (::lstat(d.path.c_str(), &st) != 0) return util::Errorf("installer not found: {}", d.path);
  VTRY_ASSIGN(const std::string dir, ensureUpdateStageDir());
  // The extension is reduced to one of two fixed values, so text from the server does not become
  // part of the file name. installInstaller refuses the one that is not a package.
  const bool deb = Lower(d.extension) == kPackageExtension;
  const std::string staged =
      dir + "installer-" + RandomHex(16) + std::string(deb ? kPackageExtension : kOtherExtension);
  // A hard link in the same root-only directory: the staged name never existed before
  // and the bytes are the ones downloaded.
  if (::link(d.path.c_str(), staged.c_str()) != 0) return SysError("stage", staged, errno);
  return staged;
}

util::Status Updater::State::verifyPackage(const std::string& staged, const std::string& package_url) {
  // The key is loaded first, so without a usable key no signature is requested.
  VTRY_ASSIGN(const std::string key, detail::LoadUpdateSigningKey());
  auto client = util::NewHostHTTPClient(kSignatureTimeout, ClientOptions(kMaxSignatureBytes));
  // The suffix is added to the address listed in the metadata, not to the one a redirect of the
  // package led to.
  const std::string sig_url = package_url + std::string(kSignatureSuffix);
  auto res = detail::GetHTTPS(*client, sig_url, nullptr, kMaxSignatureBytes);
  if (!res.ok()) return util::Errorf("failed to download signature: {}", res.error());
  if (res->status_code < 200 || res->status_code > 299) {
    return util::Errorf("failed to download signature: unexpected status {}", res->status_code);
  }
  VTRY_ASSIGN(const std::string sig, detail::ParseSignature(res->body));
  return detail::VerifyFileSignature(staged, sig, key);
}

util::Status Updater::State::installInstaller(const std::string& staged, const MetaData& entry,
                                               const logger::Entry& log) {
  // Everything that can refuse the package comes before the tray applications stop.
  if (!Lower(staged).ends_with(kPackageExtension)) return util::Errorf("unsupported Linux installer: {}", staged);
  if (auto st = verifyPackage(staged, entry.URL); !st.ok()) {
    return util::Errorf("package signature check failed: {}", st.error());
  }
  log.Info("Package signature verified");
  const StoppedGUI tray = stopGUIForUpdate(log, opt.gui_paths, opt.gui_stop);
  auto st = installDeb(staged, entry.Version, tray, log);
  // This covers a launch that failed. Once the installer is running, the reaper thread in
  // installDeb restarts the tray applications if it fails.
  if (!st.ok()) restartGUIAfterFailedUpdate(log, tray.launches);
  return st;
}

util::Status Updater::State::installDeb(const std::string& staged, const std::string& version,
                                         const StoppedGUI& tray, const logger::Entry& log) {
  log.Infof("Installing DEB package: {}", staged);
  std::error_code ec;
  std::filesystem::create_directories(platform::LogDir(), ec);

  detail::InstallerLaunch l;
  l.shell = opt.installer_shell.empty() ? std::string(kInstallerShell) : opt.installer_shell;
  l.installer = opt.installer_program.empty() ? std::string(kInstallerProgram) : opt.installer_program;
  // Without a setting in the options, a scope is used only when systemd is running and systemd-run
  // can be executed.
  l.systemd_scope = opt.systemd_scope.value_or(::access(std::string(kSystemdRunningMarker).c_str(), F_OK) == 0 &&
                                               ::access(std::string(kSystemdRun).c_str(), X_OK) == 0);
  l.progress_file = progressPath();
  l.package = staged;
  l.version = version;
  l.log_file = installerLogPath();
  // With no tray application running the script receives "1" as its sixth argument and exports
  // VANTLE_AGENT_SELF_UPDATE for the package manager.
  l.self_update = !tray.was_running;
  // The JSON is prepared here because the daemon may be stopped during the installation; the
  // script then only has to print finished text.
  l.installing_record = model::ToJson(installProgress(version, 85, true));
  l.done_record = model::ToJson(DoneRecord(version));
  // The error record with the exit code cut out: the script puts it back.
  constexpr std::string_view kCode = "${rc}";
  const std::string error_record = model::ToJson(
      Record(kError, 85, "Installation failed",
             std::string("The installer exited with code ") + std::string(kCode) + ". See " + l.log_file +
                 " for details.",
             version));
  // The marker has to come through ToJson unchanged for both cuts to work. The script joins head,
  // code and tail, so exit code 2 reads "exited with code 2".
  const auto at = error_record.find(kCode);
  l.error_head = error_record.substr(0, at);
  l.error_tail = error_record.substr(at + kCode.size());

  auto pid = detail::SpawnDetached(detail::InstallerArgv(l));
  // Returns before the watch is touched, so WaitInstallerExit does not wait for a process that was
  // never started.
  if (!pid.ok()) return util::Errorf("failed to launch detached installer: {}", pid.error());

  auto watch = installer;
  {
    std::lock_guard<std::mutex> lk(watch->mu);
    // Set before the reaper thread exists, so a fast exit cannot be overwritten by this reset.
    watch->started = true;
    watch->exited = false;
  }
  // Not yet reaped, so its start time can be read even if it has already ended.
  const auto start = platform::ReadProcessStat(*pid);
  // A package manager that failed left the old version in place: its tray
  // applications come back before the exit is announced.
  std::thread([watch, p = *pid, log, launches = tray.launches] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as a failure, just like a non-zero exit code.
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      log.Warnf("The installer failed ({}); restarting the GUI", DescribeExit(status));
      restartGUIAfterFailedUpdate(log, launches);
    }
    std::lock_guard<std::mutex> lk(watch->mu);
    watch->exited = true;
    watch->cv.notify_all();
  }).detach();

  const auto written = start ? util::WriteFileAtomic(InstallerPidPath(),
                                                     fmt::format("{} {}\n", *pid, start->start_time), 0600)
                             : util::Status(util::Error::New("no start time"));
  // Not fatal, because the installer is already running. Without the pid file InstallerRunning
  // cannot recognise it, so a restarted daemon would not follow its progress.
  if (!written.ok()) {
    log.WithField({"error", written.error()}).Warn("Failed to record the installer process; a restart cannot follow it");
  }
  log.Infof("Detached installer started (pid {})", *pid);
  return {};
}

// ---- Updater --------------------------------------------------------------------

Updater::Updater(UpdaterOptions options) : s_(std::make_shared<State>(std::move(options))) {}

// The cancel comes first so that a download or a sleeping poller ends early. Both waits are needed
// because the task and the poller use the State through a plain pointer.
Updater::~Updater() {
  s_->cancel();
  s_->task_wg.Wait();
  s_->poller_wg.Wait();
}

util::Result<std::optional<MetaData>> Updater::checkUpdate(bool announce) { return s_->Check(announce); }

void Updater::broadcastUpdateAvailableOnce(const std::string& /*name*/, const std::string& version,
                                           const std::string& /*os*/, const std::string& /*arch*/,
                                           const std::string& url) {
  // Shares the memory of the last announcement with checkUpdate, so a pair sent by one is not
  // repeated by the other. AnnouncementsDisabled is not consulted on this path.
  s_->Announce(version, url);
}

util::Status Updater::StartBackgroundUpdate() { return s_->Start(); }

UpdateProgress Updater::GetUpdateProgress() {
  // The first call may read the progress file and start the poller, which is why a plain query
  // takes this lock.
  std::lock_guard<std::mutex> lk(s_->progress_mu);
  return s_->GetProgressLocked();
}

void Updater::SetUpdateProgress(UpdateProgress p) { s_->Store(std::move(p)); }

bool Updater::isDetachedInstallerRunning() const { return s_->InstallerRunning(); }

bool Updater::WaitIdle(util::MonoTime deadline) {
  // Both waits share one deadline. True means that the task and the poller have ended; a detached
  // installer may still be running.
  return s_->task_wg.Wait(deadline) && s_->poller_wg.Wait(deadline);
}

bool Updater::WaitInstallerExit(util::MonoTime deadline) {
  auto& w = *s_->installer;
  std::unique_lock<std::mutex> lk(w.mu);
  // False means that the deadline passed while a started installer was still running.
  return w.cv.wait_until(lk, deadline, [&] { return !w.started || w.exited; });
}

Updater& DefaultUpdater() {
  // Created on first use and never destroyed, so its destructor, which waits for threads, does not
  // run at process exit.
  static Updater* const u = new Updater();
  return *u;
}

util::Result<std::optional<MetaData>> checkUpdate(bool announce) { return DefaultUpdater().checkUpdate(announce); }
util::Status StartBackgroundUpdate() { return DefaultUpdater().StartBackgroundUpdate(); }
UpdateProgress GetUpdateProgress() { return DefaultUpdater().GetUpdateProgress(); }
void SetUpdateProgress(UpdateProgress p) { DefaultUpdater().SetUpdateProgress(std::move(p)); }

}  // namespace vantle::system
