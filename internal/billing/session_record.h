// The records of one billing-session report: the request the agent sends to the relay
// that assisted a hole punch, and the relay's answer. The request is written by the
// model codec (compact, keys in field order, "<", ">", "&", U+2028 and U+2029 escaped,
// invalid UTF-8 as U+FFFD); the answer is read by the same codec.
//
// Thread safety: every function is reentrant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "model/json_fwd.h"

namespace vantle::billing {

inline constexpr std::string_view kSessionProtocol = "/holepunch-session/1.0.0";
// The most of an answer read; a longer one fails the send.
inline constexpr std::size_t kAnswerCap = 4096;

struct sessionRequest {
  std::string SessionID;
  std::string PeerIDA;
  std::string PeerIDB;
  std::string HostnameA;
  std::string HostnameB;
  std::string Timestamp;
  std::string RelayPeerID;  // the destination; not part of the record
};
VANTLE_JSON_DECLARE(sessionRequest);

struct sessionResponse {
  bool Status = false;  // a missing "status" reads as a rejection
};
VANTLE_JSON_DECLARE(sessionResponse);

// The record's text as the relay receives it.
std::string MarshalSessionRequest(const sessionRequest& r);
// The relay's answer; fails on text that is not a JSON object or a "status" that is not
// a boolean (an empty answer included).
util::Result<sessionResponse> UnmarshalSessionResponse(std::string_view text);

// The time in UTC, whole seconds, zone "Z" ("2026-12-17T12:00:05Z"), whatever the
// process's time zone.
std::string FormatTimestamp(util::WallTime t);

// A fresh random session identifier (a version-4 UUID in its lower-case text form).
util::Result<std::string> generateUUID();

// The two identifiers in ascending byte order joined by "|": both orders of a pair
// give one key.
std::string dedupKey(std::string_view a, std::string_view b);

}  // namespace vantle::billing
