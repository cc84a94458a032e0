// A process may exit while connections still run: the shared executor, the timer
// service and a Transport's read thread are not stopped by exit(), and go on past the
// static destructors. Handshakes, stream traffic and connections ending there must
// find the process-wide state of the QUIC stack (sentinel errors, the log sink, pools)
// still intact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/testing/test_counter.h"
#include "quic/sys/addr.h"
#include "quic/transport/test_echo.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"

namespace quic::testing {
namespace {

using namespace std::chrono_literals;

// Connections that were dialed, echoed once and closed; made in the exiting child only,
// never destroyed.
vantle::util::testutil::WaitableCount* rounds = nullptr;

// Runs from the loader's finalisers, after every static destructor of the program:
// new connections must still come and go here.
__attribute__((destructor)) void KeepConnectingAfterStaticDestructors() {
  if (!rounds) return;
  if (!rounds->WaitFor(rounds->Now() + 3, 20s)) _exit(3);
}

TEST(TransportExit, ConnectionsKeepWorkingThroughExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rounds = new vantle::util::testutil::WaitableCount();
        // Everything below is left running on purpose and never destroyed.
        auto loop = *parseAddr("127.0.0.1:0");
        auto* server = new Transport();
        server->Conn = *packetSocket::ListenUDP(loop);
        auto l = server->Listen(ServerTLS(), nullptr);
        if (!l.ok()) _exit(4);
        // Echoes the first stream of each connection (detached threads only: a finished
        // thread never joined would count as a leak under ThreadSanitizer).
        std::thread([l = *l] {
          std::vector<uint8_t> buf(4096);
          for (;;) {
            auto c = l->Accept(vantle::util::Background());
            if (!c.ok()) return;
            auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, 10s);
            auto s = (*c)->AcceptStream(ctx);
            if (!s.ok()) continue;
            for (;;) {
              auto r = (*s)->Read(buf);
              if (r.N > 0 && (*s)->Write(std::span(buf).first(r.N)).Err) break;
              if (r.Err) break;
            }
            (void)(*s)->Close();
          }
        }).detach();
        auto* client = new Transport();
        client->Conn = *packetSocket::ListenUDP(loop);
        std::thread([client, to = server->Conn->LocalAddr(), tls = ClientTLS()] {
          for (;;) {
            auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, 10s);
            auto c = client->Dial(ctx, to, tls, nullptr);
            if (!c.ok()) _exit(5);
            if (RoundTrip(**c, "ping") != "ping") _exit(6);
            // Every other connection is left open: it ends with the process.
            if (rounds->Now() % 2 == 0) (void)(*c)->CloseWithError(0, "");
            rounds->Add();
          }
        }).detach();
        if (!rounds->WaitFor(3, 20s)) _exit(7);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quic::testing
