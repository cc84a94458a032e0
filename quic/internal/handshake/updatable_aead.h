// updatableAEAD: the protection of a connection's 1-RTT packets with QUIC key
// updates (RFC 9001 section 6). It keeps the current key phase's keys, the next
// phase's keys prepared in advance (so a peer's update is opened without deriving
// anything), the previous phase's read key until 3 PTO after the update, starts an
// update itself after 100 packets in phase 0 and 100000 in later phases, detects the
// peer's updates, and closes the connection after too many failed decryptions.
//
// Created with the crypto setup before any 1-RTT key; Seal needs SetWriteKey and Open
// needs SetReadKey first. Used by its connection's task only (no locks). Times come
// from the caller (the receive time of each packet), so no clock is read here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/utils/log.h"

namespace quic::logging {
struct ConnectionTracer;
}
namespace quic::utils {
class RTTStats;
}

namespace quic::handshake {

// Packets in phase 0 after which this side starts the first key update.
inline constexpr uint64_t kFirstKeyUpdateInterval = 100;
// Packets in any later phase after which this side starts a key update.
inline constexpr uint64_t kKeyUpdateInterval = 100000;
// Failed decryptions after which the connection is closed (RFC 9001 section 6.6).
inline constexpr uint64_t kAESGCMInvalidPacketLimit = uint64_t{1} << 52;
inline constexpr uint64_t kChaChaInvalidPacketLimit = uint64_t{1} << 36;

class updatableAEAD final : public ShortHeaderSealer, public ShortHeaderOpener {
 public:
  // rttStats outlives this object (the connection owns both); tracer may be null.
  updatableAEAD(const utils::RTTStats* rttStats, std::shared_ptr<logging::ConnectionTracer> tracer,
                utils::Logger logger, protocol::Version v);
  ~updatableAEAD() override;

  // Install the first 1-RTT secret of each direction.
  void SetReadKey(const cipherSuite& suite, std::span<const uint8_t> trafficSecret);
  void SetWriteKey(const cipherSuite& suite, std::span<const uint8_t> trafficSecret);

  // ShortHeaderSealer
  void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override;
  protocol::KeyPhaseBit KeyPhase() override;
  size_t Overhead() const override { return aeadOverhead_; }
  std::span<uint8_t> Seal(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, protocol::PacketNumber pn,
                          std::span<const uint8_t> ad) override;

  // ShortHeaderOpener
  protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                            protocol::PacketNumberLen wirePNLen) const override;
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override;
  vantle::util::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> ciphertext,
                                                vantle::util::MonoTime rcvTime, protocol::PacketNumber pn,
                                                protocol::KeyPhaseBit kp, std::span<const uint8_t> ad) override;

  // The largest 1-RTT packet number the peer acknowledged. Fails with KEY_UPDATE_ERROR
  // when it acknowledges a packet of the current phase that it has not moved to.
  vantle::util::Status SetLargestAcked(protocol::PacketNumber pn);
  // Key updates start only after this.
  void SetHandshakeConfirmed() { handshakeConfirmed_ = true; }

  // The number of the current key phase (0 for the first keys).
  protocol::KeyPhase CurrentKeyPhase() const { return keyPhase_; }
  // Lowers the failed-decryption limit, so that tests can reach it.
  void SetInvalidPacketLimitForTesting(uint64_t limit) { invalidPacketLimit_ = limit; }

 private:
  void setAEADParameters(const cipherSuite& suite);
  std::vector<uint8_t> getNextTrafficSecret(std::span<const uint8_t> secret) const;
  void rollKeys();
  xorNonceAEAD& nextRcvAEAD();
  xorNonceAEAD& nextSendAEAD();
  void startKeyDropTimer(vantle::util::MonoTime now);
  bool shouldInitiateKeyUpdate() const;
  vantle::util::Result<std::span<uint8_t>> open(std::span<uint8_t> dst, std::span<const uint8_t> ciphertext,
                                                vantle::util::MonoTime rcvTime, protocol::PacketNumber pn,
                                                protocol::KeyPhaseBit kp, std::span<const uint8_t> ad);

  const cipherSuite* suite_ = nullptr;
  protocol::KeyPhase keyPhase_ = 0;
  protocol::PacketNumber largestAcked_ = protocol::kInvalidPacketNumber;
  bool handshakeConfirmed_ = false;
  uint64_t invalidPacketLimit_ = 0;
  uint64_t invalidPacketCount_ = 0;
  std::optional<vantle::util::MonoTime> prevRcvAEADExpiry_;
  std::optional<xorNonceAEAD> prevRcvAEAD_;
  protocol::PacketNumber firstRcvdWithCurrentKey_ = protocol::kInvalidPacketNumber;
  protocol::PacketNumber firstSentWithCurrentKey_ = protocol::kInvalidPacketNumber;
  protocol::PacketNumber highestRcvdPN_ = 0;
  uint64_t numRcvdWithCurrentKey_ = 0;
  uint64_t numSentWithCurrentKey_ = 0;
  std::optional<xorNonceAEAD> rcvAEAD_, sendAEAD_;
  size_t aeadOverhead_ = kAEADOverhead;
  std::optional<xorNonceAEAD> nextRcvAEAD_, nextSendAEAD_;
  std::vector<uint8_t> nextRcvTrafficSecret_, nextSendTrafficSecret_;
  std::unique_ptr<headerProtector> headerDecrypter_, headerEncrypter_;
  const utils::RTTStats* rttStats_;
  std::shared_ptr<logging::ConnectionTracer> tracer_;
  utils::Logger logger_;
  protocol::Version version_;
  std::array<uint8_t, 8> nonceBuf_{};
};

}  // namespace quic::handshake
