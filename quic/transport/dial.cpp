// Dialing on a Transport, the package-level single-use dial and listen functions.
#include <arpa/inet.h>
#include <netdb.h>

#include <condition_variable>

#include "quic/internal/qerr/errors.h"
#include "quic/sys/addr.h"
#include "quic/transport/params.h"
#include "quic/transport/transport.h"
#include "quic/transport/transport_impl.h"

namespace quic {

using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {

// Opens client connections and blocks the caller until each is usable or has failed, and sets up
// transports that serve one connection or listener. A dial by address text resolves it, opens a
// socket, wraps that in a single-use transportImpl and calls dial, which settles the configuration
// and server name before doDial registers and runs the connection. The dialing thread then sleeps
// on a dialState that the connection's end callback and the context callbacks signal, and starts
// over if a version change is requested. The listen functions build the same kind of transport and
// ask it for a server instead.
std::string ipText(const sockaddr_storage& a) {
  // Zeroed, so an address of neither family below gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof(buf));
  } else if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof(buf));
  }
  return buf;
}

// "host:port" as a UDP address: numeric forms directly, host names through the resolver.
Result<sockaddr_storage> resolveUDPAddr(std::string_view text) {
  if (auto a = parseAddr(text); a.ok()) return a;
  // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443"; the brackets
  // go next because getaddrinfo expects the bare address.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return vantle::util::Errorf("address {}: missing port in address", text);
  std::string host(text.substr(0, colon));
  const std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return vantle::util::Errorf("lookup {}: {}", host, gai_strerror(rc));
  }
  // Only the first result is used. It is copied out because freeaddrinfo releases the whole list.
  sockaddr_storage out{};
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return out;
}

// What the dialing thread waits for: the connection's end (or a recreate request),
// delivered by its run callback, and wake-ups from the readiness events.
struct dialState {
  // Guards the three fields below, which the run callback writes and the dialing thread reads.
  std::mutex mu;
  std::condition_variable cv;
  // Set for both kinds of end, so a recreate request has to be looked for before this is taken as
  // final.
  bool ended = false;
  Error err;
  std::optional<errCloseForRecreating> recreate;

  // Taking and releasing the mutex looks idle but prevents a lost wake-up: the waiter checks the
  // contexts while holding it, so the notification cannot fall between that check and its going to
  // sleep.
  void wake() {
    { std::lock_guard<std::mutex> lk(mu); }
    cv.notify_all();
  }
};

}  // namespace

// A name the caller set is kept. Otherwise the name is the host text without its port, or the IP
// address when there is no host text; an address of another family then leaves it empty.
void setTLSConfigServerName(handshake::TLSConfig& tls, const sockaddr_storage& addr, std::string_view host) {
  if (!tls.ServerName.empty()) return;
  if (host.empty()) {
    if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) tls.ServerName = ipText(addr);
    return;
  }
  std::string_view h = host;
  if (h.front() == '[') {
    // In "[::1]:443" the closing bracket is at index 4, so three characters from index 1 give
    // "::1". Without a closing bracket the colon rule below applies.
    const auto end = h.find(']');
    if (end != std::string_view::npos) {
      tls.ServerName = std::string(h.substr(1, end - 1));
      return;
    }
  }
  // In "example.com:443" the first and last colon are both at index 11, so the port is cut off. In
  // "::1" they are at 0 and 1, so the text stays whole.
  const auto colon = h.rfind(':');
  // One colon separates a port; more mean an IPv6 address without one.
  if (colon != std::string_view::npos && h.find(':') == colon) h = h.substr(0, colon);
  tls.ServerName = std::string(h);
}

Result<std::shared_ptr<quicConn>> transportImpl::dial(const ContextPtr& ctx, const sockaddr_storage& addr,
                                                      std::string_view host,
                                                      std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                      const Config* config, bool use0RTT) {
  VTRY(init(s_.isSingleUse));
  // Validation and defaults work on a copy, so the caller's Config stays as it was given; null
  // means a default one.
  Config checked = config ? config->Clone() : Config{};
  VTRY(validateConfig(&checked));
  auto filled = populateConfig(&checked);
  if (!tlsConf) return errNoTLSConfig;
  // The connection only reads its TLS configuration: a copy is needed only to fill in the
  // server name.
  std::shared_ptr<const handshake::TLSConfig> tls = tlsConf;
  if (tlsConf->ServerName.empty()) {
    auto named = std::make_shared<handshake::TLSConfig>(*tlsConf);
    setTLSConfigServerName(*named, addr, host);
    tls = std::move(named);
  }
  // Datagrams of a dialed connection leave from the socket's own address.
  auto sc = newSendConn(conn_, addr, packetInfo{}, logger_);
  // A null context is replaced here because doDial calls methods on it without a check. Such a
  // dial has no cancellation of its own.
  return doDial(ctx ? ctx : vantle::util::Background(), std::move(sc), std::move(tls), std::move(filled), use0RTT);
}

