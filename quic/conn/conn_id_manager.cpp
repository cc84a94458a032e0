/*
 * Chooses which of the peer's connection IDs outgoing packets carry. Add files new IDs in queue_,
 * kept in order of sequence number, and updateConnectionID moves the front one into use, retires
 * the old one and swaps the registered stateless reset token. That switch comes from Get, or from
 * a frame whose Retire Prior To passes the active ID. GetConnIDForPath draws from the same queue,
 * so an ID given to a path is no longer a spare. After Close, Get and the path calls end in Fatal.
 */
#include "quic/conn/conn_id_manager.h"

#include <algorithm>

#include "quic/internal/utils/invariant.h"
#include "quic/conn/params.h"
#include "quic/internal/qerr/errors.h"

namespace quic {

using protocol::ConnectionID;
using protocol::StatelessResetToken;
using qerr::TransportErrorCode;
using vantle::util::Errorf;
using vantle::util::Status;

connIDManager::connIDManager(const ConnectionID& initialDestConnID,
                             std::function<void(const StatelessResetToken&)> addStatelessResetToken,
                             std::function<void(const StatelessResetToken&)> removeStatelessResetToken,
                             std::function<void(wire::Frame)> queueControlFrame)
    : activeConnectionID_(initialDestConnID),
      addStatelessResetToken_(std::move(addStatelessResetToken)),
      removeStatelessResetToken_(std::move(removeStatelessResetToken)),
      queueControlFrame_(std::move(queueControlFrame)) {}

void connIDManager::checkOpen() const {
  if (closed_) Fatal("connIDManager", "connection ID manager is closed");
}

void connIDManager::queueRetire(uint64_t seq) { queueControlFrame_(wire::Frame(wire::RetireConnectionIDFrame{seq})); }

Status connIDManager::Add(const wire::NewConnectionIDFrame& f) {
  if (Status s = add(f); !s.ok()) return s;
  // The size is checked after add, so places freed by the frame's own Retire Prior To count. The
  // active ID and those held by paths are not in the queue and do not count.
  if (queue_.size() > kMaxQueuedPeerConnIDs) {
    return qerr::NewTransportError(TransportErrorCode::ConnectionIDLimitError);
  }
  return {};
}

Status connIDManager::add(const wire::NewConnectionIDFrame& f) {
  if (activeConnectionID_.Len() == 0) {
    return qerr::NewTransportError(TransportErrorCode::ProtocolViolation,
                                   "received NEW_CONNECTION_ID frame but zero-length connection IDs are in use");
  }
  // An ID older than the ones in use or already retired: retire it at once.
  if (f.SequenceNumber < std::max(activeSequenceNumber_, highestProbingID_) || f.SequenceNumber < highestRetired_) {
    // With ID 5 active, a late frame for ID 3 is answered with a retirement of 3, and its ID is
    // never stored.
    queueRetire(f.SequenceNumber);
    return {};
  }
  // IDs held by paths have left the queue, so they need their own pass. A path that loses its ID
  // here gets a new one at its next GetConnIDForPath, if a spare exists.
  if (f.RetirePriorTo != 0 && pathProbing_) {
    for (auto it = pathProbing_->begin(); it != pathProbing_->end();) {
      if (it->second.SequenceNumber < f.RetirePriorTo) {
        queueRetire(it->second.SequenceNumber);
        it = pathProbing_->erase(it);
      } else {
        ++it;
      }
    }
  }
  if (f.RetirePriorTo > highestRetired_) {
    // The queue is sorted, so the loop can stop at the first ID to keep: with 2, 3 and 5 queued, a
    // value of 4 retires 2 and 3.
    while (!queue_.empty() && queue_.front().SequenceNumber < f.RetirePriorTo) {
      queueRetire(queue_.front().SequenceNumber);
      queue_.pop_front();
    }
    highestRetired_ = f.RetirePriorTo;
  }
  if (f.SequenceNumber == activeSequenceNumber_) return {};  // a repeat of the active ID
  if (Status s = addConnectionID(f.SequenceNumber, f.ConnectionID, f.StatelessResetToken); !s.ok()) return s;
  // Retire Prior To passed the active ID: switch now.
  if (activeSequenceNumber_ < f.RetirePriorTo) updateConnectionID();
  return {};
}

Status connIDManager::addConnectionID(uint64_t seq, const ConnectionID& id, const StatelessResetToken& token) {
  if (queue_.empty() || queue_.back().SequenceNumber < seq) {
    queue_.push_back(newConnID{seq, id, token});
    return {};
  }
  // Keeps the queue sorted when frames arrive out of order: 3 goes between 2 and 5. An exact
  // repeat is accepted without a second entry, while the same number with another ID or token is
  // an error.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->SequenceNumber == seq) {
      if (it->ConnectionID != id) return Errorf("received conflicting connection IDs for sequence number {}", seq);
      if (it->StatelessResetToken != token) {
        return Errorf("received conflicting stateless reset tokens for sequence number {}", seq);
      }
      return {};
    }
    if (it->SequenceNumber > seq) {
      queue_.insert(it, newConnID{seq, id, token});
      return {};
    }
  }
  return {};
}

