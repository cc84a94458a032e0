// What a busy link costs a node: 100 000 mDNS datagrams of other services (announcements
// with SRV, TXT and address records, queries with known answers, a goodbye), sent on the
// loopback by a child process at a fixed pace, received once by a running discovery
// service and once by a plain socket that only reads them; the CPU time of this process
// for each, and their ratio. The datagrams are made here in the forms other stacks on a
// LAN send (printers, media players, speakers), since no capture can be taken here. The
// service uses its own port and the loopback only, so nothing reaches a real link.
// A benchmark, not a test: nothing is asserted.
// "mdns_bench [N]" sends N datagrams (default 100000).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/chan.h"
#include "util/fd.h"
#include "p2pstack/p2p/discovery/mdns/dns_message.h"
#include "p2pstack/p2p/discovery/mdns/mdns.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"

namespace {

namespace util = vantle::util;
using namespace p2p::mdns;
using namespace std::chrono_literals;

constexpr int kBurst = 50;                  // datagrams between pauses
constexpr auto kPause = 1ms;                // so about 50 000 datagrams per second
constexpr auto kPhaseLimit = 20s;           // the wait for the last datagram after the sender ends
constexpr uint16_t kMarkerId = 0xBEEF;

Record Rec(const std::string& name, RRType t, uint32_t ttl) { return NewRecord(ParseName(name), t, t != RRType::PTR, ttl); }

std::vector<uint8_t> Wire(const Message& m) { return EncodeMessage(m).value(); }

// Announcements, queries and a goodbye of other services.
std::vector<std::vector<uint8_t>> ForeignDatagrams() {
  std::vector<std::vector<uint8_t>> out;
  struct Svc {
    std::string type, instance, host;
    std::vector<std::string> txt;
  };
  for (const auto& s : std::vector<Svc>{
           {"_googlecast._tcp", "Living-Room-TV-4f1c2d9a8b7e6f50", "4f1c2d9a-8b7e-6f50",
            {"id=4f1c2d9a8b7e6f50a1b2c3d4e5f60718", "cd=AB12CD34EF56", "rm=", "ve=05", "md=Chromecast", "ic=/setup/icon.png",
             "fn=Living Room TV", "ca=463365", "st=0", "bs=FA8FCA7B1C2D", "nf=1", "rs="}},
           {"_ipp._tcp", "Office Printer", "printer-3f",
            {"txtvers=1", "qtotal=1", "rp=ipp/print", "ty=Laser Printer 3F", "pdl=application/pdf,image/urf",
             "Color=T", "Duplex=T", "UUID=8f2c1e40-7a55-11ee-b962-0242ac120002"}},
           {"_spotify-connect._tcp", "Kitchen Speaker", "speaker-kitchen", {"CPath=/zc", "VERSION=1.0", "Stack=SP"}},
       }) {
    const std::string type = s.type + ".local", inst = s.instance + "." + type, host = s.host + ".local";
    Message m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    Record ptr = Rec(type, RRType::PTR, 4500);
    ptr.ptr = ParseName(inst);
    Record srv = Rec(inst, RRType::SRV, 120);
    srv.srv = SRVData{0, 0, 8009, ParseName(host)};
    Record txt = Rec(inst, RRType::TXT, 4500);
    txt.txt = s.txt;
    Record a = Rec(host, RRType::A, 120);
    a.ip = *vantle::platform::ParseIP("192.168.1.23");
    Record aaaa = Rec(host, RRType::AAAA, 120);
    aaaa.ip = *vantle::platform::ParseIP("fe80::1c2d:3e4f:5a6b:7c8d");
    m.answers = {ptr, srv, txt, a, aaaa};
    out.push_back(Wire(m));
    // The same instance's goodbye.
    for (auto& r : m.answers) r.ttl = 0;
    out.push_back(Wire(m));
    // A browser's query for the type, with the answer it already knows.
    Message q;
    q.questions = {Question{ParseName(type), RRType::PTR}, Question{ParseName("_airplay._tcp.local"), RRType::PTR}};
    q.answers = {ptr};
    out.push_back(Wire(q));
  }
  return out;
}

// A peer of the service's own type, reported to the notifee: the end of a phase.
std::vector<uint8_t> ServiceMarker(const std::string& id) {
  Message m;
  m.id = kMarkerId;
  m.flags = kFlagResponse | kFlagAuthoritative;
  Record ptr = Rec("_bench._udp.local", RRType::PTR, 4500);
  ptr.ptr = ParseName("marker._bench._udp.local");
  Record txt = Rec("marker._bench._udp.local", RRType::TXT, 4500);
  txt.txt = {"dnsaddr=/ip4/127.0.0.1/udp/1/quic-v1/p2p/" + id};
  m.answers = {ptr, txt};
  return Wire(m);
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Sends the datagrams (round robin, `n` in all), then the marker, from a child.
pid_t Send(uint16_t port, const std::vector<std::vector<uint8_t>>& grams, const std::vector<uint8_t>& marker, int n) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    const auto& g = grams[static_cast<std::size_t>(i) % grams.size()];
    (void)::sendto(fd, g.data(), g.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (i % kBurst == kBurst - 1) std::this_thread::sleep_for(kPause);
  }
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 3; ++i) (void)::sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::_exit(0);
}

