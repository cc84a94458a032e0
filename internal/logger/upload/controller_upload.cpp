// The controller upload: the hook offers records to a bounded queue; one sender task
// posts them one at a time while the daemon is connected to the controller, through
// the control plane's HTTP clients (no request leaves while the control plane is down).
#include <ctime>
#include <mutex>

#include "internal/logger/upload/controller_upload.h"
#include "internal/logger/shared_slot.h"
#include "util/chan.h"
#include "util/context.h"
#include "util/go.h"
#include "util/time_text.h"
#include "util/wait_group.h"
#include "internal/network/web/api2struct.h"
#include "model/codec.h"
#include "model/controller_flags.h"

namespace vantle::logger::upload {
namespace {

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the local
// offset ("Z" when it is zero).
std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  return util::FormatLocalTime(t, 'T', true);
}

class UploadQueue {
 public:
  static UploadQueue& Get() {
    // Never destroyed: the sender task lives as long as the process.
    static auto* q = new UploadQueue;
    return *q;
  }

  void Offer(LogEntery e) {
    std::call_once(started_, [this] {
      util::Go(util::Background(), wg_, "Exiting log sender",
               [this](const util::ContextPtr& ctx) { Run(ctx); });
    });
    if (!queue_.TrySend(std::move(e))) dropped_.fetch_add(1, std::memory_order_relaxed);
  }

  void SetPoster(UploadPoster p) {
    poster_.store(p ? std::make_shared<const UploadPoster>(std::move(p)) : nullptr);
  }
  void SetProbe(ConnectedProbe p) {
    probe_.store(p ? std::make_shared<const ConnectedProbe>(std::move(p)) : nullptr);
  }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  UploadQueue() {
    SetProbe([] { return model::controller::IsConnectedController.load() != 0; });
    SetPoster([](const std::string& url, const std::string& body, std::chrono::seconds timeout) {
      (void)util::detail::API2Body("POST", url, body, timeout);
    });
  }

  void Run(const util::ContextPtr& ctx) {
    const std::string url = fmt::format(kUploadURLFormat, kControllerAddress, kControllerPort);
    for (;;) {
      auto next = queue_.Recv(ctx);
      if (!next) return;
      auto probe = probe_.load();
      if (!probe || !(*probe)()) continue;  // not connected: dropped, not kept
      auto poster = poster_.load();
      if (!poster) continue;
      std::string body = EncodeLogUpload(*next);
      if (body.empty()) continue;
      (*poster)(url, body, kUploadTimeout);
    }
  }

  std::once_flag started_;
  util::WaitGroup wg_;
  util::Chan<LogEntery> queue_{kUploadQueueSize};
  std::atomic<uint64_t> dropped_{0};
  detail::SharedSlot<const UploadPoster> poster_;
  detail::SharedSlot<const ConnectedProbe> probe_;
};

}  // namespace

std::string EncodeLogUpload(const LogEntery& e) {
  model::codec::Writer w;
  w.BeginArray();
  w.BeginObject();
  w.Key("level");
  w.Uint(e.Level);
  w.Key("message");
  w.String(e.Message);
  w.Key("program");
  w.String(e.Program);
  w.Key("function");
  w.String(e.Function);
  w.Key("createdAt");
  w.String(RFC3339Nano(e.CreatedAt));
  w.EndObject();
  w.EndArray();
  return w.Take();
}

std::vector<Level> ControllerHook::Levels() const {
  return {Level::Panic, Level::Fatal, Level::Error, Level::Warning, Level::Info};
}

util::Status ControllerHook::Fire(const EntryData& e) {
  LogEntery rec;
  rec.Level = static_cast<uint32_t>(e.level);
  rec.Message = std::string(e.message);
  rec.CreatedAt = std::chrono::system_clock::now();
  for (const auto& f : e.fields) {
    if (f.key == "Program") {
      if (f.text) rec.Program = f.value;
    } else if (f.key == "Function") {
      if (f.text) rec.Function = f.value;
    } else {
      rec.Message += fmt::format(", {}: {}", f.key, f.value);
    }
  }
  UploadQueue::Get().Offer(std::move(rec));
  return {};
}

void InstallControllerHook() {
  static std::once_flag once;
  std::call_once(once, [] { AddDaemonHook(std::make_shared<ControllerHook>()); });
}

void SetUploadPoster(UploadPoster p) { UploadQueue::Get().SetPoster(std::move(p)); }
void SetConnectedProbe(ConnectedProbe p) { UploadQueue::Get().SetProbe(std::move(p)); }
uint64_t DroppedUploads() { return UploadQueue::Get().dropped(); }

}  // namespace vantle::logger::upload
