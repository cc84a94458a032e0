// The profiles file names the database the daemon opens. Whatever it holds, reading it
// must not crash, and the name chosen must be a plain file name in the support
// directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/logger/logger.h"
#include "internal/profile/profile.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"

namespace {

void Init() {
  static vantle::platform::testing::TempRoot* root = [] {
    auto* r = new vantle::platform::testing::TempRoot("vantle-profile-fuzz");
    vantle::logger::DaemonLogger()->SetLevel(vantle::logger::Level::Panic);
    if (!vantle::util::MakeDirs(vantle::config::VANTLEAGENTCFGPATH(), 0755).ok()) std::abort();
    return r;
  }();
  (void)root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Init();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!vantle::util::WriteFileAtomic(vantle::profile::ProfilesFilePath(), text, 0600).ok()) std::abort();
  (void)vantle::profile::ReadProfiles();
  const std::string db = vantle::profile::GetUsedProfileDB();
  if (!vantle::database::IsPlainFileName(db)) std::abort();
  return 0;
}
