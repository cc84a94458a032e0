/*
 * Checks stream and connection receive limits, window updates, auto-tuning, final sizes,
 * abandoning, send windows and reset through the public controller interfaces. A stream forwards
 * what it receives, reads and sends to its connection controller, so many cases act on the stream
 * and then look at the connection. Time is passed in as explicit values offset from a fixed start,
 * so no test sleeps. Where both limits are read, the stream is asked first, because its growth can
 * enlarge the connection window.
 */
#include "quic/internal/flowcontrol/flow_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quic/internal/qerr/errors.h"

namespace quic::flowcontrol {
namespace {

using namespace std::chrono_literals;
using qerr::TransportErrorCode;

constexpr ByteCount kKiB = 1024;
constexpr ByteCount kMiB = 1024 * 1024;

// The controllers are handed a raw pointer to rtt, so rtt is declared first and thereby destroyed
// last. A copy of the fixture would still point at the rtt of the original.
struct Fixture {
  explicit Fixture(ByteCount connWindow = 15 * kMiB, ByteCount connMax = 15 * kMiB,
                   ByteCount streamWindow = 512 * kKiB, ByteCount streamMax = 6 * kMiB) {
    // The null predicate leaves window increases unrestricted by a callback.
    conn = NewConnectionFlowController(connWindow, connMax, nullptr, &rtt, {});
    // The stream has ID 4, which the expected error texts repeat, and an initial send window of 0.
    stream = NewStreamFlowController(4, conn, streamWindow, streamMax, 0, &rtt, {});
  }
  utils::RTTStats rtt;
  std::shared_ptr<connectionFlowControllerI> conn;
  std::shared_ptr<StreamFlowController> stream;
  Time t0 = Time{} + 1h;
};

// The code and message of a TransportError, for table comparisons.
std::optional<std::pair<TransportErrorCode, std::string>> transportError(const vantle::util::Status& s) {
  // Success becomes nullopt, so a table row can expect "no error" in the same field as an error.
  if (s.ok()) return std::nullopt;
  auto* te = s.error().As<qerr::TransportError>();
  // An error of another type keeps its message, so a failed comparison shows what actually came
  // back.
  if (!te) return std::make_pair(TransportErrorCode::InternalError, s.error().Message());
  return std::make_pair(te->ErrorCode, te->ErrorMessage);
}

TEST(FlowControl, ReceiveLimitsOfStreamAndConnection) {
  {
    Fixture f(15 * kMiB, 15 * kMiB, 1000, 1000);
    EXPECT_TRUE(f.stream->UpdateHighestReceived(1000, false, f.t0).ok());
    // The stream compares the offset with its own window before it tells the connection, so the
    // error names stream 4.
    auto err = transportError(f.stream->UpdateHighestReceived(1001, false, f.t0));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->first, TransportErrorCode::FlowControlError);
    EXPECT_EQ(err->second, "received 1001 bytes on stream 4, allowed 1000 bytes");
  }
  {
    // Two streams each within their own window, together past the connection's.
    Fixture f(1500, 1500, 1000, 1000);
    // This stream shares the connection controller, whose received total is therefore 1000 + 500 =
    // 1500, exactly the limit and still allowed.
    auto other = NewStreamFlowController(8, f.conn, 1000, 1000, 0, &f.rtt, {});
    EXPECT_TRUE(f.stream->UpdateHighestReceived(1000, false, f.t0).ok());
    EXPECT_TRUE(other->UpdateHighestReceived(500, false, f.t0).ok());
    // Offset 501 adds only one byte to the connection total, making 1501. Stream 8 is well within
    // its own 1000, so the error has to come from the connection.
    auto err = transportError(other->UpdateHighestReceived(501, false, f.t0));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->first, TransportErrorCode::FlowControlError);
    EXPECT_EQ(err->second, "received 1501 bytes for the connection, allowed 1500 bytes");
  }
}

