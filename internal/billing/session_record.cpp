/*
 * Converts a billing report between its structs and the JSON exchanged with the relay, and makes
 * the values that go into it: timestamp, identifier and pair key. One field table per struct ties
 * members to JSON keys. The functions share no state.
 */
#include "internal/billing/session_record.h"

#include <ctime>

#include <fmt/format.h>

#include "model/codec.h"
#include "model/json.h"
#include "util/random.h"

namespace vantle::billing {

VANTLE_JSON_FIELDS(sessionRequest, Field("session_id", &sessionRequest::SessionID),
                   Field("peerId_a", &sessionRequest::PeerIDA), Field("peerId_b", &sessionRequest::PeerIDB),
                   Field("hostname_a", &sessionRequest::HostnameA), Field("hostname_b", &sessionRequest::HostnameB),
                   Field("timestamp", &sessionRequest::Timestamp))

VANTLE_JSON_FIELDS(sessionResponse, Field("status", &sessionResponse::Status))

std::string MarshalSessionRequest(const sessionRequest& r) { return model::ToJson(r); }

util::Result<sessionResponse> UnmarshalSessionResponse(std::string_view text) {
  VTRY_ASSIGN(auto doc, model::codec::Document::Parse(text));
  const auto root = doc.root();
  // Checked before decoding so that valid JSON of another kind, such as "[true]", fails with its
  // kind named.
  if (root.kind() != model::codec::Value::Kind::kObject) {
    return util::Errorf("cannot decode session response: expected object, got {}", root.KindName());
  }
  sessionResponse out;
  model::codec::Decoder d;
  if (!model::codec::Decode(root, out, d)) return d.error();
  return out;
}

std::string FormatTimestamp(util::WallTime t) {
  // Flooring first fixes the rounding, which to_time_t leaves to the library: 5.9 s gives 5, and
  // half a second before 1970 gives -1.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

util::Result<std::string> generateUUID() { return util::NewUUIDv4(); }

std::string dedupKey(std::string_view a, std::string_view b) {
  // Swaps the views, not the text they point to.
  if (b < a) std::swap(a, b);
  std::string key;
  key.reserve(a.size() + 1 + b.size());
  key.append(a).append("|").append(b);
  return key;
}

}  // namespace vantle::billing
