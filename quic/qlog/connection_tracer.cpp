/*
 * Turns the callbacks of a logging::ConnectionTracer into qlog events and supplies a buffered file
 * to write them to. NewConnectionTracer builds one shared connectionTracer, starts its Writer and
 * fills a table of lambdas that each hold a reference to it. A callback copies its arguments into
 * an event object, stamps it with a steady-clock time and passes it to the Writer, which owns the
 * Output. The only state carried from one callback to another, apart from the Writer, is the last
 * metrics snapshot.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "quic/qlog/events.h"
#include "quic/qlog/qlog.h"
#include "quic/qlog/writer.h"
#include "util/errno_text.h"
#include "util/fd.h"

namespace quic::qlog {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::Perspective;

// A buffered file: one write per 128 KiB, flushed on Close.
class FileOutput final : public Output {
 public:
  explicit FileOutput(vantle::util::UniqueFd fd) : fd_(std::move(fd)) { buf_.reserve(kBufferSize); }
  // A destructor cannot report a failure, so a caller that needs to know whether the last bytes
  // reached the file must call Close itself.
  ~FileOutput() override { (void)Close(); }

  // Bytes are appended first and the size is tested afterwards, so the buffer may pass the
  // threshold: 131,000 bytes plus 200 makes 131,200, at least 131,072, and all of it is flushed.
  // Below the threshold the call returns OK without touching the file, so a disk error shows up
  // only in a later Write or in Close.
  vantle::util::Status Write(std::span<const uint8_t> b) override {
    if (!fd_) return vantle::util::Error::New("write to closed qlog file");
    buf_.insert(buf_.end(), b.begin(), b.end());
    if (buf_.size() >= kBufferSize) return Flush();
    return vantle::util::OkStatus();
  }
  vantle::util::Status Close() override {
    if (!fd_) return vantle::util::OkStatus();
    // The descriptor is closed even when the flush fails, and the flush error is the one returned,
    // since it came first. A close error is reported only after a successful flush.
    auto st = Flush();
    if (fd_.close() != 0 && st.ok()) st = vantle::util::ErrnoError("failed to close qlog file", errno);
    return st;
  }

 private:
  static constexpr size_t kBufferSize = 128 * 1024;
  // Writes out the whole buffer and leaves it empty on success and on failure alike. After an
  // error the unwritten bytes are dropped, so a later Write or Close does not send them again.
  vantle::util::Status Flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      const ssize_t n = ::write(fd_.get(), buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        // An interrupted write has transferred nothing, so the same range is tried again with off
        // unchanged.
        if (errno == EINTR) continue;
        buf_.clear();
        return vantle::util::ErrnoError("failed to write qlog file", errno);
      }
      // write may accept fewer bytes than asked. If it takes 100,000 of 131,200, the next round
      // starts at offset 100,000 with 31,200 left.
      off += static_cast<size_t>(n);
    }
    buf_.clear();
    return vantle::util::OkStatus();
  }
  vantle::util::UniqueFd fd_;
  std::vector<uint8_t> buf_;
};

// State shared by all callbacks of one connection. Each callback holds it through a shared_ptr, so
// it lives until the last of them is destroyed.
class connectionTracer {
 public:
  connectionTracer(std::unique_ptr<Output> out, Trace tr, Perspective p)
      : w(std::move(out), std::move(tr)), perspective(p) {}

  // For callbacks that take the time themselves, either to give several events the same timestamp
  // or to compute a value relative to it.
  void recordEvent(Clock::time_point t, std::shared_ptr<const EventDetails> d) { w.RecordEvent(t, std::move(d)); }

  // Stamps the event with the current time and moves it into a shared const object, so it must be
  // complete before this call. The decay strips any reference from E, so the stored type is the
  // plain event type.
  template <class E>
  void record(E&& e) {
    recordEvent(Clock::now(), std::make_shared<const std::decay_t<E>>(std::forward<E>(e)));
  }

  void recordTransportParameters(Perspective sentBy, const wire::TransportParameters& tp) {
    EventTransportParameters ev = toTransportParameters(tp);
    // The owner is relative to this endpoint: in a server's trace, parameters sent by the client
    // are Remote and the server's own are Local.
    ev.Owner_ = sentBy == perspective ? Owner::Local : Owner::Remote;
    ev.SentBy = sentBy;
    record(std::move(ev));
  }

  // Copies only the values. Owner_, SentBy and Restore are left for the caller, because they
  // depend on how the parameters were obtained. Durations become bare tick counts in the unit of
  // their source type.
  static EventTransportParameters toTransportParameters(const wire::TransportParameters& tp) {
    EventTransportParameters ev;
    ev.OriginalDestinationConnectionID = tp.OriginalDestinationConnectionID;
    ev.InitialSourceConnectionID = tp.InitialSourceConnectionID;
    ev.RetrySourceConnectionID = tp.RetrySourceConnectionID;
    ev.StatelessResetToken = tp.StatelessResetToken;
    ev.DisableActiveMigration = tp.DisableActiveMigration;
    ev.MaxIdleTimeout = tp.MaxIdleTimeout.count();
    ev.MaxUDPPayloadSize = tp.MaxUDPPayloadSize;
    ev.AckDelayExponent = tp.AckDelayExponent;
    ev.MaxAckDelay = tp.MaxAckDelay.count();
    ev.ActiveConnectionIDLimit = tp.ActiveConnectionIDLimit;
    ev.InitialMaxData = tp.InitialMaxData;
    ev.InitialMaxStreamDataBidiLocal = tp.InitialMaxStreamDataBidiLocal;
    ev.InitialMaxStreamDataBidiRemote = tp.InitialMaxStreamDataBidiRemote;
    ev.InitialMaxStreamDataUni = tp.InitialMaxStreamDataUni;
    ev.InitialMaxStreamsBidi = tp.MaxBidiStreamNum;
    ev.InitialMaxStreamsUni = tp.MaxUniStreamNum;
    ev.PreferredAddress = tp.PreferredAddress;
    ev.MaxDatagramFrameSize = tp.MaxDatagramFrameSize;
    return ev;
  }

  // The two callers fill exactly one of lh and sh. An acknowledgement comes apart from the other
  // frames and may be null; it is copied in ahead of them, so the event keeps no pointer to the
  // caller's frame.
  void sentPacket(std::optional<PacketHeader> lh, std::optional<ShortHeaderRecord> sh, protocol::ByteCount size,
                  protocol::ByteCount payloadLen, protocol::ECN ecn, const wire::AckFrame* ack,
                  const logging::Frames& frames) {
    EventPacketSent ev;
    ev.Long = std::move(lh);
    ev.Short = std::move(sh);
    ev.Length = size;
    ev.PayloadLength = payloadLen;
    ev.ECN = ecn;
    ev.Frames.reserve(frames.size() + 1);
    if (ack) ev.Frames.emplace_back(*ack);
    ev.Frames.insert(ev.Frames.end(), frames.begin(), frames.end());
    record(std::move(ev));
  }

  Writer w;
  // Null until the first UpdatedMetrics call. It is read and replaced without a lock, so calls to
  // that callback must not overlap.
  std::shared_ptr<const Metrics> lastMetrics;
  Perspective perspective;
};

Perspective OtherSide(Perspective p) { return p == Perspective::Server ? Perspective::Client : Perspective::Server; }

}  // namespace

vantle::util::Result<std::unique_ptr<Output>> NewFileOutput(const std::string& path) {
  // O_EXCL makes the open fail if the path already exists, so an earlier trace is never
  // overwritten or appended to. Mode 0600 limits the file to its owner, and O_CLOEXEC keeps the
  // descriptor out of programs started with exec.
  vantle::util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return vantle::util::ErrnoError("failed to create qlog file " + path, errno);
  return std::unique_ptr<Output>(std::make_unique<FileOutput>(std::move(fd)));
}

// Takes ownership of output. A null output yields a null tracer, so callers must test the result
// before using its callbacks.
std::shared_ptr<logging::ConnectionTracer> NewConnectionTracer(std::unique_ptr<Output> output,
                                                               Perspective perspective,
                                                               const protocol::ConnectionID& odcid) {
  if (!output) return nullptr;
  Trace tr;
  tr.VantagePoint = perspective;
  tr.ODCID = odcid;
  // Both clocks are read back to back so that the pair stands for nearly the same instant. Events
  // carry steady-clock times only, and this pair is what relates them to wall-clock time.
  tr.ReferenceWall = std::chrono::system_clock::now();
  tr.ReferenceMono = Clock::now();
  auto t = std::make_shared<connectionTracer>(std::move(output), std::move(tr), perspective);
  // The writer is started before any callback exists, so no event can be recorded ahead of Run.
  t->w.Run();

  auto r = std::make_shared<logging::ConnectionTracer>();
  // The lambdas capture t but never r, so there is no reference cycle.
  r->StartedConnection = [t](const logging::Addr& local, const logging::Addr& remote,
                             const protocol::ConnectionID& src, const protocol::ConnectionID& dest) {
    auto l = ToUDPAddr(local), rm = ToUDPAddr(remote);
    // The event needs both endpoints as UDP addresses; if either cannot be converted, nothing is
    // logged.
    if (!l || !rm) return;
    EventConnectionStarted ev;
    ev.SrcAddr = *l;
    ev.DestAddr = *rm;
    ev.SrcConnectionID = src;
    ev.DestConnectionID = dest;
    t->record(std::move(ev));
  };
  r->NegotiatedVersion = [t](protocol::Version chosen, const std::vector<protocol::Version>& client,
                             const std::vector<protocol::Version>& server) {
    EventVersionNegotiated ev;
    ev.ClientVersions = client;
    ev.ServerVersions = server;
    ev.ChosenVersion = chosen;
    t->record(std::move(ev));
  };
  r->ClosedConnection = [t](const vantle::util::Error& e) {
    EventConnectionClosed ev;
    ev.E = e;
    t->record(std::move(ev));
  };
  r->SentTransportParameters = [t](const wire::TransportParameters& tp) {
    t->recordTransportParameters(t->perspective, tp);
  };
  r->ReceivedTransportParameters = [t](const wire::TransportParameters& tp) {
    t->recordTransportParameters(OtherSide(t->perspective), tp);
  };
  // Restored parameters are remembered, not sent by a side now, so this skips
  // recordTransportParameters and leaves Owner_ and SentBy at their defaults.
  r->RestoredTransportParameters = [t](const wire::TransportParameters& tp) {
    EventTransportParameters ev = connectionTracer::toTransportParameters(tp);
    ev.Restore = true;
    t->record(std::move(ev));
  };
  r->SentLongHeaderPacket = [t](const wire::ExtendedHeader& h, protocol::ByteCount size, protocol::ECN ecn,
                                const wire::AckFrame* ack, const logging::Frames& frames) {
    t->sentPacket(TransformLongHeader(h), std::nullopt, size, h.Length, ecn, ack, frames);
  };
  r->SentShortHeaderPacket = [t](const logging::ShortHeader& h, protocol::ByteCount size, protocol::ECN ecn,
                                 const wire::AckFrame* ack, const logging::Frames& frames) {
    // A short header has no Length field to take the payload length from, so 0 is passed.
    t->sentPacket(std::nullopt, TransformShortHeader(h), size, 0, ecn, ack, frames);
  };
  r->ReceivedVersionNegotiationPacket = [t](const protocol::ArbitraryLenConnectionID& dest,
                                            const protocol::ArbitraryLenConnectionID& src,
                                            const std::vector<protocol::Version>& versions) {
    EventVersionNegotiationReceived ev;
    ev.SrcConnectionID = src;
    ev.DestConnectionID = dest;
    ev.SupportedVersions = versions;
    t->record(std::move(ev));
  };
  r->ReceivedRetry = [t](const wire::Header& h) {
    EventRetryReceived ev;
    ev.Header = TransformHeader(h);
    t->record(std::move(ev));
  };
  r->ReceivedLongHeaderPacket = [t](const wire::ExtendedHeader& h, protocol::ByteCount size, protocol::ECN ecn,
                                    const logging::Frames& frames) {
    EventPacketReceived ev;
    ev.Long = TransformLongHeader(h);
    ev.Length = size;
    ev.PayloadLength = h.Length;
    ev.ECN = ecn;
    ev.Frames = frames;
    t->record(std::move(ev));
  };
  r->ReceivedShortHeaderPacket = [t](const logging::ShortHeader& h, protocol::ByteCount size, protocol::ECN ecn,
                                     const logging::Frames& frames) {
    EventPacketReceived ev;
    ev.Short = TransformShortHeader(h);
    ev.Length = size;
    // Derived by removing the header: one first byte, the connection ID and the packet number. A
    // 1200-byte packet with an 8-byte ID and a 2-byte packet number gives 1200 - 1 - 8 - 2 = 1189.
    // Nothing is taken off for the AEAD tag.
    ev.PayloadLength = size - 1 - h.DestConnectionID.Len() - h.PacketNumberLen;
    ev.ECN = ecn;
    ev.Frames = frames;
    t->record(std::move(ev));
  };
  r->BufferedPacket = [t](logging::PacketType pt, protocol::ByteCount size) {
    EventPacketBuffered ev;
    ev.PacketType = pt;
    ev.PacketSize = size;
    t->record(std::move(ev));
  };
  r->DroppedPacket = [t](logging::PacketType pt, protocol::PacketNumber pn, protocol::ByteCount size,
                         logging::PacketDropReason reason) {
    EventPacketDropped ev;
    ev.PacketType = pt;
    ev.PacketNumber = pn;
    ev.PacketSize = size;
    ev.Trigger = reason;
    t->record(std::move(ev));
  };
  r->UpdatedMetrics = [t](const utils::RTTStats& rtt, protocol::ByteCount cwnd, protocol::ByteCount inFlight,
                          int packetsInFlight) {
    // A new object for each update, because the previous one may still be referenced by an event
    // already handed to the writer.
    auto m = std::make_shared<Metrics>();
    m->MinRTT = rtt.MinRTT().count();
    m->SmoothedRTT = rtt.SmoothedRTT().count();
    m->LatestRTT = rtt.LatestRTT().count();
    m->RTTVariance = rtt.MeanDeviation().count();
    m->CongestionWindow = cwnd;
    m->BytesInFlight = inFlight;
    m->PacketsInFlight = packetsInFlight;
    EventMetricsUpdated ev;
    // The event carries the previous and the current snapshot, so the two can be compared when it
    // is written. lastMetrics must be replaced only after this read, or both would be the same
    // snapshot; on the first update Last is null.
    ev.Last = t->lastMetrics;
    ev.Current = m;
    t->record(std::move(ev));
    t->lastMetrics = std::move(m);
  };
  r->LostPacket = [t](protocol::EncryptionLevel l, protocol::PacketNumber pn, logging::PacketLossReason reason) {
    EventPacketLost ev;
    ev.PacketType = PacketTypeFromEncryptionLevel(l);
    ev.PacketNumber = pn;
    ev.Trigger = reason;
    t->record(std::move(ev));
  };
  r->UpdatedMTU = [t](protocol::ByteCount mtu, bool done) {
    EventMTUUpdated ev;
    ev.Mtu = mtu;
    ev.Done = done;
    t->record(std::move(ev));
  };
  r->UpdatedCongestionState = [t](logging::CongestionState s) {
    EventCongestionStateUpdated ev;
    ev.State = s;
    t->record(std::move(ev));
  };
  r->UpdatedPTOCount = [t](uint32_t n) {
    EventUpdatedPTO ev;
    ev.Value = n;
    t->record(std::move(ev));
  };
  r->UpdatedKeyFromTLS = [t](protocol::EncryptionLevel l, Perspective p) {
    EventKeyUpdated ev;
    ev.Trigger = KeyUpdateTrigger::TLS;
    ev.KeyType_ = EncLevelToKeyType(l, p);
    t->record(std::move(ev));
  };
  // A key update replaces the keys of both directions, so it yields two events with one shared
  // timestamp, trigger and phase.
  r->UpdatedKey = [t](protocol::KeyPhase phase, bool remote) {
    const auto now = Clock::now();
    const auto trigger = remote ? KeyUpdateTrigger::Remote : KeyUpdateTrigger::Local;
    for (KeyType k : {KeyType::Client1RTT, KeyType::Server1RTT}) {
      auto ev = std::make_shared<EventKeyUpdated>();
      ev->Trigger = trigger;
      ev->KeyType_ = k;
      ev->KeyPhase = phase;
      t->recordEvent(now, std::move(ev));
    }
  };
  r->DroppedEncryptionLevel = [t](protocol::EncryptionLevel l) {
    const auto now = Clock::now();
    auto discard = [&](KeyType k) {
      auto ev = std::make_shared<EventKeyDiscarded>();
      ev->KeyType_ = k;
      t->recordEvent(now, std::move(ev));
    };
    // 0-RTT data flows only from client to server, so there is one key and one event. Other levels
    // have a key per direction and log two events at the same time.
    if (l == protocol::EncryptionLevel::ZeroRTT) {
      discard(EncLevelToKeyType(l, t->perspective));
    } else {
      discard(EncLevelToKeyType(l, Perspective::Server));
      discard(EncLevelToKeyType(l, Perspective::Client));
    }
  };
  r->DroppedKey = [t](protocol::KeyPhase phase) {
    const auto now = Clock::now();
    for (KeyType k : {KeyType::Server1RTT, KeyType::Client1RTT}) {
      auto ev = std::make_shared<EventKeyDiscarded>();
      ev->KeyType_ = k;
      ev->KeyPhase = phase;
      t->recordEvent(now, std::move(ev));
    }
  };
  r->SetLossTimer = [t](logging::TimerType tt, protocol::EncryptionLevel l, logging::TimePoint deadline) {
    const auto now = Clock::now();
    auto ev = std::make_shared<EventLossTimerSet>();
    ev->TimerType = tt;
    ev->EncLevel = l;
    // Uses the same now as the event's timestamp, so timestamp plus Delta is the deadline. A
    // deadline 25 ms ahead gives 25,000,000; one that passed 5 ms ago gives -5,000,000.
    ev->Delta = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    t->recordEvent(now, std::move(ev));
  };
  r->LossTimerExpired = [t](logging::TimerType tt, protocol::EncryptionLevel l) {
    EventLossTimerExpired ev;
    ev.TimerType = tt;
    ev.EncLevel = l;
    t->record(std::move(ev));
  };
  r->LossTimerCanceled = [t] { t->record(EventLossTimerCanceled{}); };
  r->ECNStateUpdated = [t](logging::ECNState s, logging::ECNStateTrigger trig) {
    EventECNStateUpdated ev;
    ev.State = s;
    ev.Trigger = trig;
    t->record(std::move(ev));
  };
  r->ChoseALPN = [t](std::string_view proto) {
    EventALPNInformation ev;
    // The view is valid only during the call while the event outlives it, so the text is copied.
    ev.ChosenALPN = std::string(proto);
    t->record(std::move(ev));
  };
  // Closes the writer only; the shared state stays alive as long as the callbacks do.
  r->Close = [t] { t->w.Close(); };
  r->Debug = [t](std::string_view name, std::string_view msg) {
    EventGeneric ev;
    ev.name = std::string(name);
    ev.msg = std::string(msg);
    t->record(std::move(ev));
  };
  return r;
}

}  // namespace quic::qlog