TEST(FlowControl, WindowUpdateDueAfterAQuarterIsRead) {
  Fixture f;
  ASSERT_TRUE(f.stream->UpdateHighestReceived(512 * kKiB, false, f.t0).ok());
  // Reading 131071 bytes leaves 393217 of the window, one more than the threshold, so no update is
  // due yet.
  EXPECT_FALSE(f.stream->AddBytesRead(131071).first);
  EXPECT_EQ(f.stream->GetWindowUpdate(f.t0), 0);
  EXPECT_TRUE(f.stream->AddBytesRead(1).first);  // remaining 393216 = trunc(0.75 * 524288)
  // The new limit is the bytes read plus a full window. That makes the remaining window whole
  // again, which is why the next call returns 0.
  EXPECT_EQ(f.stream->GetWindowUpdate(f.t0), 131072 + 512 * kKiB);
  EXPECT_EQ(f.stream->GetWindowUpdate(f.t0), 0) << "one update per quarter";
}

TEST(FlowControl, AutoTuningBoundary) {
  struct Case {
    std::chrono::milliseconds after;
    ByteCount streamLimit;  // expected MAX_STREAM_DATA
    ByteCount connLimit;    // expected MAX_DATA once the connection has read the same
  };
  // 300000 bytes of a 512 KiB window read in the epoch, RTT 50 ms: the window doubles
  // when the update comes before trunc(4 * 300000/524288 * 50 ms) = 114.44 ms.
  for (const Case& c : {Case{114ms, 300000 + 1 * kMiB, 300000 + 1572864},
                        Case{115ms, 300000 + 512 * kKiB, 300000 + 768 * kKiB}}) {
    // The trace adds the delay in milliseconds to a failure message, telling the two rows apart.
    SCOPED_TRACE(c.after.count());
    // The connection starts at 768 KiB, 1.5 times the stream window, so a doubled stream window
    // needs a larger connection window as well.
    Fixture f(768 * kKiB, 15 * kMiB);
    f.rtt.UpdateRTT(50ms, 0ms);
    ASSERT_TRUE(f.stream->UpdateHighestReceived(300000, false, f.t0).ok());
    // The stream has 224288 bytes left, below its threshold of 393216. The connection has 486432
    // left, below 589824, so both updates are due.
    auto [streamDue, connDue] = f.stream->AddBytesRead(300000);
    EXPECT_TRUE(streamDue);
    EXPECT_TRUE(connDue);
    Time at = f.t0 + c.after;
    EXPECT_EQ(f.stream->GetWindowUpdate(at), c.streamLimit);
    // At 114 ms the stream grew to 1 MiB and asked for 1.5 times that, 1572864, on the connection.
    // At 115 ms it did not grow, so the connection keeps 768 KiB.
    EXPECT_EQ(f.conn->GetWindowUpdate(at), c.connLimit);

    if (c.after == 115ms) {
      // No increase, but a new epoch started at `at`: 140000 more bytes right away are
      // not enough to tune (counted from t0, 440000 bytes in 116 ms would be).
      ASSERT_TRUE(f.stream->UpdateHighestReceived(440000, false, at).ok());
      // These bytes exceed a quarter of the window (131072), so an update is due, yet the window
      // stays at 512 KiB.
      f.stream->AddBytesRead(140000);
      EXPECT_EQ(f.stream->GetWindowUpdate(at + 1ms), 440000 + 512 * kKiB);
    }
  }
}

TEST(FlowControl, AutoTuningRespectsMaximumAndConnectionPredicate) {
  // A stream already at its maximum does not grow, so the connection is left alone.
  Fixture f(768 * kKiB, 15 * kMiB, 512 * kKiB, 512 * kKiB);
  f.rtt.UpdateRTT(50ms, 0ms);
  ASSERT_TRUE(f.stream->UpdateHighestReceived(300000, false, f.t0).ok());
  f.stream->AddBytesRead(300000);
  // With the initial and maximum sizes equal, even a fast read yields an update of unchanged size.
  EXPECT_EQ(f.stream->GetWindowUpdate(f.t0 + 1ms), 300000 + 512 * kKiB);
  EXPECT_EQ(f.conn->GetWindowUpdate(f.t0 + 1ms), 300000 + 768 * kKiB);

  // The connection's predicate can refuse the increase the stream asks for.
  std::vector<ByteCount> asked;
  // The predicate records each requested increase in a vector declared before the controller, so
  // the captured reference outlives its user.
  auto conn = NewConnectionFlowController(768 * kKiB, 15 * kMiB, [&](ByteCount inc) {
    asked.push_back(inc);
    return false;
  }, &f.rtt, {});
  auto stream = NewStreamFlowController(4, conn, 512 * kKiB, 6 * kMiB, 0, &f.rtt, {});
  ASSERT_TRUE(stream->UpdateHighestReceived(300000, false, f.t0).ok());
  stream->AddBytesRead(300000);
  // The refusal binds only the connection; the stream window doubles to 1 MiB all the same.
  EXPECT_EQ(stream->GetWindowUpdate(f.t0 + 1ms), 300000 + 1 * kMiB);
  // The predicate receives the difference, 1572864 - 786432 = 786432, not the new size. The single
  // element also proves that it was asked once.
  EXPECT_EQ(asked, std::vector<ByteCount>{1572864 - 768 * kKiB});
  EXPECT_EQ(conn->GetWindowUpdate(f.t0 + 1ms), 300000 + 768 * kKiB);
}

