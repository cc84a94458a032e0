/*
 * Runs real servers on loopback ports and temporary unix sockets and checks them from the client
 * side, mostly through MgmtConn. TestEngine supplies the routes, FreePort and PortHolder make
 * ports free or busy on demand, and Get turns one request into a string to compare. Where the
 * effect of a step arrives later on another thread, the tests poll with Eventually or match
 * captured log lines. The socket tests need root, because they also connect as an unprivileged
 * user from a forked child, while the servers keep running in the parent.
 */
#include "internal/webServer/server.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "internal/logger/log_lines_testing.h"
#include "internal/network/web/self_signed_cert.h"
#include "internal/webServer/gui_token.h"
#include "internal/webServer/jwt.h"
#include "internal/webServer/secrets.h"
#include "internal/webServer/testing/mgmt_client.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"

namespace vantle::webserver {
namespace {

using testing::Endpoint;
using testing::MgmtConn;
using util::testutil::Eventually;

std::shared_ptr<const Engine> TestEngine() {
  auto e = std::make_shared<Engine>();
  auto g = e->Group("/");
  g.GET("/ping", [](Context& c) { c.Reply(200, "text/plain", "pong"); });
  // Shows both marks of a request's origin in one body, the client name and the controller flag,
  // so a single comparison covers them.
  g.GET("/who", [](Context& c) {
    c.Reply(200, "text/plain", c.ClientIP() + (c.req.controller ? " controller" : " local"));
  });
  // Replies with the length of the body, not the body, so a 1 MiB upload is checked by a short
  // number. The trailing true makes the route a blocking one.
  g.POST("/echo", [](Context& c) { c.Reply(200, "text/plain", std::to_string(c.req.body.size())); }, true);
  return e;
}

// A TCP port nobody listens on at the moment.
int FreePort() {
  // Port 0 in the zeroed address makes the kernel pick a free port, which getsockname then reads
  // back. The descriptor is closed on return, so the number is free for the caller to bind.
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A listener that holds a port on 127.0.0.1.
struct PortHolder {
  // The port stays taken until the holder is destroyed. EXPECT is used because the ASSERT macros
  // return from the function, which a constructor does not allow.
  explicit PortHolder(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
  }
  util::UniqueFd fd;
};

// Opens a new connection for each call, so it tests the listener as it is now. Failures come back
// as marker texts, which keeps a refused connection distinct from a connection without a reply.
std::string Get(const Endpoint& ep, const char* path) {
  MgmtConn c;
  if (!c.Connect(ep)) return "<no connection>";
  auto r = c.Do("GET", path);
  return r ? r->body : "<no reply>";
}

TEST(Server, PortChangesMoveTheListenerAndABusyPortKeepsTheOld) {
  logger::LogLines logs;
  // Without a buffer, Send succeeds only once the server has taken the value, but the bind comes
  // after that, hence the polling below. The channel is declared before the server, which keeps a
  // pointer to it, and so outlives it.
  util::Chan<std::string> hand_over(0);
  auto s = Server::New(TestEngine(), {.port = "none", .port_change = &hand_over});
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Start());
  EXPECT_EQ((*s)->Port(), "");

  int first = FreePort();
  ASSERT_TRUE(hand_over.Send(std::to_string(first), util::testutil::Soon()));
  ASSERT_TRUE(Eventually([&] { return (*s)->Port() == std::to_string(first); }));
  EXPECT_EQ(Get({.port = first}, "/ping"), "pong");
  EXPECT_TRUE(logs.Find("Updating HTTP server port to: " + std::to_string(first)));

  // A connection accepted before a move is served to its end.
  MgmtConn kept;
  ASSERT_TRUE(kept.Connect({.port = first}));
  int busy = FreePort();
  PortHolder holder(busy);
  ASSERT_TRUE(hand_over.Send(std::to_string(busy), util::testutil::Soon()));
  // Waits on the log line because Port() keeps its old value on a failed move, so polling it would
  // show nothing.
  ASSERT_TRUE(Eventually([&] { return logs.Find("Failed to start new listener: "); }));
  EXPECT_EQ(Get({.port = first}, "/ping"), "pong");

  int second = FreePort();
  ASSERT_TRUE(hand_over.Send(std::to_string(second), util::testutil::Soon()));
  ASSERT_TRUE(Eventually([&] { return (*s)->Port() == std::to_string(second); }));
  EXPECT_EQ(Get({.port = second}, "/ping"), "pong");
  EXPECT_EQ(Get({.port = first}, "/ping"), "<no connection>");
  // The listener on the first port is gone by now, as the refused Get shows, yet this connection
  // from before both moves still gets its answer.
  auto r = kept.Do("GET", "/ping");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "pong");

