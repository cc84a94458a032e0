/*
 * Checks the texts, matching rules, causes and flags of the network errors. Two tables cover the
 * message formats and the pairs of error and target given to util::Is. The remaining tests look at
 * the cause list, at finding a structured error below a wrapper, and at the fixed texts and
 * temporary flags of the shared values.
 */
#include "p2pstack/core/network/errors.h"

#include <gtest/gtest.h>

namespace p2p::network {
namespace {

using vantle::util::Error;

// Covers both sides, both types, a zero code, and messages with and without a transport error.
// Callers that read logs see exactly these strings, so the comparison is on the whole text.
TEST(NetworkErrors, Texts) {
  Error transport = Error::New("idle timeout");
  struct Case {
    Error err;
    const char* text;
  } cases[] = {
      {NewConnError(true, 0x1005), "connection closed (remote): code: 0x1005"},
      {NewConnError(false, 0x1002, transport),
       "connection closed (local): code: 0x1002: transport error: idle timeout"},
      {NewConnError(false, 0), "connection closed (local): code: 0x0"},
      {NewStreamError(0x1001, true), "stream reset (remote): code: 0x1001"},
      {NewStreamError(0xabcdef, false, transport),
       "stream reset (local): code: 0xabcdef: transport error: idle timeout"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
}

// Which errors match which targets: structured errors by code and side only, the
// transport error reached through unwrapping, and ErrStreamReset matched by all.
TEST(NetworkErrors, MatchingTable) {
  // A sentinel matches by identity, so reaching it from a structured error proves that matching
  // went through the transport error and not through equal text.
  const Error& sentinel = Error::Sentinel("quic: idle");
  // Adds one more level: a stream error carrying this value reaches the sentinel only if matching
  // descends through the transport error and then through its wrapper.
  Error wrapped_sentinel = Error::Wrap("read failed", sentinel);
  // The direction matters: err is searched for target. A stream error matches ErrStreamReset, but
  // the bare ErrStreamReset does not match a stream error, as it carries no code or side.
  struct Case {
    const char* name;
    Error err;
    Error target;
    bool match;
  } cases[] = {
      {"stream same code and side, different transport errors",
       NewStreamError(0x1001, false, Error::New("a")), NewStreamError(0x1001, false, Error::New("b")),
       true},
      {"stream other side", NewStreamError(0x1001, false), NewStreamError(0x1001, true), false},
      {"stream other code", NewStreamError(0x1001, true), NewStreamError(0x1002, true), false},
      {"stream never matches conn", NewStreamError(0x1001, true), NewConnError(true, 0x1001), false},
      {"conn never matches stream", NewConnError(true, 0x1001), NewStreamError(0x1001, true), false},
      {"conn same code and side", NewConnError(true, 0x1007), NewConnError(true, 0x1007), true},
      {"conn other side", NewConnError(true, 0x1007), NewConnError(false, 0x1007), false},
      {"conn other code", NewConnError(false, 0x1005), NewConnError(false, 0x1007), false},
      {"stream error is a reset", NewStreamError(7, false), ErrStreamReset, true},
      {"conn error is a reset", NewConnError(false, 0), ErrStreamReset, true},
      {"bare reset", ErrStreamReset, ErrStreamReset, true},
      {"bare reset is no stream error", ErrStreamReset, NewStreamError(0, false), false},
      {"through its transport error", NewStreamError(1, true, wrapped_sentinel), sentinel, true},
      {"conn through its transport error", NewConnError(true, 1, sentinel), sentinel, true},
      {"wrapped stream error", Error::Wrap("write", NewStreamError(0x1002, true)),
       NewStreamError(0x1002, true), true},
      {"wrapped conn error is a reset", Error::Wrap("accept", NewConnError(true, 0x1002)),
       ErrStreamReset, true},
      {"other error is no reset", Error::New("stream reset"), ErrStreamReset, false},
      {"limit is no reset", ErrLimitExceeded, ErrStreamReset, false},
  };
  // The row with a fresh error reading "stream reset" expects no match, which pins down that equal
  // text is not enough.
  for (const auto& c : cases) EXPECT_EQ(vantle::util::Is(c.err, c.target), c.match) << c.name;
}

TEST(NetworkErrors, UnwrapAndFields) {
  Error transport = Error::New("t");
  Error e = NewConnError(true, 0x1005, transport);
  auto causes = vantle::util::Unwrap(e);
  // The order is part of the check: the reset value comes first and the transport error second.
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[0], ErrStreamReset);
  EXPECT_EQ(causes[1], transport);
  // Without a transport error no empty entry may appear, so one cause remains.
  EXPECT_EQ(vantle::util::Unwrap(NewStreamError(1, false)).size(), 1u);

  Error wrapped = Error::Wrap("read", NewStreamError(0x1001, true));
  // As must look below the "read" wrapper to find the payload; that is how a caller gets at the
  // code and side after context was added.
  auto* se = wrapped.As<StreamError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->ErrorCode, 0x1001u);
  EXPECT_TRUE(se->Remote);
}

TEST(NetworkErrors, Values) {
  EXPECT_EQ(ErrStreamReset.Message(), "stream reset");
  EXPECT_EQ(ErrNoUsableConn.Message(), "no usable connection to peer");
  EXPECT_EQ(ErrLimitedConnection.Message(), "limited connection to peer");
  EXPECT_EQ(ErrScopeClosed.Message(), "resource scope closed");
  EXPECT_EQ(ErrLimitExceeded.Message(), "resource limit exceeded");
  EXPECT_TRUE(ErrLimitExceeded.Temporary());
  EXPECT_FALSE(ErrLimitExceeded.Timeout());
  // Wrapping must keep the temporary flag, or a caller that retries on it would give up once a
  // layer adds its own text.
  EXPECT_TRUE(Error::Wrap("open stream", ErrLimitExceeded).Temporary());
  // A reset is not temporary, so code that retries on that flag does not treat it as retryable.
  EXPECT_FALSE(NewStreamError(1, true).Temporary());
}

}  // namespace
}  // namespace p2p::network
