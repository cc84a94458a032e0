// The resource manager's trace: every change of a scope's accounting (and every
// refusal) becomes one event, handed to the trace's reporters (the metrics) and,
// when a path is set, written by a task of its own to a gzip file of JSON lines, one
// event per line, at most about a second after it was recorded.
//
// Thread safety: the hooks may be called from any thread, usually with the changed
// scope's lock held; the trace's lock is the innermost of the resource manager's
// locks. While a file is written the reporters run inside it, one event at a time in
// recording order; without a file they run on the hook's thread, concurrently across
// scopes, so a reporter must be safe from many threads. A scope's stream and
// connection events come in order (its lock is held); its memory events may cross
// (memory is counted without a lock), each with the values its own change made. They must neither block nor call back into the trace. The file
// work happens on the writer's own thread, never in a hook.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "util/wait_group.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/p2p/host/resource-manager/limit.h"

namespace p2p::rcmgr {

enum class TraceEvtTyp : uint8_t {
  Start,
  CreateScope,
  DestroyScope,
  ReserveMemory,
  BlockReserveMemory,
  ReleaseMemory,
  AddStream,
  BlockAddStream,
  RemoveStream,
  AddConn,
  BlockAddConn,
  RemoveConn,
};
// "start", "create_scope", ..., "remove_conn".
std::string_view String(TraceEvtTyp t);

// The kind of scope a name names, and its parts, for the trace's JSON form. A span
// ("<owner>.span-<n>") is classified by its owner's name and carries its number.
struct scopeClass {
  std::string_view name;
  // {"Class":"conn","Conn":"3","Span":"2"} and the like; "unrecognized scope: <name>"
  // for a name of no class.
  vantle::util::Result<std::string> MarshalJSON() const;
};

// The limit an event carries: none, a scope's limit, or the manager's limiter (which
// writes as an empty object).
using TraceLimit = std::variant<std::monostate, std::shared_ptr<const Limit>, std::shared_ptr<const Limiter>>;

// One event. While reporters run, Name (and Scope) view the scope's own name.
struct TraceEvt {
  std::optional<vantle::util::WallTime> Time;  // taken only while a file is written
  TraceEvtTyp Type = TraceEvtTyp::Start;
  std::optional<scopeClass> Scope;  // whenever Name is not empty
  std::string_view Name;
  TraceLimit Limit;
  uint8_t Priority = 0;
  int64_t Delta = 0;  // memory bytes, or descriptors for connection events
  int64_t DeltaIn = 0;
  int64_t DeltaOut = 0;
  int64_t Memory = 0;
  int64_t StreamsIn = 0;
  int64_t StreamsOut = 0;
  int64_t ConnsIn = 0;
  int64_t ConnsOut = 0;
  int64_t FD = 0;

  // One JSON line's object: keys in field order, each zero or absent field left out,
  // '<', '>' and '&' written as \u003c, \u003e and \u0026.
  vantle::util::Result<std::string> MarshalJSON() const;
};

class gzipFile;

class TraceReporter {
 public:
  virtual ~TraceReporter() = default;
  virtual void ConsumeEvent(const TraceEvt& evt) = 0;
  // True for the stats reporter, which scopes give their memory changes directly
  // (stats_reporter.h): it is then not handed their memory events.
  virtual bool TakesMemoryDirectly() const { return false; }
};

class trace {
 public:
  // An empty path: reporters only, no file.
  explicit trace(std::string path = {});
  ~trace();  // closes
  trace(const trace&) = delete;
  trace& operator=(const trace&) = delete;

  // Before Start only.
  void AddReporter(std::shared_ptr<TraceReporter> r);
  const std::vector<std::shared_ptr<TraceReporter>>& Reporters() const { return reporters; }

  // Opens the file (0644, truncated; a link or a missing directory is logged and the
  // trace then runs without a file) and starts its writer; records "start".
  vantle::util::Status Start(std::shared_ptr<const Limiter> limiter);
  // Ends the trace: later events are dropped; returns once the writer has written
  // what was recorded and closed the file. A second call returns at once.
  vantle::util::Status Close();

  // Nobody takes events: no reporter and no file. The hooks then build none, and a
  // caller may skip them (and the arguments it would gather) on this one test.
  bool Quiet() const { return reporters.empty() && !writing.load(std::memory_order_relaxed); }
  // A reporter takes memory changes directly (see TraceReporter), and the trace is
  // open.
  bool MemoryDirect() const { return MemoryMode() & kMemoryDirect; }
  // Nobody but such a reporter takes memory events.
  bool QuietForMemory() const { return !(MemoryMode() & kMemoryEvents); }
  // Both of the above in one load, for the scopes' memory changes: kMemoryDirect,
  // kMemoryEvents, both or neither.
  static constexpr uint8_t kMemoryDirect = 1, kMemoryEvents = 2;
  uint8_t MemoryMode() const { return memoryMode.load(std::memory_order_relaxed); }

