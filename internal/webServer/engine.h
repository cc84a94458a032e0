// Engine: the management API's router and middleware chain, served by every listener
// (HTTP, HTTPS and the controller's sockets).
//
// Routing is exact on method and path; a segment ":name" matches any one non-empty
// segment, and a literal segment wins over a parameter at the same place. Groups join
// a prefix and carry middlewares; a route takes the middlewares its group holds when
// it is registered, so a middleware added to a group after a route leaves that route
// out. The rules around the table:
// - A request whose path differs from a registered path of its method only by a
//   trailing slash is redirected to it (301 for GET, 307 otherwise, Location with the
//   query kept) before any middleware runs.
// - Otherwise the engine's middlewares run, then the route's chain; a path or method
//   with no route ends in 404 "404 page not found" (text) after the middlewares.
// - No case correction of paths.
//
// A route marked blocking may wait (a system command, a controller call): its whole
// chain runs as one BlockingPool job instead of on a server thread.
//
// Thread safety: register everything before the first request; afterwards Handle and
// the lookups may run on any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/webServer/context.h"

namespace vantle::webserver {

inline constexpr std::string_view kNotFoundBody = "404 page not found";

class Engine;

class RouterGroup {
 public:
  RouterGroup(Engine* engine, std::string prefix, std::vector<HandlerFunc> middlewares)
      : engine_(engine), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)) {}

  RouterGroup Group(std::string_view relative) const;
  void Use(HandlerFunc middleware) { middlewares_.push_back(std::move(middleware)); }
  void Handle(std::string_view method, std::string_view relative, HandlerFunc handler,
              bool blocking = false);
  void GET(std::string_view relative, HandlerFunc h, bool blocking = false) {
    Handle("GET", relative, std::move(h), blocking);
  }
  void POST(std::string_view relative, HandlerFunc h, bool blocking = false) {
    Handle("POST", relative, std::move(h), blocking);
  }
  void DELETE(std::string_view relative, HandlerFunc h, bool blocking = false) {
    Handle("DELETE", relative, std::move(h), blocking);
  }
  const std::string& prefix() const { return prefix_; }

 private:
  Engine* engine_;
  std::string prefix_;
  std::vector<HandlerFunc> middlewares_;
};

// What Match found for a request.
struct Match {
  enum Kind { kRoute, kRedirect, kNotFound } kind = kNotFound;
  const std::vector<HandlerFunc>* chain = nullptr;  // kRoute: middlewares + route chain
  bool blocking = false;
  std::string route;                                 // kRoute: the registered path
  std::vector<Header> params;
  std::string location;  // kRedirect: the registered path (and the query)
  int redirect_status = 0;
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Engine-level middlewares run for every request that is not redirected.
  void Use(HandlerFunc middleware);
  RouterGroup Group(std::string_view prefix);
  // Adds a route with its full chain (group middlewares, then the handler).
  void AddRoute(std::string method, std::string path, std::vector<HandlerFunc> chain, bool blocking);

  Match Lookup(std::string_view method, std::string_view path, std::string_view query) const;

  // The chain a request without a route runs: the engine's middlewares, then 404.
  const std::vector<HandlerFunc>& NotFoundChain() const;

  // The registered (method, path) pairs in registration order.
  std::vector<std::pair<std::string, std::string>> Routes() const;

 private:
  struct Table;
  std::unique_ptr<Table> t_;
};

// Percent-decodes a path; false when an escape is malformed.
bool DecodePath(std::string_view raw, std::string& out);

}  // namespace vantle::webserver
