#include "p2pstack/p2p/discovery/mdns/zeroconf.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <optional>
#include <tuple>

#include "util/fd_poller.h"
#include "util/log_sink.h"
#include "p2pstack/p2p/discovery/mdns/dns_message.h"
#include "p2pstack/p2p/discovery/mdns/mdns_socket.h"

namespace p2p::mdns {

namespace util = vantle::util;
using namespace std::chrono_literals;

namespace {

// Record lifetimes of RFC 6762 section 10: records naming a host live 120 s, the
// others 75 minutes; answers to legacy unicast queries at most 10 s.
constexpr uint32_t kHostTTL = 120;
constexpr uint32_t kOtherTTL = 4500;
constexpr uint32_t kLegacyTTL = 10;
constexpr int kAnnouncements = 2;
constexpr util::Duration kAnnounceGap = 1s;
constexpr util::Duration kFirstQueryInterval = 1s;
constexpr util::Duration kMaxQueryInterval = 3600s;
// The largest mDNS message (RFC 6762 section 17).
constexpr std::size_t kMaxDatagram = 9000;
// Datagrams handled per job, so that a flood yields the worker to other queues.
constexpr int kReadBatch = 64;
// Instances seen without their TXT record, whose TXT was asked for, per browse.
constexpr std::size_t kMaxPending = 64;
// A record is multicast on an interface at most once a second (RFC 6762 section 6),
// so that a flood of queries makes no flood of answers.
constexpr util::Duration kMinMulticastGap = 1s;
// The same instance with the same TXT strings is reported once in this time: a
// responder's datagram arrives once per address family, and every browser on the link
// sees the answers to every query.
constexpr util::Duration kReportAgainAfter = 1s;
constexpr std::size_t kMaxRecent = 256;

const util::Logger& Log() {
  static const auto* l = new util::Logger("mdns");
  return *l;
}

Name Join(std::string_view a, std::string_view b) {
  Name n = ParseName(a);
  Name tail = ParseName(b);
  n.insert(n.end(), tail.begin(), tail.end());
  return n;
}

bool SameData(const Record& a, const Record& b) {
  if (a.type != b.type || !SameName(a.name, b.name)) return false;
  switch (a.type) {
    case RRType::PTR:
      return SameName(a.ptr, b.ptr);
    case RRType::SRV:
      return a.srv.port == b.srv.port && a.srv.priority == b.srv.priority && a.srv.weight == b.srv.weight &&
             SameName(a.srv.target, b.srv.target);
    case RRType::TXT:
      return a.txt == b.txt;
    default:
      return a.ip == b.ip;
  }
}

// Which record of ours this is, for the multicast pacing.
std::string RecordKey(const Record& r) {
  std::string k = NameText(r.name);
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k + "/" + std::to_string(static_cast<int>(r.type));
}

bool Wants(const Question& q, RRType t) { return q.type == t || q.type == RRType::ANY; }

// Names under `suffix` with exactly one more label.
bool IsChildOf(const Name& n, const Name& suffix) {
  if (n.size() != suffix.size() + 1) return false;
  return SameName(Name(n.begin() + 1, n.end()), suffix);
}

struct RegState {
  uint64_t id = 0;
  ServiceInstance inst;
  Name instance, service, host, enumeration;
  util::Timer timer;
  int announced = 0;

