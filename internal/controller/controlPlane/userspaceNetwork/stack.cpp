// The interface on the stack library, its packet device and its TCP connections.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

// The library's option header declares its lock functions without C linkage.
extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
}

#include "internal/controller/controlPlane/userspaceNetwork/stack_internal.h"
#include "internal/controller/controlPlane/userspaceNetwork/userspace_tun.h"
#include "platform/ip.h"

namespace vantle::controlplane {
namespace detail {
namespace {

// The library runs one protocol thread for the whole process; it is started once and
// lives until exit.
std::atomic<bool> libraryStarted{false};
constexpr std::size_t kCompactAt = 64u << 10;

void StartLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    struct Done {
      std::mutex* mu;
      std::condition_variable* cv;
      bool* ready;
    } done{&mu, &cv, &ready};
    tcpip_init(
        [](void* arg) {
          auto* d = static_cast<Done*>(arg);
          std::lock_guard lk(*d->mu);
          *d->ready = true;
          d->cv->notify_all();
        },
        &done);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ready; });
    libraryStarted = true;
  });
}

err_t NetifOutput(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
  auto* s = static_cast<Stack*>(nif->state);
  std::vector<std::uint8_t> pkt(p->tot_len);
  pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
  {
    std::lock_guard lk(s->qmu);
    if (s->out.size() >= kDeviceQueue) {
      s->out.pop_front();
      s->out_dropped.fetch_add(1, std::memory_order_relaxed);
    }
    s->out.push_back(std::move(pkt));
  }
  WakeDevice(s);
  return ERR_OK;
}

err_t NetifInit(struct netif* nif) {
  auto* s = static_cast<Stack*>(nif->state);
  nif->name[0] = 'c';
  nif->name[1] = 'p';
  nif->output = NetifOutput;
  nif->mtu = static_cast<u16_t>(s->mtu);
  nif->flags = 0;  // point to point: no ARP, no broadcast, no IPv6 multicast
  return ERR_OK;
}

util::Error LibError(err_t e) {
  switch (e) {
    case ERR_MEM: return util::Error::New("out of memory");
    case ERR_BUF: return util::Error::New("buffer error");
    case ERR_TIMEOUT: return util::Error::Wrap("i/o timeout", util::ErrTimeout);
    case ERR_RTE: return util::Error::New("no route to host");
    case ERR_USE: return util::Error::New("address already in use");
    case ERR_ISCONN: return util::Error::New("already connected");
    case ERR_CONN: return util::Error::New("not connected");
    case ERR_ABRT: return util::Error::New("connection aborted");
    case ERR_RST: return util::Error::New("connection reset by peer");
    case ERR_CLSD: return util::Error::New("connection closed");
    default: return util::Errorf("stack error {}", static_cast<int>(e));
  }
}

err_t OnRecv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) {
  auto* c = static_cast<PcbConn*>(arg);
  {
    std::lock_guard lk(c->mu);
    if (p == nullptr) {
      c->eof = true;
    } else {
      // Taken bytes are dropped from the front once they are all of the buffer or
      // a sizeable part of it, so a reader that never empties it keeps it small.
      if (c->rx_head > 0 && (c->rx_head == c->rx.size() || c->rx_head >= kCompactAt)) {
        c->rx.erase(c->rx.begin(), c->rx.begin() + static_cast<std::ptrdiff_t>(c->rx_head));
        c->rx_head = 0;
      }
      const std::size_t at = c->rx.size();
      c->rx.resize(at + p->tot_len);
      pbuf_copy_partial(p, c->rx.data() + at, p->tot_len, 0);
    }
  }
  if (p != nullptr) pbuf_free(p);
  WakeConn(c);
  if (c->on_event) c->on_event();
  return ERR_OK;
}

err_t OnSent(void* arg, struct tcp_pcb*, u16_t) {
  auto* c = static_cast<PcbConn*>(arg);
  {
    std::lock_guard lk(c->mu);
    ++c->sent_gen;
  }
  WakeConn(c);
  if (c->on_event) c->on_event();
  return ERR_OK;
}

err_t OnConnected(void* arg, struct tcp_pcb*, err_t) {
  auto* c = static_cast<PcbConn*>(arg);
  {
    std::lock_guard lk(c->mu);
    c->connected = true;
  }
  WakeConn(c);
  if (c->on_event) c->on_event();
  return ERR_OK;
}

