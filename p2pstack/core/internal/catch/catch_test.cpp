/*
 * Exercises HandlePanic directly with an empty exception pointer, and through Guard with throwing
 * and succeeding callables. Standard error is captured around the throwing calls, both to inspect
 * the report and to keep it out of the test output.
 */
#include "p2pstack/core/internal/catch/catch.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace p2p::internal {
namespace {

TEST(HandlePanic, NothingRecoveredLeavesTheErrorAlone) {
  vantle::util::Error err = vantle::util::Error::New("kept");
  HandlePanic(nullptr, &err, "RSA signing");
  EXPECT_EQ(err.Message(), "kept");
}

TEST(HandlePanic, ReportsAndTurnsTheFailureIntoAnError) {
  testing::internal::CaptureStderr();
  vantle::util::Result<int> r = Guard("RSA signing", []() -> vantle::util::Result<int> {
    throw std::runtime_error("platform exploded");
  });
  std::string report = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "panic in RSA signing: platform exploded");
  // rfind limited to position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(report.rfind("caught panic: platform exploded\n", 0), 0u) << report;
  EXPECT_GT(report.size(), std::string("caught panic: platform exploded\n\n").size());  // stack lines

  testing::internal::CaptureStderr();
  // An int matches no typed handler in DescribePanic and gets the catch-all text.
  vantle::util::Status st = Guard("x", []() -> vantle::util::Status { throw 42; });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(st.error().Message(), "panic in x: unknown exception");

  EXPECT_EQ(Guard("x", [] { return vantle::util::Result<int>(7); }).value(), 7);
}

}  // namespace
}  // namespace p2p::internal
