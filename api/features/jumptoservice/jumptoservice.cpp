/*
 * Turns HTTP requests into calls on the jump-to-service store and answers them as JSON. A save
 * decodes, checks and stores in that order and returns at the first stage that fails; the list and
 * the delete go straight to the store. A body that does not decode and a missing name are answered
 * with 503, while check and store failures go through ReplyFailure with the error's text.
 */
#include "api/features/jumptoservice/jumptoservice.h"

#include <fmt/format.h>

#include <array>
#include <algorithm>

#include "api/features/config/checks.h"
#include "internal/jumpToService/store.h"
#include "internal/logger/logger.h"
#include "internal/webServer/handlers.h"

namespace vantle::api::features::jumptoservice {
namespace {

namespace mj = model::jump_to_service;
namespace store = vantle::jumptoservice;
using features::config::ParseDecimal;

constexpr std::array<std::string_view, 5> kTypes = {"http", "https", "rdp", "vnc", "ssh"};

logger::Entry Log(std::string_view fn) { return logger::With({{"module", "api"}, {"fn", std::string(fn)}}); }

void ReplyOK(webserver::Context& c) {
  mj::Output out;
  out.Status = true;
  webserver::Answer(c, util::Status{}, out);
}

void Save(webserver::Context& c) {
  // A lambda rather than one entry, so fields added for one log line are not carried into the
  // next.
  const auto log = [] { return Log("save_jump_to_service_config"); };
  mj::JumpToServiceInput in;
  if (auto st = model::FromJson(c.req.body, in); !st) {
    log().WithError(st.error()).Error("Failed to bind JSON: invalid request body");
    return webserver::ReplyError(c, 503, st.error().Message());
  }
  log().Debugf("Received jump to service input: {{Name:{} Type:{} Port:{}}}", in.Name, in.Type, in.Port);
  const auto failures = CheckEntry(in);
  // Failures are all logged, though the caller sees just one: an empty name with port 70000 logs
  // the missing field and the range, and answers "invalid port: 70000".
  for (const auto& f : failures) {
    logger::Entry e = log();
    for (const auto& [k, v] : f.fields) e = e.WithField({k, v});
    e.Error(f.log);
  }
  if (!failures.empty()) return webserver::ReplyFailure(c, util::Error::New(failures.back().reply));
  // Reached only after the checks passed, so CanonicalPort gets a decimal from 1 to 65535.
  auto saved = store::SaveJumpToServiceConfig(in.Name, in.Type, features::config::CanonicalPort(in.Port));
  if (!saved) {
    log().WithError(saved.error()).Error("Failed to save jump to service config");
    return webserver::ReplyFailure(c, saved.error());
  }
  ReplyOK(c);
}

void Load(webserver::Context& c) {
  auto entries = store::LoadJumpToServiceConfig();
  if (!entries) {
    Log("load_jump_to_service_config").WithError(entries.error()).Error("Failed to load jump to service config");
    return webserver::ReplyFailure(c, entries.error());
  }
  mj::JumpToServiceOutput out;
  out.Services = std::move(*entries);
  out.Status = true;
  webserver::Answer(c, util::Status{}, out);
}

void Delete(webserver::Context& c) {
  const auto log = [] { return Log("delete_jump_to_service_config"); };
  const std::string name(c.Param("name"));
  if (name.empty()) {
    log().Error("Missing name parameter for delete");
    return webserver::ReplyError(c, 503, "Missing id parameter");
  }
  // Deleting a name that has no entry is a success, so a repeated delete gets the same reply.
  auto done = store::DeleteJumpToServiceConfig(name);
  if (!done) {
    log().WithFields({{"name", name}}).WithError(done.error()).Error("Failed to delete jump to service config");
    return webserver::ReplyFailure(c, done.error());
  }
  ReplyOK(c);
}

}  // namespace

// Appends failures without stopping at the first, so the order of the blocks decides which text a
// save answers: type outranks port, and port outranks missing fields.
std::vector<EntryFailure> CheckEntry(const mj::JumpToServiceInput& in) {
  std::vector<EntryFailure> out;
  if (in.Name.empty() || in.Type.empty() || in.Port.empty()) {
    out.push_back({"Missing required fields in jump to service input", {}, "all fields are required"});
  }
  const auto port = ParseDecimal(in.Port);
  const std::string bad_port = fmt::format("invalid port: {}", in.Port);
  if (!port) {
    out.push_back({"Invalid port format", {{"Port", in.Port}, {"error", fmt::format("invalid decimal integer \"{}\"", in.Port)}},
                   bad_port});
  }
  // An unparsed port counts as 0 and so fails here too: "abc" yields both a format and a range
  // failure, with one shared text.
  if (const std::int64_t n = port.value_or(0); n < 1 || n > 65535) {
    out.push_back({"Port out of range", {{"Port", in.Port}}, bad_port});
  }
  // The match is exact and case-sensitive: "SSH" is refused.
  if (std::find(kTypes.begin(), kTypes.end(), in.Type) == kTypes.end()) {
    out.push_back({"Invalid type value", {{"Type", in.Type}}, fmt::format("invalid type: {}", in.Type)});
  }
  return out;
}

webserver::HandlerFunc SaveJumpToServiceConfig() { return &Save; }
webserver::HandlerFunc LoadJumpToServiceConfig() { return &Load; }
webserver::HandlerFunc DeleteJumpToServiceConfig() { return &Delete; }

}  // namespace vantle::api::features::jumptoservice
