// Test support: a STUN server with two addresses and two ports (RFC 5780 section 6),
// answering Binding requests of RFC 5389 and of RFC 3489 from the socket that the
// CHANGE-REQUEST names. Knobs let a test on one host fake a NAT's mapping and
// filtering. One thread; safe to stop from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/network/nat/stun_message.h"
#include "util/fd.h"
#include "util/result.h"

namespace vantle::network::testing {

class StunTestServer {
 public:
  struct Options {
    std::string primary_ip = "127.0.0.1";
    std::string alternate_ip = "127.0.0.2";
    uint16_t primary_port = 0;    // 0: a free port that is free on both addresses
    uint16_t alternate_port = 0;
    bool other_address = true;    // send OTHER-ADDRESS / CHANGED-ADDRESS
    bool silent = false;          // count requests, answer none
    // The mapped address to report, from the request's source and the socket it
    // reached (unset: the source as seen).
    std::function<stun::Endpoint(stun::Endpoint from, stun::Endpoint to)> mapped;
    // Whether to answer a request with these CHANGE-REQUEST flags (unset: always).
    std::function<bool(uint32_t change)> answer_change;
  };

  static util::Result<std::unique_ptr<StunTestServer>> Start(Options opts);
  ~StunTestServer();

  stun::Endpoint primary() const { return addr_[0][0]; }
  std::string address() const { return primary().ToString(); }  // "ip:port"
  int requests() const { return requests_.load(); }

 private:
  StunTestServer() = default;
  void Serve();
  void Answer(int i, int j, const uint8_t* data, size_t len, stun::Endpoint from);

  Options opts_;
  util::UniqueFd fd_[2][2];  // [address][port]
  stun::Endpoint addr_[2][2];
  util::UniqueFd stop_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace vantle::network::testing
