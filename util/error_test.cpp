/*
 * Checks that errors keep their causes findable through wrapping, formatting and joining, and that
 * Result carries either a value or such an error. CodeError supplies a payload with its own
 * matching rule. Half is the one source of failure for the Result test; Quarter and Check pass its
 * error up through the VTRY macros.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include "util/result.h"

namespace vantle::util {
namespace {

const Error kErrSentinel = Error::Sentinel("sentinel failure");

struct CodeError : ErrorPayload {
  CodeError(int c, bool remote) : code(c), remote(remote) {}
  std::string Message() const override { return fmt::format("code {}", code); }
  bool Is(const ErrorPayload& t) const override {
    // The cast yields null for a payload of another type, so the match is false rather than a bad
    // read.
    auto* o = dynamic_cast<const CodeError*>(&t);
    return o && o->code == code && o->remote == remote;
  }
  int code;
  bool remote;
};

TEST(Error, WrapKeepsCauseAndText) {
  Error inner = kErrSentinel;
  Error outer = Errorf("failed to write file: {}", inner);
  EXPECT_EQ(outer.Message(), "failed to write file: sentinel failure");
  EXPECT_TRUE(Is(outer, kErrSentinel));
  EXPECT_FALSE(Is(outer, ErrTimeout));
  Error twice = Error::Wrap("outer", outer);
  EXPECT_EQ(twice.Message(), "outer: failed to write file: sentinel failure");
  EXPECT_TRUE(Is(twice, kErrSentinel));
  EXPECT_FALSE(Is(Error::New("sentinel failure"), kErrSentinel));  // identity, not text
}

TEST(Error, SeveralCausesTypedMatchAndTraits) {
  Error e = Errorf("{}: {}", MakeError<CodeError>(7, true), ErrTimeout);
  EXPECT_EQ(e.Message(), "code 7: timeout");
  EXPECT_TRUE(Is(e, ErrTimeout));
  EXPECT_TRUE(Is(e, MakeError<CodeError>(7, true)));
  // Both errors print "code 7"; only the differing `remote` keeps them from matching.
  EXPECT_FALSE(Is(e, MakeError<CodeError>(7, false)));
  ASSERT_NE(e.As<CodeError>(), nullptr);
  EXPECT_EQ(e.As<CodeError>()->code, 7);
  EXPECT_TRUE(e.Timeout());
  EXPECT_TRUE(e.Temporary());
  EXPECT_FALSE(Error::New("x").Timeout());
}

TEST(Error, JoinSkipsEmpty) {
  EXPECT_FALSE(Error::Join({Error(), Error()}));
  Error one = Error::New("a");
  // Equality compares payload pointers, so this passes only if Join hands back the lone error
  // itself, not a wrapper.
  EXPECT_EQ(Error::Join({Error(), one}), one);
  Error both = Error::Join({one, ErrClosed});
  EXPECT_EQ(both.Message(), "a\nclosed");
  EXPECT_TRUE(Is(both, ErrClosed));
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd value {}", v);
  return v / 2;
}

// For 6, the first Half gives 3 and the second fails, hence "odd value 3"; 8 goes through 4 to 2.
Result<int> Quarter(int v) {
  VTRY_ASSIGN(int h, Half(v));
  VTRY_ASSIGN(int q, Half(h));
  return q;
}

Status Check(int v) {
  VTRY(Half(v));
  return {};
}

TEST(Result, ValueErrorAndPropagation) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd value 3");
  EXPECT_TRUE(Check(2).ok());
  EXPECT_FALSE(Check(3).ok());
  // Half runs twice, 4 to 2 to 1, so the fallback -1 stays unused.
  EXPECT_EQ(Half(4).and_then(Half).value_or(-1), 1);
  EXPECT_EQ(Half(4).transform([](int v) { return v + 1; }).value(), 3);
  EXPECT_EQ(Half(3).transform([](int v) { return v + 1; }).error().Message(), "odd value 3");
  Result<std::string> s = std::string("x");
  EXPECT_EQ(s->size(), 1u);
  EXPECT_DEATH((void)Half(3).value(), "BUG: value\\(\\) of a failed Result: odd value 3");
}

}  // namespace
}  // namespace vantle::util
