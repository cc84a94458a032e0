/*
 * Joins two stream ends through one shared state block: each end holds an index, 0 or 1, into its
 * two sides and reaches its partner as 1 - index. A write goes straight into the partner's inbox
 * and a read drains the end's own, so nothing is buffered on the writing side. One mutex guards
 * both sides. Each change that can end a waiting Read (data, EOF, a close, a reset, a new
 * deadline) is made under it and followed by a wake-up, after which Read checks its conditions
 * again from the top.
 */
#include "p2pstack/testing/fake_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "p2pstack/core/network/errors.h"

namespace p2p::testing {

using vantle::util::Error;
using vantle::util::MonoTime;
using vantle::util::Status;

namespace detail {

struct StreamSide {
  std::deque<uint8_t> inbox;  // bytes the other end wrote
  bool eof = false;           // the other end closed its write side
  bool read_closed = false;
  bool write_closed = false;
  Error err;  // set by a reset of either end
  // Set on the end that called the reset; the end that was reset by its partner gets err but
  // leaves this empty.
  std::optional<network::StreamErrorCode> own_reset;
  MonoTime read_deadline{};
  network::Stats stats;
  network::ProtocolID protocol;
  std::weak_ptr<network::Conn> conn;
  std::shared_ptr<network::StreamScope> scope = network::NullScope::Get();
};

// One lock for both ends keeps the pair's state transitions simple.
struct StreamPairState {
  std::mutex mu;
  // Shared by the readers of both ends, so wake-ups use notify_all: notify_one could wake the end
  // that has nothing to do and leave the other asleep.
  std::condition_variable cv;
  StreamSide sides[2];
};

}  // namespace detail

std::pair<std::shared_ptr<FakeStream>, std::shared_ptr<FakeStream>> FakeStream::Pair(
    std::string id_a, std::string id_b) {
  auto state = std::make_shared<detail::StreamPairState>();
  state->sides[0].stats.Direction = network::Direction::Outbound;
  state->sides[1].stats.Direction = network::Direction::Inbound;
  state->sides[0].stats.Opened = state->sides[1].stats.Opened = std::chrono::steady_clock::now();
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return {std::shared_ptr<FakeStream>(new FakeStream(state, 0, std::move(id_a))),
          std::shared_ptr<FakeStream>(new FakeStream(state, 1, std::move(id_b)))};
}

FakeStream::FakeStream(std::shared_ptr<detail::StreamPairState> state, int side, std::string id)
    : state_(std::move(state)), side_(side), id_(std::move(id)) {}

manet::IOResult FakeStream::Read(std::span<uint8_t> buf) {
  std::unique_lock<std::mutex> lk(state_->mu);
  auto& me = state_->sides[side_];
  // The order of the checks is the contract. A reset hides even buffered bytes, data comes before
  // EOF so that bytes written before CloseWrite still arrive, and the deadline counts only when
  // there is nothing to return.
  for (;;) {
    if (me.err) return {0, me.err};
    if (me.read_closed) return {0, vantle::util::ErrClosed};
    if (!me.inbox.empty()) {
      // A short read leaves the rest: with 10 bytes in the inbox and a buffer of 4, this returns 4
      // and keeps 6 for the next call.
      size_t n = std::min(buf.size(), me.inbox.size());
      std::copy_n(me.inbox.begin(), n, buf.begin());
      me.inbox.erase(me.inbox.begin(), me.inbox.begin() + static_cast<std::ptrdiff_t>(n));
      return {n, {}};
    }
    if (me.eof) return {0, manet::ErrEOF};
    if (me.read_deadline != manet::kNoDeadline) {
      if (std::chrono::steady_clock::now() >= me.read_deadline) return {0, manet::ErrIOTimeout};
      state_->cv.wait_until(lk, me.read_deadline);
    } else {
      state_->cv.wait(lk);
    }
  }
}

manet::IOResult FakeStream::Write(std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> lk(state_->mu);
  auto& me = state_->sides[side_];
  auto& peer = state_->sides[1 - side_];
  if (me.err) return {0, me.err};
  if (me.write_closed) return {0, vantle::util::ErrClosed};
  // Once the partner has closed its read side the bytes are dropped, yet the write still reports
  // its full length.
  if (!peer.read_closed) peer.inbox.insert(peer.inbox.end(), data.begin(), data.end());
  state_->cv.notify_all();
  return {data.size(), {}};
}

Status FakeStream::CloseWrite() {
  std::lock_guard<std::mutex> lk(state_->mu);
  auto& me = state_->sides[side_];
  me.write_closed = true;
  state_->sides[1 - side_].eof = true;
  state_->cv.notify_all();
  return {};
}

Status FakeStream::CloseRead() {
  std::lock_guard<std::mutex> lk(state_->mu);
  auto& me = state_->sides[side_];
  me.read_closed = true;
  me.inbox.clear();
  state_->cv.notify_all();
  return {};
}

Status FakeStream::Close() {
  (void)CloseWrite();
  return CloseRead();
}

Status FakeStream::ResetWithError(network::StreamErrorCode code) {
  std::lock_guard<std::mutex> lk(state_->mu);
  auto& me = state_->sides[side_];
  auto& peer = state_->sides[1 - side_];
  // The first reset wins. If one end resets with 5 and the other then with 7, both errors carry 5
  // and the second end's ResetCode stays empty.
  if (me.err) return {};  // already reset by either end
  me.own_reset = code;
  me.err = network::NewStreamError(code, false);
  peer.err = network::NewStreamError(code, true);
  state_->cv.notify_all();
  return {};
}

Status FakeStream::SetDeadline(MonoTime t) {
  (void)SetWriteDeadline(t);
  return SetReadDeadline(t);
}

Status FakeStream::SetReadDeadline(MonoTime t) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->sides[side_].read_deadline = t;
  state_->cv.notify_all();
  return {};
}

// Writes never wait, so a write deadline has nothing to bound.
Status FakeStream::SetWriteDeadline(MonoTime) { return {}; }

std::shared_ptr<network::Conn> FakeStream::Conn() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->sides[side_].conn.lock();
}

network::ProtocolID FakeStream::Protocol() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->sides[side_].protocol;
}

Status FakeStream::SetProtocol(const network::ProtocolID& proto) {
  // Scope() takes the mutex itself, and the mutex is not recursive, so the scope is fetched before
  // the lock below. The scope's own SetProtocol also runs unlocked.
  std::shared_ptr<network::StreamScope> scope = Scope();
  if (auto* m = dynamic_cast<network::StreamManagementScope*>(scope.get())) {
    if (auto st = m->SetProtocol(proto); !st.ok()) return st;
  }
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->sides[side_].protocol = proto;
  return {};
}

std::shared_ptr<network::StreamScope> FakeStream::Scope() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->sides[side_].scope;
}

network::Stats FakeStream::Stat() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->sides[side_].stats;
}

void FakeStream::SetStats(network::Stats s) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->sides[side_].stats = std::move(s);
}

void FakeStream::SetConn(const std::shared_ptr<network::Conn>& c) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->sides[side_].conn = c;
}

void FakeStream::SetScope(std::shared_ptr<network::StreamScope> s) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->sides[side_].scope = std::move(s);
}

std::optional<network::StreamErrorCode> FakeStream::ResetCode() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->sides[side_].own_reset;
}

bool FakeStream::WriteClosed() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->sides[side_].write_closed;
}

}  // namespace p2p::testing
