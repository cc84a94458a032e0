/*
 * Two in-memory connections for tests, with no socket behind them. FakeConn passes inbound
 * datagrams from DeliverDatagram through a bounded queue to the receive calls and keeps outbound
 * ones in a list; FakeCapableConn uses a queue the same way for streams the remote opens. mu_
 * guards the mutable fields, but receives wait on the queues without holding it, so a blocked one
 * does not stop other calls. Closing records the code under mu_ before closing the queue, so a
 * receiver woken by the close finds the code to report.
 */
#include "p2pstack/testing/fake_conn.h"

#include <cstring>

#include <fmt/format.h>

#include "p2pstack/core/network/errors.h"

namespace p2p::testing {

using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

std::shared_ptr<FakeConn> FakeConn::New(FakeConnParams params) {
  // The constructor is private, so make_shared cannot reach it; shared ownership is needed because
  // shared_from_this is called when streams are attached.
  return std::shared_ptr<FakeConn>(new FakeConn(std::move(params)));
}

FakeConn::FakeConn(FakeConnParams params)
    : params_(std::move(params)), stats_(params_.stats), state_(params_.state) {}

Error FakeConn::CloseError() const { return network::NewConnError(false, close_code_.value_or(0)); }

Status FakeConn::CloseWithError(network::ConnErrorCode code) {
  // Streams are moved out under the lock and reset after it is released, since FireNotify takes
  // mu_ itself and Reset runs code outside this class. A second close returns success and keeps
  // the first code.
  std::vector<std::shared_ptr<FakeStream>> streams;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (close_code_) return {};
    close_code_ = code;
    streams.swap(streams_);
  }
  incoming_.Close();
  FireNotify();
  for (auto& s : streams) (void)s->Reset();
  return {};
}

// Posts the armed notification once, outside the lock.
void FakeConn::FireNotify() {
  vantle::util::JobTarget* target;
  vantle::util::Job job;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Taking target and job together under the lock lets a delivery and a close race without
    // posting the job twice.
    target = std::exchange(notify_target_, nullptr);
    job = std::move(notify_job_);
    notify_job_ = nullptr;
  }
  if (target && job) target->Post(std::move(job));
}

bool FakeConn::IsClosed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return close_code_.has_value();
}

std::optional<network::ConnErrorCode> FakeConn::CloseCode() const {
  std::lock_guard<std::mutex> lk(mu_);
  return close_code_;
}

network::ConnectionState FakeConn::ConnState() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

std::vector<std::shared_ptr<network::Stream>> FakeConn::GetStreams() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {streams_.begin(), streams_.end()};
}

Result<std::shared_ptr<network::Stream>> FakeConn::NewStream(const ContextPtr& ctx) {
  if (ctx && ctx->Done()) return ctx->Err();
  std::lock_guard<std::mutex> lk(mu_);
  if (close_code_) return CloseError();
  int n = next_stream_++;
  // With id "conn" the first pair is named conn-0 and conn-0-remote; a refused call does not use
  // up a number.
  auto [local, remote] = FakeStream::Pair(fmt::format("{}-{}", params_.id, n),
                                          fmt::format("{}-{}-remote", params_.id, n));
  local->SetConn(shared_from_this());
  streams_.push_back(local);
  remote_ends_.push_back(remote);
  return std::shared_ptr<network::Stream>(local);
}

void FakeConn::AddStream(std::shared_ptr<FakeStream> s) {
  s->SetConn(shared_from_this());
  std::lock_guard<std::mutex> lk(mu_);
  streams_.push_back(std::move(s));
}

std::shared_ptr<FakeStream> FakeConn::TakeRemoteStream() {
  std::lock_guard<std::mutex> lk(mu_);
  if (remote_ends_.empty()) return nullptr;
  auto s = remote_ends_.front();
  remote_ends_.erase(remote_ends_.begin());
  return s;
}

std::shared_ptr<network::ConnScope> FakeConn::Scope() const {
  if (params_.scope) return params_.scope;
  return network::NullScope::Get();
}

