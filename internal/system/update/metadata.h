// Internal: choosing the installer of this host from the update server's metadata list.
#pragma once

#include <optional>
#include <string_view>

#include "model/management.h"
#include "util/result.h"

namespace vantle::system::detail {

// The first entry of the JSON list `body` (empty: none) that is not a ".tar.gz", fits
// `os` and `arch` exactly after normalizeInstallerMetadata, and whose version one of
// the grammars of version.h accepts and is newer than `running_version`; its Version is
// the accepted text. Fails with the decoding error.
util::Result<std::optional<model::system::MetaData>> PickInstaller(std::string_view body, std::string_view os,
                                                                   std::string_view arch,
                                                                   std::string_view running_version);

}  // namespace vantle::system::detail
