// Feeds arbitrary methods, paths and queries to the router over a table shaped like the
// management API's (literal, parameter and trailing-slash routes), and checks that a
// match, a redirect and a miss are each consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/webServer/engine.h"

namespace {

using vantle::webserver::Context;
using vantle::webserver::Engine;
using vantle::webserver::Match;

Engine& TheEngine() {
  static Engine* e = [] {
    auto* engine = new Engine;
    auto g = engine->Group("/api/v1");
    auto ok = [](Context& c) { c.Reply(200, "", ""); };
    for (const char* p : {"/config/", "/profile/", "/dataplane/status", "/dataplane/status/ws",
                          "/dataplane/status/:status", "/dataplane/services/list/:id",
                          "/dataplane/lan/subnetsharing/config/:id", "/jumptoservice/config/:name"}) {
      g.GET(p, ok);
      g.POST(p, ok);
    }
    return engine;
  }();
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t a = in.find('\n');
  std::string_view method = in.substr(0, a);
  std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
  std::size_t q = rest.find('?');
  std::string raw_path(rest.substr(0, q));
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  std::string path;
  if (!vantle::webserver::DecodePath(raw_path, path)) return 0;

  Match m = TheEngine().Lookup(method, path, query);
  switch (m.kind) {
    case Match::kRoute:
      if (!m.chain || m.chain->empty() || m.route.empty()) std::abort();
      for (const auto& [k, v] : m.params) {
        if (k.empty() || v.empty() || v.find('/') != std::string::npos) std::abort();
      }
      break;
    case Match::kRedirect: {
      if (m.redirect_status != (method == "GET" ? 301 : 307)) std::abort();
      std::string target = m.location.substr(0, m.location.find('?'));
      // The redirect names a path that matches, differing only by the final slash.
      if (TheEngine().Lookup(method, target, "").kind != Match::kRoute) std::abort();
      if (target.size() + 1 != path.size() && path.size() + 1 != target.size()) std::abort();
      break;
    }
    case Match::kNotFound:
      if (m.chain != &TheEngine().NotFoundChain()) std::abort();
      break;
  }
  return 0;
}
