// The qlog writer: the header record, then queued events, each as one JSON text
// sequence record (0x1E, compact JSON, 0x0A), on a thread of its own.
//
// RecordEvent is called by one recording task and waits while 50 events are queued.
// After the first write error later events are taken and dropped. Close drains the
// queue, joins the thread, closes the output (also after a write error) and logs the
// first error once. Internal to quic_qlog; tests use it directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "util/chan.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/qlog/json_writer.h"
#include "quic/qlog/qlog.h"

namespace quic::qlog {

enum class Category : uint8_t { Connectivity, Transport, Security, Recovery };

// One event record: immutable once queued, read only by the writer thread.
class EventDetails {
 public:
  virtual ~EventDetails() = default;
  virtual Category category() const = 0;
  virtual std::string_view Name() const = 0;
  // Writes the members of "data" into the open object.
  virtual void Encode(JSONWriter& w) const = 0;
};

struct Trace {
  protocol::Perspective VantagePoint = protocol::Perspective::Client;
  protocol::ConnectionID ODCID;  // also the group id
  std::chrono::system_clock::time_point ReferenceWall;
  std::chrono::steady_clock::time_point ReferenceMono;
};

// The code version written in the header: the build's, else "(devel)".
std::string_view CodeVersion();
// The header record's JSON text (without separator and line feed).
std::string EncodeHeader(const Trace& t);
// One event record's JSON text.
std::string EncodeEvent(int64_t relativeNs, const EventDetails& d);

class Writer {
 public:
  static constexpr size_t kQueueSize = 50;

  Writer(std::unique_ptr<Output> out, Trace tr);
  ~Writer();  // Close()
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts the writer thread (once).
  void Run();
  // Queues the event at time t; waits while the queue is full. Dropped after Close.
  void RecordEvent(std::chrono::steady_clock::time_point t, std::shared_ptr<const EventDetails> d);
  // Idempotent; see the file comment.
  void Close();

  const Trace& trace() const { return tr_; }

 private:
  struct Event {
    int64_t RelativeTime = 0;
    std::shared_ptr<const EventDetails> Details;
  };
  void Loop();
  vantle::util::Status WriteBytes(std::string_view s);

  std::unique_ptr<Output> w_;
  Trace tr_;
  vantle::util::Chan<Event> events_{kQueueSize};
  vantle::util::Error encodeErr_;
  std::thread thread_;
  bool closed_ = false;
};

}  // namespace quic::qlog
