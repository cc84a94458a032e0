// Helpers shared by the swarm's source files.
#pragma once

#include <string_view>

#include "util/job.h"
#include "util/log_sink.h"
#include "util/result.h"

namespace p2p::swarm {

inline const vantle::util::Logger& SwarmLog() {
  static const vantle::util::Logger l("swarm2");
  return l;
}

// Runs work that must happen (a close, a notification) on the default BlockingPool,
// or on a thread of its own when the pool refuses it, so that nothing is lost.
void RunMustRun(std::string_view name, vantle::util::Job job);
// As RunMustRun, within the share of `peer`'s jobs, so that a burst of one peer's
// closes (thousands of its connections ending at once) takes a few threads, not the
// pool's every one.
void RunMustRunFor(std::string_view name, const std::string& peer, vantle::util::Job job);

}  // namespace p2p::swarm
