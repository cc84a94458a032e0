// Every tunable and fixed name of the update check and installation, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantle::system {

// The version of this build ("1.1.10"); the build sets VANTLE_VERSION.
inline constexpr std::string_view kRunningVersion = VANTLE_VERSION;

// Update metadata: the environment variable that overrides the built-in address.
inline constexpr std::string_view kMetadataURLEnv = "VANTLE_AGENT_FWUPDATE_METADATA_URL";
inline constexpr std::string_view kDefaultMetadataURL =
    "https://updates.dunmere.com/vantleagent/download/metadata.json";
inline constexpr std::chrono::seconds kMetadataTimeout{5};
inline constexpr std::size_t kMaxMetadataBytes = 1u << 20;

// Download of the package and of its detached signature (package address + ".sig").
inline constexpr std::chrono::minutes kDownloadTimeout{10};
inline constexpr std::chrono::seconds kSignatureTimeout{30};
inline constexpr std::uint64_t kMaxInstallerBytes = 1ull << 30;
inline constexpr std::size_t kMaxSignatureBytes = 4096;
inline constexpr std::string_view kSignatureSuffix = ".sig";
inline constexpr int kMaxRedirects = 10;

// The only package format this host installs, and the extension of anything else that
// is staged (and then refused).
inline constexpr std::string_view kPackageExtension = ".deb";
inline constexpr std::string_view kOtherExtension = ".tmp";

// Files under the support directory. The stage directory is root-only (0700) and
// holds the download, the staged package and the installer's pid file.
inline constexpr std::string_view kProgressFileName = "update-progress.json";
inline constexpr std::string_view kStageDirName = "update-stage";
inline constexpr std::string_view kInstallerPidFileName = "installer.pid";
inline constexpr std::string_view kSigningKeyFileName = "update-signing-key.pub";
// In the log directory.
inline constexpr std::string_view kInstallerLogFileName = "vantle-agent-update-installer.log";
// Modes of the directories made on the way: the support directory as every module makes
// it, the stage directory for root alone.
inline constexpr unsigned kSupportDirMode = 0755;
inline constexpr unsigned kStageDirMode = 0700;

// The public half of the release signing key (Ed25519; base64 of the 32 raw bytes, or
// a PEM public key). Set at build time with -DVANTLE_UPDATE_SIGNING_KEY=...; a root-
// owned file kSigningKeyFileName in the support directory overrides it. With neither,
// every package is refused.
#ifndef VANTLE_UPDATE_SIGNING_KEY
#define VANTLE_UPDATE_SIGNING_KEY ""
#endif
inline constexpr std::string_view kBuiltInSigningKey = VANTLE_UPDATE_SIGNING_KEY;

// Progress file writes during a download: at most one per percent step or per this
// interval, whichever comes first.
inline constexpr std::chrono::milliseconds kProgressWriteInterval{500};

// A restarted daemon follows a running installer's progress file this often, for at
// most this long.
inline constexpr std::chrono::seconds kPollerInterval{2};
inline constexpr std::chrono::minutes kPollerLimit{10};

// The installer: the package manager and the shell that runs the fixed install script.
inline constexpr std::string_view kInstallerProgram = "/usr/bin/dpkg";
inline constexpr std::string_view kInstallerShell = "/bin/sh";
inline constexpr std::string_view kSystemdRun = "/usr/bin/systemd-run";
inline constexpr std::string_view kSystemdRunningMarker = "/run/systemd/system";

}  // namespace vantle::system
