/*
 * Runs real system programs, mostly small sh scripts, through Exec and RunCommand and checks the
 * captured output, the kind of failure and its exact text. The time-out tests pair 30 second
 * sleeps with limits of a few hundred milliseconds, so a 5 second bound separates a working kill
 * from a hang even on a slow machine.
 */
#include "platform/command.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantle::platform {
namespace {

using namespace std::chrono_literals;

TEST(Command, ArgumentsArriveVerbatim) {
  // Every word would change meaning in a shell; printf receives each unchanged.
  std::vector<std::string> tricky = {"$(touch /tmp/x)", "`id`", "a b", "'q'\"", "; ls", "-n",
                                     "*", "\\n", ""};
  // printf reuses its format for each further argument, so every word comes back followed by "|",
  // and the empty one as a bare "|".
  std::vector<std::string> args = {"%s|"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  auto out = RunCommand("printf", args);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  std::string want;
  for (const auto& t : tricky) want += t + "|";
  EXPECT_EQ(*out, want);
}

TEST(Command, CapturesStdoutAndStderrTogether) {
  auto r = Exec(Command{"sh", {"-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.output.find("out\n"), std::string::npos);
  EXPECT_NE(r.output.find("err\n"), std::string::npos);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Message(), "exit status 3");
  ASSERT_NE(r.error.As<CommandError>(), nullptr);
  EXPECT_EQ(r.error.As<CommandError>()->code(), 3);

  auto run = RunCommand("sh", {"-c", "echo boom >&2; exit 1"});
  ASSERT_FALSE(run.ok());
  // The output is embedded as captured, including its final newline.
  EXPECT_EQ(run.error().Message(), "sh [-c echo boom >&2; exit 1] failed: exit status 1, output: boom\n");
  EXPECT_NE(run.error().As<CommandError>(), nullptr);
}

TEST(Command, TimeOutKillsTheProcessGroup) {
  // The shell's child sleeps too: the whole group must go, or the pipe stays open.
  Command c{"sh", {"-c", "sleep 30 & sleep 30; echo never"}, 300ms};
  // SIGTERM comes after 300 ms and SIGKILL at most about 200 ms later.
  c.kill_grace = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = Exec(c);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error.Timeout());
  EXPECT_EQ(r.error.Message(), "timed out after 300ms and was killed");
  EXPECT_LT(took, 5s);
  EXPECT_EQ(r.output.find("never"), std::string::npos);
}

TEST(Command, TermIgnoredMeansKill) {
  // An ignored signal stays ignored across exec, so sleep inherits it too and only the SIGKILL
  // after the grace period ends the run.
  Command c{"sh", {"-c", "trap '' TERM; sleep 30"}, 200ms};
  c.kill_grace = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = Exec(c);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Command, SpawnFailures) {
  auto r = Exec(Command{"no-such-program-vantle", {}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.As<CommandError>()->kind(), CommandError::Kind::Spawn);
  // The bare name above fails in the directory lookup, while this path skips it and fails in
  // posix_spawn.
  auto run = RunCommand("/nonexistent/prog", {"x"});
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().Message().find("no such file or directory"), std::string::npos)
      << run.error().Message();
}

TEST(Command, OutputIsCapped) {
  Command c{"sh", {"-c", "head -c 100000 /dev/zero"}};
  // Of 100000 bytes, 1000 are kept and the rest is read and dropped, so head still finishes with
  // status 0.
  c.max_output = 1000;
  auto r = Exec(c);
  EXPECT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.output.size(), 1000u);
}

TEST(Command, Formatting) {
  EXPECT_EQ(FormatArgs({"link", "set", "dev", "dp-tun0", "up"}), "[link set dev dp-tun0 up]");
  EXPECT_EQ(FormatArgs({}), "[]");
  EXPECT_EQ(FormatDuration(10s), "10s");
  EXPECT_EQ(FormatDuration(500ms), "500ms");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
}

}  // namespace
}  // namespace vantle::platform
