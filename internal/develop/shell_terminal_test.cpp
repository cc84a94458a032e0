#include "internal/develop/shell_terminal.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "util/file.h"
#include "util/testing/test_deadline.h"

namespace vantle::develop {
namespace {

using util::testutil::Soon;

// The client: keeps everything the session sent and whether it was closed.
class RecordingPeer final : public TerminalPeer {
 public:
  util::Status Send(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    out_.append(bytes);
    cv_.notify_all();
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits until the output after `from` holds `text`; its position, or npos.
  std::size_t WaitFor(std::string_view text, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::size_t at = std::string::npos;
    cv_.wait_until(lock, Soon(), [&] { return (at = out_.find(text, from)) != std::string::npos; });
    return at;
  }
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, Soon(), [&] { return closed_; });
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool closed_ = false;
};

// The children of this process, over all its threads.
std::vector<std::string> Children() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto text = util::ReadFile(std::string("/proc/self/task/") + e->d_name + "/children");
    if (text && !text->empty()) out.push_back(*text);
  }
  ::closedir(d);
  return out;
}

TerminalOptions Sh() {
  TerminalOptions o;
  o.program = "/bin/sh";
  return o;
}

TEST(ShellTerminalTest, ResizeInputRestartAndClose) {
  auto peer = std::make_shared<RecordingPeer>();
  auto term = ShellTerminal::Start(peer, Sh());
  term->OnMessage("stty size; echo size-$((1+1))\n", false);
  ASSERT_NE(peer->WaitFor("size-2\r\n"), std::string::npos) << peer->Output();
  const auto first_seen = std::chrono::steady_clock::now();
  EXPECT_NE(peer->Output().find("30 120"), std::string::npos) << "a new terminal is 30 by 120";

  // Resizes are applied in order with the input; other text frames are typed.
  std::size_t mark = peer->Output().size();
  term->OnMessage(R"({"action":"resize","cols":200,"rows":50})", true);
  term->OnMessage("stty size\n", true);
  ASSERT_NE(peer->WaitFor("50 200", mark), std::string::npos) << peer->Output();
  EXPECT_EQ(peer->Output().find("resize", mark), std::string::npos) << "a resize is not typed";
  mark = peer->Output().size();
  term->OnMessage(R"({"action":"x"})", true);
  term->OnMessage(R"({"action":"resize","cols":70000,"rows":5})", true);
  term->OnMessage(R"({"action":"resize","cols":9,"rows":9})", false);
  term->OnMessage("\n", false);
  for (const char* typed : {R"({"action":"x"})", "70000", R"("cols":9)"}) {
    EXPECT_NE(peer->WaitFor(typed, mark), std::string::npos) << typed << " in " << peer->Output();
  }
  const std::size_t answered = peer->WaitFor("not found\r\n", mark);
  ASSERT_NE(answered, std::string::npos) << peer->Output();
  ASSERT_NE(peer->WaitFor("# ", answered), std::string::npos) << peer->Output();

  // Exit brings a new shell at once, or one second after the previous start.
  mark = peer->Output().size();
  const auto exited = std::chrono::steady_clock::now();
  term->OnMessage("exit\n", false);
  // Typing goes to the new shell once its prompt shows.
  const std::size_t exit_echo = peer->WaitFor("exit\r\n", mark);
  ASSERT_NE(exit_echo, std::string::npos) << peer->Output();
  ASSERT_NE(peer->WaitFor("# ", exit_echo), std::string::npos) << peer->Output();
  term->OnMessage("echo again-$((40+2))\n", false);
  ASSERT_NE(peer->WaitFor("again-42\r\n", mark), std::string::npos) << peer->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - std::max(exited, first_seen + std::chrono::seconds(1)),
            std::chrono::seconds(1));

  term->OnClosed();
  ASSERT_TRUE(term->WaitEnded(Soon()));
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(Children().empty()) << Children().front();
  EXPECT_EQ(ActiveTerminalSessions(), 0);
}

TEST(ShellTerminalTest, ProgramThatCannotStartEndsTheSession) {
  auto peer = std::make_shared<RecordingPeer>();
  TerminalOptions o;
  o.program = "/nonexistent/login";
  auto term = ShellTerminal::Start(peer, o);
  EXPECT_TRUE(term->WaitEnded(Soon()));
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(Children().empty());
}

TEST(ShellTerminalTest, InputNobodyReadsIsBounded) {
  char dir_template[] = "/tmp/vantle-term-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string script = std::string(dir_template) + "/deaf";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nexec sleep 600\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  auto peer = std::make_shared<RecordingPeer>();
  TerminalOptions o;
  o.program = script;
  auto term = ShellTerminal::Start(peer, o);
  const std::string chunk(64 * 1024, 'a');
  for (std::size_t sent = 0; sent <= kMaxPendingInput + chunk.size(); sent += chunk.size()) term->OnMessage(chunk, false);
  EXPECT_TRUE(term->WaitEnded(Soon()));
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(Children().empty()) << "the sleeping program was killed";
  ::unlink(script.c_str());
  ::rmdir(dir_template);
}

TEST(ShellTerminalTest, DroppingTheHandleEndsTheSession) {
  auto peer = std::make_shared<RecordingPeer>();
  auto term = ShellTerminal::Start(peer, Sh());
  term->OnMessage("echo up\n", false);
  ASSERT_NE(peer->WaitFor("up\r\n"), std::string::npos);
  term.reset();
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(util::testutil::Eventually([] { return ActiveTerminalSessions() == 0; }));
  EXPECT_TRUE(Children().empty());
}

}  // namespace
}  // namespace vantle::develop
