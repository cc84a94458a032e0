// Data-plane status fan-out: one status record of 100 neighbours pushed through the
// status hub to 1, 10 and 50 WebSocket clients of the management server, against the
// same frame written to the same sockets directly, in alternating turns of one run.
// A message counts when every client has read it. Prints the rates and ratios.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/dataPlane/dataPlane/status_hub.h"
#include "internal/system/hub/testing/websocket_peers.h"
#include "internal/webServer/handlers.h"
#include "internal/webServer/server.h"
#include "model/json.h"

namespace {

namespace md = vantle::model::dataplane;
using vantle::system::WebSocketConnPtr;
using vantle::system::testing::TestWebSocketClient;

constexpr int kMessages = 100;
constexpr int kTurns = 3;
constexpr int kNeighbours = 100;

// Takes no input but the loop index, so each call builds the same record and the hub's own
// callback and the timed frames carry equal content.
md::StatusOutput Record() {
  md::StatusOutput s;
  s.Id = "12D3KooWBenchSelf";
  s.NodeStatus.TunnelIP = "10.0.0.1";
  s.NodeStatus.Status = true;
  std::vector<md::NeighborStatus> ns;
  for (int i = 0; i < kNeighbours; ++i) {
    md::NeighborStatus n;
    // Counting from 1000 keeps the ids equally long: 1000 to 1099 for 100 neighbours.
    n.Id = "12D3KooWBenchPeer" + std::to_string(1000 + i);
    n.Status = "direct";
    n.TX = 1000 * i;
    n.RX = 2000 * i;
    n.Latency = 12.5;
    n.Jitter = 1.25;
    n.Protocol = "quic";
    n.EndPoint = "192.0.2." + std::to_string(i % 250) + ":4242";
    n.TunnelIP = "10.0.1." + std::to_string(i % 250);
    n.DeviceName = "device-" + std::to_string(i);
    n.OS = "linux";
    n.Quality = "Good";
    ns.push_back(std::move(n));
  }
  s.NeighborStatus = std::move(ns);
  s.Status = true;
  return s;
}

// Member order matters: members are destroyed in reverse, so the server, whose handlers capture
// this, goes before conns, mu and the hub they use.
struct Rig {
  vantle::util::Chan<bool> signal{1};
  vantle::dataplane::dataplane::StatusHub hub{[] { return Record(); }, &signal};
  std::mutex mu;
  std::vector<WebSocketConnPtr> conns;  // guarded by mu
  std::atomic<int> removed{0};
  std::unique_ptr<vantle::webserver::Server> server;
  std::thread loop;
  vantle::util::ContextPtr ctx;
  vantle::util::CancelFunc cancel;

