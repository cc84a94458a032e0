// One connection to one peer (Conn) and one stream on it (Stream), as the network
// hands them out, with the four smaller interfaces other code uses on their own:
// ConnSecurity, ConnMultiaddrs, ConnStat and ConnScoper.
//
// A Conn moves from open to closed once (IsClosed never returns to false); a Stream is
// open, then half-closed in either direction, then closed or reset. A remote close or
// reset with a code arrives as a ConnError or StreamError with Remote true.
//
// Blocking: Conn::NewStream and Stream Read/Write block (BlockingPool job or own
// thread); every other operation returns at once. All may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/result.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/mux.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::network {

class Conn;

class ConnSecurity {
 public:
  virtual ~ConnSecurity() = default;
  virtual ConnectionState ConnState() const = 0;
  virtual peer::ID LocalPeer() const = 0;
  // The authenticated remote peer.
  virtual peer::ID RemotePeer() const = 0;
  virtual crypto::PubKeyPtr RemotePublicKey() const = 0;
};

class ConnMultiaddrs {
 public:
  virtual ~ConnMultiaddrs() = default;
  virtual multiaddr::Multiaddr LocalMultiaddr() const = 0;
  // Contains "/p2p-circuit" for a relayed connection.
  virtual multiaddr::Multiaddr RemoteMultiaddr() const = 0;
};

class ConnStat {
 public:
  virtual ~ConnStat() = default;
  virtual ConnStats Stat() const = 0;
};

class ConnScoper {
 public:
  virtual ~ConnScoper() = default;
  virtual std::shared_ptr<ConnScope> Scope() const = 0;
};

class Stream : public virtual MuxedStream {
 public:
  // The connection that carries the stream.
  virtual std::shared_ptr<network::Conn> Conn() const = 0;
  // Unique within the node.
  virtual std::string ID() const = 0;
  // The negotiated protocol; empty until set.
  virtual ProtocolID Protocol() const = 0;
  virtual std::shared_ptr<StreamScope> Scope() const = 0;
  // Records the negotiated protocol, also in the resource scope.
  virtual vantle::util::Status SetProtocol(const ProtocolID& proto) = 0;
  virtual Stats Stat() const = 0;
};

class Conn : public virtual ConnSecurity,
             public virtual ConnMultiaddrs,
             public virtual ConnStat,
             public virtual ConnScoper {
 public:
  // Closes the connection and all its streams.
  virtual vantle::util::Status Close() = 0;
  // As Close; the remote sees the code in a ConnError with Remote true.
  virtual vantle::util::Status CloseWithError(ConnErrorCode code) = 0;
  // The streams open on the connection now.
  virtual std::vector<std::shared_ptr<Stream>> GetStreams() const = 0;
  // Unique among the node's connections.
  virtual std::string ID() const = 0;
  virtual bool IsClosed() const = 0;
  // Opens an outbound stream on this connection.
  virtual vantle::util::Result<std::shared_ptr<Stream>> NewStream(
      const vantle::util::ContextPtr& ctx) = 0;
};

}  // namespace p2p::network