  ASSERT_TRUE(hand_over.Send("none", util::testutil::Soon()));
  ASSERT_TRUE(Eventually([&] { return (*s)->Port().empty(); }));
  EXPECT_TRUE(logs.Find("HTTP server is disabled."));
  EXPECT_EQ(Get({.port = second}, "/ping"), "<no connection>");
}

TEST(Server, BindRetriesEverySecondUntilThePortIsFree) {
  logger::LogLines logs;
  int port = FreePort();
  auto holder = std::make_unique<PortHolder>(port);
  // Start blocks while it retries, so another thread has to free the port. With tries at about 0,
  // 1 and 2 s failing, the bind succeeds on the third or fourth attempt; the bounds below leave
  // room for scheduling.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    holder.reset();
  });
  auto s = Server::New(TestEngine(), {.port = std::to_string(port)});
  ASSERT_TRUE(s.has_value());
  auto st = (*s)->Start();
  // Joined before the result is checked: an ASSERT that returned with the thread still joinable
  // would end the whole process.
  release.join();
  ASSERT_TRUE(st) << st.error().Message();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto warns = logs.Matching("Failed to bind " + addr + ", retrying in 1s: ");
  EXPECT_GE(warns.size(), 2u);
  auto bound = logs.Matching("Management listener bound on " + addr + " (attempt ");
  ASSERT_EQ(bound.size(), 1u);
  // "(attempt " is 9 characters long, so the substring starts at the number and stoi stops at the
  // first non-digit.
  int attempt = std::stoi(bound[0].substr(bound[0].find("(attempt ") + 9));
  EXPECT_GE(attempt, 3);
  EXPECT_EQ(Get({.port = port}, "/ping"), "pong");

  // Past the window the start fails, and says why.
  PortHolder still(FreePort());
  // The holder does not keep the number it was given, so the port is read back from its socket.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(still.fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  // A 200 ms window with a retry every 50 ms allows a few attempts and then fails quickly, where
  // the defaults would take 30 s.
  auto s2 = Server::New(TestEngine(), {.port = std::to_string(ntohs(a.sin_port)),
                                       .bind_window = std::chrono::milliseconds(200),
                                       .bind_retry = std::chrono::milliseconds(50)});
  auto st2 = (*s2)->Start();
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().Message().find("bind: "), std::string::npos) << st2.error().Message();
}

TEST(Server, HTTPSSpeaksOnlyTLS13AndRefusesAnUnusableCertificate) {
  auto cert = network::web::MakeSelfSignedCertificate({.host = "127.0.0.1", .validity_years = 100});
  ASSERT_TRUE(cert.has_value());
  auto s = Server::New(TestEngine(), {.tls = true, .port = "0", .tls_cert_pem = cert->certificate_pem,
                                      .tls_key_pem = cert->private_key_pem});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE((*s)->Start());
  int port = std::stoi((*s)->Port());
  EXPECT_EQ(Get({.port = port, .tls = true}, "/ping"), "pong");
  // A client capped at TLS 1.2 has no version in common with the server, so its handshake must
  // fail.
  MgmtConn old;
  EXPECT_FALSE(old.Connect({.port = port, .tls = true, .tls_max_version = TLS1_2_VERSION}));

  std::string damaged = cert->certificate_pem;
  // Flips one bit in the middle of the text. On a letter this changes only the case, 'A' (0x41) to
  // 'a' (0x61), so the length stays the same while the content is damaged.
  damaged[damaged.size() / 2] ^= 0x20;
  // Each pair spoils one half and keeps the other good, so both the certificate and the key are
  // shown to be checked.
  for (auto [c, k] : {std::pair{damaged, cert->private_key_pem}, std::pair{cert->certificate_pem, std::string("x")}}) {
    auto bad = Server::New(TestEngine(), {.tls = true, .port = "0", .tls_cert_pem = c, .tls_key_pem = k});
    ASSERT_FALSE(bad.has_value());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(bad.error().Message().rfind("HTTPS certificate or key cannot be used: ", 0), 0u);
  }
}

