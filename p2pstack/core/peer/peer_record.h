// PeerRecord: a node's own addresses with a sequence number, the record a node seals
// into a signed envelope (domain "libp2p-peer-record", payload type 0x03 0x01) and
// identify hands to peers. Wire form: the "peer.pb" PeerRecord message.
//
// A record is a value. Const methods may be called from any number of threads;
// UnmarshalRecord replaces the contents and needs the caller's exclusive access.
// TimestampSeq is safe from any thread. The type registers itself with the record
// registry at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/core/record/record.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace peer::pb {
class PeerRecord;
}

namespace p2p::peer {

inline constexpr std::string_view kPeerRecordEnvelopeDomain = "libp2p-peer-record";
// The libp2p-peer-record multicodec 0x0301 as two plain big-endian bytes.
inline constexpr uint8_t kPeerRecordEnvelopePayloadType[] = {0x03, 0x01};

// Where a sequence number must start above: the last number a node handed out before
// it restarted, when it keeps one. nullopt when there is none.
using SeqFloor = std::function<std::optional<uint64_t>()>;

// The next sequence number: the wall clock in nanoseconds since 1970, raised above
// every number this process handed out before (so the numbers strictly increase even
// when the clock stands still or steps back), and above floor() + 1 when a floor hook
// is given (so a restart with the clock set back still outnumbers the records peers
// hold). Without a hook, the first number after a restart is the current time again.
uint64_t TimestampSeq(const SeqFloor& floor = nullptr,
                      const vantle::util::Clock& clock = vantle::util::SystemClock());

class PeerRecord final : public record::Record {
 public:
  peer::ID PeerID;
  std::vector<multiaddr::Multiaddr> Addrs;
  uint64_t Seq = 0;

  std::string Domain() const override { return std::string(kPeerRecordEnvelopeDomain); }
  Bytes Codec() const override;
  vantle::util::Result<Bytes> MarshalRecord() const override;
  // Decodes the "peer.pb" message; addresses that do not decode are skipped.
  vantle::util::Status UnmarshalRecord(ByteView data) override;

  // Same ID and Seq, and the same addresses in the same order.
  bool Equal(const PeerRecord& other) const;
  // Never fails.
  vantle::util::Result<::peer::pb::PeerRecord> ToProtobuf() const;
};

// Either record absent: equal only when both are.
bool Equal(const PeerRecord* a, const PeerRecord* b);

// A record of `info`'s ID and addresses with Seq from TimestampSeq(floor).
PeerRecord PeerRecordFromAddrInfo(const AddrInfo& info, const SeqFloor& floor = nullptr);
// The ID must be a valid multihash (its error otherwise); addresses that do not decode
// are skipped, the others keep their order.
vantle::util::Result<PeerRecord> PeerRecordFromProtobuf(const ::peer::pb::PeerRecord& msg);

}  // namespace p2p::peer
