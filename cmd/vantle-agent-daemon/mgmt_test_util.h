// Test support for tests that call a running daemon's management API: the tray's token
// from its socket, and one request with it.
#pragma once

#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "internal/webServer/testing/mgmt_client.h"

namespace vantle::daemon::testing {

inline std::string TrayToken(const std::string& root) {
  webserver::testing::MgmtConn c;
  if (!c.Connect({.unix_path = root + "/var/run/vantle-agent/vantle-agent-gui.sock"})) return "";
  std::string line;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0) line.append(buf, static_cast<std::size_t>(n));
  auto j = nlohmann::json::parse(line, nullptr, false);
  return j.is_object() && j.contains("token") ? j["token"].get<std::string>() : "";
}

// The reply's JSON to `method path` on 127.0.0.1:port (of the caller's namespace) with
// the token; nullopt when there is no answer or it is not JSON.
inline std::optional<nlohmann::json> ApiJson(int port, const std::string& token, const std::string& method,
                                             const std::string& path, const std::string& body = "") {
  webserver::testing::MgmtConn c;
  if (!c.Connect({.port = port})) return std::nullopt;
  std::string headers = "Authorization: " + token + "\r\n";
  if (!body.empty()) headers += "Content-Type: application/json\r\n";
  auto r = c.Do(method, path, headers, body);
  if (!r) return std::nullopt;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace vantle::daemon::testing
