/*
 * Announces this node on the local link and turns what other nodes announce into peer
 * notifications. Start reads the host's addresses, packs them into TXT strings and registers them,
 * then browses for the same service type. Browse results land in a bounded queue that is drained
 * one entry at a time on a serial queue; each entry is parsed back into peers, and each peer other
 * than this node is handed to the notifee from a blocking pool job. Close cancels the shared
 * context and waits for both the browse and the drain loop, so it relies on the responder to
 * finish the browse and close the queue.
 */
#include "p2pstack/p2p/discovery/mdns/mdns.h"

#include <mutex>
#include <random>

#include "util/chan.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/log_sink.h"
#include "util/random.h"
#include "util/wait_group.h"

namespace p2p::mdns {

namespace util = vantle::util;
namespace platform = vantle::platform;
using multiaddr::Multiaddr;

namespace {

// Only the TXT strings carry addresses; the SRV port is a placeholder.
constexpr uint16_t kAnnouncedPort = 4001;
constexpr std::string_view kPeerNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kPeerNameMinLength = 32;
constexpr std::size_t kPeerNameExtraLength = 32;  // 0 to 31 more
constexpr std::size_t kEntryQueueSize = 1000;
constexpr std::size_t kMaxTXTString = 255;

const util::Logger& ServiceLog() {
  // Allocated once and never destroyed, so logging still works while other statics are being torn
  // down at exit.
  static const auto* l = new util::Logger("mdns");
  return *l;
}

// The process's non-cryptographic generator: instance names only need to differ
// between the nodes on one link.
std::string RandomPeerName() {
  static std::mutex mu;
  static std::mt19937_64* gen = [] {
    uint64_t seed = 0;
    // If the system's random bytes are unavailable the seed falls back to random_device, because a
    // fixed seed would give every such node the same name.
    if (!util::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed)).ok()) {
      seed = static_cast<uint64_t>(std::random_device{}());
    }
    return new std::mt19937_64(seed);
  }();
  // Drawing changes the generator's state, and services may be constructed on several threads.
  std::lock_guard lk(mu);
  // A draw of 70 gives 32 + 70 % 32 = 38 characters.
  const std::size_t len = kPeerNameMinLength + (*gen)() % kPeerNameExtraLength;
  std::string out(len, 'a');
  for (auto& c : out) c = kPeerNameAlphabet[(*gen)() % kPeerNameAlphabet.size()];
  return out;
}

// ip4 or ip6 first, then nothing or tcp or udp: what a peer on the link can dial.
bool Announceable(const Multiaddr& m) {
  const auto comps = m.Components();
  if (comps.empty()) return false;
  const uint64_t first = comps[0].Code();
  if (first != multiaddr::P_IP4 && first != multiaddr::P_IP6) return false;
  if (comps.size() < 2) return true;
  const uint64_t second = comps[1].Code();
  return second == multiaddr::P_TCP || second == multiaddr::P_UDP;
}

// The first IPv4 and the first IPv6 address, in that order.
std::vector<platform::IPAddr> GetIPs(const std::vector<Multiaddr>& addrs) {
  std::optional<platform::IPAddr> v4, v6;
  for (const auto& m : addrs) {
    auto first = m.First();
    if (!first) continue;
    // Later addresses of a family are ignored once its slot is filled.
    if (first->Code() == multiaddr::P_IP4 && !v4) v4 = platform::ParseIP(first->Value());
    if (first->Code() == multiaddr::P_IP6 && !v6) v6 = platform::ParseIP(first->Value());
  }
  std::vector<platform::IPAddr> out;
  if (v4 && v4->valid()) out.push_back(*v4);
  if (v6 && v6->valid()) out.push_back(*v6);
  return out;
}

// Held by shared_ptr because Start hands shared_from_this() to the pending receive and the browse
// callback, which keep the service alive until both have ended.
class MdnsService final : public Service, public std::enable_shared_from_this<MdnsService> {
 public:
  MdnsService(std::shared_ptr<host::Host> h, std::string serviceName, std::shared_ptr<Notifee> notifee,
              Options opts)
      : host_(std::move(h)),
        serviceName_(serviceName.empty() ? std::string(ServiceName) : std::move(serviceName)),
        peerName_(RandomPeerName()),
        notifee_(std::move(notifee)),
        opts_(std::move(opts)),
        pool_(opts_.pool ? *opts_.pool : util::DefaultBlockingPool()) {
    std::tie(ctx_, ctxCancel_) = util::WithCancel(nullptr);
  }

  util::Status Start() override {
    VTRY(startServer());
    startResolver();
    return {};
  }

  util::Status Close() override {
    // Cancelling comes first because it is what ends the browse; waiting before it would block for
    // good. Without a successful Start the wait group is at zero and server_ is null, so Close
    // returns at once.
    ctxCancel_();
    if (server_) server_->Shutdown();
    resolverWG_.Wait();
    server_.reset();
    responder_.reset();
    return {};
  }

  const std::string& PeerName() const override { return peerName_; }
  const std::string& ServiceType() const override { return serviceName_; }

