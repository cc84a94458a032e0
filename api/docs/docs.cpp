/*
 * Turns a route table into Swagger 2.0 JSON text and keeps named texts in a process-wide map.
 * BuildAPIDocument rewrites the route paths and touches no shared state, so its result reaches the
 * map only when a caller passes it to Register. Register and Lookup meet in that one map, behind
 * one mutex.
 */
#include "api/docs/docs.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace vantle::api::docs {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> docs;
};

Registry& TheRegistry() {
  // Never deleted, so Register and Lookup still find a live registry while static objects are
  // destroyed at exit.
  static auto* r = new Registry;
  return *r;
}

std::string SwaggerPath(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    // Starting at i + 1 skips the slash that opens the segment, so j ends up past i and the loop
    // advances: "/status/:id" splits into "/status" and "/:id", which gives "/status/{id}".
    std::size_t j = path.find('/', i + 1);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);  // "/x"
    if (seg.size() > 1 && seg[1] == ':') {
      out += "/{" + std::string(seg.substr(2)) + "}";
    } else {
      out += seg;
    }
    i = j;
  }
  return out;
}

}  // namespace

std::string BuildAPIDocument(const std::vector<Operation>& ops, std::string_view base_path) {
  nlohmann::json doc = {
      {"swagger", "2.0"},
      {"info", {{"title", "Swagger VantleAgent API"}, {"version", VANTLE_VERSION}}},
      {"host", ""},
      {"schemes", nlohmann::json::array()},
      {"basePath", std::string(base_path)},
      {"securityDefinitions", {{"Basic", {{"type", "apiKey"}, {"in", "header"}, {"name", "Authorization"}}}}},
  };
  nlohmann::json paths = nlohmann::json::object();
  for (const Operation& op : ops) {
    std::string method = op.method;
    for (char& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Methods of one path share its object; a repeated path and method replaces the earlier entry.
    paths[SwaggerPath(op.path)][method] = {
        {"summary", op.summary},
        {"tags", {op.tag}},
        {"security", {{{"Basic", nlohmann::json::array()}}}},
        {"responses", {{"200", {{"description", "OK"}}}}},
    };
  }
  doc["paths"] = std::move(paths);
  return doc.dump();
}

void Register(std::string name, std::string document) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.docs[std::move(name)] = std::move(document);
}

std::optional<std::string> Lookup(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.docs.find(name);
  if (it == r.docs.end()) return std::nullopt;
  return it->second;
}

}  // namespace vantle::api::docs
