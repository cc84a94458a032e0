// The "basichost" subsystem logger, shared by the host's files.
#pragma once

#include "util/log_sink.h"

namespace p2p::basichost {

inline const vantle::util::Logger& hostLog() {
  static const vantle::util::Logger l("basichost");
  return l;
}

}  // namespace p2p::basichost
