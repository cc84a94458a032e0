// Test helpers: an echo server behind a listener (every stream of every accepted
// connection is written back until its end) and a client round trip.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quic/quicvarint/varint.h"
#include "quic/transport/transport.h"

namespace quic::testing {

// Writes back every stream of `conn` until the connection ends.
inline void echoStreams(const std::shared_ptr<Connection>& conn) {
  std::vector<std::thread> streams;
  for (;;) {
    auto s = conn->AcceptStream(vantle::util::Background());
    if (!s.ok()) break;
    streams.emplace_back([str = *s] {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto r = str->Read(buf);
        if (r.N > 0 && str->Write(std::span(buf).first(r.N)).Err) return;
        if (r.Err) break;
      }
      (void)str->Close();
    });
  }
  for (auto& t : streams) t.join();
}

class echoServer {
 public:
  explicit echoServer(std::shared_ptr<Listener> l) : l_(std::move(l)) {
    accept_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept(vantle::util::Background());
        if (!c.ok()) break;
        accepted_.fetch_add(1);
        std::lock_guard<std::mutex> lk(mu_);
        conns_.push_back(*c);
        workers_.emplace_back([c = *c] { echoStreams(c); });
      }
    });
  }
  // Closes the listener, then every accepted connection, and joins everything.
  ~echoServer() {
    (void)l_->Close();
    accept_.join();
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& c : conns_) (void)c->CloseWithError(0, "");
    for (auto& t : workers_) t.join();
  }
  size_t Accepted() const { return accepted_.load(); }

 private:
  std::shared_ptr<Listener> l_;
  std::thread accept_;
  std::atomic<size_t> accepted_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<std::thread> workers_;
};

// Sends msg on a new stream and returns what comes back (empty on failure).
inline std::string RoundTrip(Connection& c, const std::string& msg) {
  auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, std::chrono::seconds(10));
  auto s = c.OpenStreamSync(ctx);
  if (!s.ok()) return {};
  auto str = *s;
  (void)str->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  if (str->Write(out).Err || !str->Close().ok()) return {};
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = str->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.N);
    if (r.Err) break;
  }
  return got;
}

}  // namespace quic::testing
