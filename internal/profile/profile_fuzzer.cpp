// The profiles file names the database the daemon opens and the files a deletion
// removes. Whatever it holds, the five operations must not crash; the name chosen
// must be a profile database in the support directory; every write must leave a file
// that reads back with exactly one profile in use; a create never takes a database
// another entry names; and a deletion never removes a file outside the support
// directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/logger/logger.h"
#include "internal/profile/profile.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"

namespace {

namespace pf = vantle::profile;

std::string Outside() { return vantle::config::VANTLEAGENTHFSPATH() + "../outside.db"; }

void Init() {
  static vantle::platform::testing::TempRoot* root = [] {
    auto* r = new vantle::platform::testing::TempRoot("vantle-profile-fuzz");
    vantle::logger::DaemonLogger()->SetLevel(vantle::logger::Level::Panic);
    if (!vantle::util::MakeDirs(vantle::config::VANTLEAGENTCFGPATH(), 0755).ok()) std::abort();
    return r;
  }();
  (void)root;
}

void CheckWritten() {
  auto list = pf::ReadProfiles();
  if (!list) std::abort();
  int inUse = 0;
  for (const auto& p : *list) inUse += p.InUsed;
  if (inUse != 1) std::abort();
}

// The operation's name argument: the first line of the input, or "work".
std::string NameOf(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos || nl > 80) return "work";
  return std::string(text.substr(0, nl));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Init();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string name = NameOf(text);
  const std::string path = pf::ProfilesFilePath();
  if (!vantle::util::WriteFileAtomic(Outside(), "x", 0600).ok()) std::abort();
  auto reset = [&] {
    if (!vantle::util::WriteFileAtomic(path, text, 0600).ok()) std::abort();
  };

  reset();
  auto before = pf::ReadProfiles();
  if (!pf::IsProfileDatabaseName(pf::GetUsedProfileDB())) std::abort();
  // The list is answered as stored; only an empty one is written first.
  if (pf::GetProfiles() && before && before->empty()) CheckWritten();

  reset();
  if (pf::CreateProfile(name).ok()) {
    CheckWritten();
    auto after = pf::ReadProfiles();
    // The new entry's file is one no earlier entry names.
    if (before && !before->empty()) {
      for (const auto& p : *before) {
        if (p.DatabaseName == after->back().DatabaseName) std::abort();
      }
    }
  }

  reset();
  if (pf::DeleteProfile(name).ok() && before && pf::ReadProfiles()) {
    // Either nothing matched (the file untouched) or the write left one in use.
    auto text2 = vantle::util::ReadFile(path);
    if (!text2) std::abort();
    if (*text2 != text) CheckWritten();
  }
  if (!vantle::util::PathExists(Outside())) std::abort();

  reset();
  if (pf::UsedProfile(name, {}).ok()) {
    CheckWritten();
    if (vantle::database::FileName() != pf::GetUsedProfileDB()) std::abort();
    // The switch opened the new database; each run starts without it.
    (void)vantle::database::Reset();
    ::unlink((vantle::config::VANTLEAGENTHFSPATH() + vantle::database::FileName()).c_str());
  }
  (void)vantle::database::SetFileName("vantle-agent.db");
  return 0;
}