// The library has freed the pcb already.
void OnErr(void* arg, err_t e) {
  auto* c = static_cast<PcbConn*>(arg);
  if (c == nullptr) return;
  bool was_connected;
  {
    std::lock_guard lk(c->mu);
    was_connected = c->connected;
  }
  c->Unbind();
  FailConn(c, e == ERR_RST && !was_connected ? util::Error::New("connection refused")
                                             : LibError(e));
}

void Detach(tcp_pcb* p) {
  tcp_arg(p, nullptr);
  tcp_recv(p, nullptr);
  tcp_sent(p, nullptr);
  tcp_err(p, nullptr);
}

}  // namespace

namespace {

// The wake-ups raised under this thread's CoreLock. The references keep their targets
// alive until delivered; a target already being destroyed (its owner waits for the
// core lock) is woken at once instead.
struct PendingWakes {
  bool held = false;
  std::vector<std::shared_ptr<Stack>> devices;
  std::vector<std::shared_ptr<PcbConn>> conns;
};
thread_local PendingWakes pendingWakes;

// Wakes and drops the entries of `pending`. Dropping a last reference may take a
// CoreLock of its own, which collects into the thread-local list again, so the entries
// are swapped out first (and the emptied vector handed back to keep its capacity).
template <class T, class Wake>
void Deliver(std::vector<std::shared_ptr<T>>& pending, Wake wake) {
  if (pending.empty()) return;
  std::vector<std::shared_ptr<T>> v;
  v.swap(pending);
  for (auto& t : v) wake(*t);
  v.clear();
  if (pending.empty()) pending.swap(v);
}

}  // namespace

void WakeConn(PcbConn* c) {
  if (pendingWakes.held) {
    if (auto ref = c->weak_from_this().lock()) return pendingWakes.conns.push_back(std::move(ref));
  }
  c->cv.notify_all();
}

void WakeDevice(Stack* s) {
  if (pendingWakes.held) {
    if (auto ref = s->weak_from_this().lock()) return pendingWakes.devices.push_back(std::move(ref));
  }
  s->qcv.notify_one();
}

CoreLock::CoreLock() {
  LOCK_TCPIP_CORE();
  pendingWakes.held = true;
}

CoreLock::~CoreLock() {
  pendingWakes.held = false;
  UNLOCK_TCPIP_CORE();
  // Waiters first: what they send next (a request after the handshake, an answer to
  // the data just received) is what the peer waits for; the packets the device holds
  // meanwhile are acknowledgements, and a packet the waiter sends is queued behind them.
  Deliver(pendingWakes.conns, [](PcbConn& c) { c.cv.notify_all(); });
  // The packets go out from here when the reader's lender takes them: a wake-up of the
  // reader's thread per packet saved.
  Deliver(pendingWakes.devices, [](Stack& s) {
    const auto lend = s.Lender();
    if (!lend || !(*lend)()) s.qcv.notify_one();
  });
}

Stack::~Stack() {
  if (nif == nullptr) return;
  // A removed interface may still be named by a message queued to the protocol thread
  // (a looped-back packet's poll); freeing it there, after those messages, is safe.
  if (tcpip_callback([](void* n) { delete static_cast<struct netif*>(n); }, nif) != ERR_OK) {
    delete nif;
  }
}

void FailConn(PcbConn* c, util::Error e) {
  c->Unbind();
  {
    std::lock_guard lk(c->mu);
    if (!c->err) c->err = std::move(e);
  }
  WakeConn(c);
  if (c->on_event) c->on_event();
}

void PcbConn::Unbind() {
  pcb = nullptr;
  stack->conns.erase(this);
}

void PcbConn::Attach(tcp_pcb* p) {
  pcb = p;
  tcp_arg(p, this);
  tcp_recv(p, OnRecv);
  tcp_sent(p, OnSent);
  tcp_err(p, OnErr);
  stack->conns.insert(this);
}

void PcbConn::Close() {
  {
    CoreLock core;
    if (pcb != nullptr) {
      tcp_pcb* p = pcb;
      Unbind();
      Detach(p);
      if (tcp_close(p) != ERR_OK) tcp_abort(p);
    }
  }
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  cv.notify_all();
}

std::size_t PcbConn::Take(std::span<std::uint8_t> buf) {
  std::size_t n;
  {
    std::lock_guard lk(mu);
    n = std::min(buf.size(), rx.size() - rx_head);
    if (n > 0) std::memcpy(buf.data(), rx.data() + rx_head, n);
    rx_head += n;
  }
  if (n == 0) return 0;
  // The window reopens only as the reader takes bytes, so a slow reader holds the
  // sender back instead of growing the buffer.
  CoreLock core;
  if (pcb != nullptr) {
    for (std::size_t left = n; left > 0;) {
      const auto part = static_cast<u16_t>(std::min<std::size_t>(left, 0xFFFF));
      tcp_recved(pcb, part);
      left -= part;
    }
  }
  return n;
}

