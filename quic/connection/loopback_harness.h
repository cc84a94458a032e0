// Test harness: QUIC endpoints on real UDP sockets on the loopback, without a
// Transport. Each endpoint has one socket, one reader thread that routes datagrams
// through a packet handler map, and (on the server) builds a connection from the
// first Initial of an unknown connection ID. Certificates are made at run time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "util/context.h"
#include "platform/testing/self_signed_cert.h"
#include "quic/conn/config.h"
#include "quic/conn/packet_handler_map.h"
#include "quic/conn/stateless_resetter.h"
#include "quic/connection/connection.h"
#include "quic/internal/handshake/test_tls.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/header.h"
#include "quic/logging/connection_tracer.h"
#include "quic/sys/addr.h"
#include "quic/sys/packet_socket.h"
#include "quic/sys/raw_conn.h"
#include "quic/sys/send_conn.h"

namespace vantle::util {
// Lets gtest print errors after <<.
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Message(); }
}  // namespace vantle::util

namespace quic::testing {

inline constexpr int kConnIDLen = 4;

using vantle::platform::testing::LocalhostCert;

inline const char* kALPN = "vantle-test";

inline std::shared_ptr<const handshake::TLSConfig> ServerTLS() {
  static const auto conf = LocalhostServerTLS(kALPN);
  return conf;
}

inline std::shared_ptr<const handshake::TLSConfig> ClientTLS() {
  static const auto conf = LocalhostClientTLS(kALPN, "localhost");
  return conf;
}

inline sockaddr_storage Loopback(bool v6) { return *parseAddr(v6 ? "[::1]:0" : "127.0.0.1:0"); }

// A one-shot latch with a bounded wait.
class Latch {
 public:
  void Fire() {
    std::lock_guard l(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// One socket with its reader thread and routing table.
class Endpoint {
 public:
  explicit Endpoint(bool v6) {
    sock_ = *packetSocket::ListenUDP(Loopback(v6));
    raw_ = *wrapConn(sock_);
    map_ = newPacketHandlerMap(
        [raw = raw_](closePacket p) {
          (void)raw->WritePacket(*p.payload, p.addr, OOB(p.info), 0, protocol::ECN::Unsupported);
        },
        utils::DefaultLogger());
  }
  ~Endpoint() { Stop(); }

  // Starts the reader; onUnknown gets datagrams no connection claims.
  void Start(std::function<void(receivedPacket)> onUnknown = nullptr) {
    onUnknown_ = std::move(onUnknown);
    reader_ = std::thread([this] { readLoop(); });
  }
  // Closes the socket and joins the reader.
  void Stop() {
    if (stopped_.exchange(true)) return;
    (void)sock_->Close();
    if (reader_.joinable()) reader_.join();
  }

  sockaddr_storage Addr() const { return raw_->LocalAddr(); }
  const std::shared_ptr<rawConn>& Raw() const { return raw_; }
  const std::shared_ptr<packetHandlerMap>& Map() const { return map_; }

 private:
  void readLoop() {
    for (;;) {
      auto p = raw_->ReadPacket();
      if (!p) {
        if (vantle::util::Is(p.error(), qerr::ErrNetClosed)) return;
        continue;
      }
      if (p->data.empty()) continue;
      auto dest = wire::ParseConnectionID(p->data, kConnIDLen);
      if (!dest) continue;
      if (auto h = map_->Get(*dest)) {
        h->handlePacket(std::move(*p));
      } else if (onUnknown_) {
        onUnknown_(std::move(*p));
      }
    }
  }

  std::shared_ptr<packetSocket> sock_;
  std::shared_ptr<rawConn> raw_;
  std::shared_ptr<packetHandlerMap> map_;
  std::function<void(receivedPacket)> onUnknown_;
  std::thread reader_;
  std::atomic<bool> stopped_{false};
};

// What a test gets for each connection it started.
struct Conn {
  std::shared_ptr<quicConn> conn;
  std::shared_ptr<Latch> ended = std::make_shared<Latch>();
  std::shared_ptr<vantle::util::Error> cause = std::make_shared<vantle::util::Error>();
};

inline void StartConn(Conn& c) {
  c.conn->run([ended = c.ended, cause = c.cause](vantle::util::Error err) {
    *cause = err;
    ended->Fire();
  });
}

// A server: builds a connection from each first Initial and hands it to onConn.
class Server {
 public:
  Server(bool v6, Config cfg, std::function<void(Conn)> onConn) : ep_(v6), onConn_(std::move(onConn)) {
    config_ = populateConfig(&cfg);
    ep_.Start([this](receivedPacket p) { newConn(std::move(p)); });
  }
  Endpoint& Ep() { return ep_; }

  // Refuse new connections (closed with CONNECTION_REFUSED before they run).
  std::atomic<bool> refuse{false};

 private:
  void newConn(receivedPacket p) {
    wire::Header hdr;
    std::span<const uint8_t> packet, rest;
    if (!wire::IsLongHeaderPacket(p.data[0])) return;
    if (!wire::ParsePacket(p.data, hdr, packet, rest).ok() || hdr.Type != protocol::PacketType::Initial) return;
    auto srcConnID = *gen_->GenerateConnectionID();
    auto [ctx, cancel] = vantle::util::WithCancel(vantle::util::Background());
    auto sc = newSendConn(ep_.Raw(), p.remoteAddr, p.info, utils::DefaultLogger());
    Conn c;
    c.conn = newConnection(ctx, cancel, sc, ep_.Map(), hdr.DestConnectionID, std::nullopt, hdr.DestConnectionID,
                           hdr.SrcConnectionID, srcConnID, gen_, resetter_, config_, ServerTLS(), tokens_, false,
                           config_->Tracer ? config_->Tracer(ctx, protocol::Perspective::Server, hdr.DestConnectionID)
                                           : nullptr,
                           utils::DefaultLogger(), hdr.Version);
    if (!ep_.Map()->AddWithConnID(hdr.DestConnectionID, srcConnID, c.conn)) return;
    if (refuse) c.conn->closeWithTransportError(qerr::TransportErrorCode::ConnectionRefused);
    StartConn(c);
    c.conn->handlePacket(std::move(p));
    onConn_(c);
  }

  Endpoint ep_;
  std::function<void(Conn)> onConn_;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<protocol::ConnectionIDGenerator> gen_ =
      std::make_shared<protocol::DefaultConnectionIDGenerator>(kConnIDLen);
  std::shared_ptr<statelessResetter> resetter_ = newStatelessResetter(std::nullopt);
  std::shared_ptr<handshake::TokenGenerator> tokens_ =
      std::make_shared<handshake::TokenGenerator>(handshake::TokenProtectorKey{});
};

// A client endpoint that dials one connection to `to`.
class Client {
 public:
  explicit Client(bool v6) : ep_(v6) { ep_.Start(); }
  Endpoint& Ep() { return ep_; }
  // Set, it wraps the send view of the next dial (to watch what is written).
  std::function<std::shared_ptr<sendConn>(std::shared_ptr<sendConn>)> wrapSend;

  Conn Dial(const sockaddr_storage& to, Config cfg, std::shared_ptr<const handshake::TLSConfig> tls = ClientTLS()) {
    auto config = populateConfig(&cfg);
    auto destConnID = *protocol::GenerateConnectionIDForInitial();
    auto srcConnID = *gen_->GenerateConnectionID();
    auto ctx = vantle::util::Background();
    auto sc = newSendConn(ep_.Raw(), to, packetInfo{}, utils::DefaultLogger());
    if (wrapSend) sc = wrapSend(std::move(sc));
    Conn c;
    c.conn = newClientConnection(
        ctx, sc, ep_.Map(), destConnID, srcConnID, gen_, resetter_, config, std::move(tls), 0, false, false,
        config->Tracer ? config->Tracer(ctx, protocol::Perspective::Client, destConnID) : nullptr,
        utils::DefaultLogger(), config->Versions.front());
    EXPECT_TRUE(ep_.Map()->Add(srcConnID, c.conn));
    StartConn(c);
    return c;
  }

 private:
  Endpoint ep_;
  std::shared_ptr<protocol::ConnectionIDGenerator> gen_ =
      std::make_shared<protocol::DefaultConnectionIDGenerator>(kConnIDLen);
  std::shared_ptr<statelessResetter> resetter_ = newStatelessResetter(std::nullopt);
};

}  // namespace quic::testing
