// Fixtures shared by the stream tests: a recording connection (streamSender), a job
// target that records posted jobs, frame builders and real flow controllers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/job.h"
#include "util/timer_service.h"
#include "quic/internal/flowcontrol/flow_controller.h"
#include "quic/internal/qerr/errors.h"
#include "quic/streams/stream_errors.h"
#include "quic/streams/stream_interfaces.h"

namespace quic::testing {

using namespace std::chrono_literals;

// Bound for every wait of a test on another thread: a failing test ends, it does not hang.
inline constexpr auto kWaitLimit = 10s;

class RecordingSender final : public streamSender {
 public:
  void onHasConnectionData() override { record([&] { ++connectionData; }); }
  void onHasStreamControlFrame(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter> g) override {
    record([&] {
      controlFrameIDs.push_back(id);
      getters.push_back(std::move(g));
    });
  }
  void onHasStreamData(protocol::StreamID id, std::shared_ptr<sendStreamI> s) override {
    record([&] {
      streamDataIDs.push_back(id);
      dataStreams.push_back(std::move(s));
    });
  }
  void onStreamCompleted(protocol::StreamID id) override { record([&] { completed.push_back(id); }); }

  // Waits (bounded) until pred holds over this record; pred runs under the lock.
  bool waitFor(const std::function<bool(const RecordingSender&)>& pred) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kWaitLimit, [&] { return pred(*this); });
  }
  template <class F>
  auto read(F&& f) {
    std::lock_guard<std::mutex> lk(mu_);
    return f(*this);
  }

  int connectionData = 0;
  std::vector<protocol::StreamID> controlFrameIDs;
  std::vector<std::shared_ptr<streamControlFrameGetter>> getters;
  std::vector<protocol::StreamID> streamDataIDs;
  std::vector<std::shared_ptr<sendStreamI>> dataStreams;
  std::vector<protocol::StreamID> completed;

 private:
  template <class F>
  void record(F&& f) {
    std::lock_guard<std::mutex> lk(mu_);
    f();
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

// Keeps posted jobs until the test runs them.
class RecordingTarget final : public vantle::util::JobTarget {
 public:
  bool Post(vantle::util::Job job) override {
    std::lock_guard<std::mutex> lk(mu_);
    jobs_.push_back(std::move(job));
    return true;
  }
  size_t runAll() {
    std::vector<vantle::util::Job> jobs;
    {
      std::lock_guard<std::mutex> lk(mu_);
      jobs.swap(jobs_);
    }
    for (auto& j : jobs) j();
    return jobs.size();
  }

 private:
  std::mutex mu_;
  std::vector<vantle::util::Job> jobs_;
};

inline std::vector<uint8_t> pattern(size_t n, size_t from = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((from + i) * 31 + 7);
  return v;
}

inline wire::StreamFramePtr streamFrame(protocol::StreamID id, protocol::ByteCount offset, std::vector<uint8_t> data,
                                        bool fin = false) {
  wire::StreamFramePtr f = wire::NewStreamFrame();
  f->StreamID = id;
  f->Offset = offset;
  f->Data = std::move(data);
  f->Fin = fin;
  f->DataLenPresent = true;
  return f;
}

// Real flow controllers with large windows unless told otherwise.
struct FlowControllers {
  explicit FlowControllers(protocol::ByteCount connWindow = 1 << 24)
      : conn(flowcontrol::NewConnectionFlowController(connWindow, connWindow, nullptr, &rtt, {})) {
    conn->UpdateSendWindow(1 << 24);
  }
  std::shared_ptr<flowcontrol::StreamFlowController> stream(protocol::StreamID id,
                                                            protocol::ByteCount receiveWindow = 1 << 20,
                                                            protocol::ByteCount sendWindow = 1 << 20) {
    return flowcontrol::NewStreamFlowController(id, conn, receiveWindow, receiveWindow, sendWindow, &rtt, {});
  }
  utils::RTTStats rtt;
  std::shared_ptr<flowcontrol::connectionFlowControllerI> conn;
};

// Runs f on its own thread. The destructor joins it; when f has not finished by then
// (a test failed before releasing it), `unblock` runs first so the join cannot hang.
class Background {
 public:
  explicit Background(std::function<void()> f, std::function<void()> unblock = {})
      : unblock_(std::move(unblock)), t_([this, f = std::move(f)] {
          f();
          std::lock_guard<std::mutex> lk(mu_);
          done_ = true;
          cv_.notify_all();
        }) {}
  ~Background() {
    if (!done() && unblock_) unblock_();
    t_.join();
  }
  // Whether it finished within the wait limit.
  bool wait() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kWaitLimit, [&] { return done_; });
  }
  bool done() {
    std::lock_guard<std::mutex> lk(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::function<void()> unblock_;
  std::thread t_;
};

inline bool isStreamError(const vantle::util::Error& err, protocol::StreamID id, qerr::StreamErrorCode code,
                          bool remote) {
  return vantle::util::Is(err, NewStreamError(id, code, remote));
}

}  // namespace quic::testing