std::size_t PcbConn::Buffered() {
  std::lock_guard lk(mu);
  return rx.size() - rx_head;
}

bool PcbConn::Eof() {
  std::lock_guard lk(mu);
  return eof;
}

util::Error PcbConn::Failure() {
  std::lock_guard lk(mu);
  if (err) return err;
  if (closed) return util::ErrClosed;
  return {};
}

util::Result<std::size_t> PcbConn::TrySend(std::span<const std::uint8_t> buf,
                                           std::uint64_t* gen) {
  CoreLock core;
  if (pcb == nullptr) {
    auto f = Failure();
    return f ? f : util::Error(util::ErrClosed);
  }
  std::size_t room = tcp_sndbuf(pcb);
  if (tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN) room = 0;
  const auto n = static_cast<u16_t>(std::min({room, buf.size(), std::size_t{0xFFFF}}));
  if (n > 0) {
    err_t e = tcp_write(pcb, buf.data(), n, TCP_WRITE_FLAG_COPY);
    if (e == ERR_OK) {
      tcp_output(pcb);
      return std::size_t{n};
    }
    if (e != ERR_MEM) return LibError(e);
  }
  if (gen != nullptr) {
    std::lock_guard lk(mu);
    *gen = sent_gen;
  }
  return std::size_t{0};
}

util::Result<std::size_t> PcbConn::Read(std::span<std::uint8_t> buf, util::HTTPDeadline deadline) {
  if (buf.empty()) return std::size_t{0};
  {
    std::unique_lock lk(mu);
    auto ready = [&] { return rx.size() > rx_head || eof || err || closed; };
    if (!cv.wait_until(lk, deadline, ready)) {
      return util::Error::Wrap("read: i/o timeout", util::ErrTimeout);
    }
    if (rx.size() == rx_head) {
      if (err) return err;
      if (closed) return util::Error(util::ErrClosed);
      return std::size_t{0};
    }
  }
  return Take(buf);
}

util::Result<std::size_t> PcbConn::Write(std::span<const std::uint8_t> buf,
                                         util::HTTPDeadline deadline) {
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    std::uint64_t gen = 0;
    VTRY_ASSIGN(std::size_t n, TrySend(buf, &gen));
    if (n > 0) return n;
    std::unique_lock lk(mu);
    if (!cv.wait_until(lk, deadline, [&] { return sent_gen != gen || err || closed; })) {
      return util::Error::Wrap("write: i/o timeout", util::ErrTimeout);
    }
  }
}

namespace {

// A connection dialled through the stack, for the HTTP client.
class StackConn final : public util::HTTPConn {
 public:
  explicit StackConn(std::shared_ptr<PcbConn> c) : c_(std::move(c)) {}
  ~StackConn() override { c_->Close(); }
  util::Result<std::size_t> Read(std::span<std::uint8_t> buf, util::HTTPDeadline d) override {
    return c_->Read(buf, d);
  }
  util::Result<std::size_t> Write(std::span<const std::uint8_t> buf, util::HTTPDeadline d) override {
    return c_->Write(buf, d);
  }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<PcbConn> c_;
};

util::Result<std::unique_ptr<util::HTTPConn>> DialStack(const std::shared_ptr<Stack>& s,
                                                        const std::string& host,
                                                        std::uint16_t port,
                                                        util::HTTPDeadline deadline) {
  const std::string target = fmt::format("{}:{}", host, port);
  auto ip = platform::ParseIP(host);
  if (!ip || !ip->is4()) {
    return util::Errorf("dial tcp {}: the control-plane stack dials addresses only", target);
  }
  auto c = std::make_shared<PcbConn>(s);
  {
    CoreLock core;
    if (s->core_closed || s->nif == nullptr) return util::Errorf("dial tcp {}: {}", target, util::ErrClosed);
    tcp_pcb* p = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (p == nullptr) return util::Errorf("dial tcp {}: out of memory", target);
    tcp_bind_netif(p, s->nif);
    // Requests are written in pieces (head, then body) and wait for their reply: Nagle
    // would hold each later piece for the first one's acknowledgement.
    tcp_nagle_disable(p);
    c->Attach(p);
    ip_addr_t dst;
    IP_ADDR4(&dst, ip->data()[0], ip->data()[1], ip->data()[2], ip->data()[3]);
    err_t e = tcp_connect(p, &dst, port, OnConnected);
    if (e != ERR_OK) {
      c->Unbind();
      Detach(p);
      tcp_abort(p);
      return util::Errorf("dial tcp {}: {}", target, LibError(e));
    }
  }
  {
    std::unique_lock lk(c->mu);
    if (!c->cv.wait_until(lk, deadline, [&] { return c->connected || c->err || c->closed; })) {
      lk.unlock();
      c->Close();
      return util::Error::Wrap(fmt::format("dial tcp {}: i/o timeout", target), util::ErrTimeout);
    }
    if (!c->connected) {
      util::Error e = c->err ? c->err : util::Error(util::ErrClosed);
      lk.unlock();
      c->Close();
      return util::Errorf("dial tcp {}: {}", target, e);
    }
  }
  return std::unique_ptr<util::HTTPConn>(new StackConn(std::move(c)));
}

}  // namespace
}  // namespace detail

