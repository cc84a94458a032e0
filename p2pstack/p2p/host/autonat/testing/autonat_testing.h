// Test support for AutoNAT: a dialer network whose dials the test scripts, and reading
// one series of a private metrics registry.
#pragma once

#include <prometheus/registry.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/testing/fake_conn.h"

namespace p2p::autonat::testing {

// Parses address text for a test. The parse result is dereferenced without a check, so pass only
// text that is a valid multiaddress.
inline multiaddr::Multiaddr MA(std::string_view s) { return *multiaddr::Multiaddr::FromString(s); }

// A scripted probe's answer (an empty error: success).
struct Answer {
  vantle::util::Error err;
};

// Records the addresses each dial found in its peer store; dials succeed with a
// connection from the first of them, or fail at once when `fail` is set.
class ScriptedDialer final : public network::Network {
 public:
  // Each dialer owns a fresh peer store. Put a peer's addresses there through Peerstore() before
  // dialing it, since DialPeer looks nowhere else.
  ScriptedDialer() : ps_(*peerstore::NewPeerstore()) {}

  // DialPeer reads this without holding mu_, so set it before dials start on other threads.
  bool fail = false;

  // Hands out a copy made under the lock, so a test can inspect it while dials go on. There is one
  // entry per DialPeer call, in the order they were recorded.
  std::vector<std::vector<std::string>> Dials() {
    std::lock_guard lk(mu_);
    return dials_;
  }
  size_t DialCount() {
    std::lock_guard lk(mu_);
    return dials_.size();
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  vantle::util::Result<std::shared_ptr<network::Conn>> DialPeer(const vantle::util::ContextPtr&,
                                                                const peer::ID& p) override {
    auto addrs = ps_->Addrs(p);
    std::vector<std::string> texts;
    for (const auto& a : addrs) texts.push_back(a.String());
    {
      // The dial is recorded before its outcome is decided, so failed dials count too, and a peer
      // without addresses leaves an empty list.
      std::lock_guard lk(mu_);
      dials_.push_back(texts);
    }
    // The empty check also protects addrs.front() below.
    if (fail || addrs.empty()) return vantle::util::Error::New("scripted dial failure");
    p2p::testing::FakeConnParams cp;
    cp.remote_peer = p;
    cp.remote_addr = addrs.front();
    return std::shared_ptr<network::Conn>(p2p::testing::FakeConn::New(cp));
  }
  std::shared_ptr<peerstore::Peerstore> Peerstore() override { return ps_; }
  // Only sets the flag that closed() reports; a dial after Close still gets its scripted answer.
  vantle::util::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return {};
  }

  // From here on the answers are fixed. Accepting every address here means that no caller asking
  // first is turned away before DialPeer.
  bool CanDial(const peer::ID&, const multiaddr::Multiaddr&) override { return true; }
  vantle::util::Status ClosePeer(const peer::ID&) override { return {}; }
  // Stays NotConnected even after a successful dial, because connections are handed to the caller
  // and not tracked here.
  network::Connectedness Connectedness(const peer::ID&) override { return network::Connectedness::NotConnected; }
  std::vector<std::shared_ptr<network::Conn>> Conns() override { return {}; }
  std::vector<std::shared_ptr<network::Conn>> ConnsToPeer(const peer::ID&) override { return {}; }
  vantle::util::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() override {
    return std::vector<multiaddr::Multiaddr>{};
  }
  vantle::util::Status Listen(std::span<const multiaddr::Multiaddr>) override { return {}; }
  std::vector<multiaddr::Multiaddr> ListenAddresses() override { return {}; }
  peer::ID LocalPeer() const override { return {}; }
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(const vantle::util::ContextPtr&,
                                                                   const peer::ID&) override {
    return network::ErrNoUsableConn;
  }
  void Notify(std::shared_ptr<network::Notifiee>) override {}
  std::vector<peer::ID> Peers() override { return {}; }
  std::shared_ptr<network::ResourceManager> ResourceManager() override { return nullptr; }
  void SetStreamHandler(network::StreamHandler) override {}
  void StopNotify(const std::shared_ptr<network::Notifiee>&) override {}

 private:
  std::shared_ptr<peerstore::Peerstore> ps_;
  // Guards dials_ and closed_, which tests may read while another thread dials.
  std::mutex mu_;
  std::vector<std::vector<std::string>> dials_;
  bool closed_ = false;
};

// The value of the series `name` with label `label`=`value` (empty label: the
// unlabelled series); -1 when there is none.
inline double MetricValue(const prometheus::Registry& reg, const std::string& name, const std::string& label = "",
                          const std::string& value = "") {
  for (const auto& fam : reg.Collect()) {
    if (fam.name != name) continue;
    for (const auto& m : fam.metric) {
      // With an empty label this starts true, so the first series of the family is taken.
      // Otherwise one matching pair is enough: asking for a="x" also finds a series labelled
      // a="x", b="y".
      bool match = label.empty();
      for (const auto& l : m.label) match = match || (l.name == label && l.value == value);
      if (!match) continue;
      // Any type other than a counter is read through its gauge field, so ask only for counters
      // and gauges.
      if (fam.type == prometheus::MetricType::Counter) return m.counter.value;
      return m.gauge.value;
    }
  }
  return -1;
}

}  // namespace p2p::autonat::testing
