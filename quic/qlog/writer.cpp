/*
 * Encodes trace events as JSON and writes them to an output from a background thread. RecordEvent
 * turns a time into an offset from the trace's monotonic reference and queues it; Loop writes the
 * header, then takes events off the queue and encodes them. Run has to be called for anything to
 * be written, since only Loop empties the queue. The first write error is kept in encodeErr_ until
 * Close has joined the thread and logs it.
 */
#include "quic/qlog/writer.h"

#include <utility>

#include "util/log_sink.h"

#ifndef VANTLE_QUIC_CODE_VERSION
#define VANTLE_QUIC_CODE_VERSION ""
#endif

namespace quic::qlog {
namespace {

constexpr char kRecordSeparator = 0x1e;

std::string_view CategoryText(Category c) {
  switch (c) {
    case Category::Connectivity: return "connectivity";
    case Category::Transport: return "transport";
    case Category::Security: return "security";
    case Category::Recovery: return "recovery";
  }
  return "unknown category";
}

std::string_view PerspectiveText(protocol::Perspective p) {
  switch (p) {
    case protocol::Perspective::Server: return "server";
    case protocol::Perspective::Client: return "client";
  }
  return "invalid perspective";
}

}  // namespace

std::string_view CodeVersion() {
  static constexpr std::string_view v = VANTLE_QUIC_CODE_VERSION;
  return v.empty() ? std::string_view("(devel)") : v;
}

std::string EncodeHeader(const Trace& t) {
  JSONWriter w;
  w.BeginObject();
  w.StringKey("qlog_format", "JSON-SEQ");
  w.StringKey("qlog_version", "0.3");
  w.StringKey("title", "corvane qlog");
  w.Key("configuration");
  w.BeginObject();
  w.StringKey("code_version", CodeVersion());
  w.EndObject();
  w.Key("trace");
  w.BeginObject();
  w.Key("vantage_point");
  w.BeginObject();
  w.StringKey("type", PerspectiveText(t.VantagePoint));
  w.EndObject();
  w.Key("common_fields");
  w.BeginObject();
  const std::string cid = t.ODCID.String();
  w.StringKey("ODCID", cid);
  w.StringKey("group_id", cid);
  // Passed as nanoseconds, the same unit EncodeEvent hands to MillisecondsKey for relative times.
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(t.ReferenceWall.time_since_epoch());
  w.MillisecondsKey("reference_time", sinceEpoch.count());
  w.StringKey("time_format", "relative");
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return std::move(w.buffer());
}

std::string EncodeEvent(int64_t relativeNs, const EventDetails& d) {
  JSONWriter w;
  w.BeginObject();
  w.MillisecondsKey("time", relativeNs);
  // The category comes first, then a colon: a Transport event whose Name() is "x" is named
  // "transport:x".
  std::string name(CategoryText(d.category()));
  name += ':';
  name += d.Name();
  w.StringKey("name", name);
  w.Key("data");
  w.BeginObject();
  d.Encode(w);
  w.EndObject();
  w.EndObject();
  return std::move(w.buffer());
}

Writer::Writer(std::unique_ptr<Output> out, Trace tr) : w_(std::move(out)), tr_(std::move(tr)) {}

Writer::~Writer() { Close(); }

void Writer::Run() {
  // Assigning to a std::thread that is still joinable would terminate the process, and after Close
  // the queue takes no more events.
  if (thread_.joinable() || closed_) return;
  thread_ = std::thread([this] { Loop(); });
}

void Writer::RecordEvent(std::chrono::steady_clock::time_point t, std::shared_ptr<const EventDetails> d) {
  // The steady clock keeps offsets unaffected by wall clock changes. An event 1.5 ms after
  // ReferenceMono gets 1500000; one before it gets a negative offset.
  const int64_t rel = std::chrono::duration_cast<std::chrono::nanoseconds>(t - tr_.ReferenceMono).count();
  // Fails only after Close; such an event is a caller error and is dropped.
  (void)events_.Send(Event{rel, std::move(d)});
}

vantle::util::Status Writer::WriteBytes(std::string_view s) {
  return w_->Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

void Writer::Loop() {
  std::string header;
  header.push_back(kRecordSeparator);
  header += EncodeHeader(tr_);
  header.push_back('\n');
  // A failed header sets encodeErr_ too, so the loop below then writes no events after it.
  if (auto st = WriteBytes(header); !st.ok()) encodeErr_ = st.error();

  while (auto ev = events_.Recv()) {
    if (encodeErr_) continue;  // drain so that recording never stalls
    const std::string text = EncodeEvent(ev->RelativeTime, *ev->Details);
    // The separator is a single char without a terminating zero, so its view needs the explicit
    // length 1.
    for (std::string_view part : {std::string_view(&kRecordSeparator, 1), std::string_view(text),
                                  std::string_view("\n")}) {
      if (auto st = WriteBytes(part); !st.ok()) {
        encodeErr_ = st.error();
        // Leaves only the loop over the parts; the outer loop goes on receiving.
        break;
      }
    }
  }
}

void Writer::Close() {
  if (closed_) return;
  closed_ = true;
  events_.Close();
  // The queue must be closed first, or Loop would keep waiting in Recv and this join would not
  // return. After the join encodeErr_ can be read without a lock, and no write can overlap
  // w_->Close().
  if (thread_.joinable()) thread_.join();
  // The output is closed even after a write error, so no descriptor outlives the trace.
  vantle::util::Error err = encodeErr_;
  if (auto st = w_->Close(); !st.ok() && !err) err = st.error();
  if (err) vantle::util::Logger("qlog").Errorf("exporting qlog failed: {}", err);
}

}  // namespace quic::qlog