network::ConnStats FakeConn::Stat() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stats_;
}

void FakeConn::SetStats(network::ConnStats s) {
  std::lock_guard<std::mutex> lk(mu_);
  stats_ = std::move(s);
}

void FakeConn::SetState(network::ConnectionState s) {
  std::lock_guard<std::mutex> lk(mu_);
  state_ = std::move(s);
}

intptr_t FakeConn::MaxDatagramSize() const {
  return params_.datagrams ? transport::kQUICMaxDatagramSize : 0;
}

Result<std::vector<uint8_t>> FakeConn::ReceiveDatagram(const ContextPtr& ctx) {
  if (!params_.datagrams) return Error::New(params_.no_datagram_text);
  // A null context becomes the background one, so the wait then ends only with a datagram or a
  // close.
  auto r = incoming_.Recv(ctx ? ctx : vantle::util::Background());
  if (r) return std::move(*r);
  if (vantle::util::Is(r.error(), vantle::util::ErrClosed)) {
    std::lock_guard<std::mutex> lk(mu_);
    return CloseError();
  }
  return r.error();  // the context's own error value
}

// Every call counts as an attempt, but only one that passes all the refusals is recorded: on a new
// connection, two sends after SetSendError leave SendAttempts at 2 and SentDatagrams empty. The
// check runs with mu_ held, so it must not call methods of this connection that lock it.
Status FakeConn::SendDatagram(std::span<const uint8_t> datagram) {
  std::lock_guard<std::mutex> lk(mu_);
  ++send_attempts_;
  if (!params_.datagrams) return Error::New(params_.no_datagram_text);
  if (close_code_) return CloseError();
  if (send_error_) return send_error_;
  if (send_check_) VTRY(send_check_(datagram));
  sent_.emplace_back(datagram.begin(), datagram.end());
  return {};
}

Status FakeConn::TrySendDatagram(std::span<const uint8_t> datagram) { return SendDatagram(datagram); }

Result<vantle::util::Buffer> FakeConn::TryReceiveDatagram() {
  if (!params_.datagrams) return Error::New(params_.no_datagram_text);
  auto d = incoming_.TryRecv();
  if (!d) {
    // The close code is consulted only when the queue yields nothing; on an open connection an
    // idle queue gives an empty buffer instead of an error.
    std::lock_guard<std::mutex> lk(mu_);
    if (close_code_) return CloseError();
    return vantle::util::Buffer();
  }
  auto b = vantle::util::DefaultBufferPool().Get(d->size());
  // memcpy must not be given a null pointer even for zero bytes, and an empty vector's data may be
  // null.
  if (!d->empty()) std::memcpy(b.Data(), d->data(), d->size());
  (void)b.SetLen(d->size());
  return b;
}

// Each call replaces the job armed before it, and an empty job just disarms.
void FakeConn::NotifyDatagram(vantle::util::JobTarget& target, vantle::util::Job job) {
  std::unique_lock<std::mutex> lk(mu_);
  notify_target_ = nullptr;
  notify_job_ = nullptr;
  if (!job) return;
  // The length is tested under mu_, and DeliverDatagram queues before FireNotify locks it, so a
  // datagram arriving now is either seen here or finds the job armed. The target is kept as a bare
  // pointer and must live until the job is posted or disarmed.
  if (!params_.datagrams || close_code_ || incoming_.Len() > 0) {
    lk.unlock();
    target.Post(std::move(job));
    return;
  }
  notify_target_ = &target;
  notify_job_ = std::move(job);
}

void FakeConn::SetSendCheck(std::function<Status(std::span<const uint8_t>)> check) {
  std::lock_guard<std::mutex> lk(mu_);
  send_check_ = std::move(check);
}

int FakeConn::SendAttempts() const {
  std::lock_guard<std::mutex> lk(mu_);
  return send_attempts_;
}

Status FakeConn::SetDatagramReadDeadline(vantle::util::MonoTime) {
  if (!params_.datagrams) return Error::New(params_.no_datagram_text);
  return {};
}

