// The client of the daemon's local event socket ("vantle-agent.sock" in the run
// directory): one JSON request, one JSON reply, one connection per event.
//
// The request is a JSON object whose members are written in sorted key order
// ("data" before "event"), with no length prefix and no trailing newline. Member
// values are JSON texts, checked and written as given: build them with model::ToJson
// (field order, "<", ">" and "&" escaped) or EventRequest. The reply is the first JSON object the server writes back; a
// non-empty text under "error" is the server's failure.
//
// The whole exchange (connect, write, reply) has one deadline, so a stuck server
// never holds the caller longer than its time-out.
//
// Thread safety: calls share no state; any number may run at once, each blocking its
// own thread until the reply arrives or the deadline passes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/error.h"

namespace vantle::eventsender {

inline constexpr std::string_view kEventSocketName = "vantle-agent.sock";
// Time-out used when the caller passes zero or a negative one.
inline constexpr std::chrono::seconds kDefaultEventTimeout{30};
// A reply larger than this is refused (the server answers with a small object).
inline constexpr size_t kMaxReplyBytes = 1 << 20;

// The run directory followed by "vantle-agent.sock".
std::string EventSocketPath();

// Request and reply members: key -> the member's value as JSON text
// ("\"DP-NewJoinedPeer\"", model::ToJson(peer), "true").
using JsonMembers = std::map<std::string, std::string>;

// {"event": <event as JSON text>, "data": <data_json>}.
JsonMembers EventRequest(std::string_view event, std::string data_json);

struct EventReply {
  // The reply's members (values as compact JSON text); empty when no reply was read.
  // On a server-reported failure it holds the whole reply, "error" included.
  JsonMembers reply;
  util::Error error;
};

// Sends `request` and waits for the reply, all within `timeout` (30 s when zero or
// negative). Errors: "socket file %s does not exist", "failed to connect to socket:
// %v", "failed to marshal input data: %v" (a member that is not valid JSON), "failed
// to write to socket: %v", "failed to decode response data: %v" (also when the
// deadline passes or the server closes without a reply), "error: %s" (the server's
// "error" text). There is no retry; callers decide.
EventReply SendEventWithTimeout(const JsonMembers& request, util::Duration timeout);

}  // namespace vantle::eventsender
