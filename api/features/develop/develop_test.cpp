/*
 * Runs the developer routes on a real server, over loopback TCP and the controller's Unix socket,
 * with a new server and a fixed signing key for each case. Cases switch the terminal on through
 * the process-wide configuration, then either read refusals as plain HTTP replies or talk to real
 * shells through a WebSocket client. The session count is process-wide too, so it has to fall back
 * to zero before the next case starts.
 */
#include "api/features/develop/develop.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "api/routes/routes.h"
#include "internal/config/config.h"
#include "internal/develop/shell_terminal.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/webServer/jwt.h"
#include "internal/webServer/server.h"
#include "internal/webServer/testing/mgmt_client.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"
#include "util/testing/test_deadline.h"

namespace vantle::api::features::develop {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using util::testutil::Eventually;
using webserver::testing::MgmtConn;

// Collects the child processes of this process from the "children" file of each thread, because
// Linux lists a child under the thread that created it. An entry may hold several process IDs, so
// the result suits a test for emptiness, not a count. A child that has exited but was not waited
// for is still listed, so an empty result also shows that the shells were reaped.
std::vector<std::string> Children() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    // Skips "." and ".."; the other names are thread IDs.
    if (e->d_name[0] == '.') continue;
    auto text = util::ReadFile(std::string("/proc/self/task/") + e->d_name + "/children");
    if (text && !text->empty()) out.push_back(*text);
  }
  if (d) ::closedir(d);
  return out;
}

// A terminal client: writes frames, gathers output until a text shows (read timeout:
// the shared test deadline).
class TerminalClient {
 public:
  explicit TerminalClient(int port) : ws_(io_) {
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    // Without an error code argument, connect throws on failure, which fails the case at once.
    beast::get_lowest_layer(ws_).connect(ep);
    beast::get_lowest_layer(ws_).expires_never();
  }
  // Success is an empty error code, which converts to false; hence the cases assert false for a
  // handshake that works.
  beast::error_code Handshake(const std::string& target) {
    beast::error_code ec;
    ws_.handshake("127.0.0.1", target, ec);
    return ec;
  }
  // The flag picks a text or a binary frame, and the session is told which of the two it got.
  void Send(std::string_view data, bool text) {
    ws_.text(text);
    ws_.write(net::buffer(data));
  }
  // Reads until the output after `from` holds `text`; its position, or npos.
  std::size_t WaitFor(std::string_view text, std::size_t from = 0) {
    const auto deadline = util::testutil::Soon();
    // The shell's output may be split over frames at any byte. Searching the gathered output, not
    // the single frame, also finds a text that straddles two of them.
    while (out_.find(text, from) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      beast::get_lowest_layer(ws_).expires_at(deadline);
      beast::flat_buffer buf;
      beast::error_code ec;
      ws_.read(buf, ec);
      // A closed socket ends the wait early; the last search then tells whether the text had
      // already come.
      if (ec) break;
      EXPECT_TRUE(ws_.got_binary()) << "terminal output comes as binary frames";
      out_ += beast::buffers_to_string(buf.data());
    }
    return out_.find(text, from);
  }
  const std::string& Output() const { return out_; }
  std::size_t Size() const { return out_.size(); }
  void Drop() { beast::get_lowest_layer(ws_).close(); }

 private:
  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string out_;
};

class DevelopRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine gets the same key that Token signs with, so a refused token differs in its claims
    // or its signature, not in its key.
    engine_ = routes::BuildEngine(std::make_shared<logger::CaptureWriter>(), key_);
    ctl_path_ = root_.path() + "/ctl.sock";
    // Port "0" lets the system pick a free port, which can be read back once the server has
    // started.
    auto s = webserver::Server::New(engine_, {.port = "0", .controller_socket = ctl_path_});
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
    port_ = std::stoi(server_->Port());
    root_token_ = Token(0);
  }
  void TearDown() override {
    // Turned off before the server goes, so a request arriving in between is refused at the first
    // check.
    SetTerminal(false, "");
    // A terminal whose upgrade was under way when its client left starts late; with the
    // server gone none can, and the next case's environment changes race with no shell.
    server_.reset();
    EXPECT_TRUE(Eventually([] { return vantle::develop::ActiveTerminalSessions() == 0; }));
  }

  // Publishes a changed copy of the current configuration. The handler reads the configuration on
  // each request, so this works while the server is running.
  void SetTerminal(bool on, const std::string& program) {
    config::ConfigOutput cfg = config::VANTLEAGENTCFG();
    cfg.MgmtPortHttp = cfg.MgmtPortHttps = "none";
    cfg.ControlPlaneTunPort = cfg.DataPlaneTunPort = "";
    cfg.Develop = {on, program};
    config::UpdateVantleAgentCfg(cfg);
  }
  // Signs a token valid for one hour. Only the uid claim varies, so Token(0) and Token(1000)
  // separate root from an ordinary user under the same key.
  std::string Token(int uid) {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1)).count();
    return webserver::jwt::SignHS256(json{{"user", "u"}, {"uid", uid}, {"exp", exp}}.dump(), key_);
  }
  // Sends a GET with the upgrade headers, so a refusal reads as an ordinary HTTP reply; no reply
  // gives status 0. Over TCP it carries root's Authorization header, over the Unix socket none, so
  // the terminal's own check depends on the target's query alone.
  std::pair<int, std::string> Get(const std::string& target, webserver::testing::Endpoint ep = {}) {
    if (ep.unix_path.empty()) ep.port = port_;
    MgmtConn c;
    EXPECT_TRUE(c.Connect(ep));
    const std::string auth = ep.unix_path.empty() ? "Authorization: " + root_token_ + "\r\n" : "";
    auto r = c.Do("GET", target, std::string(auth) + std::string(webserver::testing::kWebSocketUpgradeHeaders));
    EXPECT_TRUE(r.has_value());
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }

  platform::testing::TempRoot root_{"vantle-develop-api"};
  const std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(32, 5);
  std::shared_ptr<webserver::Engine> engine_;
  std::unique_ptr<webserver::Server> server_;
  std::string ctl_path_;
  int port_ = 0;
  std::string root_token_;
};

TEST_F(DevelopRoutes, TerminalIsRefusedUnlessOnAndAskedForByRoot) {
  const std::string path = "/api/v1/develop/ws/terminal";
  // The token is root's, so the switch alone is what refuses here.
  EXPECT_EQ(Get(path + "?token=" + root_token_),
            std::pair(503, std::string(R"({"status":false,"err_message":"developer terminal is disabled"})")));
  SetTerminal(true, "/bin/sh");
  const std::pair<int, std::string> missing{503, R"({"status":false,"err_message":"token is missing"})"};
  // This request still carries root's Authorization header, which shows that the header cannot
  // replace the query token.
  EXPECT_EQ(Get(path), missing);
  EXPECT_EQ(Get(path, {.unix_path = ctl_path_}), missing) << "the controller's socket too";
  const std::pair<int, std::string> refused{503, R"({"status":false,"err_message":"unauthorized"})"};
  EXPECT_EQ(Get(path + "?token=" + Token(1000)), refused) << "a group member's token";
  // The added character spoils the signature although the claims still name root.
  EXPECT_EQ(Get(path + "?token=" + root_token_ + "x", {.unix_path = ctl_path_}), refused);
  EXPECT_EQ(Get(path + "?token=" + Token(1000), {.unix_path = ctl_path_}), refused);
}

