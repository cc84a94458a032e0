// What `listen --holepunch` prints: each traced hole-punching event on a line, and the
// "p2p-holepunch" log lines (debug included) as "log <text>"; and the ping of
// `--ping-every`, one new stream per round trip.
#include "cmd/p2p-testnode/holepunch_lines.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "util/duration.h"
#include "util/log_sink.h"
#include "p2pstack/p2p/protocol/holepunch/log.h"
#include "util/random.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/p2p/protocol/ping/ping.h"

namespace p2ptestnode {

namespace {

namespace util = vantle::util;
namespace hp = p2p::holepunch;

// Held for one whole line, so that lines from the tracer, the log sink and the ping do not mix
// when they come from different threads.
std::mutex lineMu;

// Callers pass a finished line without its newline. The flush matters when stdout is a pipe: it
// would otherwise be fully buffered and a reader waiting for a line would get it late.
void PrintLine(const std::string& s) {
  std::lock_guard lk(lineMu);
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

std::string Bool(bool b) { return b ? "true" : "false"; }

// Starts with the event's type and remote peer, then adds the fields of whichever alternative Evt
// holds; an alternative not tested here gives just that start. The error text is put last because
// it is not quoted and may contain spaces.
std::string Describe(const hp::Event& e) {
  std::string line = "event " + e.Type + " " + e.Remote.String();
  if (const auto* d = std::get_if<hp::DirectDialEvt>(&e.Evt)) {
    line += " success=" + Bool(d->Success) + " elapsed=" + util::FormatDuration(d->EllapsedTime);
    if (!d->Error.empty()) line += " error=" + d->Error;
  } else if (const auto* p = std::get_if<hp::ProtocolErrorEvt>(&e.Evt)) {
    line += " error=" + p->Error;
  } else if (const auto* s = std::get_if<hp::StartHolePunchEvt>(&e.Evt)) {
    line += " rtt=" + util::FormatDuration(s->RTT) + " addrs=";
    for (size_t i = 0; i < s->RemoteAddrs.size(); ++i) {
      if (i) line += ',';
      line += s->RemoteAddrs[i];
    }
  } else if (const auto* end = std::get_if<hp::EndHolePunchEvt>(&e.Evt)) {
    line += " success=" + Bool(end->Success) + " elapsed=" + util::FormatDuration(end->EllapsedTime);
    if (!end->Error.empty()) line += " error=" + end->Error;
  } else if (const auto* a = std::get_if<hp::HolePunchAttemptEvt>(&e.Evt)) {
    line += " attempt=" + std::to_string(a->Attempt);
  }
  return line;
}

class EventPrinter final : public hp::EventTracer {
 public:
  void Trace(hp::Event evt) override { PrintLine(Describe(evt)); }
};

// The hole-punching lines on stdout; warnings and errors of the rest on stderr.
class HolePunchLogSink final : public util::LogSink {
 public:
  void Write(util::LogLevel level, std::string_view subsystem, std::string_view message,
             std::span<const util::LogField> fields) override {
    // This subsystem is printed at whatever level it arrives, with its fields as key=value. For
    // the others only the message is written, without the fields.
    if (subsystem == hp::kLogSubsystemName) {
      std::string line = "log " + std::string(message);
      for (const auto& f : fields) line += " " + f.key + "=" + f.value;
      PrintLine(line);
    } else if (level >= util::LogLevel::Warn) {
      std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(subsystem.size()), subsystem.data(),
                   static_cast<int>(message.size()), message.data());
    }
  }
  // Has to accept the same lines as Write: a narrower test here could suppress lines that Write
  // would print.
  bool Enabled(util::LogLevel level, std::string_view subsystem) const override {
    return subsystem == hp::kLogSubsystemName || level >= util::LogLevel::Warn;
  }
};

}  // namespace

// Also replaces the process's log sink, so the "log" lines depend on this call and not on the
// returned tracer.
std::shared_ptr<hp::EventTracer> HolePunchPrinter() {
  util::SetLogSink(std::make_shared<HolePunchLogSink>());
  return std::make_shared<EventPrinter>();
}

bool PingOnNewStream(p2p::host::Host& h, const p2p::peer::ID& p, util::Duration timeout) {
  // Lets the ping open its stream on a limited connection, such as one through a relay, as well as
  // on a direct one.
  auto ctx = p2p::network::WithAllowLimitedConn(util::WithTimeout(nullptr, timeout).first, "ping");
  const p2p::host::ProtocolID protos[] = {std::string(p2p::ping::ID)};
  auto s = h.NewStream(ctx, p, protos);
  if (!s) {
    std::fprintf(stderr, "ping: %s\n", s.error().Message().c_str());
    return false;
  }
  // The stream's deadline starts afresh here, apart from the time allowed for opening it: with a
  // timeout of 5 s, a call can take about 10 s.
  auto& str = **s;
  (void)str.SetDeadline(std::chrono::steady_clock::now() + timeout);
  uint8_t out[p2p::ping::PingSize], in[p2p::ping::PingSize];
  (void)util::RandomBytes(out);
  // Taken after the stream is opened, so the printed time leaves out the NewStream call.
  const auto start = std::chrono::steady_clock::now();
  bool ok = str.Write(out).N == sizeof(out);
  size_t got = 0;
  // The echo may arrive in pieces. An error that comes along with the last bytes is no failure: if
  // 32 bytes were due, reads of 20 and then 12 with end of stream pass, while 20 and then an error
  // fail.
  while (ok && got < sizeof(in)) {
    auto r = str.Read(std::span<uint8_t>(in + got, sizeof(in) - got));
    got += r.N;
    if (r.Err) ok = got == sizeof(in);
  }
  const auto rtt = std::chrono::steady_clock::now() - start;
  // The && keeps the comparison away from the unfilled part of `in` after a short read.
  ok = ok && std::equal(std::begin(in), std::end(in), std::begin(out));
  const std::string via = str.Conn()->RemoteMultiaddr().String();
  (void)str.Close();
  if (!ok) {
    std::fprintf(stderr, "ping: no echo via %s\n", via.c_str());
    return false;
  }
  char ms[32];
  // Successes start with "ping " on stdout and failures with "ping: " on stderr; the flood test
  // matches both forms, so they must stay distinct.
  std::snprintf(ms, sizeof(ms), "%.3f", std::chrono::duration<double, std::milli>(rtt).count());
  PrintLine(std::string("ping ") + ms + " ms via " + via);
  return true;
}

}  // namespace p2ptestnode
