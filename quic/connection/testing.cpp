#include "quic/connection/testing.h"

#include <memory>

#include "quic/connection/connection_impl.h"

namespace quic::testing {

namespace {

// The connection keeps its crypto setup private, and test hooks stay out of it. An
// explicit instantiation may name a private member (access is not checked there):
// the instantiation below hands the member pointer to cryptoSetupMember.
struct cryptoSetupTag {
  using type = std::unique_ptr<handshake::CryptoSetup> connection::*;
};
cryptoSetupTag::type cryptoSetupMember(cryptoSetupTag);

template <class Tag, typename Tag::type Member>
struct exposeMember {
  friend typename Tag::type cryptoSetupMember(Tag) { return Member; }
};
template struct exposeMember<cryptoSetupTag, &connection::cryptoStreamHandler_>;

}  // namespace

vantle::util::Result<handshake::ShortHeaderSealer*> OneRTTSealerForTesting(quicConn& conn) {
  auto* c = dynamic_cast<connection*>(&conn);
  if (!c) return vantle::util::Error::New("not a connection of this module");
  auto& cs = c->*cryptoSetupMember(cryptoSetupTag{});
  if (!cs) return handshake::ErrKeysNotYetAvailable;
  return cs->Get1RTTSealer();
}

}  // namespace quic::testing
