/*
 * Keeps the table of registered routes and resolves a method and path to a chain of handlers.
 * AddRoute files a pattern without parameters in a hash map and one with parameters in a list.
 * Lookup tries the map, then the list, then both again with the trailing slash toggled, and falls
 * back to the 404 chain. A Match points at chains inside the table, so the engine must outlive it.
 * Groups build the full chain at registration, so nothing is assembled per request.
 */
#include "internal/webServer/engine.h"

#include <unordered_map>

namespace vantle::webserver {
namespace {

// Empty pieces are kept: "/a/" gives "", "a", "", while "/a" gives "", "a". The differing counts
// keep the two paths apart in FindParam. The views point into `path`, which must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// "/g" with "open" and "/g/" with "/open" both give "/g/open". An empty `b` returns `a` unchanged,
// with any trailing slash it has.
std::string JoinPaths(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (b.front() != '/') out += '/';
  out += b;
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Route {
  std::string method;
  std::string path;
  std::vector<std::string> segments;  // ":x" for a parameter
  std::vector<HandlerFunc> chain;
  bool blocking = false;
  bool has_params = false;
};

}  // namespace

struct Engine::Table {
  std::vector<HandlerFunc> middlewares;
  std::vector<HandlerFunc> not_found;
  // Held by pointer so that a Route keeps its address while the vector grows; `exact` and
  // `param_routes` point to these objects.
  std::vector<std::unique_ptr<Route>> routes;
  std::unordered_map<std::string, const Route*> exact;  // method + ' ' + path
  std::vector<const Route*> param_routes;

  // The route of `method` whose pattern matches `path` best: literal segments beat
  // parameters, leftmost first.
  const Route* FindParam(std::string_view method, std::string_view path,
                         std::vector<Header>* params) const {
    auto segs = Segments(path);
    const Route* best = nullptr;
    std::vector<bool> best_literal;
    for (const Route* r : param_routes) {
      // A parameter stands for exactly one segment, so differing counts can never match.
      if (r->method != method || r->segments.size() != segs.size()) continue;
      std::vector<bool> literal(segs.size());
      bool ok = true;
      for (std::size_t i = 0; ok && i < segs.size(); ++i) {
        const std::string& p = r->segments[i];
        if (!p.empty() && p[0] == ':') {
          // An empty segment does not fill a parameter: "/list/" does not match "/list/:id".
          ok = !segs[i].empty();
        } else {
          ok = p == segs[i];
          literal[i] = true;
        }
      }
      // vector<bool> compares from the left with true above false. For "/a/b", "/a/:x" scores
      // {1,1,0} and beats "/:y/b" with {1,0,1}. On a tie the route registered first stays.
      if (ok && (!best || literal > best_literal)) {
        best = r;
        best_literal = std::move(literal);
      }
    }
    if (best && params) {
      params->clear();
      for (std::size_t i = 0; i < segs.size(); ++i) {
        if (!best_literal[i]) params->emplace_back(best->segments[i].substr(1), std::string(segs[i]));
      }
    }
    return best;
  }

  const Route* Find(std::string_view method, std::string_view path, std::vector<Header>* params) const {
    std::string key;
    key.reserve(method.size() + 1 + path.size());
    key.append(method).append(1, ' ').append(path);
    // A route without parameters wins over any pattern. The key must be built just as AddRoute
    // builds it.
    if (auto it = exact.find(key); it != exact.end()) {
      if (params) params->clear();
      return it->second;
    }
    return FindParam(method, path, params);
  }

  void RebuildNotFound() {
    // This chain is a copy of the middlewares plus the 404 handler, so it must be rebuilt whenever
    // `middlewares` changes.
    not_found = middlewares;
    not_found.push_back([](Context& c) {
      c.Reply(404, "text/plain", std::string(kNotFoundBody));
    });
  }
};

Engine::Engine() : t_(std::make_unique<Table>()) { t_->RebuildNotFound(); }
Engine::~Engine() = default;

void Engine::Use(HandlerFunc middleware) {
  t_->middlewares.push_back(std::move(middleware));
  t_->RebuildNotFound();
}

// The group gets a copy: a middleware added to the engine later reaches the 404 chain but not this
// group's routes.
RouterGroup Engine::Group(std::string_view prefix) { return RouterGroup(this, std::string(prefix), t_->middlewares); }

void Engine::AddRoute(std::string method, std::string path, std::vector<HandlerFunc> chain, bool blocking) {
  auto r = std::make_unique<Route>();
  r->method = std::move(method);
  r->path = std::move(path);
  for (auto s : Segments(r->path)) {
    r->segments.emplace_back(s);
    r->has_params = r->has_params || (!s.empty() && s[0] == ':');
  }
  r->chain = std::move(chain);
  r->blocking = blocking;
  if (r->has_params) {
    t_->param_routes.push_back(r.get());
  } else {
    // Registering the same method and path again replaces the entry here, while `routes` keeps
    // both.
    t_->exact[r->method + ' ' + r->path] = r.get();
  }
  t_->routes.push_back(std::move(r));
}

Match Engine::Lookup(std::string_view method, std::string_view path, std::string_view query) const {
  Match m;
  if (const Route* r = t_->Find(method, path, &m.params)) {
    m.kind = Match::kRoute;
    m.chain = &r->chain;
    m.blocking = r->blocking;
    m.route = r->path;
    return m;
  }
  // "/" is left out because removing its slash would leave an empty path.
  if (path.size() > 1) {
    std::string other(path);
    if (other.back() == '/') {
      other.pop_back();
    } else {
      other += '/';
    }
    if (t_->Find(method, other, nullptr)) {
      m.kind = Match::kRedirect;
      // 307 makes the client repeat the method and body; after a 301 a client may switch to GET.
      m.redirect_status = method == "GET" ? 301 : 307;
      m.location = other;
      if (!query.empty()) m.location.append(1, '?').append(query);
      return m;
    }
  }
  m.kind = Match::kNotFound;
  m.chain = &t_->not_found;
  return m;
}

const std::vector<HandlerFunc>& Engine::NotFoundChain() const { return t_->not_found; }

std::vector<std::pair<std::string, std::string>> Engine::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : t_->routes) out.emplace_back(r->method, r->path);
  return out;
}

RouterGroup RouterGroup::Group(std::string_view relative) const {
  return RouterGroup(engine_, JoinPaths(prefix_, relative), middlewares_);
}

void RouterGroup::Handle(std::string_view method, std::string_view relative, HandlerFunc handler,
                         bool blocking) {
  std::vector<HandlerFunc> chain = middlewares_;
  chain.push_back(std::move(handler));
  engine_->AddRoute(std::string(method), JoinPaths(prefix_, relative), std::move(chain), blocking);
}

bool DecodePath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Two characters must follow the '%': in "/a%2" it is at 2 and the size is 4, so 4 >= 4 fails.
    // On failure `out` holds the part decoded so far.
    if (i + 2 >= raw.size()) return false;
    int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace vantle::webserver