TEST(FlowControl, NoAutoTuningBeforeFirstRTTSampleAndEpochContinues) {
  Fixture f;
  ASSERT_TRUE(f.stream->UpdateHighestReceived(300000, false, f.t0).ok());
  f.stream->AddBytesRead(300000);
  // Without an RTT sample the window cannot be judged too small, but the update itself is still
  // sent.
  EXPECT_EQ(f.stream->GetWindowUpdate(f.t0 + 10ms), 300000 + 512 * kKiB);

  // Still the epoch of t0 (600000 bytes in 200 ms < 228 ms): it doubles now. Had the
  // epoch restarted at t0 + 10 ms, 300000 bytes in 190 ms (> 114 ms) would not.
  f.rtt.UpdateRTT(50ms, 0ms);
  // The timestamp has no effect on the epoch here: the stream starts one on receipt only while its
  // highest offset is still 0.
  ASSERT_TRUE(f.stream->UpdateHighestReceived(600000, false, f.t0).ok());
  f.stream->AddBytesRead(300000);
  EXPECT_EQ(f.stream->GetWindowUpdate(f.t0 + 200ms), 600000 + 1 * kMiB);
}

TEST(FlowControl, FinalSizeTable) {
  struct Step {
    ByteCount offset;
    bool final;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // all but the last succeed
    // The expected result of the last step; nullopt means that it succeeds.
    std::optional<std::pair<TransportErrorCode, std::string>> lastResult;
  };
  const auto finalErr = [](std::string m) { return std::make_pair(TransportErrorCode::FinalSizeError, m); };
  const std::vector<Case> cases = {
      {"repeated FIN", {{100, true}, {100, true}}, std::nullopt},
      {"reordered data below the final size", {{100, true}, {50, false}}, std::nullopt},
      {"FIN below received data", {{100, false}, {50, true}},
       finalErr("received final offset 50 for stream 4, but already received offset 100 before")},
      {"data past the final size", {{100, true}, {101, false}},
       finalErr("received offset 101 for stream 4, but final offset was already received at 100")},
      {"larger second final size", {{100, true}, {101, true}},
       finalErr("received inconsistent final offset for stream 4 (old: 100, new: 101 bytes)")},
      {"smaller second final size", {{100, true}, {90, true}},
       finalErr("received inconsistent final offset for stream 4 (old: 100, new: 90 bytes)")},
  };
  // Each row gets a new fixture, since a final size cannot be taken back once it is recorded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Writing the bound as i + 1 < size avoids subtracting from an unsigned size. A failed ASSERT
    // returns from the test, so later rows are not run.
    for (size_t i = 0; i + 1 < c.steps.size(); ++i) {
      ASSERT_TRUE(f.stream->UpdateHighestReceived(c.steps[i].offset, c.steps[i].final, f.t0).ok());
    }
    const Step& last = c.steps.back();
    EXPECT_EQ(transportError(f.stream->UpdateHighestReceived(last.offset, last.final, f.t0)), c.lastResult);
  }
}

TEST(FlowControl, NoStreamUpdateOnceFinalSizeKnown) {
  Fixture f;
  // The FIN arrives together with a full window of data, so reading it all would make an update
  // due if the final size were unknown.
  ASSERT_TRUE(f.stream->UpdateHighestReceived(512 * kKiB, true, f.t0).ok());
  auto [streamDue, connDue] = f.stream->AddBytesRead(512 * kKiB);
  EXPECT_FALSE(streamDue);
  (void)connDue;
  EXPECT_EQ(f.stream->GetWindowUpdate(f.t0), 0);
}

