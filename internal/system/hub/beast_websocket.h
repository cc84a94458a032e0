// A Boost.Beast WebSocket stream as a hub client (WebSocketConn). Include it only in
// the .cpp files of servers built on Beast: it pulls in Beast and Asio.
//
// The stream stays driven by its server: WriteText and Close post their work to the
// stream's executor and the caller waits for the outcome, so the hub's writes and the
// handler's reads never run at the same time on two threads. The executor must be a
// strand (or an io_context run by one thread), as Beast requires for a stream with a
// read and a write outstanding. The write deadline is a timer on that executor that
// closes the socket, which fails the write (and the handler's read). The executor
// must outlive the connection object: unregister it before the server stops.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <future>
#include <memory>
#include <string>

#include "internal/system/hub/hub.h"

namespace vantle::system {

// WS: a boost::beast::websocket::stream<NextLayer, deflateSupported>.
template <class WS>
class BeastWebSocketConn final : public WebSocketConn {
 public:
  explicit BeastWebSocketConn(std::shared_ptr<WS> ws) : ws_(std::move(ws)) {}

  util::Status WriteText(std::string_view msg, util::MonoTime deadline) override {
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto outcome = done->get_future();
    auto text = std::make_shared<std::string>(msg);
    boost::asio::post(ws_->get_executor(), [ws = ws_, text, done, deadline] {
      auto timer = std::make_shared<boost::asio::steady_timer>(ws->get_executor(), deadline);
      timer->async_wait([ws](const boost::system::error_code& ec) {
        if (!ec) CloseLowest(*ws);  // the write did not finish in time
      });
      ws->text(true);
      ws->async_write(boost::asio::buffer(*text),
                      [timer, text, done](const boost::system::error_code& ec, std::size_t) {
                        timer->cancel();
                        done->set_value(ec);
                      });
    });
    // The timer ends the write at the deadline; the margin covers a server thread
    // that is not running at all.
    if (outcome.wait_until(deadline + std::chrono::seconds(1)) != std::future_status::ready) {
      Close();
      return util::Error::New("websocket write: server executor not running");
    }
    const auto ec = outcome.get();
    if (ec) return util::Errorf("websocket write: {}", ec.message());
    return {};
  }

  void Close() override {
    boost::asio::post(ws_->get_executor(), [ws = ws_] { CloseLowest(*ws); });
  }

 private:
  static void CloseLowest(WS& ws) { boost::beast::close_socket(boost::beast::get_lowest_layer(ws)); }

  std::shared_ptr<WS> ws_;
};

// Wraps a stream that has completed its handshake.
template <class WS>
WebSocketConnPtr MakeBeastWebSocketConn(std::shared_ptr<WS> ws) {
  return std::make_shared<BeastWebSocketConn<WS>>(std::move(ws));
}

}  // namespace vantle::system
