// TCPRelay: the exit node's TCP. Towards the client it plays the server itself (its own
// SYN-ACK, acknowledgements, a send buffer with retransmission, the client's window
// respected); towards the destination it holds an ordinary non-blocking TCP socket on
// the exit's I/O thread. Bytes are acknowledged to the client only once they sit in
// the connection's write queue, so a full queue never loses an acknowledged byte.
//
// Segments are handled on the calling receive task under the connection's lock and
// never wait; the socket's reads, writes and the timers run on the exit loop.
// Internal to the exit node; thread safety as ExitNode's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/dataPlane/forwarding/exit_context.h"
#include "internal/dataPlane/forwarding/exit_parse.h"
#include "util/fd.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding {

inline constexpr std::size_t kExitTCPDialsTotal = 512;
inline constexpr std::size_t kExitTCPConnsPerPeer = 4096;
inline constexpr std::size_t kExitTCPConnsTotal = 16384;
inline constexpr auto kExitTCPDialTimeout = std::chrono::seconds(5);
inline constexpr int kExitTCPKeepAliveSeconds = 30;
inline constexpr int kExitTCPSocketBuffer = 4 << 20;
inline constexpr std::size_t kExitTCPReadBuffer = 131072;
inline constexpr std::size_t kExitTCPQueueChunks = 1024;
inline constexpr std::size_t kExitTCPQueueBytes = 4 << 20;
inline constexpr std::size_t kExitTCPSendBuffer = 4 << 20;
inline constexpr std::size_t kExitTCPOutOfOrder = 256;
inline constexpr std::size_t kExitTCPBatch = 64;
inline constexpr uint16_t kExitTCPMinMSS = 536;
inline constexpr uint8_t kExitTCPWindowShift = 4;  // ours, when the client offers scaling
inline constexpr auto kExitTCPRTOInitial = std::chrono::seconds(1);
inline constexpr auto kExitTCPRTOMin = std::chrono::seconds(1);
inline constexpr auto kExitTCPRTOMax = std::chrono::seconds(60);
inline constexpr int kExitTCPMaxBackoffs = 8;
inline constexpr auto kExitTCPSweepEvery = std::chrono::seconds(30);
inline constexpr auto kExitTCPIdle = std::chrono::seconds(300);

// Sequence numbers compare in serial arithmetic (RFC 1982): a is before b when the
// distance from a to b, read as a signed 32-bit number, is positive. Every comparison
// of sequence or acknowledgement numbers goes through these.
inline int32_t SeqDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
inline bool SeqLT(uint32_t a, uint32_t b) { return SeqDiff(a, b) < 0; }
inline bool SeqLE(uint32_t a, uint32_t b) { return SeqDiff(a, b) <= 0; }
inline bool SeqGT(uint32_t a, uint32_t b) { return SeqDiff(a, b) > 0; }
inline bool SeqGE(uint32_t a, uint32_t b) { return SeqDiff(a, b) >= 0; }

// The segment size for a tunnel MTU: MTU - 40, at least 536.
uint16_t ExitTCPMSS(int tun_mtu);

using TCPFlowKey = ExitFlowKey;
using TCPFlowKeyHash = ExitFlowKeyHash;

enum class TCPState { kDialling, kSynReceived, kEstablished };

struct TCPConn {
  TCPFlowKey key;
  std::string name;  // "tcp:client:port->dst:port", for the log
  std::atomic<int64_t> last_seen{0};  // clock nanoseconds of the last segment or read

  std::mutex mu;  // everything below
  TCPState state = TCPState::kDialling;
  bool closed = false;
  bool failed = false;  // a write to the destination failed: the connection is reset
  util::UniqueFd fd;
  uint64_t watch = 0;        // the loop registration; 0: none
  uint32_t watched = 0;      // the events it asks for
  util::Timer dial_timer;
  util::Timer rto_timer;

  // Client to destination.
  uint32_t client_isn = 0;
  uint32_t rcv_nxt = 0;  // next sequence number expected from the client
  std::deque<std::vector<uint8_t>> queue;  // bytes for the destination, acknowledged
  std::size_t queue_front_sent = 0;        // bytes of queue.front() already written
  std::size_t queued_bytes = 0;
  std::size_t advertised = 0;  // the receive window last sent, in bytes
  // Early segments by sequence number; `fin` when the segment carried the FIN.
  struct Early {
    std::vector<uint8_t> bytes;
    bool fin = false;
  };
  std::map<uint32_t, Early> early;
  bool client_fin = false;  // the client's FIN is in sequence and acknowledged
  bool shut_wr = false;     // the destination socket is half-closed