TEST(FlowControl, AbandonCreditsConnectionOnce) {
  // Connection window 4000: 1000 bytes received on the stream, none read.
  Fixture f(4000, 4000);
  ASSERT_TRUE(f.stream->UpdateHighestReceived(1000, false, f.t0).ok());
  // Receiving alone frees no window: until bytes are read or abandoned, the limit of 4000 stands.
  EXPECT_EQ(f.conn->GetWindowUpdate(f.t0), 0);
  f.stream->Abandon();
  // remaining 3000 <= trunc(0.75 * 4000): due, and the limit counts the 1000 bytes.
  EXPECT_EQ(f.conn->GetWindowUpdate(f.t0), 1000 + 4000);
  f.stream->Abandon();
  // Adding 0 bytes only asks whether an update is due. Had the second call credited another 1000,
  // 3000 of 4000 would remain, which is at the threshold, and this would be true.
  EXPECT_FALSE(f.conn->AddBytesRead(0)) << "a second Abandon credits nothing";
  EXPECT_EQ(f.conn->GetWindowUpdate(f.t0), 0);
}

TEST(FlowControl, SendWindowAndBlockedReports) {
  Fixture f;
  // The stream is limited by the connection until the peer's initial_max_data.
  auto stream = NewStreamFlowController(4, f.conn, 1000, 1000, 100, &f.rtt, {});
  // The result is the smaller of both windows, min(100, 0) = 0.
  EXPECT_EQ(stream->SendWindowSize(), 0);
  EXPECT_EQ(f.conn->IsNewlyBlocked(), std::make_pair(false, ByteCount{0})) << "no report for the limit 0";
  EXPECT_TRUE(f.conn->UpdateSendWindow(1000));
  // Only a higher limit counts as an update; equal and lower ones are ignored.
  EXPECT_FALSE(f.conn->UpdateSendWindow(1000));
  EXPECT_FALSE(f.conn->UpdateSendWindow(999));
  EXPECT_EQ(stream->SendWindowSize(), 100);

  // Sending through the stream charges both levels: 100 of 100 on the stream and 100 of 1000 on
  // the connection.
  stream->AddBytesSent(100);
  EXPECT_EQ(stream->SendWindowSize(), 0);
  EXPECT_EQ(f.conn->SendWindowSize(), 900);
  EXPECT_TRUE(stream->IsNewlyBlocked());
  EXPECT_FALSE(stream->IsNewlyBlocked()) << "once per limit";
  // The stale limit 50 changes nothing, so the limit already reported as blocked is not reported
  // again.
  EXPECT_FALSE(stream->UpdateSendWindow(50));
  EXPECT_FALSE(stream->IsNewlyBlocked());
  EXPECT_TRUE(stream->UpdateSendWindow(200));
  EXPECT_FALSE(stream->IsNewlyBlocked()) << "not blocked while window is left";
  stream->AddBytesSent(100);
  EXPECT_TRUE(stream->IsNewlyBlocked()) << "a new limit used up is reported again";

  stream->AddBytesSent(0);
  // The stream has used 200 of the connection's 1000, and these 800 use up the rest. The report
  // carries the limit at which sending stopped.
  f.conn->AddBytesSent(800);
  EXPECT_EQ(f.conn->IsNewlyBlocked(), std::make_pair(true, ByteCount{1000}));
  EXPECT_EQ(f.conn->IsNewlyBlocked(), std::make_pair(false, ByteCount{0}));
}

TEST(FlowControl, ConnectionReset) {
  Fixture f;
  ASSERT_TRUE(f.conn->UpdateSendWindow(1000));
  f.conn->AddBytesSent(1000);
  EXPECT_TRUE(f.conn->Reset().ok());
  EXPECT_EQ(f.conn->SendWindowSize(), 0);
  // A limit of 10 is below the former 1000, so it is accepted only because Reset put the limit
  // back to 0.
  EXPECT_TRUE(f.conn->UpdateSendWindow(10)) << "the send window starts again from 0";

  // One received byte, passed on by the stream and never read, is enough to make Reset refuse.
  ASSERT_TRUE(f.stream->UpdateHighestReceived(1, false, f.t0).ok());
  auto s = f.conn->Reset();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "flow controller reset after reading data");
}

}  // namespace
}  // namespace quic::flowcontrol