  Record Ptr(uint32_t ttl) const {
    Record r = NewRecord(service, RRType::PTR, false, ttl);
    r.ptr = instance;
    return r;
  }
  Record Srv(uint32_t ttl) const {
    Record r = NewRecord(instance, RRType::SRV, true, ttl);
    r.srv = SRVData{0, 0, inst.port, host};
    return r;
  }
  Record Txt(uint32_t ttl) const {
    Record r = NewRecord(instance, RRType::TXT, true, ttl);
    r.txt = inst.txt;
    return r;
  }
  std::vector<Record> Addrs(uint32_t ttl, std::optional<RRType> only = std::nullopt) const {
    std::vector<Record> out;
    for (const auto& ip : inst.ips) {
      const RRType t = ip.is4() ? RRType::A : RRType::AAAA;
      if (only && *only != t) continue;
      Record r = NewRecord(host, t, true, ttl);
      r.ip = ip;
      out.push_back(std::move(r));
    }
    return out;
  }
  Record Enum(uint32_t ttl) const {
    Record r = NewRecord(enumeration, RRType::PTR, false, ttl);
    r.ptr = service;
    return r;
  }
  // What an announcement carries; with ttl 0, the goodbye.
  std::vector<Record> All(bool goodbye) const {
    std::vector<Record> out{Ptr(goodbye ? 0 : kOtherTTL), Srv(goodbye ? 0 : kHostTTL),
                            Txt(goodbye ? 0 : kOtherTTL)};
    for (auto& a : Addrs(goodbye ? 0 : kHostTTL)) out.push_back(std::move(a));
    return out;
  }
};

struct BrowseState {
  uint64_t id = 0;
  Name service;
  std::string service_text, domain;
  std::shared_ptr<EntryQueue> out;
  std::function<void(util::Status)> done;
  util::Timer timer;
  util::Duration interval = kFirstQueryInterval;
  std::optional<util::MonoTime> next_query;  // the deadline of the armed query
  std::vector<Name> pending;
  // What was reported lately, by instance name in lower case: its TXT strings and when.
  std::map<std::string, std::pair<std::vector<std::string>, util::MonoTime>> recent;
  util::AfterDoneHandle on_ctx_done;
};

class Engine;

class RegHandle final : public Registration {
 public:
  RegHandle(std::shared_ptr<Engine> e, uint64_t id) : engine_(std::move(e)), id_(id) {}
  ~RegHandle() override { Shutdown(); }
  void Shutdown() override;

 private:
  std::shared_ptr<Engine> engine_;
  uint64_t id_;
};

class Engine final : public Responder, public std::enable_shared_from_this<Engine> {
 public:
  Engine(ZeroconfOptions o)
      : opts_(std::move(o)),
        timers_(opts_.timers ? *opts_.timers : util::DefaultTimerService()),
        q_(util::SerialQueue::Create(opts_.executor ? *opts_.executor : util::DefaultExecutor(), "mdns")),
        buf_(kMaxDatagram) {}

  ~Engine() override {
    watches_.clear();
    for (auto& [id, b] : browsers_) EndBrowse(*b, {});
    browsers_.clear();
  }

  util::Status Open() {
    VTRY_ASSIGN(auto links, ChooseLinks(opts_.interfaces));
    util::Error first;
    for (int af : {AF_INET, AF_INET6}) {
      auto s = McastSocket::Open(af, opts_.port, links);
      if (!s) {
        Log().Debugf("{}", s.error().Message());
        if (!first) first = s.error();
        continue;
      }
      socks_.push_back(std::make_unique<McastSocket>(std::move(*s)));
    }
    if (socks_.empty()) return first;
    return {};
  }

  // Watches the sockets; separate from Open since it needs shared_from_this.
  util::Status Watch() {
    std::weak_ptr<Engine> weak = weak_from_this();
    for (std::size_t i = 0; i < socks_.size(); ++i) {
      VTRY_ASSIGN(auto w, util::DefaultFdPoller().Watch(socks_[i]->fd(), q_, [weak, i] {
        if (auto e = weak.lock()) e->ReadSome(i);
      }));
      VTRY(w->Arm());
      watches_.push_back(std::move(w));
    }
    return {};
  }

  util::Result<std::unique_ptr<Registration>> Register(const ServiceInstance& inst) override {
    auto r = std::make_unique<RegState>();
    r->inst = inst;
    r->instance = Join(inst.instance, inst.service + "." + inst.domain);
    r->service = Join(inst.service, inst.domain);
    r->host = Join(inst.host, inst.domain);
    r->enumeration = Join("_services._dns-sd._udp", inst.domain);
    // Refuse what could never go on the wire now rather than at every announcement.
    Message probe;
    probe.answers = r->All(false);
    probe.answers.push_back(r->Enum(kOtherTTL));
    if (auto enc = EncodeMessage(probe); !enc) return enc.error();
    const uint64_t id = next_id_.fetch_add(1);
    r->id = id;
    auto self = shared_from_this();
    q_->Post([self, r = std::move(r)]() mutable {
      RegState& s = *r;
      self->regs_[s.id] = std::move(r);
      self->Announce(s.id);
    });
    return std::unique_ptr<Registration>(std::make_unique<RegHandle>(self, id));
  }

