// A relay for the tests: on a host it answers RESERVE with an expiry, its addresses, a
// voucher sealed with its key and an optional Limit, and answers CONNECT by opening a
// stop stream to the reserved peer and splicing the two streams. A script can replace
// any hop reply with bytes of its own (the error rows), hold a CONNECT before it is
// answered, or name another initiator in the stop request.
//
// Tests that want a relay's normal behaviour run the relay service; this one is for
// what the service never does (scripted replies, a held CONNECT, a stop request naming
// someone else) and for the circuit bench's comparison with a plain splice.
//
// Handlers run on the host's stream-handler pool; splices on the default blocking
// pool. Destroying the relay removes its handler and resets every open circuit.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/conn.h"

namespace p2p::circuitv2::testing {

struct RelayLimit {
  uint32_t Duration = 0;  // seconds
  uint64_t Data = 0;      // bytes
};

// One hop request as the relay read it.
struct HopRequest {
  int Type = 0;  // HopMessage.Type
  peer::ID From;  // the authenticated requester
  peer::ID Dest;  // CONNECT's destination
};

struct RelayOptions {
  vantle::util::Duration ReservationTTL = std::chrono::hours(1);
  std::optional<RelayLimit> Limit;
  bool Voucher = true;
  // Bytes to write in place of the normal reply (nullopt: answer normally).
  std::function<std::optional<std::vector<uint8_t>>(const HopRequest&)> Script;
  // Runs before a CONNECT is answered (it may block; the test releases it).
  std::function<void(const HopRequest&)> BeforeConnect;
  // The initiator the stop request names (default: the real one).
  std::function<peer::ID(const peer::ID& initiator)> StopPeer;
};

class TestRelay {
 public:
  // `h` must outlive the relay; `key` is the host's key (it signs the vouchers).
  TestRelay(host::Host& h, crypto::PrivKeyPtr key, RelayOptions opts = {});
  ~TestRelay();

  // Circuits being spliced now.
  int Circuits() const { return circuits_->load(); }
  // RESERVE requests answered so far.
  int Reservations() const { return reservations_.load(); }

 private:
  void handleHop(std::shared_ptr<network::Stream> s);
  void reserve(network::Stream& s, const peer::ID& from);
  void connect(const std::shared_ptr<network::Stream>& s, const HopRequest& req);
  void splice(std::shared_ptr<network::Stream> a, std::shared_ptr<network::Stream> b);

  host::Host& host_;
  crypto::PrivKeyPtr key_;
  RelayOptions opts_;
  std::mutex mu_;
  std::map<peer::ID, vantle::util::WallTime> reserved_;
  std::vector<std::weak_ptr<network::Stream>> open_;
  std::shared_ptr<std::atomic<int>> circuits_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> reservations_{0};
};

// The bytes of one delimited hop reply (for scripts): STATUS with `status`.
std::vector<uint8_t> HopStatusReply(int status);

}  // namespace p2p::circuitv2::testing
