// Connection IDs (RFC 9000 section 5.1) and their generation.
//
// ConnectionID is a value type of at most 20 bytes held inline (no allocation);
// copies compare by value. ArbitraryLenConnectionID holds IDs of any length, as
// Version Negotiation packets and unknown versions carry them. Thread-safe as values.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace quic::protocol {

inline constexpr int kMaxConnIDLen = 20;

class ConnectionID {
 public:
  constexpr ConnectionID() = default;

  int Len() const { return l_; }
  // The ID's bytes; a view into this value (not usable on a temporary).
  std::span<const uint8_t> Bytes() const& { return {b_.data(), l_}; }
  std::span<const uint8_t> Bytes() const&& = delete;
  // Lower-case hexadecimal, "(empty)" for length 0.
  std::string String() const;

  friend bool operator==(const ConnectionID& a, const ConnectionID& b) {
    return a.l_ == b.l_ && a.b_ == b.b_;  // bytes past the length are always zero
  }

 private:
  friend ConnectionID ParseConnectionID(std::span<const uint8_t> b);
  friend vantle::util::Result<ConnectionID> GenerateConnectionID(int n);
  std::array<uint8_t, kMaxConnIDLen> b_{};
  uint8_t l_ = 0;
};

// A connection ID holding a copy of b. More than 20 bytes is a programming error and
// aborts ("invalid conn id length"); code that parses input checks the length first.
ConnectionID ParseConnectionID(std::span<const uint8_t> b);

// n (0..20) random bytes from the system's secure random source.
vantle::util::Result<ConnectionID> GenerateConnectionID(int n);

// The destination ID of a client's first Initial: 8 + (r mod 13) random bytes for a
// random byte r, so 8 to 20 bytes.
vantle::util::Result<ConnectionID> GenerateConnectionIDForInitial();

class ArbitraryLenConnectionID {
 public:
  ArbitraryLenConnectionID() = default;
  explicit ArbitraryLenConnectionID(std::span<const uint8_t> b) : b_(b.begin(), b.end()) {}
  int Len() const { return static_cast<int>(b_.size()); }
  std::span<const uint8_t> Bytes() const& { return b_; }
  std::span<const uint8_t> Bytes() const&& = delete;
  std::string String() const;
  friend bool operator==(const ArbitraryLenConnectionID&, const ArbitraryLenConnectionID&) = default;

 private:
  std::vector<uint8_t> b_;
};

// The transport's source of new local connection IDs.
class ConnectionIDGenerator {
 public:
  virtual ~ConnectionIDGenerator() = default;
  virtual vantle::util::Result<ConnectionID> GenerateConnectionID() = 0;
  virtual int ConnectionIDLen() const = 0;
};

// ConnLen random bytes per ID. A ConnLen above 20 is a programming error.
class DefaultConnectionIDGenerator final : public ConnectionIDGenerator {
 public:
  explicit DefaultConnectionIDGenerator(int connLen = 4) : ConnLen(connLen) {}
  vantle::util::Result<ConnectionID> GenerateConnectionID() override;
  int ConnectionIDLen() const override { return ConnLen; }

  int ConnLen;
};

}  // namespace quic::protocol

template <>
struct std::hash<quic::protocol::ConnectionID> {
  size_t operator()(const quic::protocol::ConnectionID& c) const noexcept;
};

template <>
struct fmt::formatter<quic::protocol::ConnectionID> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quic::protocol::ConnectionID& c, Ctx& ctx) const {
    std::string s = c.String();
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
template <>
struct fmt::formatter<quic::protocol::ArbitraryLenConnectionID> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quic::protocol::ArbitraryLenConnectionID& c, Ctx& ctx) const {
    std::string s = c.String();
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
