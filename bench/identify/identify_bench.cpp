// Connection set-up over QUIC on the loopback with and without identify, in the same
// run, in alternating rounds: a host Connect (which returns once identify has run)
// against a bare swarm dial between two nodes whose hosts were never started (so no
// identify runs on either side). A third kind, a bare dial followed by one negotiated
// one-byte echo, tells the cost of the server's first stream on a new connection from
// that of identify itself. Each connection is closed before the next. Prints
// connections per second of each and the ratios, and the bytes of one identify
// exchange (negotiation both ways and the response). Bounded in count and time.
// A benchmark, not a test: nothing is asserted.
// "identify_bench [N]" makes N connections of each kind (default 400).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "util/log_sink.h"
#include "p2pstack/multistream/multistream.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/identify/id_service.h"

namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using p2p::basichost::testing::Node;

constexpr size_t kWarmUp = 20;
constexpr size_t kRound = 20;        // connections of one kind before switching
constexpr auto kPhaseLimit = 60s;    // the measurement stops here whatever its count

util::ContextPtr timeout(util::Duration d) { return util::WithTimeout(nullptr, d).first; }

// Failed identifications of connections closed right away would flood the output.
class QuietSink final : public util::LogSink {
 public:
  void Write(util::LogLevel, std::string_view, std::string_view, std::span<const util::LogField>) override {}
  bool Enabled(util::LogLevel, std::string_view) const override { return false; }
};

std::unique_ptr<Node> quicNode(bool start) {
  p2p::basichost::testing::NodeOptions o;
  o.kind = p2p::basichost::testing::Kind::QUIC;
  o.start = start;
  auto n = p2p::basichost::testing::NewNode(o);
  if (!n.ok() || !(*n)->Listen().ok()) return nullptr;
  return std::move(*n);
}

const std::string kEcho = "/echo/1.0.0";

enum class Mode { Bare, BareWithEcho, Identify };

struct Pair {
  std::unique_ptr<Node> server, client;
  Mode mode = Mode::Bare;
  util::Duration spent{};
  size_t made = 0;

  bool open(Mode m) {
    mode = m;
    server = quicNode(m == Mode::Identify);
    client = quicNode(m == Mode::Identify);
    if (!server || !client) return false;
    server->host->SetStreamHandler(kEcho, [](std::shared_ptr<p2p::network::Stream> s) {
      uint8_t b[1];
      if (s->Read(b).N == 1) (void)s->Write(b);
      (void)s->Close();
    });
    client->ps->AddAddrs(server->id, server->swarm->ListenAddresses(), p2p::peerstore::TTLPermanent);
    return true;
  }
  // Makes n connections one after the other; false on a failure.
  bool run(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      util::Status st = mode == Mode::Identify ? client->host->Connect(timeout(10s), p2p::peer::AddrInfo{server->id, {}})
                                                : dial();
      spent += Clock::now() - t0;
      if (!st.ok()) {
        std::fprintf(stderr, "connect: %s\n", st.error().Message().c_str());
        return false;
      }
      ++made;
      (void)client->swarm->ClosePeer(server->id);
    }
    return true;
  }
  util::Status dial() {
    auto c = client->swarm->DialPeer(timeout(10s), server->id);
    if (!c) return c.error();
    if (mode == Mode::Bare) return {};
    auto s = (*c)->NewStream(timeout(10s));
    if (!s) return s.error();
    if (auto st = p2p::multistream::SelectProtoOrFail(kEcho, **s); !st.ok()) return st;
    uint8_t b[1] = {7};
    if (auto w = (*s)->Write(b); w.Err) return w.Err;
    if (auto r = (*s)->Read(b); r.N != 1) return r.Err;
    (void)(*s)->Close();
    return {};
  }
  double perSecond() const { return made / std::chrono::duration<double>(spent).count(); }
};

// The bytes of one exchange: the requester's negotiation, the responder's echo of it,
// and the response the requester reads to its end.
void printExchangeBytes(Pair& p) {
  const std::string id[] = {std::string(p2p::identify::ID)};
  auto s = p.client->host->NewStream(timeout(10s), p.server->id, id);
  if (!s.ok()) {
    std::fprintf(stderr, "identify stream: %s\n", s.error().Message().c_str());
    return;
  }
  size_t response = 0;
  uint8_t buf[4096];
  for (;;) {
    auto r = (*s)->Read(buf);
    response += r.N;
    if (r.Err) break;
  }
  std::string negotiation;
  p2p::multistream::AppendMessage(negotiation, p2p::multistream::kProtocolID);
  p2p::multistream::AppendMessage(negotiation, p2p::identify::ID);
  std::printf("one identify exchange: %zu bytes (negotiation %zu each way, response %zu)\n",
              2 * negotiation.size() + response, negotiation.size(), response);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 400;
  util::SetLogSink(std::make_shared<QuietSink>());
  Pair with, bare, echo;
  if (!with.open(Mode::Identify) || !bare.open(Mode::Bare) || !echo.open(Mode::BareWithEcho)) return 1;
  if (!with.run(kWarmUp) || !bare.run(kWarmUp) || !echo.run(kWarmUp)) return 1;
  for (Pair* p : {&with, &bare, &echo}) {
    p->made = 0;
    p->spent = {};
  }
  // Rounds alternate between the kinds, so a change in the machine's load falls on all.
  const auto end = Clock::now() + kPhaseLimit;
  while ((with.made < count || bare.made < count || echo.made < count) && Clock::now() < end) {
    if (!bare.run(kRound) || !with.run(kRound) || !echo.run(kRound)) break;
  }
  std::printf("bare swarm dial:            %.0f connections/s  (%zu connections)\n", bare.perSecond(), bare.made);
  std::printf("bare dial and one echo:     %.0f connections/s  (%zu connections)\n", echo.perSecond(), echo.made);
  std::printf("connect with identify:      %.0f connections/s  (%zu connections)\n", with.perSecond(), with.made);
  if (bare.made > 0 && with.made > 0 && echo.made > 0) {
    std::printf("ratio identify/bare:        %.2f  (goal >= 0.7)\n", with.perSecond() / bare.perSecond());
    std::printf("ratio identify/dial+echo:   %.2f\n", with.perSecond() / echo.perSecond());
  }
  printExchangeBytes(with);
  return 0;
}
