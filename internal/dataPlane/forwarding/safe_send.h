// Offers to the packet path's queues that never wait: safeSend for wake-up queues of
// capacity 1 (a full one already holds a pending wake-up, so signals coalesce) and
// safeSendLinkStatus for the link-status sample queue (a full or closed queue loses
// the sample, with a debug line). Both are safe from any thread.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "util/chan.h"
#include "util/log_sink.h"
#include "util/text.h"

namespace vantle::dataplane::forwarding {

template <class T>
void safeSend(util::Chan<T>& queue) {
  if (queue.TrySend(T{}) || !queue.Closed()) return;
  const util::LogField fields[] = {{"module", "dataplane"}, {"fn", "safe_send"}};
  util::Log(util::LogLevel::Debug, "dataplane", "channel is closed, cannot send", fields);
}

template <class T>
bool safeSendLinkStatus(util::Chan<T>& queue, T sample, std::string_view peer) {
  if (queue.TrySend(std::move(sample))) return true;
  const util::LogField fields[] = {{"module", "dataplane"}, {"fn", "safe_send_link_status"}};
  const std::string who = util::ShortString(peer);
  util::Log(util::LogLevel::Debug, "dataplane",
            queue.Closed() ? fmt::format("channel for {} is closed, cannot send link status", who)
                           : fmt::format("channel for {} is full", who),
            fields);
  return false;
}

}  // namespace vantle::dataplane::forwarding
