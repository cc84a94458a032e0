#include "quic/packing/path_manager.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "quic/internal/utils/invariant.h"
#include "util/random.h"

namespace quic {

namespace {

constexpr size_t kMaxPaths = 3;
// RFC 9000 section 8.1: at most three bytes sent per byte received from an address
// that is not validated.
constexpr protocol::ByteCount kAmplificationFactor = 3;
// A challenge that shows the path carries QUIC's smallest maximum datagram size.
constexpr protocol::ByteCount kFullSizeChallenge = 1200;

// The address as 16 IPv6 bytes (IPv4 mapped) and a port; false for other families.
bool normalise(const sockaddr_storage& s, std::array<uint8_t, 16>& ip, uint16_t& port) {
  if (s.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
    ip.fill(0);
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &in->sin_addr, 4);
    port = in->sin_port;
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
    std::memcpy(ip.data(), &in6->sin6_addr, 16);
    port = in6->sin6_port;
    return true;
  }
  return false;
}

std::string addrString(const sockaddr_storage& s) {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  if (!normalise(s, ip, port)) return "unknown address";
  std::string out;
  for (size_t i = 0; i < 16; i += 2) out += fmt::format("{}{:02x}{:02x}", i ? ":" : "", ip[i], ip[i + 1]);
  return fmt::format("[{}]:{}", out, ntohs(port));
}

class pathManagerAckHandler final : public ackhandler::FrameHandler {
 public:
  explicit pathManagerAckHandler(std::weak_ptr<pathManager> m) : m_(std::move(m)) {}
  // An acknowledged challenge proves nothing: only the PATH_RESPONSE validates. But
  // the peer answers at once, so an acknowledgement without an answer means the
  // answer was lost.
  void OnAcked(wire::Frame& f) override {
    const auto* pc = std::get_if<wire::PathChallengeFrame>(&f);
    if (!pc) Fatal("pathManager", "acknowledged frame is not a PATH_CHALLENGE");
    if (auto m = m_.lock()) m->onAcked(pc->Data);
  }
  void OnLost(wire::Frame& f) override {
    const auto* pc = std::get_if<wire::PathChallengeFrame>(&f);
    if (!pc) Fatal("pathManager", "lost frame is not a PATH_CHALLENGE");
    if (auto m = m_.lock()) m->onLost(pc->Data);
  }

 private:
  std::weak_ptr<pathManager> m_;
};

}  // namespace

bool addrsEqual(const sockaddr_storage* a, const sockaddr_storage* b) {
  if (!a || !b) return false;
  std::array<uint8_t, 16> ia{}, ib{};
  uint16_t pa = 0, pb = 0;
  const bool na = normalise(*a, ia, pa), nb = normalise(*b, ib, pb);
  if (na && nb) return ia == ib && pa == pb;
  if (na != nb) return false;
  return std::memcmp(a, b, sizeof(sockaddr_storage)) == 0;
}

std::shared_ptr<pathManager> pathManager::New(std::function<std::optional<protocol::ConnectionID>(pathID)> getConnID,
                                              std::function<void(pathID)> retireConnID, utils::Logger logger) {
  return std::shared_ptr<pathManager>(new pathManager(std::move(getConnID), std::move(retireConnID), std::move(logger)));
}

pathManager::result pathManager::challengeFor(const path& p) {
  wire::PathChallengeFrame pc;
  pc.Data = p.pathChallenge;
  const protocol::ByteCount budget = p.addressValidated
                                         ? protocol::kMaxByteCount
                                         : std::max<protocol::ByteCount>(
                                               0, kAmplificationFactor * p.bytesReceived - p.bytesSent);
  return {p.connID, ackhandler::Frame{wire::Frame(pc), std::make_shared<pathManagerAckHandler>(weak_from_this())},
          false, budget};
}