Result<std::shared_ptr<quicConn>> transportImpl::doDial(const ContextPtr& ctx, std::shared_ptr<sendConn> sc,
                                                        std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                        std::shared_ptr<const Config> config, bool use0RTT) {
  // These three values carry over from one round of the loop to the next; the IDs, the connection
  // and its dialState are made anew each time.
  protocol::PacketNumber initialPacketNumber = 0;
  bool versionNegotiated = false;
  protocol::Version version = config->Versions.front();
  const utils::Logger logger = logger_.WithPrefix("client");

  for (;;) {  // once more after each Version Negotiation
    VTRY_ASSIGN(protocol::ConnectionID destConnID, protocol::GenerateConnectionIDForInitial());
    ContextPtr connCtx = vantle::util::WithValue(ctx, ConnectionTracingKey, nextConnectionTracingID());

    std::shared_ptr<quicConn> conn;
    {
      // Held from the closeErr_ check until the connection is in the routing table, so no other
      // holder of this mutex can act in between.
      std::lock_guard<std::mutex> lk(mutex_);
      if (closeErr_) return closeErr_;
      // A source ID the routing table already holds would route the peer's packets to
      // another connection: draw another.
      protocol::ConnectionID srcConnID;
      for (int attempt = 0; attempt < kDialConnIDAttempts && !conn; ++attempt) {
        VTRY_ASSIGN(srcConnID, connIDGenerator_->GenerateConnectionID());
        if (handlerMap_->Get(srcConnID)) continue;
        std::shared_ptr<logging::ConnectionTracer> tracer;
        if (config->Tracer) tracer = config->Tracer(connCtx, protocol::Perspective::Client, destConnID);
        if (tracer && tracer->StartedConnection) {
          tracer->StartedConnection(sc->LocalAddr(), sc->RemoteAddr(), srcConnID, destConnID);
        }
        logger.Infof(
            "Starting new connection to {} ({} -> {}), source connection ID {}, destination connection ID {}, "
            "version {}",
            tlsConf->ServerName, addrString(sc->LocalAddr()), addrString(sc->RemoteAddr()), srcConnID, destConnID,
            version);
        // The connection gets a context without the dial's cancellation, so it can outlive ctx
        // once dialing has succeeded. Until then the wait below watches ctx itself.
        auto c = newClientConnection(vantle::util::WithoutCancel(connCtx), sc, handlerMap_, destConnID, srcConnID,
                                     connIDGenerator_, statelessResetter_, config, tlsConf, initialPacketNumber,
                                     use0RTT, versionNegotiated, tracer, logger, version);
        // If Add refuses the ID, conn stays null and the loop tries another one, up to
        // kDialConnIDAttempts in total.
        if (handlerMap_->Add(srcConnID, c)) conn = std::move(c);
      }
      if (!conn) return Error::New("quic: no free connection ID for a new connection");
    }

    // Shared with the callbacks because the connection may end long after this function has
    // returned. A fresh state per round keeps a late callback of an earlier connection from
    // touching the current one.
    auto st = std::make_shared<dialState>();
    std::shared_ptr<transportImpl> self = s_.isSingleUse ? shared_from_this() : nullptr;
    conn->run([st, self](Error err) {
      // This branch returns before closeAsync: the next round still needs the transport, even a
      // single-use one.
      if (auto* rec = err.As<errCloseForRecreating>()) {
        std::lock_guard<std::mutex> lk(st->mu);
        st->recreate = *rec;
        st->ended = true;
        st->cv.notify_all();
        return;
      }
      // A single-use Transport lives as long as its one connection.
      if (self) self->closeAsync();
      std::lock_guard<std::mutex> lk(st->mu);
      st->err = err;
      st->ended = true;
      st->cv.notify_all();
    });

    const ContextPtr handshakeComplete = conn->HandshakeComplete();
    // Stays null without 0-RTT, which is why each use below tests it first.
    const ContextPtr earlyReady = use0RTT ? conn->earlyConnReady() : nullptr;
    // Registered before the lock below is taken, and unregistered after it is released.
    auto h1 = handshakeComplete->AfterDone([st] { st->wake(); });
    vantle::util::AfterDoneHandle h2, h3;
    if (earlyReady) h2 = earlyReady->AfterDone([st] { st->wake(); });
    h3 = ctx->AfterDone([st] { st->wake(); });
    {
      std::unique_lock<std::mutex> lk(st->mu);
      // The predicate reads the contexts directly, so an event that came before the wait is still
      // noticed.
      st->cv.wait(lk, [&] {
        return st->ended || handshakeComplete->Done() || (earlyReady && earlyReady->Done()) || ctx->Done();
      });
      // Checked before ended, which is set as well. With a nextPacketNumber of 1, for example, the
      // next connection starts at packet number 1 in nextVersion and is told that the version was
      // negotiated.
      if (st->recreate) {
        initialPacketNumber = st->recreate->nextPacketNumber;
        version = st->recreate->nextVersion;
        versionNegotiated = true;
        continue;
      }
      // Takes precedence over a finished handshake, so a connection that has already ended is
      // reported as an error, not returned.
      if (st->ended) {
        if (st->err) return st->err;
        // Ended without a cause (not expected): report the context of the connection.
        return conn->Context()->Cause() ? conn->Context()->Cause() : Error::New("quic: connection closed");
      }
      // Success is tested before the context: if both are done, the caller gets the connection.
      if (handshakeComplete->Done() || (earlyReady && earlyReady->Done())) return conn;
    }
    // The dial's context ended first: the connection goes without sending anything, and
    // the dial returns once it has gone (no ID of it stays routed).
    const Error cause = ctx->Cause();
    // Called after the lock above is released, since the run callback needs it to set ended.
    conn->destroy(cause);
    std::unique_lock<std::mutex> lk(st->mu);
    // A recreate request sets ended too, so it also finishes this wait, and the dial still returns
    // the context's cause.
    st->cv.wait(lk, [&] { return st->ended; });
    return cause;
  }
}

