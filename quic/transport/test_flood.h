// Test helper: the junk of a flood, datagrams a listening Transport must shrug off:
// random bytes of any size, Initial-sized long headers with random IDs (unsealed),
// Initials sealed with real Initial keys for random IDs (they open, so each may cost
// a connection), short headers for unknown IDs (a stateless reset is due) and tiny
// datagrams, in a fixed mix. Deterministic: the same seed gives the same flood.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/params.h"
#include "quic/transport/test_packets.h"

namespace quic::testing {

// The junk: templates made once, patched per datagram so that IDs differ.
class junkMaker {
 public:
  junkMaker() : rng_(20240611) {
    noise_.resize(64 * 1024);
    for (auto& b : noise_) b = static_cast<uint8_t>(rng_());
    for (int i = 0; i < 32; ++i) {
      testing::initialSpec s;
      s.dest = randomID(8 + i % 13);
      s.src = randomID(i % 9);
      s.datagramSize = 1200 + static_cast<size_t>(i) * 8;
      sealed_.push_back(testing::ClientInitial(s));
    }
  }

  // The i-th datagram of the flood.
  std::span<const uint8_t> Next(size_t i) {
    out_.clear();
    switch (i % 8) {
      case 0:
      case 1:  // random bytes of any size
        noiseOf(1 + rng_() % protocol::kMaxPacketBufferSize);
        break;
      case 2:
      case 3: {  // an unsealed Initial with random IDs, big enough to be taken for one
        const size_t size = protocol::kMinInitialPacketSize + rng_() % 253;
        out_.push_back(static_cast<uint8_t>(0xc0 | (rng_() & 0x0f)));
        for (uint8_t b : {0x00, 0x00, 0x00, 0x01}) out_.push_back(b);
        appendID(randomID(8 + rng_() % 13));
        appendID(randomID(rng_() % 21));
        noiseOf(size - out_.size());
        break;
      }
      case 4:  // a sealed Initial: it opens, so the connection it makes answers
        out_ = sealed_[rng_() % sealed_.size()];
        break;
      case 5:
      case 6: {  // a short header for an unknown ID (a stateless reset is due)
        out_.push_back(static_cast<uint8_t>(0x40 | (rng_() & 0x3f)));
        noiseOf(20 + rng_() % (protocol::kMaxPacketBufferSize - 20));
        break;
      }
      default:  // tiny
        noiseOf(1 + rng_() % 16);
        break;
    }
    return out_;
  }

 private:
  protocol::ConnectionID randomID(size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return protocol::ParseConnectionID(b);
  }
  void appendID(const protocol::ConnectionID& id) {
    out_.push_back(static_cast<uint8_t>(id.Len()));
    out_.insert(out_.end(), id.Bytes().begin(), id.Bytes().end());
  }
  void noiseOf(size_t n) {
    const size_t at = rng_() % (noise_.size() - n);
    out_.insert(out_.end(), noise_.begin() + static_cast<std::ptrdiff_t>(at),
                noise_.begin() + static_cast<std::ptrdiff_t>(at + n));
  }

  std::mt19937_64 rng_;
  std::vector<uint8_t> noise_;
  std::vector<std::vector<uint8_t>> sealed_;
  std::vector<uint8_t> out_;
};

}  // namespace quic::testing
