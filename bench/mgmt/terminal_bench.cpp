// Developer terminal throughput: 64 MiB of a program's output read through the
// terminal's WebSocket bridge (the daemon's engine and server, a Beast client on
// loopback) against reading the same program's output straight from a bare pty of
// the same size, in one run of three turns each, taken in alternation so that a change
// in the machine's load falls on both alike. Prints the median rates and their ratio
// (goal >= 0.5).
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "api/routes/routes.h"
#include "internal/config/config.h"
#include "internal/develop/shell_terminal.h"
#include "internal/webServer/jwt.h"
#include "internal/webServer/server.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

constexpr std::size_t kOutput = 64u << 20;
constexpr int kTurns = 3;
using Clock = std::chrono::steady_clock;

class DiscardWriter final : public vantle::logger::Writer {
 public:
  vantle::util::Result<size_t> Write(std::string_view p) override { return p.size(); }
  vantle::util::Status Close() override { return {}; }
};

double MiBPerSec(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

// The program's output read from the master of a new pty, as the terminal reads it.
double BarePty(const std::string& program) {
  struct winsize ws {};
  ws.ws_row = vantle::develop::kTerminalRows;
  ws.ws_col = vantle::develop::kTerminalCols;
  int master = -1;
  const auto start = Clock::now();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  char buf[vantle::develop::kTerminalReadSize];
  std::size_t got = 0;
  while (got < kOutput) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const auto took = Clock::now() - start;
  ::close(master);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  if (got < kOutput) std::fprintf(stderr, "bare pty: only %zu bytes\n", got);
  return MiBPerSec(got, took);
}

// The same output through the daemon's terminal route.
double Bridge(int port, const std::string& token) {
  net::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  const auto start = Clock::now();
  ws.handshake("127.0.0.1", "/api/v1/develop/ws/terminal?token=" + token);
  std::size_t got = 0;
  beast::flat_buffer buf;
  beast::error_code ec;
  while (got < kOutput) {
    ws.read(buf, ec);
    if (ec) break;
    got += buf.size();
    buf.consume(buf.size());
  }
  const auto took = Clock::now() - start;
  beast::get_lowest_layer(ws).close();
  if (got < kOutput) std::fprintf(stderr, "bridge: only %zu bytes (%s)\n", got, ec.message().c_str());
  return MiBPerSec(got, took);
}

}  // namespace

int main() {
  char root[] = "/tmp/vantle-terminal-bench-XXXXXX";
  if (!::mkdtemp(root)) return 1;
  ::setenv("VANTLE_AGENT_ROOT", root, 1);
  const std::string program = std::string(root) + "/emit";
  {
    std::ofstream f(program);
    f << "#!/bin/sh\nexec head -c " << kOutput << " /dev/zero\n";
  }
  ::chmod(program.c_str(), 0700);

  (void)vantle::config::EnsureDirectories();
  vantle::config::ConfigOutput cfg = vantle::config::DefaultConfig();
  cfg.MgmtPortHttp = cfg.MgmtPortHttps = "none";
  cfg.ControlPlaneTunPort = cfg.DataPlaneTunPort = "";
  cfg.Develop = {true, program};
  vantle::config::UpdateVantleAgentCfg(cfg);

  const std::vector<std::uint8_t> key(32, 0x42);
  auto engine = vantle::api::routes::BuildEngine(std::make_shared<DiscardWriter>(), key);
  auto server = vantle::webserver::Server::New(engine, {.port = "0"});
  if (!server || !(*server)->Start()) {
    std::fprintf(stderr, "cannot start the management server\n");
    return 1;
  }
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  const std::string token = vantle::webserver::jwt::SignHS256(
      R"({"user":"root","uid":0,"exp":)" + std::to_string(exp) + "}", key);

  std::array<double, kTurns> bare{}, bridge{};
  const int port = std::stoi((*server)->Port());
  for (int i = 0; i < kTurns; ++i) {
    bare[i] = BarePty(program);
    bridge[i] = Bridge(port, token);
    // The session's program is killed once the client has gone; wait for that.
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (vantle::develop::ActiveTerminalSessions() > 0 && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::sort(bare.begin(), bare.end());
  std::sort(bridge.begin(), bridge.end());
  const double b = bare[kTurns / 2], w = bridge[kTurns / 2];
  std::printf("terminal output, %zu MiB, median of %d turns: bare pty %.1f MiB/s, WebSocket bridge %.1f MiB/s\n",
              kOutput >> 20, kTurns, b, w);
  std::printf("ratio bridge/bare: %.2f (goal >= 0.5)\n", w / b);
  ::unlink(program.c_str());
  return 0;
}
