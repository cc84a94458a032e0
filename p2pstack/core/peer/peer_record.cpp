/*
 * Builds, numbers, encodes and decodes the records in which a node states its addresses. On the
 * way out, PeerRecordFromAddrInfo copies an ID and addresses and draws a number from TimestampSeq,
 * and MarshalRecord turns the record into bytes through ToProtobuf. On the way in, UnmarshalRecord
 * parses the bytes and leaves the checking to PeerRecordFromProtobuf. The last number handed out
 * is shared by the whole process and guarded by one mutex.
 */
#include "p2pstack/core/peer/peer_record.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "p2pstack/core/internal/catch/catch.h"
#include "p2pstack/core/peer/pb/peer_record.pb.h"

namespace p2p::peer {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {

// The peer record decodes envelopes from the start: register before main runs.
const bool kPeerRecordRegistered = [] {
  record::RegisterType(PeerRecord{});
  return true;
}();

struct SeqState {
  std::mutex mu;
  uint64_t last = 0;
};

SeqState& TheSeqState() {
  static SeqState* s = new SeqState;  // never destroyed: any thread may ask, at any time
  return *s;
}

uint64_t WallNanos(const vantle::util::Clock& clock) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a number near
  // the top of the range.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

uint64_t TimestampSeq(const SeqFloor& floor, const vantle::util::Clock& clock) {
  uint64_t n = WallNanos(clock);
  // The hook may read a file: ask it before taking the process-wide lock.
  if (floor) {
    // UINT64_MAX has no successor, so such a floor is ignored and the clock's value stands.
    if (auto f = floor(); f && *f != UINT64_MAX) n = std::max(n, *f + 1);
  }
  SeqState& s = TheSeqState();
  std::lock_guard<std::mutex> lk(s.mu);
  // Reading and updating the last number under one lock keeps two threads from getting the same
  // one. With last at 100, a clock reading of 90 gives 101, while a floor of 200 gives 201.
  if (s.last >= n) n = s.last + 1;
  s.last = n;
  return n;
}

Bytes PeerRecord::Codec() const {
  return Bytes(std::begin(kPeerRecordEnvelopePayloadType), std::end(kPeerRecordEnvelopePayloadType));
}

Result<::peer::pb::PeerRecord> PeerRecord::ToProtobuf() const {
  ::peer::pb::PeerRecord msg;
  ByteView id = PeerID.bytes();
  msg.set_peer_id(id.data(), id.size());
  msg.set_seq(Seq);
  for (const auto& a : Addrs) {
    ByteView b = a.bytes();
    msg.add_addresses()->set_multiaddr(b.data(), b.size());
  }
  return msg;
}

Result<Bytes> PeerRecord::MarshalRecord() const {
  return p2p::internal::Guard("libp2p peer record marshal", [&]() -> Result<Bytes> {
    auto msg = ToProtobuf();
    if (!msg) return msg.error();
    std::string out = msg->SerializeAsString();
    return Bytes(out.begin(), out.end());
  });
}

Status PeerRecord::UnmarshalRecord(ByteView data) {
  return p2p::internal::Guard("libp2p peer record unmarshal", [&]() -> Status {
    ::peer::pb::PeerRecord msg;
    // The parser takes its length as an int, so a larger size must be refused before the cast.
    if (data.size() > static_cast<size_t>(INT_MAX) ||
        !msg.ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
      return Error::New("proto: cannot parse invalid wire-format data");
    }
    // Decoding goes into a separate record, so a failure leaves this one as it was.
    auto rec = PeerRecordFromProtobuf(msg);
    if (!rec) return rec.error();
    *this = std::move(*rec);
    return {};
  });
}

bool PeerRecord::Equal(const PeerRecord& other) const {
  return PeerID == other.PeerID && Seq == other.Seq && Addrs == other.Addrs;
}

bool Equal(const PeerRecord* a, const PeerRecord* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

PeerRecord PeerRecordFromAddrInfo(const AddrInfo& info, const SeqFloor& floor) {
  PeerRecord rec;
  rec.PeerID = info.ID;
  rec.Addrs = info.Addrs;
  rec.Seq = TimestampSeq(floor);
  return rec;
}

Result<PeerRecord> PeerRecordFromProtobuf(const ::peer::pb::PeerRecord& msg) {
  PeerRecord rec;
  if (Status st = rec.PeerID.UnmarshalBinary(AsBytes(msg.peer_id())); !st) return st.error();
  rec.Addrs.reserve(msg.addresses_size());
  for (const auto& a : msg.addresses()) {
    auto m = multiaddr::Multiaddr::FromBytes(AsBytes(a.multiaddr()));
    if (m) rec.Addrs.push_back(std::move(*m));
  }
  rec.Seq = msg.seq();
  return rec;
}

}  // namespace p2p::peer
