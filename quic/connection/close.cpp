// Closing a connection (the first cause wins; which CONNECTION_CLOSE, if any, goes
// out; what happens to the connection's IDs), dropping encryption levels, and the
// peer's transport parameters.
#include "util/executor.h"
#include "quic/connection/connection_impl.h"

namespace quic {

namespace {

// How long CloseWithError waits for the teardown on a caller's thread.
constexpr std::chrono::seconds kCloseWaitLimit{10};

// Errors that handleCloseError passes on unchanged. Any other error that is neither an application
// nor a transport error becomes an InternalError when the close is not immediate.
bool isKeptAsIs(const Error& e) {
  return e.As<qerr::IdleTimeoutError>() || e.As<qerr::HandshakeTimeoutError>() || e.As<qerr::StatelessResetError>() ||
         e.As<qerr::VersionNegotiationError>() || e.As<errCloseForRecreating>();
}

}  // namespace

// ---- close requests ----

void connection::setCloseError(closeError ce) {
  std::lock_guard lock(closeMx_);
  if (closeErr_) return;
  closeErr_ = std::move(ce);
  // Stored after closeErr_ is filled, so a thread that reads true without the lock can rely on
  // loadCloseError returning a cause.
  hasCloseErr_.store(true, std::memory_order_release);
}

std::optional<closeError> connection::loadCloseError() const {
  std::lock_guard lock(closeMx_);
  // Returns a copy, which stays valid once the lock is released.
  return closeErr_;
}

void connection::closeLocal(Error cause) {
  // False means not immediate: the teardown tries to tell the peer with a CONNECTION_CLOSE. The
  // cause is set before closeChan_ and the wake-up, so the run that sees the request also finds
  // its reason.
  setCloseError({std::move(cause), false});
  closeChan_.store(true, std::memory_order_release);
  wake();
}

void connection::destroyImpl(Error cause) {
  // True means immediate: the IDs are removed and no CONNECTION_CLOSE is sent, unless an earlier
  // closeLocal has already set the cause.
  setCloseError({std::move(cause), true});
  closeChan_.store(true, std::memory_order_release);
  wake();
}

void connection::destroy(Error err) { destroyImpl(std::move(err)); }

void connection::closeWithTransportError(qerr::TransportErrorCode code) {
  closeLocal(qerr::NewTransportError(code));
}

// Returns success even if the teardown has not ended within kCloseWaitLimit, so the return does
// not prove that the connection is gone. If a cause was set earlier, this code and message are
// dropped.
Status connection::CloseWithError(qerr::ApplicationErrorCode code, const std::string& message) {
  closeLocal(qerr::NewApplicationError(code, message));
  // Never block a worker of the executor (or the connection's own queue) on the
  // teardown that must run there; a connection not started yet ends when it starts.
  if (executor_->InWorker() || state_.load() == lifecycle::Idle) return {};
  (void)ctx_->Wait(std::chrono::steady_clock::now() + kCloseWaitLimit);
  return {};
}

// ---- the teardown's decisions ----

Error connection::handleCloseError(const closeError& ce) {
  const Error& cause = ce.err;
  if (ce.immediate) {
    if (cause.Timeout()) {
      logger_.Errorf("Destroying connection: {}", cause);
    } else {
      logger_.Errorf("Destroying connection with error: {}", cause);
    }
  } else if (cause) {
    logger_.Errorf("Closing connection with error: {}", cause);
  } else {
    logger_.Infof("Closing connection.");
  }

  // A close without a cause is an ordinary one: streams and datagrams see application error 0.
  Error e = cause ? cause : qerr::NewApplicationError(0);
  bool remote = false;
  // The empty branch ends the chain, so these errors keep their type and remote stays false.
  if (isKeptAsIs(e)) {
  } else if (auto* a = e.As<qerr::ApplicationError>()) {
    // Remote is set when the peer did the closing; then there is nothing left to tell it.
    remote = a->Remote;
  } else if (auto* t = e.As<qerr::TransportError>()) {
    remote = t->Remote;
  } else if (!ce.immediate) {
    // A CONNECTION_CLOSE needs an error code, so an unclassified error is sent as InternalError
    // with its text kept. An immediate close sends no packet and leaves the error as it is.
    e = qerr::NewTransportError(qerr::TransportErrorCode::InternalError, e.Message());
  }

  streamsMap_->CloseWithError(e);
  datagramQueue_->CloseWithError(e);
  if (tracer_ && tracer_->ClosedConnection && !e.As<errCloseForRecreating>()) tracer_->ClosedConnection(e);

  if (remote) {
    connIDGenerator_->ReplaceWithClosed(nullptr);
  } else if (ce.immediate || (perspective_ == protocol::Perspective::Client && !sentFirstPacket_)) {
    // No packet is sent here either: the close is immediate, or this is a client that has not sent
    // its first packet, so the server has no connection to end.
    connIDGenerator_->RemoveAll();
  } else {
    auto b = sendConnectionClose(e);
    if (!b) {
      logger_.Debugf("Error sending CONNECTION_CLOSE: {}", b.error());
      connIDGenerator_->ReplaceWithClosed(nullptr);
    } else {
      // The packet just sent is handed over together with the IDs. After a failed send, as after a
      // close by the peer, the IDs are replaced without one.
      connIDGenerator_->ReplaceWithClosed(*b);
    }
  }
  // After the CONNECTION_CLOSE: sending it may still have switched the connection ID.
  connIDManager_->Close();
  // Depends on the original cause: an ordinary close reports an empty error here although the
  // streams were given application error 0.
  return cause ? e : Error();
}

// ---- encryption levels ----

Status connection::dropEncryptionLevel(protocol::EncryptionLevel level, MonoTime t) {
  if (tracer_ && tracer_->DroppedEncryptionLevel) tracer_->DroppedEncryptionLevel(level);
  sentPacketHandler_->DropPackets(level, t);
  receivedPacketHandler_->DropPackets(level);
  switch (level) {
    case protocol::EncryptionLevel::Initial:
      droppedInitialKeys_ = true;
      cryptoStreamHandler_->DiscardInitialKeys();
      return cryptoStreamManager_->Drop(protocol::EncryptionLevel::Initial);
    case protocol::EncryptionLevel::ZeroRTT:
      // 0-RTT was rejected, so what was sent under the remembered limits no longer counts:
      // streams, framer and connection flow control all start over.
      streamsMap_->ResetFor0RTT();
      framer_->Handle0RTTRejection();
      return connFlowController_->Reset();
    case protocol::EncryptionLevel::Handshake:
      return cryptoStreamManager_->Drop(protocol::EncryptionLevel::Handshake);
    case protocol::EncryptionLevel::OneRTT:
      break;
  }
  // OneRTT breaks out of the switch and ends in this error; the other three levels return above.
  return vantle::util::Errorf("connection BUG: cannot drop encryption level {}", level);
}

// ---- transport parameters ----

void connection::setPeerParams(std::shared_ptr<const wire::TransportParameters> params) {
  // Kept outside the lock as an atomic because datagramFrameFor reads it on the threads of its
  // callers. The two mutexes below are taken one after the other and never nested, so they impose
  // no lock order.
  peerMaxDatagramFrameSize_.store(params->MaxDatagramFrameSize);
  {
    std::lock_guard lock(peerParamsMx_);
    peerParams_ = params;
  }
  std::lock_guard lock(connStateMutex_);
  connState_.SupportsDatagrams = params->MaxDatagramFrameSize > 0;
}

std::shared_ptr<const wire::TransportParameters> connection::peerParams() const {
  std::lock_guard lock(peerParamsMx_);
  return peerParams_;
}

// Applies remembered parameters before the peer's real ones arrive. Only the connection ID limit,
// the send window and the stream limits take effect here; the idle timeout, ack settings and reset
// token wait for applyTransportParameters.
void connection::restoreTransportParameters(std::shared_ptr<const wire::TransportParameters> params) {
  if (logger_.Debug()) logger_.Debugf("Restoring Transport Parameters: {}", params->String());
  setPeerParams(params);
  if (auto st = connIDGenerator_->SetMaxActiveConnIDs(params->ActiveConnectionIDLimit); !st.ok()) {
    closeLocal(st.error());
  }
  connFlowController_->UpdateSendWindow(params->InitialMaxData);
  streamsMap_->UpdateLimits(*params);
}

Status connection::handleTransportParameters(std::shared_ptr<const wire::TransportParameters> params) {
  if (tracer_ && tracer_->ReceivedTransportParameters) tracer_->ReceivedTransportParameters(*params);
  // Checked before setPeerParams, so a rejected set never becomes visible through peerParams().
  if (auto st = checkTransportParameters(*params); !st.ok()) {
    return qerr::NewTransportError(qerr::TransportErrorCode::TransportParameterError, st.error().Message());
  }
  if (perspective_ == protocol::Perspective::Client) {
    // Has to be read before setPeerParams replaces the remembered set with the new one.
    auto restored = peerParams();
    if (restored && cryptoStreamHandler_->ConnectionState().Used0RTT) {
      const auto& o = *restored;
      const auto& n = *params;
      // A server that accepted 0-RTT may raise a remembered limit but not lower it, since early
      // data may already have used it. With a remembered InitialMaxData of 1000000, a new value of
      // 500000 is a violation, while 1000000 or more passes. A negative remembered datagram size
      // means there was no limit to lower.
      const bool lowered = (o.MaxDatagramFrameSize >= 0 && n.MaxDatagramFrameSize < o.MaxDatagramFrameSize) ||
                           n.ActiveConnectionIDLimit < o.ActiveConnectionIDLimit || n.InitialMaxData < o.InitialMaxData ||
                           n.InitialMaxStreamDataBidiLocal < o.InitialMaxStreamDataBidiLocal ||
                           n.InitialMaxStreamDataBidiRemote < o.InitialMaxStreamDataBidiRemote ||
                           n.InitialMaxStreamDataUni < o.InitialMaxStreamDataUni ||
                           n.MaxBidiStreamNum < o.MaxBidiStreamNum || n.MaxUniStreamNum < o.MaxUniStreamNum;
      if (lowered) {
        return qerr::NewTransportError(qerr::TransportErrorCode::ProtocolViolation,
                                       "server sent reduced limits after accepting 0-RTT data");
      }
    }
  }
  setPeerParams(params);
  if (perspective_ == protocol::Perspective::Server) {
    applyTransportParameters();
    // Called after the parameters are applied, so whoever waits for early readiness finds the
    // peer's limits in place.
    earlyConnReadyCancel_();
  }
  return {};
}

Status connection::checkTransportParameters(const wire::TransportParameters& params) const {
  if (logger_.Debug()) logger_.Debugf("Processed Transport Parameters: {}", params.String());
  // Compares the ID in the handshake with the one seen in packet headers, which the handshake does
  // not protect by itself; a mismatch means that the two sides saw different headers.
  if (params.InitialSourceConnectionID != handshakeDestConnID_) {
    return vantle::util::Errorf("expected initial_source_connection_id to equal {}, is {}", handshakeDestConnID_,
                                params.InitialSourceConnectionID);
  }
  // The remaining checks concern IDs that only a server sends.
  if (perspective_ == protocol::Perspective::Server) return {};
  if (params.OriginalDestinationConnectionID != origDestConnID_) {
    return vantle::util::Errorf("expected original_destination_connection_id to equal {}, is {}", origDestConnID_,
                                params.OriginalDestinationConnectionID);
  }
  // Works both ways: after a Retry the ID must be present and equal, and without one it must be
  // absent.
  if (retrySrcConnID_) {
    if (!params.RetrySourceConnectionID) return vantle::util::Error::New("missing retry_source_connection_id");
    if (*params.RetrySourceConnectionID != *retrySrcConnID_) {
      return vantle::util::Errorf("expected retry_source_connection_id to equal {}, is {}", *retrySrcConnID_,
                                  *params.RetrySourceConnectionID);
    }
  } else if (params.RetrySourceConnectionID) {
    return vantle::util::Error::New("received retry_source_connection_id, although no Retry was performed");
  }
  return {};
}

void connection::applyTransportParameters() {
  const auto p = peerParams();
  idleTimeout_ = config_->MaxIdleTimeout;
  // The shorter timeout wins, and 0 from the peer means it sets none. With 30 s here and 20 s from
  // the peer the result is 20 s; with 0 from the peer it stays 30 s.
  if (p->MaxIdleTimeout.count() > 0 && p->MaxIdleTimeout < idleTimeout_) idleTimeout_ = p->MaxIdleTimeout;
  // At most half the idle timeout, so a keep-alive goes out before the connection can expire: a 15
  // s period with a 20 s timeout becomes 10 s.
  keepAliveInterval_ = std::min<std::chrono::nanoseconds>(config_->KeepAlivePeriod, idleTimeout_ / 2);
  streamsMap_->UpdateLimits(*p);
  frameParser_->SetAckDelayExponent(p->AckDelayExponent);
  connFlowController_->UpdateSendWindow(p->InitialMaxData);
  rttStats_.SetMaxAckDelay(p->MaxAckDelay);
  if (auto st = connIDGenerator_->SetMaxActiveConnIDs(p->ActiveConnectionIDLimit); !st.ok()) closeLocal(st.error());
  // The token and the preferred address come only from a server, so these two steps matter on the
  // client.
  if (p->StatelessResetToken) connIDManager_->SetStatelessResetToken(*p->StatelessResetToken);
  if (p->PreferredAddress) {
    (void)connIDManager_->AddFromPreferredAddress(p->PreferredAddress->ConnectionID,
                                                  p->PreferredAddress->StatelessResetToken);
  }
  // Created only now because the search needs the peer's MaxUDPPayloadSize as its upper bound.
  mtuDiscoverer_ = mtuFinder::New(initialPacketSize_, mtuUpperBound(p->MaxUDPPayloadSize), &rttStats_,
                                  tracer_);
}

}  // namespace quic