TEST(Server, RequestBodiesAreLimitedAndBlockingRoutesAnswer) {
  auto s = Server::New(TestEngine(), {.port = "0"});
  ASSERT_TRUE((*s)->Start());
  int port = std::stoi((*s)->Port());
  MgmtConn c;
  ASSERT_TRUE(c.Connect({.port = port}));
  // 1 << 20 is 1048576 bytes, exactly the limit, and must pass; the next request announces
  // 1048577, one byte more.
  auto ok = c.Do("POST", "/echo", "", std::string(1 << 20, 'x'));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, std::to_string(1 << 20));
  // Refused on its length, before the body is read.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n"));
  // No body byte is sent, so a server that waited for the body could not produce this 413.
  auto big = c.ReadReply();
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->status, 413);
}

TEST(Server, AConnectionMustDeliverEachRequestInTimeButRoutesMayTakeLonger) {
  auto e = std::make_shared<Engine>();
  e->Group("/").GET("/ping", [](Context& c) { c.Reply(200, "text/plain", "pong"); });
  // A blocking route that outlasts the request deadline several times over.
  e->Group("/").GET("/slow", [](Context& c) {
    // Three times the 500 ms request deadline set below, so a deadline that also counted the
    // route's time would cut the reply off.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    c.Reply(200, "text/plain", "done");
  }, true);
  auto s = Server::New(e, {.port = "0", .header_timeout = std::chrono::milliseconds(500)});
  ASSERT_TRUE((*s)->Start());
  const int port = std::stoi((*s)->Port());

  // Requests that each arrive in time keep one connection open well past the deadline.
  MgmtConn steady;
  ASSERT_TRUE(steady.Connect({.port = port}));
  // The loop also lasts three deadlines. With a pause of 50 ms per round, a limit on the
  // connection as a whole would end it after about ten requests.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int served = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto r = steady.Do("GET", "/ping");
    ASSERT_TRUE(r.has_value()) << "after " << served << " requests";
    ++served;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // paces the client, within the deadline
  }
  auto slow = steady.Do("GET", "/slow");
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->body, "done");
  auto after = steady.Do("GET", "/ping");
  ASSERT_TRUE(after.has_value()) << "the deadline starts again with the next request";

  // A header left unfinished ends the connection without a reply.
  MgmtConn stalled;
  ASSERT_TRUE(stalled.Connect({.port = port}, static_cast<int>(std::chrono::milliseconds(util::testutil::kSoonAfter).count())));
  // The empty line that ends a header is missing, so the server keeps waiting for the rest until
  // its deadline.
  ASSERT_TRUE(stalled.Send("GET /ping HTTP/1.1\r\nHost: x\r\n"));
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(stalled.ClosedUnread());
  // The bound is 100 ms below the deadline because the server may start its clock at the accept,
  // before the client notes the time.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(400));
  char byte;
  // recv returns 0 only after the peer has closed; a connection still open but silent would give
  // -1 here.
  EXPECT_EQ(::recv(stalled.fd(), &byte, 1, MSG_DONTWAIT), 0) << "closed by the server, not a read timeout";
}

