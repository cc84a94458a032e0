/*
 * Defines the error values that connection code compares against, a factory for errors flagged as
 * temporary, and an asynchronous accept built on the blocking one.
 */
#include "p2pstack/multiaddr/net/conn.h"

#include "util/completion.h"

namespace p2p::manet {
namespace {

class TemporaryError final : public vantle::util::ErrorPayload {
 public:
  explicit TemporaryError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  bool Temporary() const override { return true; }

 private:
  std::string msg_;
};

}  // namespace

vantle::util::Error NewTemporaryError(std::string message) {
  return vantle::util::MakeError<TemporaryError>(std::move(message));
}

const vantle::util::Error& ErrEOF = vantle::util::Error::Sentinel("EOF");
const vantle::util::Error& ErrNetClosing =
    vantle::util::Error::Sentinel("use of closed network connection");
// Flagged both temporary and timeout, whereas ErrWouldBlock below is temporary only, so a check
// for timeouts tells them apart.
const vantle::util::Error& ErrIOTimeout =
    vantle::util::Error::Sentinel("i/o timeout", /*temporary=*/true, /*timeout=*/true);
const vantle::util::Error& ErrWouldBlock =
    vantle::util::Error::Sentinel("resource temporarily unavailable", /*temporary=*/true);

void Listener::AcceptAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                           AcceptDone done) {
  // The accept lambda holds a bare this, so the listener must outlive the pending job. The last
  // lambda disposes of a connection by closing it and ignores the result of Close.
  vantle::util::CompleteFromPool<std::shared_ptr<Conn>>(
      vantle::util::DefaultBlockingPool(), ctx, target, [this] { return Accept(); }, std::move(done),
      [](std::shared_ptr<Conn>& c) { (void)c->Close(); });
}

}  // namespace p2p::manet
