// The controller's leave order on "/controlplane/v1/leave".
//
// The stream is read on readiness (no thread waits on a silent controller) up to one
// byte past kLeaveMessageMax, for kLeaveReadTimeout at most; the deadline ends the
// read as a read error does, so what came before it counts. The order then runs on a
// thread of its own, outside the plane's wait group: it disables the very plane whose
// node delivered the stream, and that disable waits for the plane's tasks.
#include <array>
#include <thread>

#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/report/report.h"
#include "internal/database/conn.h"
#include "internal/database/controller_tables.h"
#include "internal/database/database.h"
#include "internal/database/dataplane_tables.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/logger/logger.h"
#include "model/controller_flags.h"
#include "util/executor.h"

namespace vantle::controlplane {
namespace {

logger::Entry leaveLog() { return logger::With({{"module", "controlplane"}, {"fn", "leave_handler"}}); }

util::WaitGroup& leaveOrders() {
  static auto* wg = new util::WaitGroup;
  return *wg;
}

// One leave stream: gathers its bytes, then decides once.
class LeaveReader : public std::enable_shared_from_this<LeaveReader> {
 public:
  LeaveReader(ControlPlanePtr cp, std::shared_ptr<p2p::network::Stream> s) : cp_(std::move(cp)), s_(std::move(s)) {}

  void Start() {
    queue_ = util::SerialQueue::Create(util::DefaultExecutor(), "controlplane leave");
    std::weak_ptr<LeaveReader> weak = weak_from_this();
    const auto env = CurrentEnvironment();
    deadline_ = util::Timer(*env.timers, queue_, [weak] {
      if (auto r = weak.lock()) r->finish(false);
    });
    deadline_.ResetAfter(kLeaveReadTimeout);
    // A plane that ends meanwhile takes its streams with it.
    std::weak_ptr<util::SerialQueue> wq = queue_;
    done_ = cp_->Ctx->AfterDone([weak, wq] {
      if (auto q = wq.lock()) q->Post([weak] {
          if (auto r = weak.lock()) r->abandon();
        });
    });
    queue_->Post([self = shared_from_this()] { self->onReadable(); });
  }

  // For a stream that cannot be read on readiness: the node's handler thread reads it.
  void RunBlocking() {
    (void)s_->SetReadDeadline(CurrentEnvironment().clock->Now() + kLeaveReadTimeout);
    for (;;) {
      auto r = s_->Read(room());
      got_ += r.N;
      if (got_ > kLeaveMessageMax) return finish(true);
      if (r.Err) {
        if (!util::Is(r.Err, p2p::manet::ErrEOF)) readError(r.Err);
        return finish(false);
      }
    }
  }

 private:
  std::span<uint8_t> room() { return std::span<uint8_t>(buf_).subspan(got_); }

  void onReadable() {
    if (ended_) return;
    for (;;) {
      auto r = s_->TryRead(room());
      got_ += r.N;
      if (got_ > kLeaveMessageMax) return finish(true);
      if (r.Err) {
        if (!util::Is(r.Err, p2p::manet::ErrEOF)) readError(r.Err);
        return finish(false);
      }
      if (r.N == 0) break;
    }
    s_->NotifyReadable(*queue_, [self = shared_from_this()] { self->onReadable(); });
  }

  void readError(const util::Error& err) {
    leaveLog().WithError(err).Debug("Failed to read leave message from stream");
  }

  void abandon() {
    if (ended_) return;
    ended_ = true;
    deadline_.Stop();
    (void)s_->Reset();
    s_.reset();
  }