  void Browse(const util::ContextPtr& ctx, const std::string& service, const std::string& domain,
              std::shared_ptr<EntryQueue> out, std::function<void(util::Status)> done) override {
    auto b = std::make_unique<BrowseState>();
    b->id = next_id_.fetch_add(1);
    b->service = Join(service, domain);
    b->service_text = service;
    b->domain = domain;
    b->out = std::move(out);
    b->done = std::move(done);
    const uint64_t id = b->id;
    std::weak_ptr<Engine> weak = weak_from_this();
    auto self = shared_from_this();
    q_->Post([self, b = std::move(b)]() mutable {
      const uint64_t id = b->id;
      std::weak_ptr<Engine> weak = self;
      b->timer = util::Timer(self->timers_, self->q_, [weak, id] {
        if (auto e = weak.lock()) e->QueryAgain(id);
      });
      self->browsers_[id] = std::move(b);
      self->QueryAgain(id);
    });
    if (ctx) {
      auto h = ctx->AfterDone([weak, id, q = q_] {
        q->Post([weak, id] {
          if (auto e = weak.lock()) e->StopBrowse(id);
        });
      });
      // The browse state keeps the registration; it is torn down with it.
      q_->Post([weak, id, h = std::make_shared<util::AfterDoneHandle>(std::move(h))]() mutable {
        auto e = weak.lock();
        if (!e) return;
        if (auto it = e->browsers_.find(id); it != e->browsers_.end()) it->second->on_ctx_done = std::move(*h);
      });
    }
  }

  // Withdraws a registration from the caller's thread, waiting for the goodbye.
  void Unregister(uint64_t id) {
    auto self = shared_from_this();
    std::promise<void> sent;
    auto fut = sent.get_future();
    if (!q_->Post([self, id, &sent] {
          self->Goodbye(id);
          sent.set_value();
        })) {
      return;  // the executor is gone: nothing runs that could send
    }
    fut.wait();
  }

 private:
  void SendAll(const Message& m) {
    auto wire = EncodeMessage(m);
    if (!wire) {
      Log().Debugf("failed to encode message: {}", wire.error().Message());
      return;
    }
    const auto now = timers_.clock().Now();
    for (auto& s : socks_) {
      for (int link : s->links()) {
        s->SendGroup(link, *wire);
        if (m.response()) {
          for (const auto& r : m.answers) lastMulticast_[{s->af(), link, RecordKey(r)}] = now;
        }
      }
    }
  }

  // Drops the answers multicast on this interface less than a second ago, and notes
  // the others as multicast now.
  void PaceMulticast(const McastSocket& s, int link, std::vector<Record>& answers) {
    const auto now = timers_.clock().Now();
    std::erase_if(answers, [&](const Record& r) {
      auto [it, fresh] = lastMulticast_.try_emplace({s.af(), link, RecordKey(r)}, now);
      if (fresh) return false;
      if (now - it->second < kMinMulticastGap) return true;
      it->second = now;
      return false;
    });
  }

  void Announce(uint64_t id) {
    auto it = regs_.find(id);
    if (it == regs_.end()) return;
    RegState& r = *it->second;
    // The next one is armed before this one goes out: whoever sees it and moves the
    // clock on finds the timer armed.
    if (++r.announced < kAnnouncements) {
      std::weak_ptr<Engine> weak = weak_from_this();
      r.timer = util::Timer(timers_, q_, [weak, id] {
        if (auto e = weak.lock()) e->Announce(id);
      });
      r.timer.ResetAfter(kAnnounceGap);
    }
    Message m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    m.answers = r.All(false);
    SendAll(m);
  }

  void Goodbye(uint64_t id) {
    auto it = regs_.find(id);
    if (it == regs_.end()) return;
    Message m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    m.answers = it->second->All(true);
    SendAll(m);
    regs_.erase(it);
  }

  void QueryAgain(uint64_t id) {
    auto it = browsers_.find(id);
    if (it == browsers_.end()) return;
    BrowseState& b = *it->second;
    // From the deadline that fired, not from when this job ran: a busy queue does not
    // stretch the intervals.
    const auto now = timers_.clock().Now();
    b.next_query = std::max(b.next_query.value_or(now) + b.interval, now);
    b.timer.Reset(*b.next_query);
    b.interval = std::min<util::Duration>(b.interval * 2, kMaxQueryInterval);
    Message m;
    m.questions.push_back(Question{b.service, RRType::PTR, false});
    SendAll(m);
  }

  void StopBrowse(uint64_t id) {
    auto it = browsers_.find(id);
    if (it == browsers_.end()) return;
    auto b = std::move(it->second);
    browsers_.erase(it);
    EndBrowse(*b, {});
  }

  static void EndBrowse(BrowseState& b, util::Status why) {
    // Gone before `done` runs: whoever waits for it may then drop the timer service.
    b.timer = util::Timer();
    b.on_ctx_done = util::AfterDoneHandle();
    b.out->Close();
    if (b.done) std::exchange(b.done, nullptr)(std::move(why));
  }

