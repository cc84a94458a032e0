// connIDGenerator: the connection IDs this endpoint issues to its peer (the peer's
// destination IDs) for one connection.
//
// It issues new IDs with NEW_CONNECTION_ID frames up to min(peer's limit, 6) active at
// once, replaces each ID the peer retires (except the first), keeps every issued ID
// registered in the socket's routing table for as long as it may be used (retired
// IDs for 5 s more), and at the end removes them or hands them to a closed-connection
// handler. An issued ID that the routing table already holds (a collision with
// another connection) is drawn again, up to 4 draws in all, before issuing fails.
//
// Not thread-safe: used on the connection's task only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "util/result.h"
#include "quic/conn/stateless_resetter.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/wire/frame.h"

namespace quic {

// How the generator reaches the routing table and the connection's control frames;
// the connection binds them to its own entries.
struct connIDGeneratorHooks {
  // Registers the ID for this connection; false when the table already routes it.
  std::function<bool(const protocol::ConnectionID&)> addConnectionID;
  std::function<void(const protocol::ConnectionID&)> removeConnectionID;
  std::function<void(const protocol::ConnectionID&)> retireConnectionID;
  // The active IDs, the datagram to repeat (or null) and the IDs retired lately.
  std::function<void(std::span<const protocol::ConnectionID>, std::shared_ptr<const std::vector<uint8_t>>,
                     std::span<const protocol::ConnectionID>)>
      replaceWithClosed;
  std::function<void(wire::Frame)> queueControlFrame;
};

class connIDGenerator {
 public:
  // initialConnectionID is the ID with sequence number 0 (registered by the caller);
  // initialClientDestConnID is the server's copy of the client's first destination ID.
  connIDGenerator(const protocol::ConnectionID& initialConnectionID,
                  std::optional<protocol::ConnectionID> initialClientDestConnID,
                  std::shared_ptr<statelessResetter> resetter, connIDGeneratorHooks hooks,
                  std::shared_ptr<protocol::ConnectionIDGenerator> generator);

  // Issues IDs until min(limit, 6) are active (nothing for zero-length IDs). The first
  // failure stops issuing and is returned.
  vantle::util::Status SetMaxActiveConnIDs(uint64_t limit);
  // A RETIRE_CONNECTION_ID for seq, carried by a packet sent to packetDestConnID.
  // PROTOCOL_VIOLATION for a number never issued or for the packet's own ID.
  vantle::util::Status Retire(uint64_t seq, const protocol::ConnectionID& packetDestConnID);
  // Retires the client's first destination ID (still routed for 5 s).
  void SetHandshakeComplete();
  // Removes every ID from the routing table at once.
  void RemoveAll();
  // Hands every ID to a closed-connection handler (connClose: the datagram to repeat,
  // or null for a connection the peer closed), the recently retired ones included.
  void ReplaceWithClosed(std::shared_ptr<const std::vector<uint8_t>> connClose);

 private:
  vantle::util::Status issueNewConnID();

  std::shared_ptr<protocol::ConnectionIDGenerator> generator_;
  uint64_t highestSeq_ = 0;
  std::unordered_map<uint64_t, protocol::ConnectionID> activeSrcConnIDs_;
  std::optional<protocol::ConnectionID> initialClientDestConnID_;
  // The last IDs retired, still routed to this connection for a while: a closed
  // connection hands them over as well. Older ones expire within 5 s of retirement.
  static constexpr size_t kRetiredKept = 8;
  std::vector<protocol::ConnectionID> retired_;
  void noteRetired(const protocol::ConnectionID& id);
  std::shared_ptr<statelessResetter> statelessResetter_;
  connIDGeneratorHooks hooks_;
};

}  // namespace quic
