// Test support for the route tests of the status and system endpoints: the daemon's
// engine on a loopback server (api/routes/testing) over a fresh profile database
// (VANTLE_AGENT_ROOT of its own), and a WebSocket client that sends text
// frames and reads replies with a time limit.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes/testing/loopback_api.h"
#include "internal/dataPlane/cfg/cfg_test_util.h"
#include "model/json.h"
#include "model/management.h"

namespace vantle::api::features::testing {

struct Reply {
  int status = 0;
  std::string body;
  nlohmann::json Json() const {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }
};

// ErrorMsg as the replies write it.
inline std::string ErrorBody(std::string_view text) {
  model::ErrorMsg e;
  e.Error = std::string(text);
  return model::ToJson(e);
}

class RoutesFixture : public dataplane::cfg::CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    StartServer();
  }
  void TearDown() override {
    api_.server.reset();
    CfgTest::TearDown();
  }

  void StartServer() { api_.Start(key_); }

  // `path` under "/api/v1".
  Reply Do(std::string_view method, const std::string& path, std::string_view body = "") {
    auto r = api_.Do(method, path, body);
    return Reply{r.status, r.body};
  }
  std::string WsPath(const std::string& path) const { return "/api/v1" + path + "?token=" + api_.token; }

  const std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(32, 7);
  api::testing::LoopbackApi api_;
};

// A blocking WebSocket client whose reads give up after `read_limit`.
class WsClient {
 public:
  WsClient(int port, const std::string& target, std::chrono::milliseconds read_limit = std::chrono::seconds(10))
      : ws_(ioc_) {
    namespace net = boost::asio;
    boost::system::error_code ec;
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    ws_.next_layer().connect(ep, ec);
    if (ec) return;
    const timeval tv{static_cast<time_t>(read_limit.count() / 1000),
                     static_cast<suseconds_t>(read_limit.count() % 1000 * 1000)};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.handshake("127.0.0.1", target, ec);
    ok_ = !ec;
  }
  ~WsClient() {
    boost::system::error_code ec;
    ws_.next_layer().close(ec);
  }
  bool ok() const { return ok_; }
  bool Send(std::string_view text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text.data(), text.size()), ec);
    return !ec;
  }
  // The next message; nullopt when the read failed or timed out.
  std::optional<std::string> Read() {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buf.data());
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  bool ok_ = false;
};

}  // namespace vantle::api::features::testing
