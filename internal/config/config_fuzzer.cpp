// The configuration file may be edited by hand. Whatever it holds, reading it must not
// crash, and once a setter has rewritten a file it could read, the file must read
// back without error, holding what was read before plus the one changed field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"

namespace {

void Init() {
  static vantle::platform::testing::TempRoot* root = [] {
    auto* r = new vantle::platform::testing::TempRoot("vantle-config-fuzz");
    vantle::logger::DaemonLogger()->SetLevel(vantle::logger::Level::Panic);
    if (!vantle::config::EnsureDirectories().ok()) std::abort();
    return r;
  }();
  (void)root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Init();
  namespace config = vantle::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!vantle::util::WriteFileAtomic(config::ConfigFilePath(), text, 0600).ok()) std::abort();

  const config::LoadedConfig first = config::LoadConfig();
  // What a setter does to a file it cannot read is fixed (the defaults plus the field,
  // tested in the suite); for a file it can read it must change nothing else.
  if (first.error) return 0;
  const bool flag = size > 0 && (data[0] & 1) != 0;
  if (!config::SetEnableIntranetMode(flag).ok()) std::abort();

  const config::LoadedConfig second = config::LoadConfig();
  if (second.error) std::abort();
  config::ConfigOutput want = first.config;
  want.EnableIntranetMode = flag;
  if (!(second.config == want)) std::abort();
  return 0;
}