using detail::CoreLock;
using detail::Stack;

util::Result<std::unique_ptr<UserspaceTUN>> UserspaceTUN::New(std::string_view, std::string_view ipAddr,
                                                              int mtu) {
  const std::string_view host = ipAddr.substr(0, ipAddr.find('/'));
  auto ip = platform::ParseIP(host);
  if (!ip || !ip->is4()) return util::Errorf("ParseAddr(\"{}\"): unable to parse IP", host);
  if (mtu < 576 || mtu > 65535) return util::Errorf("invalid MTU {}", mtu);
  int bits = 32;
  if (auto slash = ipAddr.find('/'); slash != std::string_view::npos) {
    auto cidr = platform::ParseCIDR(ipAddr);
    if (!cidr.ok()) return cidr.error();
    bits = cidr->net.bits;
  }
  detail::StartLibraryOnce();
  auto s = std::make_shared<Stack>();
  s->address = ip->String();
  s->mtu = mtu;
  std::memcpy(&s->addr, ip->data(), 4);
  const std::uint32_t mask = bits == 0 ? 0 : htonl(~std::uint32_t{0} << (32 - bits));
  {
    CoreLock core;
    auto* nif = new struct netif();
    ip4_addr_t a, m, gw;
    a.addr = s->addr;
    m.addr = mask;
    gw.addr = 0;
    if (netif_add(nif, &a, &m, &gw, s.get(), detail::NetifInit, ip_input) == nullptr) {
      delete nif;
      return util::Error::New("failed to create the network stack interface");
    }
    s->nif = nif;
    netif_set_link_up(nif);
    netif_set_up(nif);
  }
  return std::unique_ptr<UserspaceTUN>(new UserspaceTUN(std::move(s), std::string(ipAddr), mtu));
}

UserspaceTUN::UserspaceTUN(std::shared_ptr<Stack> stack, std::string ipAddr, int mtu)
    : stack_(std::move(stack)), mtu_(mtu), ipAddr_(std::move(ipAddr)) {}

UserspaceTUN::~UserspaceTUN() { Close(); }

std::size_t UserspaceTUN::Interfaces() {
  if (!detail::libraryStarted) return 0;
  CoreLock core;
  std::size_t n = 0;
  struct netif* nif;
  NETIF_FOREACH(nif) ++n;
  return n;
}

std::string UserspaceTUN::Address() const { return stack_->address; }

bool UserspaceTUN::Closed() const { return stack_->closed.load(); }

void UserspaceTUN::Close() {
  {
    CoreLock core;
    if (stack_->core_closed) return;
    stack_->core_closed = true;
    for (auto* l : std::vector(stack_->listeners.begin(), stack_->listeners.end())) {
      detail::CloseListener(l);
    }
    for (auto* c : std::vector(stack_->conns.begin(), stack_->conns.end())) {
      tcp_pcb* p = c->pcb;
      c->Unbind();
      detail::Detach(p);
      tcp_abort(p);
      detail::FailConn(c, util::Error::Wrap("network stack closed", util::ErrClosed));
    }
    netif_remove(stack_->nif);
  }
  {
    std::lock_guard lk(stack_->qmu);
    stack_->closed = true;
    stack_->out.clear();
  }
  stack_->SetLender(nullptr);
  stack_->qcv.notify_all();
}