// Needs a non-empty queue, which both callers ensure before the call.
void connIDManager::updateConnectionID() {
  checkOpen();
  queueRetire(activeSequenceNumber_);
  highestRetired_ = std::max(highestRetired_, activeSequenceNumber_);
  // The old token has to be unregistered before it is overwritten below, or it could no longer be
  // named for removal.
  if (activeStatelessResetToken_) removeStatelessResetToken_(*activeStatelessResetToken_);
  // A copy is needed because pop_front destroys the element.
  newConnID front = queue_.front();
  queue_.pop_front();
  activeSequenceNumber_ = front.SequenceNumber;
  activeConnectionID_ = front.ConnectionID;
  activeStatelessResetToken_ = front.StatelessResetToken;
  packetsSinceLastChange_ = 0;
  packetsPerConnectionID_ =
      kPacketsPerConnectionIDMin + static_cast<uint32_t>(rand_.Int31n(kPacketsPerConnectionIDRange));
  addStatelessResetToken_(*activeStatelessResetToken_);
}

ConnectionID connIDManager::Get() {
  checkOpen();
  // No switch happens before the handshake completes. After it, with ID 0 active and only 1
  // queued, the switch to 1 is immediate. Leaving 1 then needs two queued IDs, such as 2 and 3,
  // and enough packets sent.
  if (handshakeComplete_) {
    // The first switch happens as soon as a spare ID exists; later ones keep one
    // spare for the next switch.
    if ((activeSequenceNumber_ == 0 && !queue_.empty()) ||
        (queue_.size() >= 2 && packetsSinceLastChange_ >= packetsPerConnectionID_)) {
      updateConnectionID();
    }
  }
  return activeConnectionID_;
}

void connIDManager::SetStatelessResetToken(const StatelessResetToken& token) {
  checkOpen();
  // Later IDs bring their token with them, so only the first one can receive it separately.
  if (activeSequenceNumber_ != 0) Fatal("connIDManager", "expected first connection ID to have sequence number 0");
  activeStatelessResetToken_ = token;
  addStatelessResetToken_(token);
}

void connIDManager::ChangeInitialConnID(const ConnectionID& id) {
  if (activeSequenceNumber_ != 0) Fatal("connIDManager", "expected first connection ID to have sequence number 0");
  // Only the ID changes; the sequence number stays 0 and any registered token is kept.
  activeConnectionID_ = id;
}

Status connIDManager::AddFromPreferredAddress(const ConnectionID& id, const StatelessResetToken& token) {
  // QUIC gives the preferred address's ID the sequence number 1, so a later frame for 1 that is
  // still queued is compared with this entry.
  return addConnectionID(1, id, token);
}

std::optional<ConnectionID> connIDManager::GetConnIDForPath(pathID path) {
  checkOpen();
  if (activeConnectionID_.Len() == 0) return ConnectionID();  // paths share the zero-length ID
  if (!pathProbing_) pathProbing_.emplace();
  // Repeated calls for one path return the same ID and use up no further spares.
  if (auto it = pathProbing_->find(path); it != pathProbing_->end()) return it->second.ConnectionID;
  if (queue_.empty()) return std::nullopt;
  newConnID front = queue_.front();
  queue_.pop_front();
  pathProbing_->emplace(path, front);
  // Frames that arrive later with a lower number are retired at once by add: after a path takes 3,
  // a late 2 is not queued.
  highestProbingID_ = front.SequenceNumber;
  return front.ConnectionID;
}

void connIDManager::RetireConnIDForPath(pathID path) {
  checkOpen();
  if (activeConnectionID_.Len() == 0 || !pathProbing_) return;
  auto it = pathProbing_->find(path);
  if (it == pathProbing_->end()) return;
  // The ID is retired and does not return to the queue, so it is not used again on another path.
  queueRetire(it->second.SequenceNumber);
  pathProbing_->erase(it);
}

void connIDManager::Close() {
  closed_ = true;
  // The active ID's token would otherwise stay registered after the connection has stopped using
  // it.
  if (activeStatelessResetToken_) removeStatelessResetToken_(*activeStatelessResetToken_);
}

}  // namespace quic