 private:
  util::Status startServer() {
    VTRY_ASSIGN(auto addrs, host_->Network()->InterfaceListenAddresses());
    // Appends /p2p/<id> to each address, which is how the receiving side learns whose address it
    // is.
    VTRY_ASSIGN(auto full, peer::AddrInfoToP2pAddrs(peer::AddrInfo{host_->ID(), addrs}));
    std::vector<std::string> txts;
    for (const auto& m : full) {
      if (!Announceable(m)) continue;
      std::string txt = std::string(dnsaddrPrefix) + m.String();
      // One TXT string holds at most 255 bytes; a longer address cannot be announced.
      if (txt.size() > kMaxTXTString) {
        ServiceLog().Debugf("address too long to announce: {}", m.String());
        continue;
      }
      txts.push_back(std::move(txt));
    }
    // Works on the unfiltered list, so an address that Announceable rejects can still supply the
    // host's IP.
    auto ips = GetIPs(full);
    if (ips.empty()) return util::Error::New("didn't find any IP addresses");
    std::shared_ptr<Responder> responder = opts_.responder;
    if (!responder) {
      VTRY_ASSIGN(responder, NewZeroconf(opts_.zeroconf));
    }
    ServiceInstance inst;
    inst.instance = peerName_;
    inst.service = serviceName_;
    inst.domain = std::string(mdnsDomain);
    inst.port = kAnnouncedPort;
    inst.host = peerName_;
    inst.ips = std::move(ips);
    inst.txt = std::move(txts);
    VTRY_ASSIGN(server_, responder->Register(inst));
    // Stored only once Register has succeeded, so a failed Start leaves no responder behind.
    responder_ = std::move(responder);
    return {};
  }

  void startResolver() {
    // One count for the browse callback and one for the entry loop, added before either can run
    // and call Done.
    resolverWG_.Add(2);
    auto entries = std::make_shared<EntryQueue>(kEntryQueueSize);
    entryQueue_ = util::SerialQueue::Create(opts_.executor ? *opts_.executor : util::DefaultExecutor(),
                                            "mdns entries");
    // The first receive is in place before browsing begins, so entries are taken as soon as they
    // arrive.
    NextEntry(shared_from_this(), entries);
    auto self = shared_from_this();
    responder_->Browse(ctx_, serviceName_, std::string(mdnsDomain), entries, [self](util::Status st) {
      if (!st.ok()) ServiceLog().Debugf("{}", st.error().Message());
      self->resolverWG_.Done();
    });
  }

  // The entry task: one job per entry on the entry queue, until the queue closes.
  static void NextEntry(std::shared_ptr<MdnsService> self, std::shared_ptr<EntryQueue> entries) {
    auto& q = *self->entryQueue_;
    // No context is passed, so cancelling does not end this receive directly; the loop stops when
    // the queue is closed and the receive yields an error.
    entries->RecvAsync(nullptr, q, [self, entries](util::Result<ServiceEntry> e) mutable {
      if (!e) {
        self->resolverWG_.Done();
        return;
      }
      self->HandleEntry(*e);
      // The next receive is requested after the current entry is handled, which keeps entries in
      // order and never runs two at once.
      NextEntry(std::move(self), std::move(entries));
    });
  }

  // A malformed string costs just itself, while an address without a /p2p/ part makes the
  // conversion below fail and drops the whole entry.
  void HandleEntry(const ServiceEntry& e) {
    std::vector<Multiaddr> addrs;
    for (const auto& s : e.txt) {
      if (!s.starts_with(dnsaddrPrefix)) {
        ServiceLog().Debugf("missing dnsaddr prefix");
        continue;
      }
      auto m = multiaddr::NewMultiaddr(std::string_view(s).substr(dnsaddrPrefix.size()));
      if (!m) {
        ServiceLog().Debugf("failed to parse multiaddr: {}", m.error().Message());
        continue;
      }
      addrs.push_back(std::move(*m));
    }
    auto infos = peer::AddrInfosFromP2pAddrs(addrs);
    if (!infos) {
      ServiceLog().Debugf("failed to get peer info: {}", infos.error().Message());
      return;
    }
    for (auto& info : *infos) {
      // The node's own announcement comes back through the browse as well.
      if (info.ID == host_->ID()) continue;
      auto notifee = notifee_;
      // The job owns the notifee and the peer but not the service, so it may run after Close. A
      // slow notifee holds up a pool thread rather than the entry loop, and a refused job loses
      // this one peer while the rest go on.
      if (auto st = pool_.Submit([notifee, info = std::move(info)]() mutable {
            notifee->HandlePeerFound(std::move(info));
          });
          !st.ok()) {
        ServiceLog().Debugf("dropping a found peer: {}", st.error().Message());
      }
    }
  }

  const std::shared_ptr<host::Host> host_;
  const std::string serviceName_;
  const std::string peerName_;
  const std::shared_ptr<Notifee> notifee_;
  const Options opts_;
  // Declared after opts_ because its initializer reads opts_.pool. The service does not own the
  // pool, which must outlive it.
  util::BlockingPool& pool_;
  util::ContextPtr ctx_;
  util::CancelFunc ctxCancel_;
  util::WaitGroup resolverWG_;
  std::shared_ptr<Responder> responder_;
  std::unique_ptr<Registration> server_;
  std::shared_ptr<util::SerialQueue> entryQueue_;
};

}  // namespace

std::shared_ptr<Service> NewMdnsService(std::shared_ptr<host::Host> h, std::string serviceName,
                                        std::shared_ptr<Notifee> notifee, Options options) {
  return std::make_shared<MdnsService>(std::move(h), std::move(serviceName), std::move(notifee),
                                       std::move(options));
}

}  // namespace p2p::mdns
