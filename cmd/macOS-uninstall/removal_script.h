// The bash scripts the uninstaller runs as root: the removal script, which reports its
// progress by overwriting a one-line status file, and the self-removal script. Every
// value in them is single-quoted for the shell, and the scripts set their own PATH,
// so no path, name or environment of the caller changes what they run.
#pragma once

#include <string>
#include <string_view>

#include "cmd/macOS-uninstall/removal_plan.h"

namespace vantle::uninstall {

// `value` as one shell word taken literally: in single quotes, each "'" as "'\''".
std::string ShellQuote(std::string_view value);

// The status line the removal script ends with.
inline constexpr std::string_view kCompleteStatus = "Uninstall VantleAgent complete.";
// The status a script that could not stop the daemon ends with.
inline constexpr std::string_view kServiceStatus = "Could not stop the VantleAgent service.";

// The removal script for `plan` (already checked), writing to `statusPath`; the data,
// log, run and DHT directories go only with `removeData`.
std::string BuildUninstallScript(const RemovalPlan& plan, std::string_view statusPath,
                                 bool removeData);

// The script that deletes the installed uninstaller `selfPath`, then itself and its
// directory `dir`.
std::string BuildSelfRemovalScript(std::string_view selfPath, std::string_view scriptPath,
                                   std::string_view dir);

}  // namespace vantle::uninstall
