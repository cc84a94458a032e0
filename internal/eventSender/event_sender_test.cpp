// The event-socket client against small servers on a unix socket in a temporary run
// directory.
#include "internal/eventSender/event_sender.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "util/error.h"
#include "platform/testing/temp_root.h"

namespace vantle::eventsender {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a one-connection server on its own thread while the test body acts as the client. The
// thread fills received_ and trailing_ without a lock, so a test must join server_ before reading
// them.
class EventSenderTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(fs::path(root_.path()) / "var/run/vantle-agent"); }
  void TearDown() override {
    // The thread uses listener_ and other members, so it has to end before the descriptor is
    // closed and the fixture destroyed. The 5 s poll limits in Serve keep this join from hanging
    // when no client comes.
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void Listen(int backlog = 8) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = EventSocketPath();
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_, backlog), 0);
  }

  // Accepts one connection, reads `want` bytes, then writes `reply` (nullopt: holds
  // the connection until the client closes it; empty: closes it at once). What it read, and
  // whether anything followed the request, end up in received_ and trailing_.
  void Serve(size_t want, std::optional<std::string> reply) {
    // The arguments are captured by value because Serve returns while the thread is still running.
    server_ = std::thread([this, want, reply] {
      pollfd lp{listener_, POLLIN, 0};
      if (::poll(&lp, 1, 5000) != 1) return;
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (received_.size() < want) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) break;
        // One recv may take more than the bytes still wanted, so an overlong request can end up in
        // received_ as well as in trailing_. That is why RequestBytesAndReplies compares both.
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
      if (reply && reply->empty()) {  // hang up without a reply
        ::close(c);
        return;
      }
      if (reply) ::send(c, reply->data(), reply->size(), MSG_NOSIGNAL);
      // Whatever comes now, until the client closes, is trailing.
      for (;;) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        trailing_.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
    });
  }

  // Short: the event socket's path must fit a sockaddr_un.
  platform::testing::TempRoot root_{"evs"};
  // Stays -1 until Listen runs; TearDown and the case loop use this to tell whether a listener
  // exists.
  int listener_ = -1;
  std::thread server_;
  std::string received_, trailing_;
};

TEST_F(EventSenderTest, NoSocketFile) {
  auto start = std::chrono::steady_clock::now();
  EventReply r = SendEventWithTimeout(EventRequest("DP-NewJoinedPeer", "{}"), 5s);
  EXPECT_EQ(r.error.Message(), "socket file " + EventSocketPath() + " does not exist");
  EXPECT_TRUE(r.reply.empty());
  // Far below the 5 s time-out, which shows that a missing file is reported at once and not waited
  // for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(EventSenderTest, RequestBytesAndReplies) {
  const std::string want =
      R"({"data":{"peer_id":"12D3KooW","note":"\u003cb\u003e"},"event":"DP-NewJoinedPeer"})";
  struct Case {
    std::string reply;
    std::string error;  // "" for success
    JsonMembers members;
  };
  // Covers an empty error text, a reply with no "error" followed by a newline, an "error" that is
  // not a string, and a real failure whose other members must survive.
  const Case cases[] = {
      {R"({"error":""})", "", {{"error", R"("")"}}},
      {"{\"status\":true,\"n\":[1,2]}\n", "", {{"n", "[1,2]"}, {"status", "true"}}},
      {R"({"error":7})", "", {{"error", "7"}}},
      {R"({"error":"peer not found","x":{"b":1}})", "error: peer not found",
       {{"error", R"("peer not found")"}, {"x", R"({"b":1})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    received_.clear();
    trailing_.clear();
    // One listener serves all the cases, since binding the same path a second time would fail.
    if (listener_ < 0) Listen();
    Serve(want.size(), c.reply);
    EventReply r = SendEventWithTimeout(
        EventRequest("DP-NewJoinedPeer", R"({"peer_id":"12D3KooW","note":"\u003cb\u003e"})"),
        5s);
    // Needed before the results are read, and also before the next round: assigning a new thread
    // to one that is still joinable ends the process.
    server_.join();
    EXPECT_EQ(received_, want);
    EXPECT_EQ(trailing_, "");  // no newline or anything else after the object
    EXPECT_EQ(r.error.ok() ? "" : r.error.Message(), c.error);
    EXPECT_EQ(r.reply, c.members);
  }
}

TEST_F(EventSenderTest, BadRequestMemberIsAMarshalError) {
  // A listener is needed even though nothing is sent, because the client connects before it checks
  // the request's members.
  Listen();
  Serve(1, std::nullopt);
  EventReply r = SendEventWithTimeout({{"event", "not json"}}, 2s);
  // rfind with position 0 tests for a prefix only; the rest of the message is the parser's own
  // text.
  EXPECT_EQ(r.error.Message().rfind("failed to marshal input data: ", 0), 0u)
      << r.error.Message();
}

TEST_F(EventSenderTest, SilentServerHitsTheDeadline) {
  Listen();
  // The server reads the request and then holds the connection open, so the client runs out of
  // time while waiting for the reply.
  Serve(1, std::nullopt);
  auto start = std::chrono::steady_clock::now();
  EventReply r = SendEventWithTimeout(EventRequest("DP-RouteToExitNode", "{}"), 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error.Message(), "failed to decode response data: i/o timeout");
  EXPECT_TRUE(r.error.Timeout());
  // The lower bound shows that the client waited its full time-out; the upper one is loose to
  // allow for a slow machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST_F(EventSenderTest, ServerClosingWithoutReply) {
  Listen();
  // Wanting one byte is enough: the small request is sent in one piece and a single recv takes all
  // of it. Closing with unread bytes could give the client a connection reset instead of EOF.
  Serve(1, std::string());
  EventReply r = SendEventWithTimeout(EventRequest("DP-RemoveJoinedPeer", "{}"), 2s);
  server_.join();
  EXPECT_EQ(r.error.Message(), "failed to decode response data: EOF");
  EXPECT_TRUE(r.reply.empty());
}

TEST_F(EventSenderTest, FullBacklogIsBoundedByTheSameDeadline) {
  // No server thread accepts here, so queued connections stay queued. On Linux a backlog of 0
  // still admits one, so the first filler connects and the second gets EAGAIN.
  Listen(0);
  // Fill the backlog so that the next connect has to wait.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = EventSocketPath();
    std::memcpy(a.sun_path, path.data(), path.size());
    int rc = ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Stored before the check below so that the socket whose connect failed is closed as well.
    fillers.push_back(f);
    if (rc < 0) break;  // EAGAIN: the backlog is full
  }
  auto start = std::chrono::steady_clock::now();
  EventReply r = SendEventWithTimeout(EventRequest("DP-NewJoinedPeer", "{}"), 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  for (int f : fillers) ::close(f);
  EXPECT_EQ(r.error.Message().rfind("failed to connect to socket: ", 0), 0u) << r.error.Message();
  // Without the send time-out set in Connect, the call would block in connect, as nothing ever
  // empties the queue.
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace vantle::eventsender
