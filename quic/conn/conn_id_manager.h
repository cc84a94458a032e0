// connIDManager: the connection IDs the peer issued to this endpoint (the destination
// IDs of its packets) for one connection.
//
// It keeps the ID in use, up to 3 spare ones from NEW_CONNECTION_ID frames (a 4th is
// CONNECTION_ID_LIMIT_ERROR: with the active one that is the active_connection_id_limit
// of 4 these connections announce) and the ones lent to path probes; it retires what
// the peer's Retire Prior To asks for and switches to a new ID right after the
// handshake and then every 5000 to 14999 packets (while two spares are queued),
// retiring the old one with RETIRE_CONNECTION_ID. The active ID's stateless reset
// token is kept registered in the routing table (lent IDs' tokens are not).
//
// Not thread-safe: used on the connection's task only. Using it after Close, or a
// first-ID operation after a switch, stops the process (a programming error).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>

#include "util/result.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/rand.h"
#include "quic/internal/wire/frame.h"

namespace quic {

// A path of the path manager.
using pathID = int64_t;

struct newConnID {
  uint64_t SequenceNumber = 0;
  protocol::ConnectionID ConnectionID;
  protocol::StatelessResetToken StatelessResetToken{};
};

class connIDManager {
 public:
  connIDManager(const protocol::ConnectionID& initialDestConnID,
                std::function<void(const protocol::StatelessResetToken&)> addStatelessResetToken,
                std::function<void(const protocol::StatelessResetToken&)> removeStatelessResetToken,
                std::function<void(wire::Frame)> queueControlFrame);

  // A NEW_CONNECTION_ID frame.
  vantle::util::Status Add(const wire::NewConnectionIDFrame& f);
  // The destination ID for the next short-header packet (switching first when due).
  protocol::ConnectionID Get();
  // One short-header packet (or coalesced datagram) was sent.
  void SentPacket() { ++packetsSinceLastChange_; }
  void SetHandshakeComplete() { handshakeComplete_ = true; }
  // The server's stateless_reset_token transport parameter, for the first ID.
  void SetStatelessResetToken(const protocol::StatelessResetToken& token);
  // Replaces the first ID (sequence number 0) after a Retry or the server's first packet.
  void ChangeInitialConnID(const protocol::ConnectionID& id);
  // The ID of the server's preferred address, under sequence number 1.
  vantle::util::Status AddFromPreferredAddress(const protocol::ConnectionID& id,
                                               const protocol::StatelessResetToken& token);
  // An ID lent to a probed path (the empty ID for zero-length IDs); none when no spare
  // ID is queued.
  std::optional<protocol::ConnectionID> GetConnIDForPath(pathID path);
  void RetireConnIDForPath(pathID path);
  void Close();

 private:
  vantle::util::Status add(const wire::NewConnectionIDFrame& f);
  vantle::util::Status addConnectionID(uint64_t seq, const protocol::ConnectionID& id,
                                       const protocol::StatelessResetToken& token);
  void updateConnectionID();
  void queueRetire(uint64_t seq);
  void checkOpen() const;

  std::list<newConnID> queue_;
  uint64_t highestProbingID_ = 0;
  std::optional<std::unordered_map<pathID, newConnID>> pathProbing_;
  bool handshakeComplete_ = false;
  uint64_t activeSequenceNumber_ = 0;
  protocol::ConnectionID activeConnectionID_;
  std::optional<protocol::StatelessResetToken> activeStatelessResetToken_;
  uint64_t highestRetired_ = 0;
  utils::Rand rand_;
  uint32_t packetsSinceLastChange_ = 0;
  uint32_t packetsPerConnectionID_ = 0;
  std::function<void(const protocol::StatelessResetToken&)> addStatelessResetToken_;
  std::function<void(const protocol::StatelessResetToken&)> removeStatelessResetToken_;
  std::function<void(wire::Frame)> queueControlFrame_;
  bool closed_ = false;
};

}  // namespace quic
