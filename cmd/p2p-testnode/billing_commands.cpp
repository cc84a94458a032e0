// relay --sessions: the test relay's receiver of billing records; overlay --report: the
// stand-in plane's session reporter.
#include <cstdio>
#include <string>

#include "cmd/p2p-testnode/commands.h"
#include "internal/billing/session_record.h"
#include "internal/billing/session_reporter.h"
#include "model/json.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2ptestnode {

namespace {

namespace util = vantle::util;
namespace billing = vantle::billing;

void Line(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// The record up to the agent's end of the stream, at most a little past the cap.
std::string ReadRecord(p2p::network::Stream& s) {
  std::string text;
  uint8_t buf[1024];
  while (text.size() <= 64 * 1024) {
    auto r = s.Read(buf);
    text.append(reinterpret_cast<const char*>(buf), r.N);
    if (r.Err) break;
  }
  return text;
}

}  // namespace

bool ServeSessions(p2p::host::Host& host, std::string_view mode) {
  if (mode != "accept" && mode != "reject" && mode != "silent") return false;
  host.SetStreamHandler(std::string(billing::kSessionProtocol), [mode = std::string(mode)](
                                                                    std::shared_ptr<p2p::network::Stream> s) {
    (void)s->SetDeadline(util::SystemClock().Now() + billing::kSendLimit);
    const std::string text = ReadRecord(*s);
    auto record = vantle::model::ParseJson<billing::sessionRequest>(text);
    Line((record.ok() ? "session: " : "session-error: ") + text);
    if (mode != "silent") {
      const std::string answer = mode == "accept" ? "{\"status\":true}" : "{\"status\":false}";
      (void)s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    }
    (void)s->Close();
  });
  return true;
}

}  // namespace p2ptestnode