void FakeConn::SetSendError(Error err) {
  std::lock_guard<std::mutex> lk(mu_);
  send_error_ = std::move(err);
}

bool FakeConn::DeliverDatagram(std::vector<uint8_t> datagram) {
  if (!params_.datagrams || !incoming_.TrySend(std::move(datagram))) return false;
  FireNotify();
  return true;
}

std::vector<std::vector<uint8_t>> FakeConn::SentDatagrams() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sent_;
}

FakeCapableConn::FakeCapableConn(FakeCapableConnParams params)
    : params_(std::move(params)), stats_(params_.stats) {}

Result<std::shared_ptr<network::MuxedStream>> FakeCapableConn::AcceptStream() {
  auto s = inbound_.Recv();
  if (s) return std::move(*s);
  std::lock_guard<std::mutex> lk(mu_);
  return CloseErrorLocked();
}

Error FakeCapableConn::CloseErrorLocked() const { return network::NewConnError(false, close_code_.value_or(0)); }

void FakeCapableConn::AcceptStreamAsync(const ContextPtr& ctx, vantle::util::JobTarget& target,
                                        AcceptStreamDone done) {
  // The callback holds a bare this, so the connection must outlive a pending accept. The lock ends
  // before done runs, which lets done call back into the connection.
  inbound_.RecvAsync(ctx, target, [this, done = std::move(done)](Result<std::shared_ptr<network::MuxedStream>> r) {
    if (!r && vantle::util::Is(r.error(), vantle::util::ErrClosed)) {
      std::lock_guard<std::mutex> lk(mu_);
      r = CloseErrorLocked();
    }
    done(std::move(r));
  });
}

// The set error is returned by each call but does not prevent closing, and only the first code is
// kept: CloseWithError(5) followed by Close() gives CloseCalls 2 and CloseCode 5.
Status FakeCapableConn::CloseWithError(network::ConnErrorCode code) {
  Error err;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++close_calls_;
    err = close_error_;
    if (close_code_) return err;
    close_code_ = code;
  }
  inbound_.Close();
  return err;
}

void FakeCapableConn::SetCloseError(Error err) {
  std::lock_guard<std::mutex> lk(mu_);
  close_error_ = std::move(err);
}

int FakeCapableConn::CloseCalls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return close_calls_;
}

bool FakeCapableConn::IsClosed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return close_code_.has_value();
}

std::optional<network::ConnErrorCode> FakeCapableConn::CloseCode() const {
  std::lock_guard<std::mutex> lk(mu_);
  return close_code_;
}

Result<std::shared_ptr<network::MuxedStream>> FakeCapableConn::OpenStream(const ContextPtr& ctx) {
  if (ctx && ctx->Done()) return ctx->Err();
  std::lock_guard<std::mutex> lk(mu_);
  if (close_code_) return network::NewConnError(false, *close_code_);
  // Only the remote end is kept, so unlike with FakeConn, closing this connection does not reset
  // the streams it opened.
  auto [local, remote] = FakeStream::Pair();
  remote_ends_.push_back(remote);
  return std::shared_ptr<network::MuxedStream>(local);
}

std::shared_ptr<FakeStream> FakeCapableConn::TakeRemoteStream() {
  std::lock_guard<std::mutex> lk(mu_);
  if (remote_ends_.empty()) return nullptr;
  auto s = remote_ends_.front();
  remote_ends_.erase(remote_ends_.begin());
  return s;
}

bool FakeCapableConn::PushStream(std::shared_ptr<network::MuxedStream> s) {
  return inbound_.TrySend(std::move(s));
}

std::shared_ptr<network::ConnScope> FakeCapableConn::Scope() const {
  if (params_.scope) return params_.scope;
  return network::NullScope::Get();
}

network::ConnStats FakeCapableConn::Stat() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stats_;
}

void FakeCapableConn::SetStats(network::ConnStats s) {
  std::lock_guard<std::mutex> lk(mu_);
  stats_ = std::move(s);
}

}  // namespace p2p::testing
