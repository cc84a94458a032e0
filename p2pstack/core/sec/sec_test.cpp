/*
 * Checks the mismatch error with two freshly generated IDs, both for the order in its text and for
 * its survival under wrapping.
 */
#include "p2pstack/core/sec/sec.h"

#include <gtest/gtest.h>

namespace p2p::sec {
namespace {

peer::ID NewID() {
  auto kp = crypto::GenerateEd25519Key();
  EXPECT_TRUE(kp);
  auto id = peer::IDFromPublicKey(*kp->pub);
  EXPECT_TRUE(id);
  return *id;
}

TEST(PeerIDMismatch, TextNamesExpectedThenActual) {
  peer::ID a = NewID(), b = NewID();
  vantle::util::Error e = NewErrPeerIDMismatch(a, b);
  EXPECT_EQ(e.Message(), "peer id mismatch: expected " + a.String() + ", but remote key matches " + b.String());
  // As must look through the outer error to reach the payload with both IDs intact.
  vantle::util::Error wrapped = vantle::util::Error::Wrap("failed to negotiate security protocol", e);
  auto* m = wrapped.As<ErrPeerIDMismatch>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Expected, a);
  EXPECT_EQ(m->Actual, b);
}

}  // namespace
}  // namespace p2p::sec
