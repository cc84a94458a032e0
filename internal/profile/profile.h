// Profiles: named databases listed in the profiles file "vantle-agent-profile.yaml" in
// the support directory, and the switch between them. Everything the daemon stores
// outside its YAML configuration lives in the database of the profile in use, so a
// switch changes the agent's whole stored state.
//
// Guarantees:
// - The file is always rewritten whole and atomically (mode 0644), and after every
//   write exactly one entry is in use; "default" ("vantle-agent.db") is made when the
//   file is missing or empty and cannot be deleted, nor can the profile in use.
// - Names are 1 to 64 printable characters, without "/" and not starting with "."
//   ("invalid profile name"), and unique ("profile %s already exists").
// - A new profile takes the first "vantle-agent-N.db" (N >= 1) that no entry names and
//   no file in the support directory bears, so two profiles never share a database;
//   a deletion removes only a database file of that form that no other entry names.
// - An unreadable or unparsable file is an error for every operation and is left as
//   it is (nothing in it is lost by a create); a switch to a name no entry bears fails
//   with "profile not found: %s" before anything changes.
//
// Thread safety: any thread; one process-wide mutex serialises the operations (a
// switch holds it until it has applied the new profile's toggle).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::profile {

inline constexpr const char* kDefaultProfile = "default";
inline constexpr const char* kDefaultDatabase = "vantle-agent.db";
inline constexpr size_t kMaxNameLength = 64;  // characters

struct Profile {
  std::string Name;          // name
  std::string DatabaseName;  // database_name: file name in the support directory
  bool InUsed = false;       // in_used
};

std::string ProfilesFilePath();

// "vantle-agent.db" or "vantle-agent-N.db" (N up to nine digits): the only database
// names a switch opens and a deletion removes.
bool IsProfileDatabaseName(std::string_view name);

// The entries of the profiles file. Errors: "failed to read config file: %w",
// "failed to unmarshal config: %w".
util::Result<std::vector<Profile>> ReadProfiles();

// The list; a missing or empty file is first written with "default" in use. Errors as
// ReadProfiles, and "failed to create default profile: %w".
util::Result<std::vector<Profile>> GetProfiles();

// Appends `name` (not in use) with the next free database file name.
util::Status CreateProfile(const std::string& name);

// The database_name of the first profile in use; the current database file name when
// the file cannot be read or parsed, no profile is in use, or its name is not a
// profile database name (a name reaching outside the support directory is refused).
std::string GetUsedProfileDB();

// Removes the entry and its database file; a name that no entry bears changes nothing
// and succeeds. Errors: "cannot delete the profile in use", "cannot delete the default
// profile", and the file's errors.
util::Status DeleteProfile(const std::string& name);

// What a switch does around the database once the file names the new profile. The
// daemon's steps are in profile/switch.h; tests give their own. An empty step is
// skipped.
struct SwitchSteps {
  std::function<void()> disablePlanes;      // the data plane, then the control plane
  std::function<void()> restoreDeviceAuth;  // reset, then the stored "required" flag
  std::function<void()> resetReportCache;   // the new database holds no control-plane node
  // Starts the planes again through the service toggle read from the new database.
  std::function<void()> applyToggle;
};

// The profile switch: marks `name` in use and writes the file, then disables the
// planes, clears the controller flags, resets the database connection, moves it to the
// new profile's file, restores the device-authorisation state, resets the report's
// cache when the new database holds no control-plane node, and applies the toggle.
// Errors: "profile not found: %s" (nothing changed), the file's errors (nothing
// changed), "failed to reset database connection: %w" (the planes stay down).
util::Status UsedProfile(const std::string& name, const SwitchSteps& steps);

}  // namespace vantle::profile
