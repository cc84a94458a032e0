// The optional admission reporter of a resource manager: each admission decision can
// be announced to a MetricsReporter. The manager's scopes share one holder; without a
// reporter (as everywhere in this system) every announcement does nothing.
//
// Thread safety: the holder is immutable once made; a reporter must accept calls
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "p2pstack/core/network/types.h"
#include "p2pstack/core/peer/peer_id.h"

namespace p2p::rcmgr {

class MetricsReporter {
 public:
  virtual ~MetricsReporter() = default;
  virtual void AllowConn(network::Direction dir, bool usefd) = 0;
  virtual void AllowMemory(int64_t size) = 0;
  virtual void AllowPeer(const peer::ID& p) = 0;
  virtual void AllowProtocol(const network::ProtocolID& proto) = 0;
  virtual void AllowService(const std::string& svc) = 0;
  virtual void AllowStream(const peer::ID& p, network::Direction dir) = 0;
  virtual void BlockConn(network::Direction dir, bool usefd) = 0;
  virtual void BlockMemory(int64_t size) = 0;
  virtual void BlockPeer(const peer::ID& p) = 0;
  virtual void BlockProtocol(const network::ProtocolID& proto) = 0;
  virtual void BlockProtocolPeer(const network::ProtocolID& proto, const peer::ID& p) = 0;
  virtual void BlockService(const std::string& svc) = 0;
  virtual void BlockServicePeer(const std::string& svc, const peer::ID& p) = 0;
  virtual void BlockStream(const peer::ID& p, network::Direction dir) = 0;
};

// The holder the scopes share; each operation forwards to the reporter when there is
// one.
struct metrics {
  std::shared_ptr<MetricsReporter> reporter;

  void AllowConn(network::Direction dir, bool usefd) const { if (reporter) reporter->AllowConn(dir, usefd); }
  void AllowMemory(int64_t size) const { if (reporter) reporter->AllowMemory(size); }
  void AllowPeer(const peer::ID& p) const { if (reporter) reporter->AllowPeer(p); }
  void AllowProtocol(const network::ProtocolID& proto) const { if (reporter) reporter->AllowProtocol(proto); }
  void AllowService(const std::string& svc) const { if (reporter) reporter->AllowService(svc); }
  void AllowStream(const peer::ID& p, network::Direction dir) const { if (reporter) reporter->AllowStream(p, dir); }
  void BlockConn(network::Direction dir, bool usefd) const { if (reporter) reporter->BlockConn(dir, usefd); }
  void BlockMemory(int64_t size) const { if (reporter) reporter->BlockMemory(size); }
  void BlockPeer(const peer::ID& p) const { if (reporter) reporter->BlockPeer(p); }
  void BlockProtocol(const network::ProtocolID& proto) const { if (reporter) reporter->BlockProtocol(proto); }
  void BlockProtocolPeer(const network::ProtocolID& proto, const peer::ID& p) const {
    if (reporter) reporter->BlockProtocolPeer(proto, p);
  }
  void BlockService(const std::string& svc) const { if (reporter) reporter->BlockService(svc); }
  void BlockServicePeer(const std::string& svc, const peer::ID& p) const {
    if (reporter) reporter->BlockServicePeer(svc, p);
  }
  void BlockStream(const peer::ID& p, network::Direction dir) const { if (reporter) reporter->BlockStream(p, dir); }
};

}  // namespace p2p::rcmgr
