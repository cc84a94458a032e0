// The identification message that a node and an identification server exchange on
// "/identification/1.0.0": one JSON object with the keys "type", "data" (the bytes as
// standard base64 with padding, null when empty) and "error", always all three.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::overlay {

struct IdentMsg {
  std::string Type;
  std::string Data;
  std::string Error;
  friend bool operator==(const IdentMsg&, const IdentMsg&) = default;
};

std::string MarshalIdentMsg(const IdentMsg& m);
// Absent or null members read as empty. Errors: "invalid identification reply: not
// JSON", "identification reply is not an object", a member that is not a text or data
// that is not base64 ("invalid identification reply: %s").
util::Result<IdentMsg> UnmarshalIdentMsg(std::string_view text);

}  // namespace vantle::overlay
