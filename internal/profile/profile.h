// Profiles: named databases listed in the profiles file "vantle-agent-profile.yaml" in
// the support directory. For now only the start-up's question is answered: which
// database file the profile in use has.
//
// Thread safety: any thread; each call reads the whole file.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace vantle::profile {

struct Profile {
  std::string Name;          // name
  std::string DatabaseName;  // database_name: file name in the support directory
  bool InUsed = false;       // in_used
};

std::string ProfilesFilePath();

// The entries of the profiles file. Errors: "failed to read config file: %w",
// "failed to unmarshal config: %w".
util::Result<std::vector<Profile>> ReadProfiles();

// The database_name of the first profile in use; the current database file name when
// the file cannot be read or parsed, no profile is in use, or the name is not a plain
// file name (a name reaching outside the support directory is refused).
std::string GetUsedProfileDB();

}  // namespace vantle::profile
