/*
 * Seals and opens short-header packets while both directions move together through numbered key
 * phases. A sender asks KeyPhase for the bit to put in the header, which may first roll the keys,
 * then calls Seal and EncryptHeader. A receiver calls DecryptHeader, DecodePacketNumber and Open,
 * in that order, and Open may roll the keys when the peer has moved on. Both ways end in rollKeys,
 * which resets the counters and first packet numbers that later decisions rest on.
 */
#include "quic/internal/handshake/updatable_aead.h"

#include <fmt/chrono.h>
#include <openssl/crypto.h>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/duration.h"
#include "quic/internal/utils/invariant.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/logging/connection_tracer.h"

namespace quic::handshake {
namespace {

// A steady-clock instant as local calendar time, for log lines.
std::string wallText(vantle::util::MonoTime t) {
  // A steady clock has no calendar date, so the distance from its present reading is added to the
  // system clock: an instant two seconds ahead prints as the present time plus two seconds.
  const auto wall = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(t - std::chrono::steady_clock::now());
  return fmt::format("{}", std::chrono::time_point_cast<std::chrono::microseconds>(wall));
}

}  // namespace

updatableAEAD::updatableAEAD(const utils::RTTStats* rttStats, std::shared_ptr<logging::ConnectionTracer> tracer,
                             utils::Logger logger, protocol::Version v)
    : rttStats_(rttStats), tracer_(std::move(tracer)), logger_(std::move(logger)), version_(v) {}

// OPENSSL_cleanse is used because a plain memset just before the memory is freed may be optimized
// away.
updatableAEAD::~updatableAEAD() {
  OPENSSL_cleanse(nextRcvTrafficSecret_.data(), nextRcvTrafficSecret_.size());
  OPENSSL_cleanse(nextSendTrafficSecret_.data(), nextSendTrafficSecret_.size());
}

// Each phase's secret is derived from the one before it, and HKDF cannot be run backwards, so a
// later secret does not reveal an earlier phase. suite_ must be set before this is called.
std::vector<uint8_t> updatableAEAD::getNextTrafficSecret(std::span<const uint8_t> secret) const {
  return hkdfExpandLabel(suite_->Hash(), secret, {}, LabelsFor(version_).KU, suite_->HashLen());
}

// Runs once, for whichever direction gets its key first. The suite is kept by pointer and must
// outlive this object.
void updatableAEAD::setAEADParameters(const cipherSuite& suite) {
  aeadOverhead_ = kAEADOverhead;
  suite_ = &suite;
  switch (suite.ID) {
    case kTLSAES128GCMSHA256:
    case kTLSAES256GCMSHA384:
      invalidPacketLimit_ = kAESGCMInvalidPacketLimit;
      break;
    case kTLSChaCha20Poly1305SHA256:
      invalidPacketLimit_ = kChaChaInvalidPacketLimit;
      break;
    default:
      Fatalf("updatableAEAD", "unknown cipher suite {}", suite.ID);
  }
}

void updatableAEAD::SetReadKey(const cipherSuite& suite, std::span<const uint8_t> trafficSecret) {
  rcvAEAD_.emplace(createAEAD(suite, trafficSecret, version_));
  headerDecrypter_ = newHeaderProtector(suite, trafficSecret, false, version_);
  // This has to come before the next secret is derived, since getNextTrafficSecret reads suite_.
  if (suite_ == nullptr) setAEADParameters(suite);
  nextRcvTrafficSecret_ = getNextTrafficSecret(trafficSecret);
  // Drops an AEAD made from an earlier secret, so that nextRcvAEAD builds it from the one just
  // stored.
  nextRcvAEAD_.reset();
}

void updatableAEAD::SetWriteKey(const cipherSuite& suite, std::span<const uint8_t> trafficSecret) {
  sendAEAD_.emplace(createAEAD(suite, trafficSecret, version_));
  headerEncrypter_ = newHeaderProtector(suite, trafficSecret, false, version_);
  if (suite_ == nullptr) setAEADParameters(suite);
  nextSendTrafficSecret_ = getNextTrafficSecret(trafficSecret);
  nextSendAEAD_.reset();
}

// The next phase's AEADs are made when first needed (a key update, or a packet that
// looks like one): most connections never update, and each costs cipher contexts.
xorNonceAEAD& updatableAEAD::nextRcvAEAD() {
  if (!nextRcvAEAD_) nextRcvAEAD_.emplace(createAEAD(*suite_, nextRcvTrafficSecret_, version_));
  return *nextRcvAEAD_;
}

xorNonceAEAD& updatableAEAD::nextSendAEAD() {
  if (!nextSendAEAD_) nextSendAEAD_.emplace(createAEAD(*suite_, nextSendTrafficSecret_, version_));
  return *nextSendAEAD_;
}

// Advances both directions by one phase. From phase 2 to 3, the phase 1 read key goes if still
// held, the phase 2 read key becomes the previous one, and the phase 2 write key is discarded. The
// new previous key has no expiry yet; startKeyDropTimer sets it, so callers decide when the
// countdown begins.
void updatableAEAD::rollKeys() {
  if (prevRcvAEAD_) {
    if (logger_.Debug()) {
      logger_.Debugf("Dropping key phase {} ahead of scheduled time. Drop time was: {}", keyPhase_ - 1,
                     prevRcvAEADExpiry_ ? wallText(*prevRcvAEADExpiry_) : std::string("unset"));
    }
    if (tracer_ && tracer_->DroppedKey) tracer_->DroppedKey(keyPhase_ - 1);
    prevRcvAEADExpiry_.reset();
  }
  ++keyPhase_;
  firstRcvdWithCurrentKey_ = protocol::kInvalidPacketNumber;
  firstSentWithCurrentKey_ = protocol::kInvalidPacketNumber;
  numRcvdWithCurrentKey_ = 0;
  numSentWithCurrentKey_ = 0;
  prevRcvAEAD_ = std::move(rcvAEAD_);
  // The next AEADs may be created here from the stored secrets, so this must happen before those
  // secrets are advanced below.
  rcvAEAD_.emplace(std::move(nextRcvAEAD()));
  sendAEAD_.emplace(std::move(nextSendAEAD()));
  // A moved-from optional still holds a value. Without the reset, nextRcvAEAD would return the
  // emptied object in the next phase.
  nextRcvAEAD_.reset();
  nextSendAEAD_.reset();

  auto rcv = getNextTrafficSecret(nextRcvTrafficSecret_);
  auto send = getNextTrafficSecret(nextSendTrafficSecret_);
  // The old secrets are wiped before the assignments, which release their buffers without clearing
  // them.
  OPENSSL_cleanse(nextRcvTrafficSecret_.data(), nextRcvTrafficSecret_.size());
  OPENSSL_cleanse(nextSendTrafficSecret_.data(), nextSendTrafficSecret_.size());
  nextRcvTrafficSecret_ = std::move(rcv);
  nextSendTrafficSecret_ = std::move(send);
}

// Only records a deadline. The key is dropped when open next sees a packet received after it, or
// by an earlier rollKeys. With a PTO of 100 ms the old key stays usable for 300 ms.
void updatableAEAD::startKeyDropTimer(vantle::util::MonoTime now) {
  const auto d = 3 * rttStats_->PTO(true);
  if (logger_.Debug()) {
    logger_.Debugf("Starting key drop timer to drop key phase {} (in {})", keyPhase_ - 1, utils::DurationString(d));
  }
  prevRcvAEADExpiry_ = now + d;
}

protocol::PacketNumber updatableAEAD::DecodePacketNumber(protocol::PacketNumber wirePN,
                                                         protocol::PacketNumberLen wirePNLen) const {
  // highestRcvdPN_ rises only after a packet has opened, so a packet that fails authentication
  // cannot shift how later numbers are expanded.
  return protocol::DecodePacketNumber(wirePN, wirePNLen, highestRcvdPN_);
}

vantle::util::Result<std::span<uint8_t>> updatableAEAD::Open(std::span<uint8_t> dst,
                                                             std::span<const uint8_t> ciphertext,
                                                             vantle::util::MonoTime rcvTime,
                                                             protocol::PacketNumber pn, protocol::KeyPhaseBit kp,
                                                             std::span<const uint8_t> ad) {
  auto r = open(dst, ciphertext, rcvTime, pn, kp, ad);
  if (!r.ok()) {
    // Only failed authentication counts, not ErrKeysDropped or a key update error. The count is
    // kept across key phases. With a limit of 10, the tenth failure already returns
    // AEADLimitReached.
    if (r.error() == ErrDecryptionFailed) {
      ++invalidPacketCount_;
      if (invalidPacketCount_ >= invalidPacketLimit_) {
        return qerr::NewTransportError(qerr::TransportErrorCode::AEADLimitReached);
      }
    }
    return r;
  }
  if (pn > highestRcvdPN_) highestRcvdPN_ = pn;
  return r;
}

vantle::util::Result<std::span<uint8_t>> updatableAEAD::open(std::span<uint8_t> dst,
                                                             std::span<const uint8_t> ciphertext,
                                                             vantle::util::MonoTime rcvTime,
                                                             protocol::PacketNumber pn, protocol::KeyPhaseBit kp,
                                                             std::span<const uint8_t> ad) {
  if (!rcvAEAD_) Fatal("updatableAEAD", "1-RTT opener used before its read key was installed");
  // The comparison is strict, so a packet received exactly at the deadline can still use the old
  // key. While no deadline is set, the key is kept.
  if (prevRcvAEAD_ && prevRcvAEADExpiry_ && rcvTime > *prevRcvAEADExpiry_) {
    prevRcvAEAD_.reset();
    logger_.Debugf("Dropping key phase {}", keyPhase_ - 1);
    prevRcvAEADExpiry_.reset();
    if (tracer_ && tracer_->DroppedKey) tracer_->DroppedKey(keyPhase_ - 1);
  }
  // Input shorter than the tag cannot be authentic, and the subtraction below would wrap around.
  // Input of exactly the tag's size is allowed and gives an empty plaintext.
  if (ciphertext.size() < kAEADOverhead) return ErrDecryptionFailed;
  const size_t n = ciphertext.size() - kAEADOverhead;
  CheckSealRoom(dst, n);
  PutPacketNumberNonce(nonceBuf_, pn);
  auto plaintext = dst.first(n);

  // The bit carries only the parity of the phase. In phase 2, a set bit may mean phase 1 or phase
  // 3, which is settled further down by packet number.
  if (kp == protocol::Bit(keyPhase_)) {
    if (!rcvAEAD_->Open(dst.data(), ciphertext, nonceBuf_, ad)) return ErrDecryptionFailed;
    ++numRcvdWithCurrentKey_;
    if (firstRcvdWithCurrentKey_ == protocol::kInvalidPacketNumber) {
      // The peer's first packet in a phase this side started confirms the update.
      if (keyPhase_ > 0) {
        logger_.Debugf("Peer confirmed key update to phase {}", keyPhase_);
        startKeyDropTimer(rcvTime);
      }
      firstRcvdWithCurrentKey_ = pn;
    }
    return plaintext;
  }
  // Other key-phase bit: a late packet of the previous phase, or the peer's update.
  const bool previousPhase = (keyPhase_ > 0 && firstRcvdWithCurrentKey_ == protocol::kInvalidPacketNumber) ||
                             pn < firstRcvdWithCurrentKey_;
  // In phase 2 with first received packet 500, number 480 is tried with the phase 1 key and 510
  // with the phase 3 key. If nothing has arrived yet in a later phase, the peer is taken to be
  // still on the old keys.
  if (previousPhase) {
    // A separate error keeps late packets from counting towards the invalid packet limit in Open.
    if (!prevRcvAEAD_) return ErrKeysDropped;
    if (!prevRcvAEAD_->Open(dst.data(), ciphertext, nonceBuf_, ad)) return ErrDecryptionFailed;
    return plaintext;
  }
  // The keys roll only after the packet opens under the next key, so a wrong bit on a damaged
  // packet cannot force an update. The update-rate check also waits for that proof.
  if (!nextRcvAEAD().Open(dst.data(), ciphertext, nonceBuf_, ad)) return ErrDecryptionFailed;
  // RFC 9001 section 6.2: a second update before this side sent a packet of the
  // current phase is a protocol error.
  if (keyPhase_ > 0 && firstSentWithCurrentKey_ == protocol::kInvalidPacketNumber) {
    return qerr::NewTransportError(qerr::TransportErrorCode::KeyUpdateError, "keys updated too quickly");
  }
  // rollKeys clears the deadline and the first received number, so both are set after it. The
  // timer can start at once because the peer has already shown that it uses the new phase.
  rollKeys();
  logger_.Debugf("Peer updated keys to {}", keyPhase_);
  startKeyDropTimer(rcvTime);
  if (tracer_ && tracer_->UpdatedKey) tracer_->UpdatedKey(keyPhase_, true);
  firstRcvdWithCurrentKey_ = pn;
  return plaintext;
}

std::span<uint8_t> updatableAEAD::Seal(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                       protocol::PacketNumber pn, std::span<const uint8_t> ad) {
  if (!sendAEAD_) Fatal("updatableAEAD", "1-RTT sealer used before its write key was installed");
  const size_t n = plaintext.size() + kAEADOverhead;
  CheckSealRoom(dst, n);
  // Packet numbers are expected to rise from call to call, so the first one sealed is the lowest
  // of the phase. SetLargestAcked and shouldInitiateKeyUpdate compare acknowledgements with it.
  if (firstSentWithCurrentKey_ == protocol::kInvalidPacketNumber) firstSentWithCurrentKey_ = pn;
  ++numSentWithCurrentKey_;
  PutPacketNumberNonce(nonceBuf_, pn);
  sendAEAD_->Seal(dst.data(), plaintext, nonceBuf_, ad);
  return dst.first(n);
}

vantle::util::Status updatableAEAD::SetLargestAcked(protocol::PacketNumber pn) {
  // If phase 1 began sending at packet 200, an acknowledgement of 205 while no received packet has
  // been counted in that phase is an error. One of 199 concerns the old phase and passes.
  if (firstSentWithCurrentKey_ != protocol::kInvalidPacketNumber && pn >= firstSentWithCurrentKey_ &&
      numRcvdWithCurrentKey_ == 0) {
    return qerr::NewTransportError(
        qerr::TransportErrorCode::KeyUpdateError,
        fmt::format("received ACK for key phase {}, but peer didn't update keys", keyPhase_));
  }
  // Stored as given, without comparing it to the earlier value, so the caller must pass the
  // largest number. A rejected acknowledgement leaves the old value in place.
  largestAcked_ = pn;
  return {};
}

// Either direction reaching its threshold is enough: in phase 0, 100 packets received and 3 sent
// start an update.
bool updatableAEAD::shouldInitiateKeyUpdate() const {
  if (!handshakeConfirmed_) return false;
  if (keyPhase_ > 0) {
    // Only once the peer acknowledged a packet of the current phase, so that it has
    // moved to it too.
    const bool acked = firstSentWithCurrentKey_ != protocol::kInvalidPacketNumber &&
                       largestAcked_ != protocol::kInvalidPacketNumber && largestAcked_ >= firstSentWithCurrentKey_;
    // If the phase's first packet was 120, a largest acknowledgement of 119 still blocks the
    // update, whatever the counters say, and 120 allows it.
    if (!acked) return false;
  } else if (numRcvdWithCurrentKey_ >= kFirstKeyUpdateInterval || numSentWithCurrentKey_ >= kFirstKeyUpdateInterval) {
    return true;
  }
  if (numRcvdWithCurrentKey_ >= kKeyUpdateInterval) {
    logger_.Debugf("Received {} packets with current key phase. Initiating key update to the next key phase: {}",
                   numRcvdWithCurrentKey_, keyPhase_ + 1);
    return true;
  }
  if (numSentWithCurrentKey_ >= kKeyUpdateInterval) {
    logger_.Debugf("Sent {} packets with current key phase. Initiating key update to the next key phase: {}",
                   numSentWithCurrentKey_, keyPhase_ + 1);
    return true;
  }
  return false;
}

// This is more than a getter: it can replace the write key, so call it before Seal for the same
// packet, or the bit and the key may disagree. A second call does not roll again, because the new
// phase has no acknowledged packet. No drop timer starts here; open starts it when the peer's
// first packet in the new phase arrives.
protocol::KeyPhaseBit updatableAEAD::KeyPhase() {
  if (shouldInitiateKeyUpdate()) {
    rollKeys();
    logger_.Debugf("Initiating key update to key phase {}", keyPhase_);
    if (tracer_ && tracer_->UpdatedKey) tracer_->UpdatedKey(keyPhase_, false);
  }
  return protocol::Bit(keyPhase_);
}

// rollKeys leaves the header keys alone. The key phase bit is itself under header protection, so a
// receiver must be able to remove that before it knows the phase. SetWriteKey must have run first.
void updatableAEAD::EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) {
  headerEncrypter_->EncryptHeader(sample, firstByte, pnBytes);
}

// Needs SetReadKey first, and works in place on the first byte and the packet number bytes.
void updatableAEAD::DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) {
  headerDecrypter_->DecryptHeader(sample, firstByte, pnBytes);
}

}  // namespace quic::handshake