// ---- Package-level single-use Transports ----

Result<std::shared_ptr<EarlyConnection>> DialAddrEarly(const ContextPtr& ctx, std::string_view addr,
                                                       std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                       const Config* config) {
  // Port 0 lets the kernel choose a free local port.
  VTRY_ASSIGN(auto sock, packetSocket::ListenUDP(makeAddr(std::array<uint8_t, 4>{0, 0, 0, 0}, 0)));
  auto raddr = resolveUDPAddr(addr);
  if (!raddr.ok()) {
    (void)sock->Close();
    return raddr.error();
  }
  // No transport holds the socket yet, so this path, like the one above, closes it directly; after
  // Create, failures close the transport instead.
  if (!tlsConf) {
    (void)sock->Close();
    return errNoTLSConfig;
  }
  transportSettings s;
  s.conn = sock;
  s.createdConn = true;
  s.isSingleUse = true;
  auto t = transportImpl::Create(std::move(s));
  // The original text is passed as the host, so dialing "example.com:443" gives the server name
  // "example.com", not the resolved IP. The final true requests 0-RTT, which lets the dial return
  // before the handshake completes.
  auto c = t->dial(ctx, *raddr, addr, std::move(tlsConf), config, true);
  if (!c.ok()) {
    (void)t->Close();
    return c.error();
  }
  return std::shared_ptr<EarlyConnection>(std::move(*c));
}

namespace {
// Shared by both listen functions; created tells the transport whether the socket was opened here
// or supplied by the caller. If no server can be made, the transport is closed before the error is
// returned.
Result<std::shared_ptr<EarlyListener>> listenSingleUse(std::shared_ptr<packetSocket> sock, bool created,
                                                       std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                       const Config* config) {
  transportSettings s;
  s.conn = std::move(sock);
  s.createdConn = created;
  s.isSingleUse = true;
  auto t = transportImpl::Create(std::move(s));
  auto srv = t->createServer(std::move(tlsConf), config, true);
  if (!srv.ok()) {
    (void)t->Close();
    return srv.error();
  }
  return std::make_shared<EarlyListener>(std::move(*srv));
}
}  // namespace

Result<std::shared_ptr<EarlyListener>> ListenAddrEarly(std::string_view addr,
                                                       std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                       const Config* config) {
  // Resolving comes first, so an address that fails to resolve leaves no socket behind.
  VTRY_ASSIGN(auto local, resolveUDPAddr(addr));
  VTRY_ASSIGN(auto sock, packetSocket::ListenUDP(local));
  return listenSingleUse(std::move(sock), true, std::move(tlsConf), config);
}

Result<std::shared_ptr<EarlyListener>> ListenEarly(std::shared_ptr<packetSocket> conn,
                                                   std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                   const Config* config) {
  return listenSingleUse(std::move(conn), false, std::move(tlsConf), config);
}

}  // namespace quic
