/*
 * Compares the resetter's tokens with a separate one-shot HMAC from OpenSSL, first in sequence and
 * then from several threads that share one resetter. It also checks that different keys or IDs
 * change the token, and that KeyedHash gives the same value twice for the same input.
 */
#include "quic/conn/stateless_resetter.h"

#include <gtest/gtest.h>

#include "quic/conn/test_printers.h"
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <thread>

#include "quic/conn/keyed_hash.h"

namespace quic {
namespace {

using protocol::ConnectionID;

ConnectionID cid(std::vector<uint8_t> b) { return protocol::ParseConnectionID(b); }

protocol::StatelessResetToken expectedToken(const StatelessResetKey& key, const ConnectionID& id) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  auto b = id.Bytes();
  // HMAC writes 32 bytes for SHA-256; the token takes the first 16.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), b.data(), b.size(), out, &n);
  protocol::StatelessResetToken t;
  std::copy_n(out, t.size(), t.begin());
  return t;
}

TEST(StatelessResetterTest, TokensAreKeyedHMACs) {
  const StatelessResetKey key{9, 8, 7, 6, 5};
  auto r1 = newStatelessResetter(key), r2 = newStatelessResetter(key);
  // The lengths run from the empty ID to 20 bytes, the longest in QUIC version 1. The second ID is
  // a prefix of the third.
  const ConnectionID ids[] = {ConnectionID(), cid({1, 2, 3, 4}), cid({1, 2, 3, 4, 5}), cid(std::vector<uint8_t>(20, 7))};
  for (const ConnectionID& id : ids) {
    // Repeated calls reuse one keyed state: each must match a fresh computation.
    EXPECT_EQ(r1->GetStatelessResetToken(id), expectedToken(key, id)) << id.String();
    EXPECT_EQ(r1->GetStatelessResetToken(id), r2->GetStatelessResetToken(id)) << "equal keys, equal tokens";
  }
  EXPECT_NE(r1->GetStatelessResetToken(ids[1]), r1->GetStatelessResetToken(ids[2])) << "a prefix differs";

  StatelessResetKey otherKey = key;
  // Only the lowest bit of the last key byte changes, which shows that the key is used to its end.
  otherKey[31] ^= 1;
  EXPECT_NE(newStatelessResetter(otherKey)->GetStatelessResetToken(ids[1]), r1->GetStatelessResetToken(ids[1]));
  EXPECT_NE(newStatelessResetter(std::nullopt)->GetStatelessResetToken(ids[1]),
            newStatelessResetter(std::nullopt)->GetStatelessResetToken(ids[1]))
      << "without a key each resetter draws its own";
}

TEST(StatelessResetterTest, ConcurrentCallers) {
  const StatelessResetKey key{1};
  auto r = newStatelessResetter(key);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Thread and loop index are both part of the ID, so the 8 * 200 = 1600 IDs all differ and input
  // mixed between threads would show as a wrong token.
  for (uint8_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (uint8_t i = 0; i < 200; ++i) {
        ConnectionID id = cid({t, i, 0xaa, 0xbb});
        if (r->GetStatelessResetToken(id) != expectedToken(key, id)) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

TEST(KeyedHashTest, StableWithinTheProcess) {
  std::vector<uint8_t> in(15);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(KeyedHash(in), KeyedHash(in));
}

}  // namespace
}  // namespace quic