pathManager::result pathManager::HandlePacket(const sockaddr_storage& remoteAddr, bool isNonProbing,
                                              protocol::ByteCount size) {
  for (auto& [id, p] : paths_) {
    if (!addrsEqual(&p.addr, &remoteAddr)) continue;
    if (isNonProbing) p.rcvdNonProbing = true;
    if (!p.addressValidated) p.bytesReceived += size;
    if (logger_.Debug()) {
      logger_.Debugf("received packet for path {} that was already probed, validated: {}", addrString(remoteAddr),
                     p.validated);
    }
    if (!p.validated && p.challengeAcked) {
      // Acknowledged, and no answer in this packet or before it: the answer was lost
      // (the path stays pending otherwise). Challenge again, with fresh data.
      (void)vantle::util::RandomBytes(p.pathChallenge);
      p.challengeAcked = p.challengeSent = false;
    }
    // A challenge still to go: the budget was too small before, the answer was lost,
    // or it showed only that the address is real, not that the path carries 1200.
    if (!p.validated && !p.challengeSent) return challengeFor(p);
    return {std::nullopt, std::nullopt, p.validated && p.rcvdNonProbing};
  }
  if (paths_.size() >= kMaxPaths) {
    if (logger_.Debug()) {
      logger_.Debugf("received packet for previously unseen path {}, but already have {} paths",
                     addrString(remoteAddr), paths_.size());
    }
    return {};
  }
  auto connID = getConnID_(nextPathID_);
  if (!connID) {
    if (logger_.Debug()) {
      logger_.Debugf("skipping validation of new path {} since no connection ID is available", addrString(remoteAddr));
    }
    return {};
  }
  path p;
  p.addr = remoteAddr;
  p.connID = *connID;
  (void)vantle::util::RandomBytes(p.pathChallenge);
  p.rcvdNonProbing = isNonProbing;
  p.bytesReceived = size;
  auto& stored = paths_[nextPathID_] = p;
  ++nextPathID_;
  if (logger_.Debug()) logger_.Debugf("enqueueing PATH_CHALLENGE for new path {}", addrString(remoteAddr));
  return challengeFor(stored);
}

void pathManager::SentChallenge(const sockaddr_storage& remoteAddr, protocol::ByteCount size) {
  for (auto& [id, p] : paths_) {
    if (!addrsEqual(&p.addr, &remoteAddr)) continue;
    p.challengeSent = true;
    p.fullSizeChallenge = size >= kFullSizeChallenge;
    if (!p.addressValidated) p.bytesSent += size;
    return;
  }
}

void pathManager::HandlePathResponseFrame(const wire::PathResponseFrame& f) {
  for (auto& [id, p] : paths_) {
    if (!p.challengeSent || p.pathChallenge != f.Data) continue;
    p.addressValidated = true;
    if (p.fullSizeChallenge) {
      p.validated = true;
      if (logger_.Debug()) logger_.Debugf("path {} validated", addrString(p.addr));
      return;
    }
    // RFC 9000 section 8.2.1: the path's size is still unknown; challenge it again
    // with a full-size datagram, which the amplification limit no longer holds back.
    (void)vantle::util::RandomBytes(p.pathChallenge);
    p.challengeSent = p.challengeAcked = false;
    if (logger_.Debug()) {
      logger_.Debugf("address of path {} validated by a challenge below 1200 bytes; probing it at full size",
                     addrString(p.addr));
    }
    return;
  }
}

void pathManager::SwitchToPath(const sockaddr_storage& addr) {
  for (auto& [id, p] : paths_) {
    if (addrsEqual(&p.addr, &addr)) {
      if (logger_.Debug()) logger_.Debugf("switching to path {} ({})", id, addrString(addr));
    } else {
      retireConnID_(id);
    }
  }
  paths_.clear();
}

void pathManager::onAcked(const std::array<uint8_t, 8>& challenge) {
  for (auto& [id, p] : paths_) {
    if (p.challengeSent && p.pathChallenge == challenge) {
      p.challengeAcked = true;
      return;
    }
  }
}

void pathManager::onLost(const std::array<uint8_t, 8>& challenge) {
  for (auto it = paths_.begin(); it != paths_.end(); ++it) {
    if (it->second.pathChallenge == challenge) {
      const pathID id = it->first;
      paths_.erase(it);
      retireConnID_(id);
      return;
    }
  }
}

}  // namespace quic