TEST_F(DevelopRoutes, TerminalBridgesAShell) {
  SetTerminal(true, "/bin/sh");
  TerminalClient client(port_);
  ASSERT_FALSE(client.Handshake("/api/v1/develop/ws/terminal?token=" + root_token_));
  client.Send(R"({"action":"resize","cols":200,"rows":50})", true);
  // The command stty prints rows before columns, so "50 200" shows that the first message changed
  // the terminal's size and was not typed into the shell.
  client.Send("stty size\n", true);
  ASSERT_NE(client.WaitFor("50 200"), std::string::npos) << client.Output();
  std::size_t mark = client.Size();
  // A JSON text with an action other than resize reaches the shell as typed input. The newline
  // then runs it, and the shell answers "not found".
  client.Send(R"({"action":"x"})", true);
  client.Send("\n", false);
  ASSERT_NE(client.WaitFor("not found", mark), std::string::npos) << client.Output();
  // The terminal's echo shows that the text went in unchanged.
  EXPECT_NE(client.Output().find(R"({"action":"x"})", mark), std::string::npos);
  // Waits until the shell is idle again, so its prompt cannot be taken for the next shell's. By
  // default sh shows "# " to root, so the case relies on running as root.
  ASSERT_NE(client.WaitFor("# ", client.Output().find("not found", mark)), std::string::npos);

  // The shell started before this point: the next may start 1 s after it at the latest.
  const auto restart_bound = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  mark = client.Size();
  const auto exited = std::chrono::steady_clock::now();
  client.Send("exit\n", false);
  // Finding the echoed command first makes the next "# " the new shell's prompt and not an older
  // one.
  const std::size_t echo = client.WaitFor("exit\r\n", mark);
  ASSERT_NE(echo, std::string::npos);
  ASSERT_NE(client.WaitFor("# ", echo), std::string::npos) << client.Output();
  // Time counts from the exit or from the end of the restart pause, whichever is later. With the
  // bound taken at 0 s and the exit sent at 0.01 s, the later one is 1 s, so the prompt must show
  // before 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - std::max(exited, restart_bound), std::chrono::seconds(1))
      << "a new shell within 1 s on the same socket";
  mark = client.Size();
  // The echo holds the unevaluated "$((40+2))", so "again-42" can come only from a shell that ran
  // the line.
  client.Send("echo again-$((40+2))\n", false);
  ASSERT_NE(client.WaitFor("again-42\r\n", mark), std::string::npos) << client.Output();

  // Closes the TCP connection without a WebSocket closing handshake; the session must still end
  // and leave no child process.
  client.Drop();
  EXPECT_TRUE(Eventually([] { return vantle::develop::ActiveTerminalSessions() == 0; }));
  EXPECT_TRUE(Children().empty());
}

TEST_F(DevelopRoutes, TerminalSessionsAreBounded) {
  SetTerminal(true, "/bin/sh");
  std::vector<std::unique_ptr<TerminalClient>> clients;
  for (int i = 0; i < kMaxTerminalSessions; ++i) {
    clients.push_back(std::make_unique<TerminalClient>(port_));
    ASSERT_FALSE(clients.back()->Handshake("/api/v1/develop/ws/terminal?token=" + root_token_));
  }
  // A client may see its handshake finish before its session is counted, so the full count is
  // awaited before the fifth attempt.
  ASSERT_TRUE(Eventually([] { return vantle::develop::ActiveTerminalSessions() == kMaxTerminalSessions; }));
  EXPECT_EQ(Get("/api/v1/develop/ws/terminal?token=" + root_token_),
            std::pair(503, std::string(R"({"status":false,"err_message":"too many terminal sessions"})")));
  // Destroying a client closes its socket. The place is free only once the session has ended,
  // hence the wait.
  clients.pop_back();
  ASSERT_TRUE(Eventually([] { return vantle::develop::ActiveTerminalSessions() < kMaxTerminalSessions; }));
  TerminalClient another(port_);
  EXPECT_FALSE(another.Handshake("/api/v1/develop/ws/terminal?token=" + root_token_));
  clients.clear();
  another.Drop();
  EXPECT_TRUE(Eventually([] { return vantle::develop::ActiveTerminalSessions() == 0; }));
}

TEST_F(DevelopRoutes, MemoryFigures) {
  MgmtConn c;
  ASSERT_TRUE(c.Connect({.port = port_}));
  const std::string auth = "Authorization: " + root_token_ + "\r\n";
  auto stats = c.Do("GET", "/api/v1/develop/debug/memory", auth);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->status, 200);
  const std::vector<std::string> keys = {"heap_sys_bytes",  "heap_inuse_bytes", "heap_idle_bytes",
                                         "heap_released_bytes", "stack_sys_bytes", "num_goroutine",
                                         "num_gc", "sys_bytes"};
  // Lists the keys in the order of the reply; a plain json object would sort them and hide a
  // changed order.
  auto keys_of = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
  };
  auto j = nlohmann::ordered_json::parse(stats->body);
  EXPECT_EQ(keys_of(j), keys);
  EXPECT_GE(j["num_goroutine"].get<int>(), 1);

  auto freed = c.Do("POST", "/api/v1/develop/debug/memory/free", auth);
  ASSERT_TRUE(freed.has_value());
  EXPECT_EQ(freed->status, 200);
  auto f = nlohmann::ordered_json::parse(freed->body);
  EXPECT_EQ(keys_of(f), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(keys_of(f["before"]), keys);
  EXPECT_EQ(keys_of(f["after"]), keys);
  // The release counts as exactly one collection, and taking the figures adds none.
  EXPECT_EQ(f["after"]["num_gc"].get<int>(), f["before"]["num_gc"].get<int>() + 1);
}

}  // namespace
}  // namespace vantle::api::features::develop
