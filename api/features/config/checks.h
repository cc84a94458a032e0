// The values of the configuration saves before anything is stored: port texts made
// canonical, and the checks of the full save as one pure function of the request, the
// stored record, the record in force and a port probe.
//
// Every check runs, in its order; each failing one adds its log line, fields and reply
// text, and the reply to the client is the text of the last failure. A port is probed
// only when it changed from the stored text, is not "0" ("none"), and is not already
// the one in force for the same use (the daemon holds that port itself).
//
// Thread safety: pure functions (the probe is the caller's).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "model/management.h"
#include "util/result.h"

namespace vantle::api::features::config {

// A decimal integer: an optional sign and digits, within 64 bits.
std::optional<std::int64_t> ParseDecimal(std::string_view text);
// A decimal integer written without sign or leading zeros ("08080", "+8080" give
// "8080"); any other text stays as it is.
std::string CanonicalPort(std::string_view text);
// The request with its four ports canonical.
model::config::ConfigInput Canonical(model::config::ConfigInput in);

// One failed check: what is logged (at Error, with the fields) and the reply text.
struct CheckFailure {
  std::string log;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string reply;
  friend bool operator==(const CheckFailure&, const CheckFailure&) = default;
};

// Binds a port ("tcp" or "udp") for a moment; no error when that worked.
using PortProbe = std::function<util::Status(int port, std::string_view protocol)>;

// The checks of the full save, in their order; empty when the request may be stored.
std::vector<CheckFailure> CheckFullSave(const model::config::ConfigInput& req, const vantle::config::ConfigOutput& stored,
                                        const vantle::config::ConfigOutput& inForce, const PortProbe& probe);

}  // namespace vantle::api::features::config