  void finish(bool tooLong) {
    if (ended_) return;
    ended_ = true;
    deadline_.Stop();
    if (tooLong) {
      (void)s_->Reset();
      s_.reset();
      return;
    }
    const bool order = std::string_view(reinterpret_cast<const char*>(buf_.data()), got_) == kLeaveMessage;
    // Counted before the controller can see the stream end, so that a wait for the
    // orders begun so far includes this one.
    if (order) leaveOrders().Add(1);
    (void)s_->Close();
    s_.reset();  // drops a pending readiness registration with the stream
    if (!order) return;
    leaveLog().Info("Received leave request from controller");
    std::thread([] {
      RunLeaveOrder();
      leaveOrders().Done();
    }).detach();
  }

  const ControlPlanePtr cp_;
  std::shared_ptr<p2p::network::Stream> s_;
  std::shared_ptr<util::SerialQueue> queue_;
  util::Timer deadline_;
  util::AfterDoneHandle done_;
  std::array<uint8_t, kLeaveMessageMax + 1> buf_{};
  std::size_t got_ = 0;
  bool ended_ = false;
};

}  // namespace

void ControlPlane::leaveHandler(std::shared_ptr<p2p::network::Stream> s) {
  const auto conn = s->Conn();
  if (!conn || conn->RemotePeer() != ControllerID) {
    (void)s->Reset();
    return;
  }
  auto reader = std::make_shared<LeaveReader>(shared_from_this(), s);
  if (s->ReadsOnReadiness()) {
    reader->Start();
  } else {
    reader->RunBlocking();
  }
}

std::span<const database::TableMeta* const> LeaveTables() {
  namespace cp = database::controller;
  namespace dp = database::dataplane;
  static const std::array<const database::TableMeta*, 20> kTables{
      &cp::CfgDB::Schema(),
      &cp::PeerCfgDB::Schema(),
      &cp::SecureOptionDB::Schema(),
      &cp::RelayAddrsDB::Schema(),
      &dp::DeviceInfoDB::Schema(),
      &dp::ExitNodeModeDB::Schema(),
      &dp::LANSubnetDB::Schema(),
      &dp::LANSubnetSharingDB::Schema(),
      &dp::ExitNodeDB::Schema(),
      &dp::RouteSubnetDB::Schema(),
      &dp::RouteToExitDB::Schema(),
      &dp::TunnelModeDB::Schema(),
      &dp::PendingTaskDB::Schema(),
      &dp::CfgDB::Schema(),
      &dp::PeerCfgDB::Schema(),
      &dp::SecureOptionDB::Schema(),
      &dp::RelayAddrsDB::Schema(),
      &dp::RouteSubnetToExitDB::Schema(),
      &dp::DailyTrafficDB::Schema(),
      &dp::DailyTrafficHistoryDB::Schema(),
  };
  return kTables;
}

void RunLeaveOrder() {
  const auto env = CurrentEnvironment();
  {
    std::thread dataPlaneOff([&env] { (void)env.dataPlaneStatus("disable"); });
    SetStatus("disable");
    dataPlaneOff.join();
  }
  report::ResetCachedState();
  if (auto db = database::Database()) {
    // A table that cannot be dropped stays; the others still go.
    for (const database::TableMeta* t : LeaveTables()) {
      (void)db->WithConn([t](database::Conn& c) { return database::DropTable(c, *t); });
    }
  }
  database::ResetMigrateCache();
  SetStatus("enable");
  (void)env.dataPlaneStatus("enable");
  if (const auto dp = env.currentDataPlane()) {
    std::vector<std::string> peers;
    dp->LinkStatus.Range([&peers](const std::string& peer, const auto&) {
      peers.push_back(peer);
      return true;
    });
    for (const auto& p : peers) dp->LinkStatus.Delete(p);
  }
  dataplane::dataplane::OfferStatusUpdate();
  model::controller::IsConnectedController.store(0);
  model::controller::IsProvisioned.store(0);
  if (const auto hub = system::CurrentServiceStatusHub()) hub->Send("offline");
  leaveLog().Debug("Control Plane restarted after leave request");
}

void WaitLeaveOrders() { leaveOrders().Wait(); }

}  // namespace vantle::controlplane
