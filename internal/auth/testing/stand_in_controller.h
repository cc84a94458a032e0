// Test support: a stand-in for the controller's web service on 127.0.0.1 over TLS
// (the test CA of platform/testing), answering each method and path from a script
// and recording every request with the time of the given clock. Thread safe.
#pragma once

#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/http_server.h"
#include "platform/testing/self_signed_cert.h"
#include "util/clock.h"

namespace vantle::auth::testing {

using platform::testing::HTTPReply;

// One request as the stand-in controller saw it.
struct Seen {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  util::MonoTime at;
};

inline Seen ParseRequest(const std::string& raw, util::MonoTime at) {
  Seen s;
  s.at = at;
  const std::size_t head_end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, head_end);
  s.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  s.method = first.substr(0, sp1);
  s.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string k = line.substr(0, colon), v = line.substr(colon + 1);
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    s.headers.emplace(k, v);
  }
  return s;
}

// The controller's web service on 127.0.0.1 over TLS with a test CA: each path answers
// with what its script returns; every request is recorded with the test clock's time.
class StandInController {
 public:
  using Script = std::function<std::string(const Seen&)>;

  explicit StandInController(util::Clock& clock)
      : clock_(clock),
        server_([this](const std::string& raw) { return Answer(raw); },
                platform::testing::ServerTLSContext(platform::testing::LocalhostCert())) {}

  void On(const std::string& method_path, Script s) {
    std::lock_guard lock(mu_);
    scripts_[method_path] = std::move(s);
  }
  std::vector<Seen> Requests(const std::string& path_prefix = "") {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.path.rfind(path_prefix, 0) == 0) out.push_back(s);
    }
    return out;
  }
  std::string URL() const { return server_.URL(""); }

 private:
  std::string Answer(const std::string& raw) {
    Seen s = ParseRequest(raw, clock_.Now());
    std::lock_guard lock(mu_);
    seen_.push_back(s);
    std::string path = s.path.substr(0, s.path.find('?'));
    auto it = scripts_.find(s.method + " " + path);
    return it == scripts_.end() ? HTTPReply(404, "{}") : it->second(s);
  }

  util::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<Seen> seen_;
  platform::testing::HTTPTestServer server_;
};

}  // namespace vantle::auth::testing