  void ReadSome(std::size_t i) {
    McastSocket& s = *socks_[i];
    for (int n = 0; n < kReadBatch; ++n) {
      auto r = s.Receive(buf_);
      if (!r) {
        if (i < watches_.size()) (void)watches_[i]->Arm();
        return;
      }
      if (r->size > 0) Handle(s, std::span<const uint8_t>(buf_.data(), r->size), *r);
    }
    std::weak_ptr<Engine> weak = weak_from_this();
    q_->Post([weak, i] {
      if (auto e = weak.lock()) e->ReadSome(i);
    });
  }

  void Handle(McastSocket& s, std::span<const uint8_t> wire, const Received& from) {
    // A unicast datagram from off the link is nobody on it: answering would tell a
    // stranger the node's addresses, and learning from it would let one inject peers.
    if (!s.FromLink(from)) {
      Log().Debugf("dropping a message from off the link");
      return;
    }
    auto m = DecodeMessage(wire);
    if (!m) {
      Log().Debugf("dropping a malformed message: {}", m.error().Message());
      return;
    }
    // RFC 6762 section 18: other opcodes and response codes are silently ignored.
    if ((m->flags & kOpcodeMask) != 0 || (m->flags & kRcodeMask) != 0) return;
    if (m->response()) {
      for (auto& [id, b] : browsers_) Learn(*b, *m);
    } else if (!regs_.empty()) {
      Answer(s, *m, from);
    }
  }

  void Answer(McastSocket& s, const Message& q, const Received& from) {
    std::vector<Record> answers, extra;
    auto add = [&](std::vector<Record>& to, Record r) {
      for (const auto& ka : q.answers) {
        // Known-answer suppression (RFC 6762 section 7.1).
        if (SameData(ka, r) && ka.ttl >= r.ttl / 2) return;
      }
      for (const auto* v : {&answers, &extra}) {
        for (const auto& have : *v) {
          if (SameData(have, r)) return;
        }
      }
      to.push_back(std::move(r));
    };
    for (const auto& qu : q.questions) {
      for (const auto& [id, rp] : regs_) {
        const RegState& r = *rp;
        if (SameName(qu.name, r.service) && Wants(qu, RRType::PTR)) {
          add(answers, r.Ptr(kOtherTTL));
          add(extra, r.Srv(kHostTTL));
          add(extra, r.Txt(kOtherTTL));
          for (auto& a : r.Addrs(kHostTTL)) add(extra, std::move(a));
        } else if (SameName(qu.name, r.enumeration) && Wants(qu, RRType::PTR)) {
          add(answers, r.Enum(kOtherTTL));
        } else if (SameName(qu.name, r.instance)) {
          if (Wants(qu, RRType::SRV)) {
            add(answers, r.Srv(kHostTTL));
            for (auto& a : r.Addrs(kHostTTL)) add(extra, std::move(a));
          }
          if (Wants(qu, RRType::TXT)) add(answers, r.Txt(kOtherTTL));
        } else if (SameName(qu.name, r.host)) {
          if (Wants(qu, RRType::A)) {
            for (auto& a : r.Addrs(kHostTTL, RRType::A)) add(answers, std::move(a));
          }
          if (Wants(qu, RRType::AAAA)) {
            for (auto& a : r.Addrs(kHostTTL, RRType::AAAA)) add(answers, std::move(a));
          }
        }
      }
    }
    const bool legacy = from.from_port != opts_.port;
    const auto& links = s.links();
    const bool to_group = !legacy && std::find(links.begin(), links.end(), from.ifindex) != links.end();
    if (to_group) PaceMulticast(s, from.ifindex, answers);
    if (answers.empty()) return;
    Message m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    if (legacy) {
      // RFC 6762 section 6.7: echo the id and questions, short lifetimes, no
      // cache-flush bits, straight back to the asker.
      m.id = q.id;
      m.questions = q.questions;
      for (auto* v : {&answers, &extra}) {
        for (auto& r : *v) {
          r.ttl = std::min(r.ttl, kLegacyTTL);
          r.cache_flush = false;
        }
      }
    }
    m.answers = std::move(answers);
    m.additionals = std::move(extra);
    auto wire = EncodeMessage(m);
    if (!wire) return;
    if (to_group) {
      s.SendGroup(from.ifindex, *wire);
    } else {
      s.SendTo(from.from, *wire);
    }
  }

