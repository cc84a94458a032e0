// The upgraded connection: the session's stream operations, the secured connection's
// peers, the raw connection's addresses, and the scope it owns until it is closed.
#include <fmt/format.h>

#include "p2pstack/p2p/net/upgrader/upgrader_impl.h"

namespace p2p::upgrader {

namespace {

// Being a Describer as well lets the listener find the log text with a dynamic_cast from the plain
// CapableConn it holds.
class TransportConn final : public transport::CapableConn, public network::ConnStat, public Describer {
 public:
  explicit TransportConn(TransportConnParts p) : p_(std::move(p)) {}

  vantle::util::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override {
    return p_.muxed->AcceptStream();
  }
  void AcceptStreamAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                         AcceptStreamDone done) override {
    p_.muxed->AcceptStreamAsync(ctx, target, std::move(done));
  }
  vantle::util::Result<std::shared_ptr<network::MuxedStream>> OpenStream(
      const vantle::util::ContextPtr& ctx) override {
    return p_.muxed->OpenStream(ctx);
  }
  bool IsClosed() const override { return p_.muxed->IsClosed(); }
  vantle::util::Status Close() override {
    // The session is closed first, so its resources stay accounted for until the streams are done
    // with. The scope is released even when closing the session reports an error.
    auto st = p_.muxed->Close();
    ReleaseScope();
    return st;
  }
  vantle::util::Status CloseWithError(network::ConnErrorCode code) override {
    // Shares the release flag with Close, so calling both, in either order, gives the scope back
    // once.
    auto st = p_.muxed->CloseWithError(code);
    ReleaseScope();
    return st;
  }

  multiaddr::Multiaddr LocalMultiaddr() const override { return p_.raw->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return p_.raw->RemoteMultiaddr(); }
  peer::ID LocalPeer() const override { return p_.secured->LocalPeer(); }
  peer::ID RemotePeer() const override { return p_.secured->RemotePeer(); }
  crypto::PubKeyPtr RemotePublicKey() const override { return p_.secured->RemotePublicKey(); }

  std::shared_ptr<transport::Transport> Transport() const override { return p_.transport; }
  network::ConnStats Stat() const override { return p_.stat; }
  std::shared_ptr<network::ConnScope> Scope() const override { return p_.scope; }
  network::ConnectionState ConnState() const override {
    return {.StreamMultiplexer = p_.muxer,
            .Security = p_.security,
            .Transport = "tcp",  // every transport that comes through the upgrader
            .UsedEarlyMuxerNegotiation = p_.usedEarlyMuxerNegotiation};
  }

  std::string String() const override {
    // A transport without a text leaves out the square brackets as well, not just their content.
    std::string text = TransportText(p_.transport.get());
    return fmt::format("<stream.Conn{} {} ({}) <-> {} ({})>", text.empty() ? "" : "[" + text + "]",
                       LocalMultiaddr().String(), LocalPeer(), RemoteMultiaddr().String(), RemotePeer());
  }

 private:
  void ReleaseScope() {
    // exchange returns the old value, so of several threads closing at once only the one that saw
    // false calls Done.
    if (!released_.exchange(true)) p_.scope->Done();
  }
  // Const after construction, so the getters read it without a lock; released_ is the only member
  // here that changes.
  const TransportConnParts p_;
  std::atomic<bool> released_{false};
};

}  // namespace

std::shared_ptr<transport::CapableConn> NewTransportConn(TransportConnParts parts) {
  // This class gives the scope back in Close and CloseWithError, not on destruction, so whoever
  // holds the result has to close it.
  return std::make_shared<TransportConn>(std::move(parts));
}

}  // namespace p2p::upgrader
