#include "internal/profile/profile.h"

#include <yaml-cpp/yaml.h>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/logger/logger.h"
#include "util/file.h"

namespace vantle::profile {

std::string ProfilesFilePath() {
  return config::VANTLEAGENTCFGPATH() + std::string(config::VANTLEAGENTPROFILEFILE);
}

util::Result<std::vector<Profile>> ReadProfiles() {
  std::string path = ProfilesFilePath();
  auto text = util::ReadFile(path);
  if (!text) return util::Errorf("failed to read config file: {}", text.error());
  std::vector<Profile> out;
  try {
    YAML::Node root = YAML::Load(*text);
    if (!root || root.IsNull()) return out;
    if (!root.IsMap()) return util::Error::New("failed to unmarshal config: not a mapping");
    YAML::Node list = root["profiles"];
    if (!list || list.IsNull()) return out;
    if (!list.IsSequence()) {
      return util::Error::New("failed to unmarshal config: profiles: expected a sequence");
    }
    for (const auto& item : list) {
      if (!item.IsMap()) {
        return util::Error::New("failed to unmarshal config: profile: expected a mapping");
      }
      Profile p;
      if (item["name"]) p.Name = item["name"].as<std::string>("");
      if (item["database_name"]) p.DatabaseName = item["database_name"].as<std::string>("");
      if (item["in_used"]) p.InUsed = item["in_used"].as<bool>();
      out.push_back(std::move(p));
    }
  } catch (const std::exception& e) {
    return util::Errorf("failed to unmarshal config: {}", e.what());
  }
  return out;
}

std::string GetUsedProfileDB() {
  auto profiles = ReadProfiles();
  if (profiles) {
    for (const auto& p : *profiles) {
      if (!p.InUsed) continue;
      if (database::IsPlainFileName(p.DatabaseName)) return p.DatabaseName;
      logger::With({{"module", "profile"}, {"fn", "get_used_profile_db"}, {"database_name", p.DatabaseName}})
          .Warn("ignoring a profile database name that is not a plain file name");
      break;
    }
  }
  return database::FileName();
}

}  // namespace vantle::profile
