// The log entry of this module's lines: module "provision" and the task's `fn`.
#pragma once

#include <string>
#include <string_view>

#include "internal/logger/logger.h"

namespace vantle::provision {

inline logger::Entry ProvisionLog(std::string_view fn) {
  return logger::With({{"module", "provision"}, {"fn", std::string(fn)}});
}

}  // namespace vantle::provision
