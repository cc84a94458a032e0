// VerifiedChains: the peer certificate chains that passed verification against one
// credential's trust anchors, so that a peer met again is neither parsed nor verified
// again while every certificate of its chain is within its validity period.
//
// An entry is keyed by a digest of the chain as the peer sent it, the name checked
// against it and the side that checked (a server verifies client certificates for
// another purpose than a client verifies servers); only chains that passed are kept,
// at most kMaxVerifiedChains (the oldest goes first). Thread-safe.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string_view>

namespace quic::handshake {

inline constexpr size_t kMaxVerifiedChains = 64;

class VerifiedChains {
 public:
  using Key = std::array<uint8_t, 32>;

  static Key KeyOf(std::span<const gnutls_datum_t> chain, std::string_view name, bool client);

  // Whether a chain with this key passed and all of its certificates are valid at now.
  bool Contains(const Key& k, std::time_t now);
  // Records a chain that passed; valid from the latest start to the earliest end of
  // its certificates' validity.
  void Add(const Key& k, std::time_t validFrom, std::time_t validUntil);
  // Records a chain that passed, reading the validity from its certificates. False
  // (nothing recorded) when one of them cannot be read.
  bool AddChain(const Key& k, std::span<const gnutls_datum_t> chain);
  void Clear();

 private:
  struct validity {
    std::time_t from;
    std::time_t until;
  };
  std::mutex mu_;
  std::map<Key, validity> entries_;  // guarded by mu_
  std::deque<Key> order_;            // insertion order, for eviction; guarded by mu_
};

}  // namespace quic::handshake