  // Destination to client.
  uint32_t server_isn = 0;
  uint32_t snd_una = 0;  // oldest unacknowledged sequence number
  uint32_t snd_nxt = 0;  // next sequence number to send
  uint32_t snd_wnd = 0;  // the client's window, in bytes (scaled)
  uint8_t snd_shift = 0;  // the client's window scale, when agreed
  uint8_t rcv_shift = 0;  // ours, when agreed
  uint16_t mss = kExitTCPMinMSS;
  uint16_t own_mss = kExitTCPMinMSS;
  std::deque<uint8_t> unacked;  // bytes from snd_una, sent but not acknowledged
  bool dest_eof = false;
  bool fin_sent = false;
  int dupacks = 0;
  bool recovering = false;  // after a fast retransmit, until `recover` is acknowledged
  uint32_t recover = 0;
  int backoffs = 0;
  util::Duration rto = kExitTCPRTOInitial;
  bool have_rtt = false;
  util::Duration srtt{}, rttvar{};
  bool timing = false;  // one segment is being timed (RFC 6298 with Karn's rule)
  uint32_t timed_seq = 0;
  util::MonoTime timed_at{};

  uint32_t InFlight() const { return snd_nxt - snd_una; }
};

class TCPRelay {
 public:
  explicit TCPRelay(ExitContext& ctx);
  ~TCPRelay();
  TCPRelay(const TCPRelay&) = delete;
  TCPRelay& operator=(const TCPRelay&) = delete;

  // A segment whose source is the peer's, handed over by `from` (its tunnel MTU sets
  // the segment size); `tunnel_network` is that plane's.
  void handleTCPPacket(const ExitTCPSegment& s, const std::string& peer, int tun_mtu,
                       const std::optional<platform::IPNet>& tunnel_network);

  std::size_t ConnCount() const;
  std::size_t DialCount() const;
  // The client-side numbers of a connection, for tests: server ISN, or nullopt.
  std::optional<uint32_t> ServerISN(const TCPFlowKey& key) const;
  void SweepAt(util::MonoTime now);

 private:
  struct PeerCount {
    std::size_t conns = 0;
    std::size_t dials = 0;
  };
  std::shared_ptr<TCPConn> Find(const TCPFlowKey& key) const;
  void Open(const ExitTCPSegment& s, const std::string& peer, int tun_mtu,
            const std::optional<platform::IPNet>& tunnel_network);
  void OnConnected(const std::shared_ptr<TCPConn>& c);  // c->mu held
  void OnReady(const std::shared_ptr<TCPConn>& c, uint32_t events);
  void OnSegment(const std::shared_ptr<TCPConn>& c, const ExitTCPSegment& s);  // c->mu held
  void OnData(const std::shared_ptr<TCPConn>& c, const ExitTCPSegment& s);     // c->mu held
  // Offers in-sequence bytes to the write queue: false when it cannot take them all.
  bool Offer(TCPConn& c, std::span<const uint8_t> bytes);
  void FlushEarly(TCPConn& c, bool& fin);
  void DrainWrites(const std::shared_ptr<TCPConn>& c);  // c->mu held
  void DrainReads(const std::shared_ptr<TCPConn>& c);   // c->mu held
  void ShutWhenDrained(TCPConn& c);
  void UpdateWatch(const std::shared_ptr<TCPConn>& c);  // c->mu held
  void MaybeFinish(const std::shared_ptr<TCPConn>& c);  // c->mu held
  // Ends the connection (c->mu held): out of the table, socket closed; `rst` tells the
  // client, `abort` resets the destination rather than closing it in order.
  void End(const std::shared_ptr<TCPConn>& c, bool rst, bool abort, const char* why);

  // exit_tcp_send.cpp: what goes to the client.
  std::size_t ReceiveWindow(const TCPConn& c) const;
  std::vector<uint8_t> Segment(const TCPConn& c, uint32_t seq, uint8_t flags,
                               std::span<const uint8_t> payload) const;
  void SendSynAck(TCPConn& c);
  void SendAck(TCPConn& c);
  void SendRstFor(const ExitTCPSegment& s, const std::string& peer);
  void SendNew(TCPConn& c, std::span<const uint8_t> bytes);
  void SendFinIfDue(TCPConn& c);
  void Retransmit(TCPConn& c);
  void OnAck(const std::shared_ptr<TCPConn>& c, const ExitTCPSegment& s);  // c->mu held
  void OnRetransmitTimer(const std::shared_ptr<TCPConn>& c);
  void ArmRetransmit(TCPConn& c);

  ExitContext& ctx_;
  mutable std::mutex mu_;  // after a connection's lock when both are held
  std::unordered_map<TCPFlowKey, std::shared_ptr<TCPConn>, TCPFlowKeyHash> conns_;  // guarded by mu_
  std::unordered_map<std::string, PeerCount> per_peer_;                           // guarded by mu_
  std::size_t dials_ = 0;                                                         // guarded by mu_
  std::vector<uint8_t> read_buf_;  // the loop thread's
  util::Timer sweep_;
};

}  // namespace vantle::dataplane::forwarding
