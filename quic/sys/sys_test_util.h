// Helpers for this module's tests: wrapped loopback sockets and bounded reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "quic/sys/addr.h"
#include "quic/sys/raw_conn.h"

namespace quic::testing {

// Turns address text into wrapped loopback sockets and reads datagrams from them under a deadline.
// Text goes through mustAddr to mustListen and on to mustWrap. A parse, listen or wrap error is
// recorded as a non-fatal gtest failure and yields a zeroed address or a null pointer, so the test
// runs on and must check the result before dereferencing it.
inline sockaddr_storage mustAddr(const std::string& text) {
  auto a = parseAddr(text);
  EXPECT_TRUE(a.ok()) << text;
  return a.ok() ? *a : sockaddr_storage{};
}

inline std::shared_ptr<packetSocket> mustListen(const std::string& addr, bool v6only = false) {
  auto s = packetSocket::ListenUDP(mustAddr(addr), v6only);
  EXPECT_TRUE(s.ok()) << addr << ": " << s.status().Message();
  return s.ok() ? *s : nullptr;
}

inline std::shared_ptr<rawConn> mustWrap(std::shared_ptr<packetSocket> s) {
  auto c = wrapConn(std::move(s));
  EXPECT_TRUE(c.ok()) << c.status().Message();
  return c.ok() ? *c : nullptr;
}

inline std::shared_ptr<rawConn> mustWrap(const std::string& addr, bool v6only = false) {
  return mustWrap(mustListen(addr, v6only));
}

// The socket's own port at the given IP ("127.0.0.2", "::1").
inline sockaddr_storage atIP(const rawConn& c, const std::string& ip) {
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port 4433
  // becomes "[::1]:4433".
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return mustAddr(host + ":" + std::to_string(addrPort(c.LocalAddr())));
}

// One datagram, waiting at most 5 s.
inline vantle::util::Result<receivedPacket> readWithin(rawConn& c, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + limit);
  return c.ReadPacket();
}

inline std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
// The span borrows the string's memory, so a view of a temporary is valid only until the end of
// the full expression.
inline std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace quic::testing
