/*
 * Checks which values switch private networks on, and that the errors are recognised by kind, bare
 * or wrapped.
 */
#include "p2pstack/core/pnet/pnet.h"

#include <gtest/gtest.h>

namespace p2p::pnet {
namespace {

TEST(PNet, OnlyTheValueOneForcesPrivateNetworks) {
  EXPECT_TRUE(ForcePrivateNetworkValue("1"));
  // Near misses such as "01" and "1 " show that the value is neither parsed as a number nor
  // trimmed.
  for (const char* v : {"true", "01", "1 ", "", "0", "yes"}) {
    EXPECT_FALSE(ForcePrivateNetworkValue(v)) << '"' << v << '"';
  }
  EXPECT_FALSE(ForcePrivateNetworkValue(nullptr));
}

TEST(PNet, EveryErrorIsOfTheKind) {
  for (const auto* e : {&ErrShortNonce, &ErrInsecureNil, &ErrPSKNil, &ErrNotInPrivateNetwork}) {
    EXPECT_TRUE(e->Message().starts_with("privnet: ")) << e->Message();
    EXPECT_TRUE(IsPNetError(*e));
    EXPECT_TRUE(IsPNetError(vantle::util::Error::Wrap("outer", *e)));
  }
  EXPECT_FALSE(IsPNetError(vantle::util::Error::New("privnet: lookalike")));
}

}  // namespace
}  // namespace p2p::pnet