  // The hooks of the accounting. Inbound is inbound; every other direction counts as
  // outbound. A memory hook with `direct` set leaves out the reporters that took the
  // change directly.
  void CreateScope(std::string_view scope, std::shared_ptr<const Limit> limit);
  void DestroyScope(std::string_view scope);
  void ReserveMemory(std::string_view scope, uint8_t prio, int64_t size, int64_t mem, bool direct = false);
  void BlockReserveMemory(std::string_view scope, uint8_t prio, int64_t size, int64_t mem);
  void ReleaseMemory(std::string_view scope, int64_t size, int64_t mem, bool direct = false);
  void AddStream(std::string_view scope, network::Direction dir, int64_t nstreamsIn, int64_t nstreamsOut);
  void BlockAddStream(std::string_view scope, network::Direction dir, int64_t nstreamsIn, int64_t nstreamsOut);
  void RemoveStream(std::string_view scope, network::Direction dir, int64_t nstreamsIn, int64_t nstreamsOut);
  void AddStreams(std::string_view scope, int64_t deltaIn, int64_t deltaOut, int64_t nstreamsIn, int64_t nstreamsOut);
  void BlockAddStreams(std::string_view scope, int64_t deltaIn, int64_t deltaOut, int64_t nstreamsIn,
                       int64_t nstreamsOut);
  void RemoveStreams(std::string_view scope, int64_t deltaIn, int64_t deltaOut, int64_t nstreamsIn,
                     int64_t nstreamsOut);
  void AddConn(std::string_view scope, network::Direction dir, bool usefd, int64_t nconnsIn, int64_t nconnsOut,
               int64_t nfd);
  void BlockAddConn(std::string_view scope, network::Direction dir, bool usefd, int64_t nconnsIn,
                    int64_t nconnsOut, int64_t nfd);
  void RemoveConn(std::string_view scope, network::Direction dir, bool usefd, int64_t nconnsIn, int64_t nconnsOut,
                  int64_t nfd);
  void AddConns(std::string_view scope, int64_t deltaIn, int64_t deltaOut, int64_t deltafd, int64_t nconnsIn,
                int64_t nconnsOut, int64_t nfd);
  void BlockAddConns(std::string_view scope, int64_t deltaIn, int64_t deltaOut, int64_t deltafd, int64_t nconnsIn,
                     int64_t nconnsOut, int64_t nfd);
  void RemoveConns(std::string_view scope, int64_t deltaIn, int64_t deltaOut, int64_t deltafd, int64_t nconnsIn,
                   int64_t nconnsOut, int64_t nfd);

 private:
  // An event kept for the writer, with its own copy of the scope's name.
  struct pendingEvt {
    TraceEvt evt;
    std::string name;
  };

  // Records `evt` (completing its time and scope); takes a reference so that the
  // record is built once, in the hook's frame.
  // With `direct`, the reporters that took a memory change directly are left out.
  void push(TraceEvt& evt, bool direct = false);
  void pushToFile(TraceEvt& evt, bool direct);  // push while a file is written
  void backgroundWriter(int fd);
  // Writes and flushes one pass; false (after logging) when the file failed.
  bool writePass(gzipFile& out, std::vector<pendingEvt>& events);
  void endFile();  // the file failed: reporters go on, nothing more is kept for it
  // memoryMode from the reporters, writing and done; after each of them changes.
  void refreshMemoryMode();

  const std::string path;
  vantle::util::ContextPtr ctx;
  vantle::util::CancelFunc cancel;
  vantle::util::WaitGroup wg;

  // Guards pendingWrites, and the reporter calls while a file is written (so that the
  // file holds the events in the order the reporters saw them). Without a file the
  // reporters run unlocked: each scope's lock already orders its own events.
  std::mutex mx;
  std::atomic<bool> done{false};     // set under mx
  std::atomic<bool> writing{false};  // a writer runs and its file is sound; set under mx
  std::vector<pendingEvt> pendingWrites;
  std::vector<std::shared_ptr<TraceReporter>> reporters;
  std::vector<std::shared_ptr<TraceReporter>> eventReporters;  // those not taking memory directly
  bool memoryDirect = false;                                    // one does
  std::atomic<uint8_t> memoryMode{0};
};

}  // namespace p2p::rcmgr
