#include "internal/profile/profile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <yaml-cpp/yaml.h>

#include "internal/config/config.h"
#include "internal/database/control_plane.h"
#include "internal/database/database.h"
#include "internal/logger/logger.h"
#include "model/controller_flags.h"
#include "util/file.h"
#include "util/utf8.h"

namespace vantle::profile {
namespace {

using List = std::vector<Profile>;

// Serialises every operation: each reads the whole file, changes it and writes it.
std::mutex& FileMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

logger::Entry Log(const char* fn) { return logger::With({{"module", "profile"}, {"fn", fn}}); }

std::string DatabasePath(const std::string& file) { return config::VANTLEAGENTHFSPATH() + file; }

// SQLite's companions of a database file; a hot journal left beside a deleted file
// would be rolled back into the next database that takes the name.
constexpr const char* kCompanions[] = {"", "-journal", "-wal", "-shm"};

// 1 to 64 characters of well-formed UTF-8 without control characters, "/" or a
// leading ".": the tray shows the name and the file stores it as text.
bool IsValidName(std::string_view n) {
  if (n.empty() || n.front() == '.' || !util::IsValidUTF8(n)) return false;
  size_t chars = 0;
  for (size_t i = 0; i < n.size(); ++i) {
    const auto c = static_cast<unsigned char>(n[i]);
    if (c < 0x20 || c == 0x7F || c == '/') return false;
    // C1 controls, U+0080..U+009F.
    if (c == 0xC2 && i + 1 < n.size() && static_cast<unsigned char>(n[i + 1]) < 0xA0) return false;
    if ((c & 0xC0) != 0x80) ++chars;
  }
  return chars <= kMaxNameLength;
}

const Profile* Find(const List& list, std::string_view name) {
  for (const auto& p : list) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// Read with `missing` telling a file that is not there from one that cannot be read.
util::Result<List> Read(bool* missing) {
  bool absent = false;
  auto text = util::ReadFile(ProfilesFilePath(), util::kWholeFile, &absent);
  if (missing) *missing = !text && absent;
  if (!text) return util::Errorf("failed to read config file: {}", text.error());
  List out;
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

// Exactly one entry in use: the first marked one; with none marked, the one whose
// database the daemon has open, else "default", else the first.
void KeepOneInUse(List& list) {
  if (list.empty()) return;
  Profile* chosen = nullptr;
  for (auto& p : list) {
    if (p.InUsed && !chosen) chosen = &p;
  }
  const std::string current = database::FileName();
  for (auto& p : list) {
    if (!chosen && p.DatabaseName == current) chosen = &p;
  }
  for (auto& p : list) {
    if (!chosen && p.Name == kDefaultProfile) chosen = &p;
  }
  if (!chosen) chosen = &list.front();
  for (auto& p : list) p.InUsed = &p == chosen;
}

Profile DefaultEntry() { return {kDefaultProfile, kDefaultDatabase, true}; }

// The file always holds a profile in use: a deletion that empties a hand-edited file
// leaves "default", as a read of an empty file would make it.
util::Status Write(List list) {
  if (list.empty()) list.push_back(DefaultEntry());
  KeepOneInUse(list);
  std::string text;
  try {
    YAML::Emitter out;
    out << YAML::BeginMap << YAML::Key << "profiles" << YAML::Value << YAML::BeginSeq;
    for (const auto& p : list) {
      out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << p.Name << YAML::Key << "database_name"
          << YAML::Value << p.DatabaseName << YAML::Key << "in_used" << YAML::Value << p.InUsed << YAML::EndMap;
    }
    out << YAML::EndSeq << YAML::EndMap;
    if (!out.good()) return util::Errorf("failed to marshal profiles: {}", out.GetLastError());
    text = std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return util::Errorf("failed to marshal profiles: {}", e.what());
  }
  if (auto st = util::WriteFileAtomic(ProfilesFilePath(), text, 0644); !st) {
    return util::Errorf("failed to write file: {}", st.error());
  }
  return {};
}

// The first "vantle-agent-N.db" that no entry names and that is not on disk (with its
// companions), so a number freed by a deletion never reaches another profile's data.
std::string FreeDatabaseName(const List& list) {
  std::set<std::string, std::less<>> taken;
  for (const auto& p : list) taken.insert(p.DatabaseName);
  for (unsigned n = 1;; ++n) {
    std::string name = "vantle-agent-" + std::to_string(n) + ".db";
    if (taken.contains(name)) continue;
    bool onDisk = false;
    for (const char* c : kCompanions) onDisk = onDisk || util::PathExists(DatabasePath(name + c));
    if (!onDisk) return name;
  }
}

// CreateProfile under the lock. A missing or empty file starts as the list that
// GetProfiles makes, so "default" is always there.
util::Status CreateLocked(const std::string& name) {
  if (!IsValidName(name)) return util::Error::New("invalid profile name");
  bool missing = false;
  auto read = Read(&missing);
  if (!read && !missing) return read.error();
  List list = read ? std::move(*read) : List{};
  if (Find(list, name)) return util::Errorf("profile {} already exists", name);
  if (list.empty()) list.push_back(DefaultEntry());
  if (name != kDefaultProfile) list.push_back({name, FreeDatabaseName(list), false});
  return Write(std::move(list));
}

void RemoveDatabase(const std::string& file) {
  for (const char* c : kCompanions) {
    const std::string path = DatabasePath(file + c);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Log("delete_profile").WithFields({{"path", path}}).Debugf("failed to remove database file: {}", std::strerror(errno));
    }
  }
}

}  // namespace

bool IsProfileDatabaseName(std::string_view n) {
  if (n == kDefaultDatabase) return true;
  constexpr std::string_view head = "vantle-agent-", tail = ".db";
  if (n.size() <= head.size() + tail.size() || n.size() > head.size() + tail.size() + 9 || !n.starts_with(head) ||
      !n.ends_with(tail)) {
    return false;
  }
  for (char c : n.substr(head.size(), n.size() - head.size() - tail.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string ProfilesFilePath() {
  return config::VANTLEAGENTCFGPATH() + std::string(config::VANTLEAGENTPROFILEFILE);
}

util::Result<std::vector<Profile>> ReadProfiles() { return Read(nullptr); }

util::Result<std::vector<Profile>> GetProfiles() {
  std::lock_guard lk(FileMu());
  bool missing = false;
  auto list = Read(&missing);
  if (!list && !missing) return list.error();
  if (list && !list->empty()) return list;
  if (auto st = CreateLocked(kDefaultProfile); !st) {
    return util::Error::Wrap("failed to create default profile", st.error());
  }
  return std::vector<Profile>{DefaultEntry()};
}

util::Status CreateProfile(const std::string& name) {
  std::lock_guard lk(FileMu());
  return CreateLocked(name);
}

std::string GetUsedProfileDB() {
  std::lock_guard lk(FileMu());
  auto profiles = Read(nullptr);
  if (profiles) {
    for (const auto& p : *profiles) {
      if (!p.InUsed) continue;
      if (IsProfileDatabaseName(p.DatabaseName)) return p.DatabaseName;
      Log("get_used_profile_db")
          .WithFields({{"database_name", p.DatabaseName}})
          .Warn("ignoring a profile database name that is not a profile database file");
      break;
    }
  }
  return database::FileName();
}

util::Status DeleteProfile(const std::string& name) {
  std::lock_guard lk(FileMu());
  VTRY_ASSIGN(List list, Read(nullptr));
  List kept;
  std::vector<std::string> removed;
  for (auto& p : list) {
    if (p.Name != name) {
      kept.push_back(std::move(p));
      continue;
    }
    if (p.InUsed) return util::Error::New("cannot delete the profile in use");
    if (p.Name == kDefaultProfile) return util::Error::New("cannot delete the default profile");
    removed.push_back(p.DatabaseName);
  }
  if (removed.empty()) return {};  // the file stays as it is, byte for byte
  VTRY(Write(kept));
  // Only after the entry is gone, and only a database of this system's naming that no
  // remaining entry uses.
  for (const auto& file : removed) {
    if (!IsProfileDatabaseName(file) ||
        std::any_of(kept.begin(), kept.end(), [&](const Profile& p) { return p.DatabaseName == file; })) {
      continue;
    }
    RemoveDatabase(file);
  }
  return {};
}

util::Status UsedProfile(const std::string& name, const SwitchSteps& steps) {
  std::lock_guard lk(FileMu());
  VTRY_ASSIGN(List list, Read(nullptr));
  const Profile* target = Find(list, name);
  if (!target) return util::Errorf("profile not found: {}", name);
  const std::string file = target->DatabaseName;
  if (!IsProfileDatabaseName(file)) {
    return util::Errorf("profile {} has an invalid database file name: {}", name, file);
  }
  for (auto& p : list) p.InUsed = &p == target;
  VTRY(Write(std::move(list)));

  auto log = Log("used_profile").WithFields({{"profile", name}, {"database_name", file}});
  log.Info("Switching profile");
  if (steps.disablePlanes) steps.disablePlanes();
  model::controller::IsConnectedController.store(0);
  model::controller::IsProvisioned.store(0);
  if (auto st = database::Reset(); !st) return util::Error::Wrap("failed to reset database connection", st.error());
  VTRY(database::SetFileName(file));  // checked above: a plain file name
  if (steps.restoreDeviceAuth) steps.restoreDeviceAuth();
  auto node = database::controlplane::GetNodeCfg();
  if ((!node || node->Id.empty()) && steps.resetReportCache) steps.resetReportCache();
  if (steps.applyToggle) steps.applyToggle();
  log.Info("Switched profile");
  return {};
}

}  // namespace vantle::profile
