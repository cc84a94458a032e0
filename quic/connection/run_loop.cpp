// The event loop of a connection and its one timer, handshake completion and
// confirmation, and the teardown.
//
// The loop is a state machine on the connection's serial queue. Each event sets its
// wake-up flag and posts one job (at most one is outstanding); the job runs passes
// of the loop until the loop would wait, then returns. A pass is the head (close
// checks, timer re-arm, queued packets), an optional wait, and the tail (loss
// detection, time-outs, sending). Where the loop would wait, the job ends; the next
// event resumes it at the point after the wait.
#include "quic/connection/connection_impl.h"

namespace quic {

namespace {
// Passes run by one job before it yields the worker to other queues.
constexpr int kMaxPassesPerJob = 16;
}  // namespace

// ---- connectionTimer ----

void connectionTimer::SetTimer(MonoTime idleOrKeepAlive, MonoTime ackAlarm, MonoTime lossTime, MonoTime pacing) {
  MonoTime deadline = idleOrKeepAlive;
  if (ackAlarm != MonoTime{} && ackAlarm < deadline && ackAlarm > last_) deadline = ackAlarm;
  if (lossTime != MonoTime{} && lossTime < deadline && lossTime > last_) deadline = lossTime;
  if (pacing != MonoTime{} && pacing < deadline) deadline = pacing;
  timer_.Reset(deadline);
}

void connectionTimer::SetRead() {
  if (fired_ != kSendImmediately) last_ = fired_;
  timer_.SetRead();
}

// ---- deadlines ----

MonoTime connection::idleStart() const {
  return std::max(lastPacketReceivedTime_, firstAckElicitingPacketAfterIdleSentTime_);
}

MonoTime connection::nextIdleTimeoutTime() const {
  return idleStart() + std::max<std::chrono::nanoseconds>(idleTimeout_, 3 * rttStats_.PTO(true));
}

MonoTime connection::nextKeepAliveTime() const {
  if (config_->KeepAlivePeriod.count() == 0 || keepAlivePingSent_) return MonoTime{};
  const auto pto = rttStats_.PTO(true);
  return lastPacketReceivedTime_ + std::max<std::chrono::nanoseconds>(keepAliveInterval_, pto * 3 / 2);
}

void connection::maybeResetTimer() {
  MonoTime deadline;
  if (handshakeComplete_) {
    deadline = nextKeepAliveTime();
    if (deadline == MonoTime{}) deadline = nextIdleTimeoutTime();
  } else {
    deadline = std::min(creationTime_ + 2 * config_->HandshakeIdleTimeout, idleStart() + config_->HandshakeIdleTimeout);
  }
  timer_->SetTimer(deadline, receivedPacketHandler_->GetAlarmTimeout(), sentPacketHandler_->GetLossDetectionTimeout(),
                   pacingDeadline_);
}

// ---- wake-ups ----

void connection::wake() {
  if (jobPosted_.exchange(true, std::memory_order_acq_rel)) return;
  queue_->Post([self = shared_from_this()] { self->loopJob(); });
}

void connection::wakeHere() {
  if (jobPosted_.exchange(true, std::memory_order_acq_rel)) return;
  queue_->LendHereOrPost([self = shared_from_this()] { self->loopJob(); });
}

void connection::scheduleSending() {
  sendingScheduled_.store(true, std::memory_order_release);
  wake();
}

// ---- run ----

void connection::run(std::function<void(Error)> onDone) { start(std::move(onDone), false); }

void connection::runHere(std::function<void(Error)> onDone) { start(std::move(onDone), true); }

void connection::start(std::function<void(Error)> onDone, bool here) {
  vantle::util::Job job([self = shared_from_this(), onDone = std::move(onDone)]() mutable {
    self->onDone_ = std::move(onDone);
    {
      // Packets queued before run did not wake the loop: the first pass below finds them.
      std::lock_guard lock(self->receivedPacketMx_);
      self->state_ = lifecycle::Running;
    }
    self->timer_ = std::make_unique<connectionTimer>(*self->timers_, self->queue_, [raw = self.get()] {
      raw->timerFired_ = true;
      raw->wake();
    });
    if (self->setupErr_) return self->failToStart(self->setupErr_);
    if (auto st = self->cryptoStreamHandler_->StartHandshake(self->ctx_); !st.ok()) return self->failToStart(st.error());
    if (auto st = self->handleHandshakeEvents(self->now()); !st.ok()) return self->failToStart(st.error());
    self->sendQueue_->SetOnAvailable(*self->queue_, [w = std::weak_ptr<connection>(self)] {
      if (auto c = w.lock()) {
        c->sendQueueAvailable_.store(true, std::memory_order_release);
        c->wake();
      }
    });
    self->sendQueue_->Run([w = std::weak_ptr<connection>(self)](Error err) {
      if (!err) return;
      if (auto c = w.lock()) c->destroyImpl(err);
    });
    if (self->perspective_ == protocol::Perspective::Client) self->sendingScheduled_ = true;
    self->jobPosted_ = true;
    self->loopJob();
  });
  if (here) {
    queue_->RunHereOrPost(std::move(job));
  } else {
    queue_->Post(std::move(job));
  }
}

// The handshake could not start: no CONNECTION_CLOSE and no closing log line, but the
// IDs, the queued packets and the tracer are released.
void connection::failToStart(Error err) {
  state_ = lifecycle::Finished;
  connIDGenerator_->RemoveAll();
  releaseReceivedPackets();
  undecryptablePackets_.clear();
  undecryptablePacketsToProcess_.clear();
  streamsMap_->CloseWithError(err);
  datagramQueue_->CloseWithError(err);
  if (tracer_ && tracer_->Close) tracer_->Close();
  timer_->Stop();
  sendQueue_->Close([] {});
  ctxCancel_(err);
  if (auto done = std::move(onDone_)) done(err);
}

// While the job runs, jobPosted_ stays set: an event raised meanwhile (a frame queued
// by this very pass, a packet from the read thread) only sets its flag, and the job
// looks at the flags once more after clearing jobPosted_ instead of leaving a second
// job behind it. Such a job cost a worker wake-up on every handshake (the first pass
// queues NEW_CONNECTION_ID frames while it runs) and the hop of the connection to
// another thread.
void connection::loopJob() {
  if (state_ != lifecycle::Running) {
    jobPosted_.store(false, std::memory_order_release);
    return;
  }
  for (int i = 0; i < kMaxPassesPerJob; ++i) {
    step s = waiting_ ? resumeFromWait() : loopHead();
    if (s == step::Tail) s = loopTail();
    switch (s) {
      case step::Stop:
        jobPosted_.store(false, std::memory_order_release);
        return startTeardown();
      case step::Wait:
        // The exchange reads the flag of any waker that found jobPosted_ set, so its
        // event is seen below; a later waker finds it clear and posts a job itself.
        jobPosted_.exchange(false, std::memory_order_acq_rel);
        if (!wakeUpPending()) return;
        if (jobPosted_.exchange(true, std::memory_order_acq_rel)) return;  // a waker posted one
        break;
      case step::Tail:
      case step::Restart:
        break;
    }
  }
  jobPosted_.store(false, std::memory_order_release);
  wake();  // more to do: let other queues run first
}

bool connection::wakeUpPending() const {
  return timerFired_ || closeChan_.load(std::memory_order_acquire) ||
         sendingScheduled_.load(std::memory_order_acquire) || sendQueueAvailable_.load(std::memory_order_acquire) ||
         notifyReceivedPacket_.load(std::memory_order_acquire);
}

// Steps 1 to 6 of a pass: close checks, timer, queued packets, and whether to wait.
connection::step connection::loopHead() {
  if (framer_->QueuedTooManyControlFrames()) {
    setCloseError({qerr::NewTransportError(qerr::TransportErrorCode::InternalError), false});
    closeChan_ = true;
    return step::Stop;
  }
  if (closeChan_.exchange(false)) return step::Stop;
  if (pacingDeadline_ != kSendImmediately) maybeResetTimer();

  if (!undecryptablePacketsToProcess_.empty()) {
    auto queue = std::move(undecryptablePacketsToProcess_);
    undecryptablePacketsToProcess_.clear();
    bool processed = false;
    for (auto& p : queue) {
      auto r = handleOnePacket(std::move(p));
      if (!r) {
        closeLocal(r.error());
        return step::Stop;
      }
      processed = processed || *r;
    }
    if (auto st = deliverStreamFrames(); !st.ok()) {
      closeLocal(st.error());
      return step::Stop;
    }
    if (processed) return step::Restart;
  }

  auto r = handlePackets();
  if (!r) {
    closeLocal(r.error());
    return step::Stop;
  }
  if (!blockedOnSendQueue_ && (*r || pacingDeadline_ == kSendImmediately)) return step::Tail;
  waiting_ = true;
  return resumeFromWait();
}

// The end of the wait: consumes one pending wake-up, or keeps waiting.
connection::step connection::resumeFromWait() {
  if (closeChan_.exchange(false)) {
    waiting_ = false;
    return step::Stop;
  }
  if (timerFired_) {
    timerFired_ = false;
    waiting_ = false;
    timer_->SetRead();
    return step::Tail;
  }
  if (sendingScheduled_.exchange(false) || sendQueueAvailable_.exchange(false)) {
    waiting_ = false;
    return step::Tail;
  }
  if (notifyReceivedPacket_.exchange(false)) {
    waiting_ = false;
    auto r = handlePackets();
    if (!r) {
      closeLocal(r.error());
      return step::Stop;
    }
    return *r ? step::Tail : step::Restart;
  }
  return step::Wait;
}

// Steps 7 to 13: loss detection, keep-alive and time-outs, sending.
connection::step connection::loopTail() {
  const MonoTime t = now();
  const MonoTime lossTime = sentPacketHandler_->GetLossDetectionTimeout();
  if (lossTime != MonoTime{} && lossTime < t) {
    if (auto st = sentPacketHandler_->OnLossDetectionTimeout(t); !st.ok()) {
      closeLocal(st.error());
      return step::Stop;
    }
  }
  const MonoTime keepAlive = nextKeepAliveTime();
  if (keepAlive != MonoTime{} && !(t < keepAlive)) {
    logger_.Debugf("Sending a keep-alive PING to keep the connection alive.");
    framer_->QueueControlFrame(wire::PingFrame{});
    keepAlivePingSent_ = true;
  } else if (!handshakeComplete_ && t - creationTime_ >= 2 * config_->HandshakeIdleTimeout) {
    destroyImpl(vantle::util::MakeError<qerr::HandshakeTimeoutError>());
    return step::Stop;
  } else if ((!handshakeComplete_ && t - idleStart() >= config_->HandshakeIdleTimeout) ||
             (handshakeComplete_ && t > nextIdleTimeoutTime())) {
    destroyImpl(vantle::util::MakeError<qerr::IdleTimeoutError>());
    return step::Stop;
  }

  if (sendQueue_->WouldBlock()) {
    blockedOnSendQueue_ = true;
    pacingDeadline_ = MonoTime{};
    return step::Restart;
  }
  if (closeRequested()) return step::Stop;
  const Status sent = triggerSending(t);
  sendQueue_->Flush();  // the end of this turn's burst, also when packing stopped early
  packer_->ReleaseSpareFrameLists();  // an idle connection keeps small ones only
  if (!sent.ok()) {
    closeLocal(sent.error());
    return step::Stop;
  }
  datagramQueue_->WakeSenders();  // once per turn, not per frame sent
  if (sendQueue_->WouldBlock()) {
    blockedOnSendQueue_ = true;
    pacingDeadline_ = MonoTime{};
  } else {
    blockedOnSendQueue_ = false;
  }
  return step::Restart;
}

// ---- teardown ----

void connection::releaseReceivedPackets() {
  pendingStreamFrames_.clear();
  std::vector<receivedPacket> drop;
  {
    std::lock_guard lock(receivedPacketMx_);
    drop.swap(receivedPackets_);
    receivedHead_ = 0;
    receivedQueued_.store(0, std::memory_order_release);
  }
}

void connection::startTeardown() {
  state_ = lifecycle::Closing;
  auto ce = loadCloseError().value_or(closeError{});
  if (cryptoStreamHandler_) (void)cryptoStreamHandler_->Close();
  // The CONNECTION_CLOSE goes out only after everything queued before it.
  sendQueue_->Close([self = shared_from_this(), ce] {
    self->queue_->Post([self, ce] { self->finishTeardown(ce); });
  });
}

void connection::finishTeardown(closeError ce) {
  Error err = handleCloseError(ce);
  if (tracer_ && tracer_->Close && !err.As<errCloseForRecreating>()) tracer_->Close();
  if (perspective_ == protocol::Perspective::Server && !handshakeComplete_) {
    logger_.Debugf("Connection {} closed.", logID_);
  } else {
    logger_.Infof("Connection {} closed.", logID_);
  }
  timer_->Stop();
  releaseReceivedPackets();
  undecryptablePackets_.clear();
  undecryptablePacketsToProcess_.clear();
  state_ = lifecycle::Finished;
  ctxCancel_(err);
  if (auto done = std::move(onDone_)) done(err);
}

// ---- handshake completion and confirmation ----

Status connection::handleHandshakeComplete(MonoTime t) {
  struct closeOnExit {
    vantle::util::CancelFunc& f;
    ~closeOnExit() { f(); }
  } closer{handshakeCompleteCancel_};

  undecryptablePackets_ = std::vector<receivedPacket>();
  connIDManager_->SetHandshakeComplete();
  connIDGenerator_->SetHandshakeComplete();
  if (tracer_ && tracer_->ChoseALPN) {
    tracer_->ChoseALPN(cryptoStreamHandler_->ConnectionState().NegotiatedProtocol);
  }
  if (perspective_ == protocol::Perspective::Client) {
    applyTransportParameters();
    return {};
  }
  if (auto st = handleHandshakeConfirmed(t); !st.ok()) return st;

  auto ticket = cryptoStreamHandler_->GetSessionTicket();
  if (!ticket) return ticket.error();
  if (!ticket->empty()) {
    oneRTTStream_->Write(*ticket);
    while (oneRTTStream_->HasData()) {
      auto f = oneRTTStream_->PopCryptoFrame(kMaxPostHandshakeCryptoFrameSize);
      queueControlFrame(std::move(f));
    }
  }
  auto token = tokenGenerator_ ? tokenGenerator_->NewToken(conn_->RemoteAddr())
                               : vantle::util::Result<std::vector<uint8_t>>(std::vector<uint8_t>{});
  if (!token) return token.error();
  if (tokenGenerator_) queueControlFrame(wire::NewTokenFrame{std::move(*token)});
  queueControlFrame(wire::HandshakeDoneFrame{});
  return {};
}

Status connection::handleHandshakeConfirmed(MonoTime t) {
  if (auto st = dropEncryptionLevel(protocol::EncryptionLevel::Handshake, t); !st.ok()) return st;
  handshakeConfirmed_ = true;
  cryptoStreamHandler_->SetHandshakeConfirmed();
  if (!config_->DisablePathMTUDiscovery && conn_->capabilities().DF && mtuDiscoverer_) mtuDiscoverer_->Start(t);
  return {};
}

}  // namespace quic