uint16_t FreeUDPPort() {
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

struct Marked final : Notifee {
  void HandlePeerFound(p2p::peer::AddrInfo) override { (void)done.TrySend(1); }
  util::Chan<int> done{1};
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const auto grams = ForeignDatagrams();
  std::size_t bytes = 0;
  for (const auto& g : grams) bytes += g.size();

  p2p::basichost::testing::NodeOptions o;
  o.kind = p2p::basichost::testing::Kind::QUIC;
  auto node = p2p::basichost::testing::NewNode(std::move(o));
  if (!node || !(*node)->Listen("/ip4/127.0.0.1/udp/0/quic-v1").ok()) {
    std::fprintf(stderr, "mdns_bench: no node\n");
    return 1;
  }
  auto other = p2p::basichost::testing::NewNode({});
  if (!other) return 1;
  const auto marker = ServiceMarker((*other)->id.String());

  // The service: its responder on a port of its own, joined on the loopback only.
  const uint16_t port = FreeUDPPort();
  auto found = std::make_shared<Marked>();
  Options opts;
  opts.zeroconf.port = port;
  opts.zeroconf.interfaces = {"lo"};
  auto svc = NewMdnsService((*node)->host, "_bench._udp", found, opts);
  if (auto st = svc->Start(); !st.ok()) {
    std::fprintf(stderr, "mdns_bench: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::this_thread::sleep_for(200ms);  // past the first announcement and query
  double t0 = CPUSeconds();
  const auto w0 = std::chrono::steady_clock::now();
  pid_t child = Send(port, grams, marker, n);
  waitpid(child, nullptr, 0);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  const bool svc_done = found->done.Recv(std::chrono::steady_clock::now() + kPhaseLimit).ok();
  const double service_cpu = CPUSeconds() - t0;
  (void)svc->Close();

  // The plain socket: reads every datagram and nothing else.
  const uint16_t plain_port = FreeUDPPort();
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(plain_port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  timeval tv{static_cast<time_t>(kPhaseLimit / 1s), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  long received = 0;
  t0 = CPUSeconds();
  child = Send(plain_port, grams, marker, n);
  // The socket's timeout ends the loop if every marker was lost.
  std::vector<uint8_t> buf(9000);
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (got < 0) break;
    ++received;
    if (got >= 2 && buf[0] == (kMarkerId >> 8) && buf[1] == (kMarkerId & 0xFF)) break;
  }
  const double plain_cpu = CPUSeconds() - t0;
  waitpid(child, nullptr, 0);

  std::printf("mdns_bench: %d foreign datagrams (%zu kinds, %.0f bytes on average) at about %.0f per second\n", n,
              grams.size(), static_cast<double>(bytes) / grams.size(), n / wall);
  std::printf("  discovery service  %8.1f ms CPU%s\n", service_cpu * 1e3, svc_done ? "" : " (marker not seen)");
  std::printf("  plain socket       %8.1f ms CPU (%ld datagrams read)\n", plain_cpu * 1e3, received);
  std::printf("  ratio service/plain %.2f (goal <= 3)\n", service_cpu / plain_cpu);
  return 0;
}
