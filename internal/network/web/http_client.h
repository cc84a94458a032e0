// The HTTP client of every request to the controller, with the process-wide slot
// through which the control plane makes those requests travel over its in-process
// network stack.
//
// Controller requests are made with NewHTTPClient. While the control plane runs, its
// factory sits in HTTPClientFactory and the clients it makes dial through its stack.
// While the slot is empty, NewHTTPClient hands out a client that fails every request at
// once with ErrControlPlaneDown: controller traffic never goes out on the host network.
// Endpoints reached over the host network on purpose (the account's controller URL,
// update metadata) use NewHostHTTPClient.
//
// Clients send one request per connection and close it afterwards; they follow no
// redirects (a 3xx reply is returned as it is). https is TLS 1.3 only, the server
// certificate checked against the system roots and the URL's host.
//
// Thread safety: every function and every client method may be called from any
// thread at the same time. A client made through the slot keeps its dialer after the
// slot is emptied or refilled.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::util {

using HTTPDeadline = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kDefaultHTTPTimeout{10};

// Requests made while the control plane is down fail with an error matching this.
extern const Error& ErrControlPlaneDown;  // "control plane down"

// A connected byte stream: TCP over the host network, or a connection of the control
// plane's in-process stack. Used by one request at a time.
class HTTPConn {
 public:
  virtual ~HTTPConn() = default;
  // Reads up to buf.size() bytes, waiting no later than `deadline`; 0 means the peer
  // closed. Past the deadline it fails with an error matching ErrTimeout.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf, HTTPDeadline deadline) = 0;
  // Writes at least one byte of `buf` (returns how many), under the same deadline rule.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> buf, HTTPDeadline deadline) = 0;
  virtual void Close() = 0;
};

// Opens a connection to host:port no later than `deadline`. `host` is a name or an
// address literal (IPv6 without brackets).
using HTTPDialer = std::function<Result<std::unique_ptr<HTTPConn>>(
    const std::string& host, std::uint16_t port, HTTPDeadline deadline)>;

// TCP over the host network. Names go to the system resolver, whose own time-outs
// apply; address literals connect at once.
HTTPDialer HostDialer();

struct HTTPHeader {
  std::string name;
  std::string value;
};

struct HTTPResponse {
  int status_code = 0;
  std::vector<HTTPHeader> headers;
  std::string body;
  // The first value of a header (name compared without case), "" when missing.
  std::string Header(std::string_view name) const;
};

// Largest piece of a body handed to an HTTPBodySink at once.
inline constexpr std::size_t kHTTPBodyPiece = 32u << 10;

// Takes a reply's body piece by piece as it arrives, so a large download never sits
// in memory (HTTPClient::DoStreaming); HTTPResponse::body then stays empty. The body
// limit of the client still applies. A failure returned by either function ends the
// request with that error (wrapped like every other failure, so Is() still finds it).
struct HTTPBodySink {
  // Called once with the status and headers, before any byte of the body.
  std::function<Status(const HTTPResponse& head)> on_head;
  // Called for each piece of the body, at most kHTTPBodyPiece bytes long.
  std::function<Status(std::span<const std::uint8_t> piece)> on_data;
  explicit operator bool() const { return on_head || on_data; }
};

struct HTTPRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // http://host[:port]/path?query or https://...
  std::vector<HTTPHeader> headers;
  // Sent with its Content-Length; an empty body sends none, except for POST, PUT and
  // PATCH, which send "Content-Length: 0". Host and "Connection: close" are added.
  std::string body;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Sends `req` and reads the whole reply within Timeout(). Errors name the method
  // and URL: `Post "http://...": <cause>`.
  virtual Result<HTTPResponse> Do(const HTTPRequest& req) = 0;
  // As Do, with the reply's body handed to `sink` as it arrives instead of being kept
  // in HTTPResponse::body. A client that cannot stream reads the whole body first and
  // hands it over in pieces afterwards.
  virtual Result<HTTPResponse> DoStreaming(const HTTPRequest& req, const HTTPBodySink& sink);
  // The overall time-out of one request, from dialling to the end of the body.
  virtual std::chrono::nanoseconds Timeout() const = 0;
};

struct HTTPClientOptions {
  // Roots trusted for https, PEM; empty means the system's root certificates.
  std::string root_ca_pem;
  // Largest reply body accepted.
  std::size_t max_body_bytes = 64u << 20;
};

// A client whose connections come from `dialer`; `timeout` <= 0 means 10 s.
std::shared_ptr<HTTPClient> NewDialerHTTPClient(HTTPDialer dialer,
                                                std::chrono::nanoseconds timeout,
                                                HTTPClientOptions options = {});
// A client of the host network (HostDialer), for endpoints other than the controller's
// tunnel address.
std::shared_ptr<HTTPClient> NewHostHTTPClient(std::chrono::nanoseconds timeout,
                                              HTTPClientOptions options = {});

// Makes a client for a time-out; installed by the control plane while it runs.
using HTTPClientFactoryFunc = std::function<std::shared_ptr<HTTPClient>(std::chrono::nanoseconds)>;

// The process-wide slot: empty or holding one factory, replaced whole and read
// without a lock, so a reader gets the old or the new factory, never a mixture.
class HTTPClientFactorySlot {
 public:
  void Store(HTTPClientFactoryFunc fn);  // fills the slot, replacing what was there
  void Clear();                          // empties it
  std::shared_ptr<const HTTPClientFactoryFunc> Load() const;  // nullptr when empty
  bool Filled() const { return Load() != nullptr; }

 private:
  std::atomic<std::shared_ptr<const HTTPClientFactoryFunc>> fn_;
};

extern constinit HTTPClientFactorySlot HTTPClientFactory;

// The client for controller requests: what the slot's factory makes for `timeout`
// (passed on unchanged), or, with the slot empty, a client that fails every request
// with ErrControlPlaneDown (its Timeout() is `timeout`, or 10 s when <= 0). Never fails.
std::shared_ptr<HTTPClient> NewHTTPClient(std::chrono::nanoseconds timeout);

}  // namespace vantle::util