// A cancelled context wakes whoever waits on the device's packet queue; taking the
// lock first means a waiter between its check and its wait cannot miss it.
static void WakeQueueWaiters(void* arg) {
  auto* st = static_cast<Stack*>(arg);
  { std::lock_guard lk(st->qmu); }
  st->qcv.notify_all();
}

util::Result<std::size_t> UserspaceTUN::Read(std::span<std::uint8_t> buf, const util::ContextPtr& ctx) {
  Stack& s = *stack_;
  util::ScopedDoneCallback done(ctx, WakeQueueWaiters, &s);
  std::unique_lock lk(s.qmu);
  s.qcv.wait(lk, [&] { return !s.out.empty() || s.closed || (ctx && ctx->Done()); });
  if (s.closed) return util::Error(util::ErrClosed);
  if (s.out.empty()) return ctx->Err();
  std::vector<std::uint8_t> pkt = std::move(s.out.front());
  s.out.pop_front();
  lk.unlock();
  const std::size_t n = std::min(buf.size(), pkt.size());
  std::memcpy(buf.data(), pkt.data(), n);
  return n;
}

util::Result<std::size_t> UserspaceTUN::TryRead(std::span<std::uint8_t> buf) {
  Stack& s = *stack_;
  std::vector<std::uint8_t> pkt;
  {
    std::lock_guard lk(s.qmu);
    if (s.closed) return util::Error(util::ErrClosed);
    if (s.out.empty()) return std::size_t{0};
    pkt = std::move(s.out.front());
    s.out.pop_front();
  }
  const std::size_t n = std::min(buf.size(), pkt.size());
  std::memcpy(buf.data(), pkt.data(), n);
  return n;
}

util::Status UserspaceTUN::WaitReadable(const util::ContextPtr& ctx) {
  Stack& s = *stack_;
  util::ScopedDoneCallback done(ctx, WakeQueueWaiters, &s);
  std::unique_lock lk(s.qmu);
  s.qcv.wait(lk, [&] { return !s.out.empty() || s.kicked || s.closed || (ctx && ctx->Done()); });
  if (s.closed) return util::Error(util::ErrClosed);
  if (s.out.empty() && !s.kicked) return ctx->Err();
  s.kicked = false;
  return {};
}

void UserspaceTUN::WakeReader() {
  Stack& s = *stack_;
  {
    std::lock_guard lk(s.qmu);
    s.kicked = true;
  }
  s.qcv.notify_one();
}

void UserspaceTUN::SetLender(std::function<bool()> lend) {
  if (!lend || stack_->closed) return stack_->SetLender(nullptr);
  stack_->SetLender(std::make_shared<const std::function<bool()>>(std::move(lend)));
}

util::Result<std::size_t> UserspaceTUN::Write(std::span<const std::uint8_t> packet) {
  Stack& s = *stack_;
  if (s.closed) return util::Error(util::ErrClosed);
  const std::size_t len = packet.size();
  // Only an IPv4 packet for this stack's own address enters: the library would
  // forward anything else, and it must never route between its interfaces.
  if (len < 20 || len > 0xFFFF || (packet[0] >> 4) != 4) return len;
  if ((packet[0] & 0x0F) < 5 || std::memcmp(packet.data() + 16, &s.addr, 4) != 0) return len;
  CoreLock core;
  if (s.core_closed) return util::Error(util::ErrClosed);
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(len), PBUF_RAM);
  if (p == nullptr) return len;
  pbuf_take(p, packet.data(), static_cast<u16_t>(len));
  if (s.nif->input(p, s.nif) != ERR_OK) pbuf_free(p);
  return len;
}

util::Result<std::unique_ptr<util::HTTPConn>> UserspaceTUN::Dial(const std::string& host,
                                                                 std::uint16_t port,
                                                                 util::HTTPDeadline deadline) {
  return detail::DialStack(stack_, host, port, deadline);
}

util::HTTPDialer UserspaceTUN::Dialer() {
  return [s = stack_](const std::string& host, std::uint16_t port, util::HTTPDeadline deadline) {
    return detail::DialStack(s, host, port, deadline);
  };
}

std::shared_ptr<util::HTTPClient> UserspaceTUN::HTTPClient(std::chrono::nanoseconds timeout) {
  return util::NewDialerHTTPClient(Dialer(), timeout);
}

util::Status UserspaceTUN::AddEndPointRoute(std::string_view endpoint) { return routes_.Add(endpoint); }

util::Status UserspaceTUN::RemoveAllEndPointRoute() { return routes_.RemoveAll(); }

}  // namespace vantle::controlplane
