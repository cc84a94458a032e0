// Test fixture of the receive path: a plane record on a ManualClock whose TUN writer
// records what it is given, one joined peer, a whitelist of the test's own, and
// inbound streams that are real yamux streams over a socket pair, read on readiness.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/dataPlane/forwarding/deliver.h"
#include "internal/dataPlane/forwarding/drop_log.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/forwarding/test_peer_id.h"
#include "internal/dataPlane/service/whitelist.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/yamux/session.h"
#include "util/clock.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding::testing {

// What reached the TUN device: each write call's packets (virtio-net frames with their
// header removed, as the device writer does).
class RecordingWriter final : public PacketWriter {
 public:
  using Packet = std::vector<uint8_t>;
  struct Write {
    bool raw = false;
    std::vector<Packet> packets;
  };

  util::Status WriteBatch(std::span<const std::span<const uint8_t>> packets) override {
    return Record(false, packets, 0);
  }
  util::Status WriteRawBatch(std::span<const std::span<const uint8_t>> frames) override {
    return Record(true, frames, 10);
  }

  std::vector<Write> Writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }
  // Every packet written, in order.
  std::vector<Packet> Packets() const {
    std::vector<Packet> out;
    for (const Write& w : Writes()) out.insert(out.end(), w.packets.begin(), w.packets.end());
    return out;
  }

 private:
  util::Status Record(bool raw, std::span<const std::span<const uint8_t>> items, std::size_t skip) {
    Write w{raw, {}};
    for (auto p : items) w.packets.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(skip), p.end());
    std::lock_guard lk(mu_);
    writes_.push_back(std::move(w));
    return {};
  }
  mutable std::mutex mu_;
  std::vector<Write> writes_;
};

// A yamux stream as the node hands it to a handler: on a connection from `remote`.
class InboundTestStream final : public p2p::network::Stream {
 public:
  InboundTestStream(std::shared_ptr<p2p::yamux::Stream> s, std::shared_ptr<p2p::network::Conn> c)
      : s_(std::move(s)), c_(std::move(c)) {}

  util::Status Close() override { return s_->Close(); }
  p2p::network::IOResult Read(std::span<uint8_t> b) override { return s_->Read(b); }
  p2p::network::IOResult Write(std::span<const uint8_t> d) override { return s_->Write(d); }
  util::Status CloseRead() override { return s_->CloseRead(); }
  util::Status CloseWrite() override { return s_->CloseWrite(); }
  util::Status Reset() override { return s_->Reset(); }
  util::Status ResetWithError(p2p::network::StreamErrorCode code) override { return s_->Reset(code); }
  util::Status SetDeadline(util::MonoTime t) override { return s_->SetDeadline(t); }
  util::Status SetReadDeadline(util::MonoTime t) override { return s_->SetReadDeadline(t); }
  util::Status SetWriteDeadline(util::MonoTime t) override { return s_->SetWriteDeadline(t); }
  bool ReadsOnReadiness() const override { return true; }
  p2p::network::IOResult TryRead(std::span<uint8_t> b) override { return s_->TryRead(b); }
  void NotifyReadable(util::JobTarget& target, util::Job job) override { s_->NotifyReadable(target, std::move(job)); }
  std::shared_ptr<p2p::network::Conn> Conn() const override { return c_; }
  std::string ID() const override { return "inbound"; }
  p2p::network::ProtocolID Protocol() const override { return "/dataplane/v1"; }
  std::shared_ptr<p2p::network::StreamScope> Scope() const override { return nullptr; }
  util::Status SetProtocol(const p2p::network::ProtocolID&) override { return {}; }
  p2p::network::Stats Stat() const override { return {}; }

 private:
  std::shared_ptr<p2p::yamux::Stream> s_;
  std::shared_ptr<p2p::network::Conn> c_;
};

// One yamux session pair over a socket pair.
class StreamPair {
 public:
  StreamPair() {
    auto pipe = *p2p::manet::Pipe();
    client_ = std::move(*p2p::yamux::Session::New(pipe.first, true, {}));
    server_ = std::move(*p2p::yamux::Session::New(pipe.second, false, {}));
  }
  ~StreamPair() {
    (void)client_->Close();
    (void)server_->Close();
  }
  struct Ends {
    std::shared_ptr<p2p::yamux::Stream> out;
    std::shared_ptr<p2p::network::Stream> in;
  };
  // A new stream from `remote`: the end it writes on, and the one the handler gets.
  Ends Open(const p2p::peer::ID& remote, const p2p::peer::ID& local) {
    Ends e;
    e.out = *client_->OpenStream(util::Background());
    p2p::testing::FakeConnParams cp;
    cp.local_peer = local;
    cp.remote_peer = remote;
    cp.remote_addr = *p2p::multiaddr::Multiaddr::FromString("/ip4/192.0.2.7/udp/4001/quic-v1");
    cp.local_addr = *p2p::multiaddr::Multiaddr::FromString("/ip4/192.0.2.2/udp/4002/quic-v1");
    conns_.push_back(p2p::testing::FakeConn::New(cp));
    auto in = server_->AcceptStream();  // the SYN goes out at once
    if (in) e.in = std::make_shared<InboundTestStream>(*in, conns_.back());
    return e;
  }

 private:
  std::unique_ptr<p2p::yamux::Session> client_, server_;
  std::vector<std::shared_ptr<p2p::testing::FakeConn>> conns_;
};

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildOptions o;
    o.clock = &clock_;
    o.timers = &timers_;
    plane_ = std::make_shared<DataPlane>(1280, o);
    plane_->TunWriter = tun_;
    plane_->ReceiveWhitelist = &openWhitelist_;
    ASSERT_TRUE(openWhitelist_.RefreshOwnRules().ok());
    plane_->Cfg.IpAddr = "10.0.0.1/24";
    Join(peer_, "10.0.0.2");
  }
  // Streams end with the plane's context; jobs that still hold one of them (and so
  // the plane) run out before the clock and timers the plane uses go.
  void TearDown() override {
    plane_->Cancel();
    plane_->WG.Wait();
    EXPECT_TRUE(util::testutil::Eventually([&] { return plane_.use_count() == 1; }));
    plane_.reset();
  }

  void Join(const p2p::peer::ID& id, const std::string& ip) {
    plane_->RevLookup.Store(id.String(), ip);
    Share(id, ip);
  }
  void Share(const p2p::peer::ID& id, const std::string& key) {
    std::unique_lock lk(plane_->PktHdlPeerTableMux);
    plane_->PktHdlPeerTable[key] = id.String();
  }

  static service::OwnWhitelist Rules(std::vector<std::string> tcpPorts) {
    service::OwnWhitelist w;
    w.enabled = !tcpPorts.empty();
    for (const auto& p : tcpPorts) w.rules.add("tcp", p);
    return w;
  }

  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  service::Whitelist openWhitelist_{{.clock = &clock_, .read_rules = [] { return util::Result<service::OwnWhitelist>(Rules({})); }}};
  std::shared_ptr<RecordingWriter> tun_ = std::make_shared<RecordingWriter>();
  DataPlanePtr plane_;
  p2p::peer::ID self_ = NewPeerID();
  p2p::peer::ID peer_ = NewPeerID();
};

}  // namespace vantle::dataplane::forwarding::testing
