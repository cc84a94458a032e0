// The read thread of a Transport: every datagram off the socket, routed by
// destination connection ID; stateless resets recognised and sent.
#include <cerrno>
#include <cstring>

#include "util/executor.h"
#include "util/random.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/header.h"
#include "quic/sys/addr.h"
#include "quic/transport/params.h"
#include "quic/transport/transport_impl.h"

namespace quic {

using vantle::util::Error;
using logging::PacketDropReason;

namespace {

bool isConnResetErr(const Error& err) {
  const int e = errnoOf(err);
  return e == ECONNRESET || e == ECONNREFUSED;
}

// Errors after which reading goes on: the deadline passed, an interrupted call, no free
// descriptors, a would-block or a timed-out call.
bool isTemporaryReadErr(const Error& err) {
  if (err.Timeout() || err.Temporary()) return true;
  const int e = errnoOf(err);
  return e == EINTR || e == EMFILE || e == ENFILE || e == EAGAIN || e == ETIMEDOUT;
}

}  // namespace

// Datagrams of one connection handed over in one call at most.
constexpr size_t kMaxBurst = 64;

void transportImpl::listen() {
  for (;;) {
    auto r = conn_->ReadPacket();
    if (!r.ok()) {
      flushBurst();
      const Error& err = r.error();
      if (isConnResetErr(err)) {
        logger_.Debugf("Ignoring connection reset error (likely NAT timeout): {}", err);
        continue;
      }
      if (isNetworkUnreachable(err)) {
        logger_.Debugf("Ignoring network unreachable error: {}", err);
        continue;
      }
      if (isTemporaryReadErr(err)) {
        {
          std::lock_guard<std::mutex> lk(mutex_);
          if (closeErr_) break;
        }
        logger_.Debugf("Temporary error reading from conn: {}", err);
        continue;
      }
      close(err);
      break;
    }
    handlePacket(std::move(*r));
    // Before the next read may block, or once the burst is long enough.
    if (!burst_.empty() && (conn_->Buffered() == 0 || burst_.size() >= kMaxBurst)) flushBurst();
  }
  flushBurst();
  // The send task ends with the read task; non-QUIC readers are told "closed".
  closeQueue_->Close();
  statelessResetQueue_->Close();
  nonQUICPackets_->Close();
  stopListening_();
}

void transportImpl::handlePacket(receivedPacket&& p) {
  const auto data = p.data;
  if (data.empty()) return;
  if (!wire::IsLongHeaderPacket(data[0]) && !wire::IsPotentialQUICPacket(data[0])) {
    handleNonQUICPacket(std::move(p));
    return;
  }
  auto connID = wire::ParseConnectionID(data, connIDLen_);
  if (!connID.ok()) {
    if (logger_.Debug()) {
      logger_.Debugf("error parsing connection ID on packet from {}: {}", addrString(p.remoteAddr), connID.error());
    }
    dropped(p.remoteAddr, data.size(), PacketDropReason::HeaderParseError);
    return;
  }
  if (burstHandler_ && *connID == burstID_) {
    burst_.push_back(std::move(p));
    return;
  }
  flushBurst();
  if (auto h = handlerMap_->Get(*connID)) {
    if (conn_->Buffered() == 0) {  // alone: nothing else read yet
      h->handlePacket(std::move(p));
      return;
    }
    burstHandler_ = std::move(h);
    burstID_ = *connID;
    burst_.push_back(std::move(p));
    return;
  }
  if (maybeHandleStatelessReset(data)) return;

  const sockaddr_storage from = p.remoteAddr;
  if (!wire::IsLongHeaderPacket(data[0])) {
    // Only datagrams longer than a reset qualify, so that a reset never answers a reset.
    if (s_.statelessResetKey && data.size() > kStatelessResetSize && statelessResetQueue_->TryPush(std::move(p))) {
      return;
    }
    dropped(from, data.size(), PacketDropReason::UnknownConnectionID);
    return;
  }
  std::shared_ptr<baseServer> server;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    server = server_;
  }
  if (server) {
    server->handlePacket(std::move(p));
    return;
  }
  logger_.Debugf("received a packet with an unexpected connection ID {}", *connID);
  dropped(from, data.size(), PacketDropReason::UnknownConnectionID);
}

void transportImpl::flushBurst() {
  if (!burstHandler_) return;
  burstHandler_->handlePackets(burst_);
  burst_.clear();
  burstHandler_.reset();
}

bool transportImpl::maybeHandleStatelessReset(std::span<const uint8_t> data) {
  if (wire::IsLongHeaderPacket(data[0]) || data.size() < kMinStatelessResetSize) return false;
  protocol::StatelessResetToken token;
  std::memcpy(token.data(), data.data() + data.size() - token.size(), token.size());
  auto h = handlerMap_->GetByResetToken(token);
  if (!h) return false;
  // The token is a secret that ends the connection: it is not logged.
  logger_.Debugf("Received a stateless reset. Closing connection.");
  vantle::util::DefaultExecutor().Post([h] { h->destroy(vantle::util::MakeError<qerr::StatelessResetError>()); });
  return true;
}

void transportImpl::handleNonQUICPacket(receivedPacket&& p) {
  if (!readingNonQUICPackets_.load(std::memory_order_acquire)) return;
  const sockaddr_storage from = p.remoteAddr;
  const size_t size = p.Size();
  if (!nonQUICPackets_->TrySend(std::move(p))) dropped(from, size, PacketDropReason::DoSPrevention);
}

void transportImpl::sendStatelessReset(receivedPacket&& p) {
  auto connID = wire::ParseConnectionID(p.data, connIDLen_);
  if (!connID.ok()) {
    logger_.Errorf("error parsing connection ID on packet from {}: {}", addrString(p.remoteAddr), connID.error());
    return;
  }
  const auto token = statelessResetter_->GetStatelessResetToken(*connID);
  if (logger_.Debug()) {
    logger_.Debugf("Sending stateless reset to {} (connection ID: {}).", addrString(p.remoteAddr), *connID);
  }
  std::array<uint8_t, kStatelessResetSize> b{};
  constexpr size_t kRandomLen = kStatelessResetSize - std::tuple_size_v<protocol::StatelessResetToken>;
  if (!vantle::util::RandomBytes(std::span<uint8_t>(b.data(), kRandomLen)).ok()) return;
  b[0] = static_cast<uint8_t>((b[0] & 0x7f) | 0x40);  // a short header with the fixed bit
  std::memcpy(b.data() + kRandomLen, token.data(), token.size());
  const auto oob = OOB(p.info);
  if (auto w = conn_->WritePacket(b, p.remoteAddr, oob, 0, protocol::ECN::Unsupported); !w.ok()) {
    logger_.Debugf("Error sending Stateless Reset to {}: {}", addrString(p.remoteAddr), w.error());
  }
}

}  // namespace quic
