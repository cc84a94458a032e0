// A Kademlia DHT for peer routing over "/ipfs/kad/1.0.0": the XOR metric over SHA-256
// keys, k-buckets of peers that speak the protocol (as identify shows them),
// iterative FIND_NODE look-ups and FindPeer. Values and provider records are not
// kept: the nodes here only find each other.
//
// Client mode (the default) registers no handler and answers nothing; server mode
// answers FIND_NODE with the closest peers it knows, its connected clients included,
// so that peers which only bootstrap from servers can be found through them.
//
// Every reply is one varint-delimited message of at most kMaxMessageSize bytes and
// must arrive within the RPC limit; past either the stream is reset and the peer is
// passed over for that look-up.
//
// Threads: the routing table is fed from the bus's identification events on a
// SerialQueue; RPCs run as BlockingPool jobs; Bootstrap and FindPeer block their
// caller (a task's own thread, never an executor job) while up to `concurrency`
// RPCs are in flight. Close blocks until the DHT's jobs are done. Every public
// operation may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "util/blocking_pool.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/result.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::kad {

inline constexpr std::string_view ProtocolID = "/ipfs/kad/1.0.0";
inline constexpr size_t kBucketSize = 20;  // k
inline constexpr int kConcurrency = 10;    // alpha: RPCs in flight per look-up
inline constexpr size_t kMaxMessageSize = 64 * 1024;
inline constexpr vantle::util::Duration kRPCTimeout = std::chrono::seconds(10);
// How often an owner bootstraps again to refresh the buckets.
inline constexpr vantle::util::Duration kRefreshInterval = std::chrono::minutes(10);
// What one reply may carry into the look-up: more peers or addresses are ignored.
inline constexpr size_t kMaxReplyPeers = kBucketSize;
inline constexpr size_t kMaxPeerAddrs = 16;

// "failed to find any peer in table": a look-up with nobody to ask.
extern const vantle::util::Error& ErrLookupFailure;
// "routing: not found": FindPeer's look-up ended without the target's addresses.
extern const vantle::util::Error& ErrNotFound;
// "kad reply too late": no reply within the RPC limit.
extern const vantle::util::Error& ErrReplyTimeout;
// "kad reply invalid": a reply that is not a FIND_NODE answer.
extern const vantle::util::Error& ErrInvalidReply;

// ---- keys and distance ----

using Key = std::array<uint8_t, 32>;
// SHA-256 of the bytes: a peer's key is that of its identifier's bytes.
Key KeyOf(std::span<const uint8_t> bytes);
Key KeyOf(const peer::ID& id);
Key Distance(const Key& a, const Key& b);
// Leading bits the keys share (256 for equal keys).
int CommonPrefixLen(const Key& a, const Key& b);

// ---- routing table ----

// Peers by the length of the prefix their key shares with the own key, at most k per
// length; a full bucket keeps its older peers. Not thread-safe: the DHT guards it.
class RoutingTable {
 public:
  explicit RoutingTable(peer::ID self, size_t bucketSize = kBucketSize);
  // False for the own ID, a peer already present or a full bucket.
  bool Add(const peer::ID& p);
  bool Remove(const peer::ID& p);
  bool Contains(const peer::ID& p) const;
  // Up to `count` peers, closest to `target` first.
  std::vector<peer::ID> NearestPeers(const Key& target, size_t count) const;
  std::vector<peer::ID> ListPeers() const;
  size_t Size() const;
  // The prefix lengths whose bucket holds a peer.
  std::vector<int> NonEmptyBuckets() const;

 private:
  struct Entry {
    peer::ID id;
    Key key;
  };
  peer::ID self_;
  Key selfKey_;
  size_t bucketSize_;
  std::array<std::vector<Entry>, 257> buckets_;
};

// ---- messages ----

struct FoundPeer {
  peer::ID ID;
  std::vector<multiaddr::Multiaddr> Addrs;
};

// The delimited FIND_NODE request for `key` (a peer identifier's bytes).
std::vector<uint8_t> EncodeFindNode(std::span<const uint8_t> key);
// The delimited FIND_NODE answer carrying `peers`.
std::vector<uint8_t> EncodeFindNodeReply(std::span<const uint8_t> key, std::span<const FoundPeer> peers);
// A FIND_NODE answer's body: its closer peers with a valid identifier, at most
// kMaxReplyPeers of them with at most kMaxPeerAddrs parsed addresses each (addresses
// that do not parse are dropped). ErrInvalidReply for a body that is not an answer.
vantle::util::Result<std::vector<FoundPeer>> ParseFindNodeReply(std::span<const uint8_t> body);
// Reads one answer from the stream (at most kMaxMessageSize bytes) and parses it.
vantle::util::Result<std::vector<FoundPeer>> ReadFindNodeReply(manet::ReadWriteCloser& s);

// ---- the datastore ----

// Where the DHT keeps the peers of its routing table between runs. Its operations
// block (the DHT calls them from pool jobs) and may be called from any thread.
class Datastore {
 public:
  virtual ~Datastore() = default;
  // Stores the peer's addresses in place of earlier ones, stamped with the store's now.
  virtual vantle::util::Status Put(const FoundPeer& p) = 0;
  // The peers whose entry has not expired.
  virtual vantle::util::Result<std::vector<FoundPeer>> Load() = 0;
  virtual vantle::util::Status Close() = 0;
};

// ---- the DHT ----

enum class Mode { Client, Server };

struct Options {
  Mode mode = Mode::Client;
  std::shared_ptr<Datastore> datastore;  // null: nothing kept between runs
  int concurrency = kConcurrency;
  size_t bucketSize = kBucketSize;
  vantle::util::Duration rpcTimeout = kRPCTimeout;
  vantle::util::Executor* executor = nullptr;  // null: the process-wide one
  vantle::util::BlockingPool* pool = nullptr;  // null: the process-wide one
};

class DHT {
 public:
  // Subscribes to identification events and takes in the connected peers that speak
  // the protocol; in server mode registers the handler. `host` must outlive the DHT.
  static vantle::util::Result<std::shared_ptr<DHT>> New(host::Host& host, Options opts = {});
  virtual ~DHT() = default;

  // Adds the stored peers to the peer store, then looks up the own key and a random
  // key in every non-empty bucket. Fails with ErrLookupFailure when there is nobody
  // to ask (no peer of the table is connected or known). Blocks.
  virtual vantle::util::Status Bootstrap(const vantle::util::ContextPtr& ctx) = 0;
  // The peer's addresses: from a connection to it when there is one, else by a look-up
  // that ends as soon as some peer returns the target with addresses. Blocks.
  virtual vantle::util::Result<peer::AddrInfo> FindPeer(const vantle::util::ContextPtr& ctx,
                                                        const peer::ID& id) = 0;
  // The k closest peers to the key that answered the look-up. Blocks.
  virtual vantle::util::Result<std::vector<peer::ID>> GetClosestPeers(const vantle::util::ContextPtr& ctx,
                                                                      std::span<const uint8_t> key) = 0;
  virtual std::vector<peer::ID> RoutingTablePeers() const = 0;
  // Stops the table's feed and the refreshes, removes the handler (server mode), waits
  // for the DHT's jobs; look-ups in flight fail. The datastore is the owner's to close.
  virtual vantle::util::Status Close() = 0;
};

}  // namespace p2p::kad