  bool Start() {
    auto engine = std::make_shared<vantle::webserver::Engine>();
    auto group = engine->Group("/api/v1");
    group.GET("/ws", vantle::webserver::HubWebSocket(vantle::webserver::HubClients{
                           [this](WebSocketConnPtr c) {
                             {
                               // The lock covers only the list and is released before the hub is
                               // called. The connection is listed before it joins the hub, so a
                               // client the hub counts is already in conns.
                               std::lock_guard lk(mu);
                               conns.push_back(c);
                             }
                             return hub.AddClient(std::move(c));
                           },
                           [this](WebSocketConnPtr c) {
                             // Counted before the hub's own removal runs, so a full count alone
                             // does not mean that the removals have finished.
                             ++removed;
                             return hub.RemoveClient(std::move(c));
                           },
                           "bench"}));
    // Port 0 lets the system pick a free port; RunFor reads the real one back.
    auto s = vantle::webserver::Server::New(engine, {.port = "0"});
    if (!s || !(*s)->Start()) return false;
    server = std::move(*s);
    std::tie(ctx, cancel) = vantle::util::WithCancel(vantle::util::Background());
    loop = std::thread([this] { hub.Run(ctx); });
    return true;
  }
  ~Rig() {
    // The loop's context is cancelled before the join, which waits for hub.Run to return. Both
    // checks cover a Start that failed before setting either.
    if (cancel) cancel();
    if (loop.joinable()) loop.join();
    conns.clear();  // the sockets go before their server
  }
};

// Reads each client's messages up to and including `marker`.
void DrainTo(std::vector<std::unique_ptr<TestWebSocketClient>>& clients, const std::string& marker) {
  for (auto& c : clients) {
    for (;;) {
      auto m = c->got().Recv(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      if (!m.ok() || *m == marker) break;
    }
  }
}

// Takes one message from each client in turn, so it returns only when the slowest has read its
// own; the 30 seconds apply to each wait, not to the whole pass.
bool Received(std::vector<std::unique_ptr<TestWebSocketClient>>& clients) {
  for (auto& c : clients) {
    if (!c->got().Recv(std::chrono::steady_clock::now() + std::chrono::seconds(30)).ok()) return false;
  }
  return true;
}

// Messages per second through `push`, each read by every client before the next.
template <class Push>
double Drive(std::vector<std::unique_ptr<TestWebSocketClient>>& clients, Push push) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    push();
    // One message is in flight at a time, so the rate reflects the full delivery time. A missed
    // message makes the whole turn count as 0.
    if (!Received(clients)) return 0;
  }
  return kMessages / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RunFor(int n) {
  Rig rig;
  if (!rig.Start()) {
    std::fprintf(stderr, "cannot start the management server\n");
    return;
  }
  const auto port = static_cast<uint16_t>(std::stoi(rig.server->Port()));
  // Declared after rig, so an early return drops the clients while the server still exists.
  std::vector<std::unique_ptr<TestWebSocketClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<TestWebSocketClient>(port, 0, "/api/v1/ws"));
    if (!clients.back()->ok()) {
      std::fprintf(stderr, "client %d did not connect\n", i);
      return;
    }
    clients.back()->StartReading();
  }
  while (rig.hub.Hub.ClientCount() < static_cast<size_t>(n)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The connect signals' records are read before the turns start.
  while (!rig.hub.Hub.OfferBroadcast("ready")) {
  }
  DrainTo(clients, "ready");

  const md::StatusOutput record = Record();
  std::vector<WebSocketConnPtr> conns;
  {
    // Handlers append under this lock. The hub already counts n clients, so the copy holds all n
    // connections and the direct turns can write without locking.
    std::lock_guard lk(rig.mu);
    conns = rig.conns;
  }
  double hub = 0, direct = 0;
  for (int turn = 0; turn < kTurns; ++turn) {
    hub += Drive(clients, [&] {
             // Both kinds of turn serialise the record for each message, so the ratio compares
             // delivery and not JSON cost.
             std::string frame = vantle::model::ToJson(record);
             while (!rig.hub.Hub.OfferBroadcast(frame)) {
             }
           }) / kTurns;
    direct += Drive(clients, [&] {
                const std::string frame = vantle::model::ToJson(record);
                const auto deadline = std::chrono::steady_clock::now() + vantle::system::kHubWriteTimeout;
                // Write results are dropped because a lost frame shows up in Received. One
                // deadline covers the writes to all clients.
                for (auto& c : conns) (void)c->WriteText(frame, deadline);
              }) / kTurns;
  }
  // Dropping the clients ends their connections, which is what lets the removed count reach n
  // below.
  clients.clear();
  // The sockets' last steps (unregister, close) end before the server goes.
  while (rig.removed.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Time per record is the inverse of the rate, so 800/s by the hub against 1000/s direct gives
  // 1000 / 800 = 1.25. A hub rate of 0 prints 0.00 instead of dividing by it.
  std::printf("%2d clients: hub %.0f records/s, direct %.0f records/s, time per record hub/direct %.2f (goal <= 1.5)\n",
              n, hub, direct, hub > 0 ? direct / hub : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::printf("status record of %d neighbours: %zu bytes\n", kNeighbours, vantle::model::ToJson(Record()).size());
  for (int n : {1, 10, 50}) RunFor(n);
  return 0;
}
