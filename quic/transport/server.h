// Listener and EarlyListener: how applications accept the QUIC connections that a
// Transport's server admits.
//
// The server checks every Initial before it creates a connection: unsupported versions
// get Version Negotiation (only for datagrams of at least 1200 bytes), address
// validation by Retry is asked for when the Transport's VerifySourceAddress says so,
// when more than 256 connections are still in their handshake or when 8 of them come
// from the client's address; a client that proved its address and has 8 handshakes
// of such clients in progress is refused. Bad Retry tokens in authentic Initials get
// INVALID_TOKEN, refusals get CONNECTION_REFUSED. Accepted
// connections wait in a queue of 32; one that becomes ready while the queue is full is
// refused with CONNECTION_REFUSED.
//
// Thread safety: Accept may be called by any number of threads at once (each gets a
// different connection); Close and Addr from any thread.
#pragma once

#include <sys/socket.h>

#include <memory>

#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace quic {

class Connection;
class EarlyConnection;
class baseServer;

// The error of a listener closed by the application: "quic: server closed". It unwraps
// to qerr::ErrNetClosed.
extern const vantle::util::Error& ErrServerClosed;

// Hands out connections whose handshake completed.
class Listener {
 public:
  explicit Listener(std::shared_ptr<baseServer> s) : s_(std::move(s)) {}
  ~Listener();  // does not close: call Close
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection, the end of ctx (its error) or the listener's close
  // (connections already queued first, then the closing error).
  vantle::util::Result<std::shared_ptr<Connection>> Accept(const vantle::util::ContextPtr& ctx);
  // Closes the server with ErrServerClosed. Handshakes in progress are refused.
  // Always succeeds.
  vantle::util::Status Close();
  sockaddr_storage Addr() const;

 private:
  std::shared_ptr<baseServer> s_;
};

// Hands out connections before their handshake completed, once the client's transport
// parameters were processed.
class EarlyListener {
 public:
  explicit EarlyListener(std::shared_ptr<baseServer> s) : s_(std::move(s)) {}
  ~EarlyListener();
  EarlyListener(const EarlyListener&) = delete;
  EarlyListener& operator=(const EarlyListener&) = delete;

  vantle::util::Result<std::shared_ptr<EarlyConnection>> Accept(const vantle::util::ContextPtr& ctx);
  vantle::util::Status Close();
  sockaddr_storage Addr() const;

 private:
  std::shared_ptr<baseServer> s_;
};

}  // namespace quic