// Runs `fn` in a child process as uid/gid 65534 and returns its exit status.
template <class F>
int AsNobody(F fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: setgroups and setgid need the privilege that setuid gives up. Status 99
    // means the drop failed. _exit keeps the child from running the exit handlers and flushing the
    // stdio buffers it inherited from the test process.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 98 stands for a child that did not exit normally, such as one killed by a signal, so fn should
  // return neither 98 nor 99.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST(Server, ControllerSocketServesRootOnlyAsTheController) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  platform::testing::TempDir dir("vantle-i85-ctl");
  const std::string path = dir.path() + "/ctl.sock";
  auto s = Server::New(TestEngine(), {.port = "none", .controller_socket = path});
  ASSERT_TRUE((*s)->Start());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first word is the client name and the second comes from the controller flag.
  EXPECT_EQ(Get({.unix_path = path}, "/who"), "controller controller");

  // Even where the mode would let it connect, another user is closed unread.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ::chmod(dir.path().c_str(), 0755);
  // With the socket and its directory opened up, file permissions no longer stop the child, so
  // only the server's check of the peer can. 0 means closed unread, 1 not closed that way, 2 no
  // connection at all.
  int rc = AsNobody([&] {
    MgmtConn c;
    if (!c.Connect({.unix_path = path}, 3000)) return 2;
    (void)c.Send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.ClosedUnread() ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST(GuiTokenServer, GivesTokensToRootAndGroupMembersOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  platform::testing::TempDir dir("vantle-i85-gui");
  ::chmod(dir.path().c_str(), 0755);
  const std::vector<std::uint8_t> key(32, 3);
  // Collects everything until the server closes the connection or recv fails, so the reply needs
  // no length or terminator.
  auto read_line = [](const std::string& path) {
    MgmtConn c;
    if (!c.Connect({.unix_path = path}, 3000)) return std::string("<no connection>");
    std::string line;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0) line.append(buf, static_cast<std::size_t>(n));
    return line;
  };
  // The same uid 65534 child is tried against a group it belongs to and one that does not exist;
  // root must get a token in both rounds.
  for (std::string group : {"nogroup", "vantle-i85-nosuchgroup"}) {
    SCOPED_TRACE(group);
    const std::string path = dir.path() + "/" + group + ".sock";
    auto server = GuiTokenServer::Start(path, key, group);
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Anyone may connect, so a refusal has to come as a reply and not from the file mode.
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    auto root = nlohmann::json::parse(read_line(path));
    ASSERT_TRUE(root.contains("token")) << root.dump();
    EXPECT_EQ(root["expires_in"], 3600);
    // Checked with the key handed to Start, which proves the token was signed with it.
    auto v = jwt::VerifyHMAC(root["token"].get<std::string>(), key);
    ASSERT_TRUE(v.has_value());
    auto claims = nlohmann::json::parse(v->claims_json);
    EXPECT_EQ(claims["uid"], 0);
    // The lifetime inside the signed claims must agree with the expires_in told to the client.
    EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 3600);

    // The child writes what it read to a pipe for the parent to check.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A forked child changes only its own copy of memory, hence the pipe. The parent reads only
    // after the child has exited, so the line must fit the pipe's buffer or both would block. The
    // parent's write end is closed before the read loop, which would otherwise never see the end
    // of the data.
    AsNobody([&] {
      std::string line = read_line(path);
      (void)::write(fds[1], line.data(), line.size());
      return 0;
    });
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    auto nobody = nlohmann::json::parse(got);
    if (group == "nogroup") {
      ASSERT_TRUE(nobody.contains("token")) << got;
      auto nv = jwt::VerifyHMAC(nobody["token"].get<std::string>(), key);
      ASSERT_TRUE(nv.has_value());
      EXPECT_EQ(nlohmann::json::parse(nv->claims_json)["uid"], 65534);
    } else {
      // The refusal is JSON as well, and names the user, the uid and the missing group.
      EXPECT_EQ(nobody["error"], "user nobody (uid 65534) is not in group vantle-i85-nosuchgroup") << got;
    }
  }
}

TEST(Secrets, AreMadeOnceWithMode0600AndNeverReplaced) {
  platform::testing::TempDir dir("vantle-i85-sec");
  auto key = LoadOrCreateTokenKey(dir.path());
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(key->size(), kTokenKeySize);
  auto again = LoadOrCreateTokenKey(dir.path());
  ASSERT_TRUE(again.has_value());
  // The second call must load the stored key: a fresh one would make tokens signed with the first
  // fail verification.
  EXPECT_EQ(*again, *key);
  auto tls = LoadOrCreateTLS(dir.path(), "", "");
  ASSERT_TRUE(tls.has_value()) << tls.error().Message();
  for (auto name : {kTokenKeyFile, kTLSKeyFile, kTLSCertFile}) {
    struct stat st;
    ASSERT_EQ(::stat((dir.path() + "/" + std::string(name)).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  auto tls_again = LoadOrCreateTLS(dir.path(), "", "");
  ASSERT_TRUE(tls_again.has_value());
  EXPECT_EQ(tls_again->key_pem, tls->key_pem);
  // The server is never started; New alone checks that the generated certificate and key are
  // usable together.
  auto s = Server::New(TestEngine(), {.tls = true, .port = "none", .tls_cert_pem = tls->cert_pem,
                                      .tls_key_pem = tls->key_pem});
  EXPECT_TRUE(s.has_value());

  // A damaged key file is reported and kept.
  const std::string key_path = dir.path() + "/" + std::string(kTokenKeyFile);
  ASSERT_EQ(::truncate(key_path.c_str(), 5), 0);
  EXPECT_FALSE(LoadOrCreateTokenKey(dir.path()).has_value());
  struct stat st;
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // Still 5 bytes, so the failed load neither rewrote nor removed the file.
  EXPECT_EQ(st.st_size, 5);
  // A link in place of the key is not followed.
  ::unlink(key_path.c_str());
  // symlink fails when the path exists, so the damaged file is unlinked first.
  ASSERT_EQ(::symlink("/etc/hostname", key_path.c_str()), 0);
  EXPECT_FALSE(LoadOrCreateTokenKey(dir.path()).has_value());
}

}  // namespace
}  // namespace vantle::webserver