  void Learn(BrowseState& b, const Message& m) {
    std::vector<const Record*> all;
    for (const auto* v : {&m.answers, &m.additionals}) {
      for (const auto& r : *v) all.push_back(&r);
    }
    std::vector<Name> seen;
    auto once = [&](const Name& n) {
      for (const auto& s : seen) {
        if (SameName(s, n)) return false;
      }
      seen.push_back(n);
      return true;
    };
    for (const Record* r : all) {
      if (r->ttl == 0) continue;  // a goodbye
      const Name* inst = nullptr;
      if (r->type == RRType::PTR && SameName(r->name, b.service)) {
        inst = &r->ptr;
      } else if (r->type == RRType::TXT && IsPending(b, r->name)) {
        inst = &r->name;
      }
      if (!inst || !IsChildOf(*inst, b.service) || !once(*inst)) continue;
      Deliver(b, *inst, all);
    }
  }

  // False for a report that repeats one made less than kReportAgainAfter ago.
  bool Fresh(BrowseState& b, const Name& inst, const std::vector<std::string>& txt) {
    const auto now = timers_.clock().Now();
    std::string key = NameText(inst);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = b.recent.find(key); it != b.recent.end()) {
      if (it->second.first == txt && now - it->second.second < kReportAgainAfter) return false;
    }
    if (b.recent.size() >= kMaxRecent) {
      std::erase_if(b.recent, [&](const auto& kv) { return now - kv.second.second >= kReportAgainAfter; });
      if (b.recent.size() >= kMaxRecent) b.recent.clear();
    }
    b.recent[key] = {txt, now};
    return true;
  }

  bool IsPending(const BrowseState& b, const Name& n) const {
    return std::any_of(b.pending.begin(), b.pending.end(), [&](const Name& p) { return SameName(p, n); });
  }

  void Deliver(BrowseState& b, const Name& inst, const std::vector<const Record*>& all) {
    ServiceEntry e;
    e.instance = inst.front();
    e.service = b.service_text;
    e.domain = b.domain;
    bool have_txt = false;
    Name target;
    for (const Record* r : all) {
      if (r->ttl == 0 || !SameName(r->name, inst)) continue;
      if (r->type == RRType::TXT) {
        have_txt = true;
        e.txt.insert(e.txt.end(), r->txt.begin(), r->txt.end());
      } else if (r->type == RRType::SRV) {
        target = r->srv.target;
        e.port = r->srv.port;
      }
    }
    if (!have_txt) {
      // An answer without the TXT record: ask for it, and report the instance when it comes.
      if (!IsPending(b, inst) && b.pending.size() < kMaxPending) {
        b.pending.push_back(inst);
        Message q;
        q.questions.push_back(Question{inst, RRType::TXT, false});
        q.questions.push_back(Question{inst, RRType::SRV, false});
        SendAll(q);
      }
      return;
    }
    std::erase_if(b.pending, [&](const Name& p) { return SameName(p, inst); });
    if (!target.empty()) {
      e.host = NameText(target);
      for (const Record* r : all) {
        if (r->ttl > 0 && (r->type == RRType::A || r->type == RRType::AAAA) && SameName(r->name, target) &&
            r->ip.valid()) {
          e.addrs.push_back(r->ip);
        }
      }
    }
    if (!Fresh(b, inst, e.txt)) return;
    const std::string name = e.instance;
    if (!b.out->TrySend(std::move(e)) && !b.out->Closed()) {
      Log().Debugf("found-entry queue full, dropping {}", name);
    }
  }

  const ZeroconfOptions opts_;
  util::TimerService& timers_;
  std::shared_ptr<util::SerialQueue> q_;
  std::atomic<uint64_t> next_id_{1};
  std::vector<std::unique_ptr<McastSocket>> socks_;
  std::vector<std::unique_ptr<util::FdWatch>> watches_;
  // On q_ only:
  std::vector<uint8_t> buf_;
  std::map<uint64_t, std::unique_ptr<RegState>> regs_;
  std::map<uint64_t, std::unique_ptr<BrowseState>> browsers_;
  // When each of our records was last multicast, by family, interface and record.
  std::map<std::tuple<int, int, std::string>, util::MonoTime> lastMulticast_;
};

void RegHandle::Shutdown() {
  if (auto e = std::exchange(engine_, nullptr)) e->Unregister(id_);
}

}  // namespace

util::Result<std::shared_ptr<Responder>> NewZeroconf(ZeroconfOptions options) {
  auto e = std::make_shared<Engine>(std::move(options));
  VTRY(e->Open());
  VTRY(e->Watch());
  return std::shared_ptr<Responder>(std::move(e));
}

}  // namespace p2p::mdns
