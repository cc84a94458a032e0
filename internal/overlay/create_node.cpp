/*
 * Builds a network node that listens on one QUIC address over UDP. CreateNode decodes the private
 * key, picks the listening address, turns the parameters into options and tries to build; if that
 * fails on a specific address, it tries once more on the wildcard one. Stream handlers are
 * attached after a build has succeeded. Along the way it changes a log level and a punch timeout
 * that belong to the process, not to the node.
 */
#include <sys/stat.h>

#include "internal/logger/logger.h"
#include "internal/network/wan/wan.h"
#include "internal/overlay/overlay.h"
#include "internal/p2pguard/p2pguard.h"
#include "platform/paths.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/p2p/net/swarm/black_hole_detector.h"
#include "p2pstack/p2p/protocol/holepunch/svc.h"
#include "p2pstack/p2p/security/tls/transport.h"
#include "p2pstack/p2p/transport/quic/transport.h"
#include "util/file.h"

namespace vantle::overlay {
namespace {

constexpr std::string_view kWildcard = "0.0.0.0";
constexpr mode_t kSeqDirMode = 0700;

// A failed lookup and an empty answer both mean listening on all IPv4 addresses, so the caller
// gets no error.
std::string WANListenIP() {
  auto wan = network::GetHighestPriorityWAN();
  if (!wan.ok() || wan->empty()) return std::string(kWildcard);
  return network::ListenIPv4Addr(*wan);
}

// Uses shared_ptr's aliasing constructor with an empty owner: get() gives the guard, but nothing
// is counted or deleted.
std::shared_ptr<p2p::connmgr::ConnectionGater> ProcessGuard() {
  // The guard lives for the process; the node holds it without owning it.
  return std::shared_ptr<p2p::connmgr::ConnectionGater>(std::shared_ptr<void>{}, &p2pguard::Default());
}

util::Result<p2p::config::NodePtr> Build(const p2p::crypto::PrivKeyPtr& key, const std::string& ip,
                                         const NodeParams& params) {
  return p2p::config::NewWithoutDefaults(NodeOptions(key, ip, params.port, params));
}

}  // namespace

util::Result<std::string> SeqFileFor(const p2p::peer::ID& id) {
  // The name seq is appended directly, so the support directory's path has to end in a slash. Just
  // the file's path is worked out here; the file itself is not created.
  const std::string dir = platform::SupportDir() + "seq";
  VTRY(util::MakeDirs(dir, kSeqDirMode));
  // An older directory may have been made with a wider mode.
  if (::chmod(dir.c_str(), kSeqDirMode) != 0) return util::Errorf("failed to restrict {}", dir);
  return dir + "/" + id.String();
}

// Has no way to return an error, so a counter that cannot be made becomes a null pointer and a
// failure to prepare the sequence file a warning; the option list is still returned.
std::vector<p2p::config::Option> NodeOptions(const p2p::crypto::PrivKeyPtr& key, const std::string& ip, int port,
                                             const NodeParams& params) {
  namespace cfg = p2p::config;
  std::vector<p2p::holepunch::Option> punch;
  if (params.tracer) punch.push_back(p2p::holepunch::WithTracer(params.tracer));
  auto counter = p2p::swarm::BlackHoleSuccessCounter::New(1, 0, "UDP");
  std::vector<cfg::Option> opts = {
      cfg::ResourceManager(p2p::network::NullResourceManager::Get()),
      cfg::ListenAddrStrings({fmt::format("/ip4/{}/udp/{}/quic-v1", ip, port)}),
      cfg::Identity(key),
      cfg::SecurityOption(std::string(p2p::libp2ptls::kID), cfg::TLSSecurity()),
      cfg::DefaultMuxerOption(),
      cfg::EnableQUICDatagrams(),
      cfg::NATPortMap(),
      cfg::EnableNATService(),
      cfg::EnableHolePunching(std::move(punch)),
      cfg::WithDialTimeout(kNodeDialTimeout),
      cfg::EnableRelay(),
      cfg::ConnectionGater(params.gater ? params.gater : ProcessGuard()),
      cfg::UDPBlackHoleSuccessCounter(counter.ok() ? *counter : nullptr),
      cfg::AddrsFactory(params.addrsFilter),
  };
  // The sequence file is named after the peer ID derived from the key, so without a key there is
  // none.
  if (key) {
    if (auto id = p2p::peer::IDFromPrivateKey(*key); id.ok()) {
      if (auto seq = SeqFileFor(*id); seq.ok()) {
        opts.push_back(cfg::SeqFloorFile(*seq));
      } else {
        logger::With({{"fn", "create_node"}}).WithError(seq.error()).Warn("no sequence file for the node's record");
      }
    }
  }
  // Comes last so that the defaults are filled in after the choices above.
  opts.push_back(cfg::FillDefaults());
  return opts;
}

util::Result<p2p::config::NodePtr> CreateNode(const PlaneTable& plane, const util::ContextPtr& ctx,
                                              const NodeParams& params) {
  logger::SetSubsystemLevel("eventbus", logger::Level::Fatal);
  p2p::libp2pquic::PunchAttemptTimeout.store(kPunchAttemptTimeout);

  VTRY_ASSIGN(auto key, p2p::crypto::UnmarshalPrivateKey(
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(params.key.data()), params.key.size())));
  if (ctx && ctx->Done()) return ctx->Err();

  const std::string ip = params.listenIP ? params.listenIP() : WANListenIP();
  auto node = Build(key, ip, params);
  // Any build failure leads to the retry, not just a failed bind. An address that was already the
  // wildcard is not tried twice.
  if (!node.ok() && ip != kWildcard) {
    logger::With({{"module", plane.module}, {"fn", "create_node"}, {"addr", ip}})
        .WithError(node.error())
        .Warn("failed to listen on the WAN address, retrying on the wildcard address");
    node = Build(key, std::string(kWildcard), params);
  }
  if (!node.ok()) return node.error();
  for (const auto& [proto, handler] : params.handlers) (*node)->SetStreamHandler(proto, handler);
  return node;
}

std::vector<p2p::multiaddr::Multiaddr> GuardFilter(p2pguard::Guard& guard,
                                                   std::vector<p2p::multiaddr::Multiaddr> addrs) {
  return guard.FilterAddrs(std::move(addrs));
}

}  // namespace vantle::overlay
