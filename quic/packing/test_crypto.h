// Test helpers: a crypto setup that hands out given sealers and openers, and 1-RTT
// AEAD pairs with fresh random secrets.
#pragma once

#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/utils/rtt_stats.h"

namespace quic::testing {

using vantle::util::Result;

// Keys of a level are "not yet available" until set.
class FakeCryptoSetup final : public handshake::CryptoSetup {
 public:
  // A null pointer means the level has no keys yet, so its getter returns ErrKeysNotYetAvailable.
  // A test enables a level by assigning the member directly, and may do so halfway through to play
  // the arrival of keys.
  std::shared_ptr<handshake::LongHeaderOpener> initialOpener, handshakeOpener, zeroRTTOpener;
  std::shared_ptr<handshake::LongHeaderSealer> initialSealer, handshakeSealer, zeroRTTSealer;
  // The 1-RTT sides are raw pointers that this class does not own; whatever they point to must
  // outlive every use through the getters.
  handshake::ShortHeaderOpener* oneRTTOpener = nullptr;
  handshake::ShortHeaderSealer* oneRTTSealer = nullptr;
  // Both Initial getters check this first, so once it is set they return ErrKeysDropped even while
  // the pointers are still filled. DiscardInitialKeys does not set it: a test that needs dropped
  // keys has to set it by hand.
  bool initialDropped = false;

  void ChangeConnectionID(const protocol::ConnectionID&) override {}
  vantle::util::Status Close() override { return {}; }
  handshake::ConnectionState ConnectionState() const override { return {}; }
  void DiscardInitialKeys() override {}
  Result<std::shared_ptr<handshake::LongHeaderOpener>> Get0RTTOpener() override { return get(zeroRTTOpener); }
  Result<std::shared_ptr<handshake::LongHeaderSealer>> Get0RTTSealer() override { return get(zeroRTTSealer); }
  Result<handshake::ShortHeaderOpener*> Get1RTTOpener() override { return get(oneRTTOpener); }
  Result<handshake::ShortHeaderSealer*> Get1RTTSealer() override { return get(oneRTTSealer); }
  Result<std::shared_ptr<handshake::LongHeaderOpener>> GetHandshakeOpener() override { return get(handshakeOpener); }
  Result<std::shared_ptr<handshake::LongHeaderSealer>> GetHandshakeSealer() override { return get(handshakeSealer); }
  Result<std::shared_ptr<handshake::LongHeaderOpener>> GetInitialOpener() override {
    if (initialDropped) return handshake::ErrKeysDropped;
    return get(initialOpener);
  }
  Result<std::shared_ptr<handshake::LongHeaderSealer>> GetInitialSealer() override {
    if (initialDropped) return handshake::ErrKeysDropped;
    return get(initialSealer);
  }
  Result<std::vector<uint8_t>> GetSessionTicket() override { return std::vector<uint8_t>{}; }
  vantle::util::Status HandleMessage(std::span<const uint8_t>, protocol::EncryptionLevel) override { return {}; }
  handshake::Event NextEvent() override { return {}; }
  void SetHandshakeConfirmed() override {}
  vantle::util::Status SetLargest1RTTAcked(protocol::PacketNumber) override { return {}; }
  vantle::util::Status StartHandshake(const vantle::util::ContextPtr&) override { return {}; }

 private:
  // T is either a shared_ptr or a raw pointer, as both can be tested for null. The result holds a
  // copy of the pointer, so long-header users share ownership and 1-RTT users only borrow.
  template <class T>
  static Result<T> get(const T& v) {
    if (!v) return handshake::ErrKeysNotYetAvailable;
    return v;
  }
};

inline std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Client and server keys of every level, wired so that what one seals the other opens.
struct KeyPair {
  explicit KeyPair(protocol::Version v = protocol::Version1)
      : clientAEAD(&rtt, nullptr, utils::Logger(), v), serverAEAD(&rtt, nullptr, utils::Logger(), v) {
    // Initial keys are derived from the connection ID and the version, so both perspectives must
    // use the same dcid and v here. The perspective then decides which of the two derived keys
    // seals and which opens.
    const auto dcid = protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
    auto ci = handshake::NewInitialAEAD(dcid, protocol::Perspective::Client, v);
    auto si = handshake::NewInitialAEAD(dcid, protocol::Perspective::Server, v);
    client.initialSealer = std::move(ci.Sealer);
    client.initialOpener = std::move(ci.Opener);
    server.initialSealer = std::move(si.Sealer);
    server.initialOpener = std::move(si.Opener);
    // Handshake keys: another Initial derivation serves as a distinct key pair.
    const auto hcid = protocol::ParseConnectionID(std::vector<uint8_t>{9, 9, 9, 9, 9, 9, 9, 9});
    // A different connection ID gives different secrets, so a packet sealed at one of these two
    // levels does not open at the other.
    auto ch = handshake::NewInitialAEAD(hcid, protocol::Perspective::Client, v);
    auto sh = handshake::NewInitialAEAD(hcid, protocol::Perspective::Server, v);
    client.handshakeSealer = std::move(ch.Sealer);
    client.handshakeOpener = std::move(ch.Opener);
    server.handshakeSealer = std::move(sh.Sealer);
    server.handshakeOpener = std::move(sh.Opener);
    const auto& suite = handshake::getCipherSuite(handshake::kTLSAES128GCMSHA256);
    // One secret per direction, as long as the suite's hash output, which is 32 bytes for SHA-256.
    const auto c2s = RandomBytes(suite.HashLen()), s2c = RandomBytes(suite.HashLen());
    // The secrets are crossed: c2s is the client's write key and the server's read key, s2c the
    // reverse. Swapping a single call would leave one direction unable to open its packets.
    clientAEAD.SetWriteKey(suite, c2s);
    clientAEAD.SetReadKey(suite, s2c);
    serverAEAD.SetReadKey(suite, c2s);
    serverAEAD.SetWriteKey(suite, s2c);
    // One updatableAEAD serves as both sealer and opener of its side. These pointers lead into
    // this object, so a copied or moved KeyPair would still refer to the original's AEADs. The
    // 0-RTT members stay null, which makes their getters report keys not yet available.
    client.oneRTTSealer = &clientAEAD;
    client.oneRTTOpener = &clientAEAD;
    server.oneRTTSealer = &serverAEAD;
    server.oneRTTOpener = &serverAEAD;
  }
  // Declared before the AEADs, which are given its address, so it is constructed before them and
  // destroyed after them.
  utils::RTTStats rtt;
  handshake::updatableAEAD clientAEAD, serverAEAD;
  FakeCryptoSetup client, server;
};

}  // namespace quic::testing
