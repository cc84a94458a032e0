// The API description registry: documents registered by instance name at start and
// never served. The management API's own document is a Swagger 2.0 description made
// from the route table (BuildAPIDocument) and registered as "apidoc".
//
// Thread safety: Register and Lookup may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::api::docs {

inline constexpr std::string_view kInstanceName = "apidoc";

struct Operation {
  std::string method;   // "GET"
  std::string path;     // "/api/v1/dataplane/status/:status"
  std::string summary;  // the handler's name
  std::string tag;      // "DataPlane"
};

// A Swagger 2.0 document: title "Swagger VantleAgent API", version "1.1.10", empty host
// and schemes, base path `base_path`, one entry per operation (":x" written "{x}"),
// each with the "Basic" API-key security of the header "Authorization".
std::string BuildAPIDocument(const std::vector<Operation>& ops, std::string_view base_path);

void Register(std::string name, std::string document);
std::optional<std::string> Lookup(std::string_view name);

}  // namespace vantle::api::docs
