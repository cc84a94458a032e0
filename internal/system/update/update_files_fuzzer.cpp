// What the update code reads from outside: the server's metadata list, and the
// progress and installer-pid files that a restarted daemon finds (the detached
// installer writes the former). None may crash it; a chosen installer always carries
// a shell-safe version newer than the running one, and a progress file the daemon
// rewrites always reads back.
// Input: metadata, a NUL byte, the progress file, a NUL byte, the pid file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/logger/logger.h"
#include "internal/system/update/metadata.h"
#include "internal/system/update/update.h"
#include "internal/system/update/version.h"
#include "model/json.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"

namespace {

constexpr std::string_view kRunning = "1.1.10";

void Init() {
  static vantle::platform::testing::TempRoot* root = [] {
    auto* r = new vantle::platform::testing::TempRoot("vantle-update-fuzz");
    vantle::logger::DaemonLogger()->SetLevel(vantle::logger::Level::Panic);
    if (!vantle::util::MakeDirs(vantle::system::updateStageDir(), 0700).ok()) std::abort();
    return r;
  }();
  (void)root;
}

std::string_view Next(std::string_view& in) {
  const auto nul = in.find('\0');
  const std::string_view part = in.substr(0, nul);
  in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  return part;
}

void Metadata(std::string_view body) {
  for (std::string_view os : {"Linux", "macOS"}) {
    auto found = vantle::system::detail::PickInstaller(body, os, "amd64", kRunning);
    if (!found.ok() || !*found) continue;
    const auto& e = **found;
    if (e.OS != os || e.Arch != "amd64") std::abort();
    if (vantle::system::AcceptedVersion(e.Version) != e.Version) std::abort();
    if (!vantle::system::IsNewerVersion(e.Version, kRunning)) std::abort();
  }
}

void ProgressFiles(std::string_view progress, std::string_view pid) {
  if (!vantle::util::WriteFileAtomic(vantle::system::progressPath(), progress, 0644).ok()) std::abort();
  const std::string pid_file = vantle::system::updateStageDir() + "installer.pid";
  if (!vantle::util::WriteFileAtomic(pid_file, pid, 0600).ok()) std::abort();

  vantle::system::UpdaterOptions o;
  o.running_version = std::string(kRunning);
  vantle::system::Updater u(o);
  const auto p = u.GetUpdateProgress();
  if (p.Status.empty()) std::abort();
  (void)u.isDetachedInstallerRunning();
  // Whatever the daemon left in the file is one whole record it can read again.
  auto text = vantle::util::ReadFile(vantle::system::progressPath());
  if (text.ok() && *text != progress) {
    vantle::system::UpdateProgress back;
    if (!vantle::model::FromJson(*text, back).ok()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Init();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view metadata = Next(in);
  const std::string_view progress = Next(in);
  Metadata(metadata);
  ProgressFiles(progress, in);
  return 0;
}
