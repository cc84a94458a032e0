/*
 * Issues the IDs the peer addresses this connection by and keeps the routing table in step through
 * the hooks. SetMaxActiveConnIDs and Retire both draw new IDs through issueNewConnID, which
 * registers, records and announces each one. A retired ID moves from activeSrcConnIDs_ to the
 * short list retired_. When the connection ends, RemoveAll drops the routes, or ReplaceWithClosed
 * passes them on together with that list.
 */
#include "quic/conn/conn_id_generator.h"

#include <algorithm>

#include "quic/conn/params.h"
#include "quic/internal/qerr/errors.h"

namespace quic {

using protocol::ConnectionID;
using qerr::TransportErrorCode;
using vantle::util::Errorf;
using vantle::util::Status;

connIDGenerator::connIDGenerator(const ConnectionID& initialConnectionID,
                                 std::optional<ConnectionID> initialClientDestConnID,
                                 std::shared_ptr<statelessResetter> resetter, connIDGeneratorHooks hooks,
                                 std::shared_ptr<protocol::ConnectionIDGenerator> generator)
    : generator_(std::move(generator)),
      initialClientDestConnID_(std::move(initialClientDestConnID)),
      statelessResetter_(std::move(resetter)),
      hooks_(std::move(hooks)) {
  // Sequence number 0 is taken here, and highestSeq_ starts at 0, so the first issued ID gets
  // number 1.
  activeSrcConnIDs_.emplace(0, initialConnectionID);
}

Status connIDGenerator::SetMaxActiveConnIDs(uint64_t limit) {
  if (generator_->ConnectionIDLen() == 0) return {};
  const uint64_t target = std::min(limit, kMaxIssuedConnectionIDs);
  // With one active ID, a limit of 4 issues three more, and a limit of 10 is cut to 6 and issues
  // five. A limit below the current count issues and removes nothing.
  while (activeSrcConnIDs_.size() < target) {
    if (Status s = issueNewConnID(); !s.ok()) return s;
  }
  return {};
}

Status connIDGenerator::Retire(uint64_t seq, const ConnectionID& packetDestConnID) {
  if (seq > highestSeq_) {
    return qerr::NewTransportError(TransportErrorCode::ProtocolViolation,
                                   fmt::format("retired connection ID {} (highest issued: {})", seq, highestSeq_));
  }
  auto it = activeSrcConnIDs_.find(seq);
  if (it == activeSrcConnIDs_.end()) return {};  // a repeated RETIRE_CONNECTION_ID
  if (it->second == packetDestConnID) {
    return qerr::NewTransportError(
        TransportErrorCode::ProtocolViolation,
        fmt::format("retired connection ID {} ({}), which was used as the Destination Connection ID on this packet",
                    seq, it->second));
  }
  // The ID is handed to the hook and to retired_ before the erase, which destroys the entry that
  // it refers to.
  hooks_.retireConnectionID(it->second);
  noteRetired(it->second);
  activeSrcConnIDs_.erase(it);
  if (seq == 0) return {};  // the first ID is not replaced
  return issueNewConnID();
}

Status connIDGenerator::issueNewConnID() {
  ConnectionID id;
  bool added = false;
  for (int attempt = 0; attempt < kConnIDIssueAttempts && !added; ++attempt) {
    auto r = generator_->GenerateConnectionID();
    if (!r.ok()) return r.error();
    id = *r;
    // The hook tests and registers in one step. Only a collision leads to another draw; a
    // generator error ends the loop at once.
    added = hooks_.addConnectionID(id);
  }
  if (!added) {
    return Errorf("failed to issue a new connection ID: {} drawn IDs were already in use", kConnIDIssueAttempts);
  }
  const uint64_t seq = highestSeq_ + 1;
  activeSrcConnIDs_.emplace(seq, id);
  wire::NewConnectionIDFrame f;
  f.SequenceNumber = seq;
  f.ConnectionID = id;
  f.StatelessResetToken = statelessResetter_->GetStatelessResetToken(id);
  // The ID is already routed when its frame is queued, so packets the peer sends to it can find
  // this connection.
  hooks_.queueControlFrame(wire::Frame(f));
  highestSeq_ = seq;
  return {};
}

void connIDGenerator::SetHandshakeComplete() {
  if (!initialClientDestConnID_) return;
  hooks_.retireConnectionID(*initialClientDestConnID_);
  noteRetired(*initialClientDestConnID_);
  // Clearing the ID makes a second call do nothing and keeps RemoveAll from removing it again.
  initialClientDestConnID_.reset();
}

void connIDGenerator::noteRetired(const ConnectionID& id) {
  // The oldest entry is at the front, so the ninth retirement pushes out the first.
  if (retired_.size() == kRetiredKept) retired_.erase(retired_.begin());
  retired_.push_back(id);
}

void connIDGenerator::RemoveAll() {
  if (initialClientDestConnID_) hooks_.removeConnectionID(*initialClientDestConnID_);
  for (const auto& [seq, id] : activeSrcConnIDs_) hooks_.removeConnectionID(id);
}

void connIDGenerator::ReplaceWithClosed(std::shared_ptr<const std::vector<uint8_t>> connClose) {
  std::vector<ConnectionID> ids;
  ids.reserve(activeSrcConnIDs_.size() + 1);
  if (initialClientDestConnID_) ids.push_back(*initialClientDestConnID_);
  for (const auto& [seq, id] : activeSrcConnIDs_) ids.push_back(id);
  // The hook receives a span over the local ids, which is valid only during the call.
  hooks_.replaceWithClosed(ids, std::move(connClose), retired_);
}

}  // namespace quic
