/*
 * Checks the logger from a finished line back to the rules that produce it: line layout, field
 * text, redaction, level filtering, daemon hooks and the subsystem sink. Most tests write to a
 * CaptureWriter and compare its lines; the last one reads a real file. The host name, daemon
 * hooks, subsystem levels and daemon logger are process-wide, so what one test sets there can
 * reach the tests after it.
 */
#include "internal/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "internal/logger/log_lines_testing.h"
#include "util/log_sink.h"
#include "platform/testing/temp_root.h"

namespace vantle::logger {
namespace {

// Asks for every level, so its count is the number of entries that got past the logger's own level
// check.
class CountingHook final : public Hook {
 public:
  std::vector<Level> Levels() const override {
    return {Level::Panic, Level::Fatal, Level::Error, Level::Warning,
            Level::Info,  Level::Debug, Level::Trace};
  }
  util::Status Fire(const EntryData&) override {
    ++fired;
    return {};
  }
  std::atomic<int> fired{0};
};

TEST(Logger, LineFormat) {
  SetHostName("mac-mini");
  auto out = std::make_shared<CaptureWriter>();
  auto log = newLogger(out, Level::Info);
  Entry(log).WithField({"module", "daemon"}).Warn("disk is slow");

  auto lines = out->lines();
  ASSERT_EQ(lines.size(), 1u);
  // 29-character local time with milliseconds and offset, then the fixed head.
  ASSERT_GT(lines[0].size(), 29u);
  std::string_view time = std::string_view(lines[0]).substr(0, 29);
  // Either sign is accepted, as the offset depends on the machine's time zone; UTC has to appear
  // as a numeric offset, not as "Z".
  EXPECT_TRUE(MatchesDigits(time, "####-##-##T##:##:##.###+##:##") ||
              MatchesDigits(time, "####-##-##T##:##:##.###-##:##"))
      << lines[0];
  EXPECT_EQ(lines[0].substr(29), fmt::format(" mac-mini VantleAgent[{}] [WARNING]: disk is slow "
                                             "module=daemon\n",
                                             ::getpid()));

}

// `before` is neither the current logger nor made after the registration, so its entry leaves the
// count at 1; `after` raises it to 2. The hook stays registered for the rest of the process.
TEST(Logger, DaemonHooksJoinTheCurrentAndLaterLoggers) {
  auto before = newLogger(std::make_shared<CaptureWriter>(), Level::Info);
  auto hook = std::make_shared<CountingHook>();
  AddDaemonHook(hook);
  Entry().Info("current");
  EXPECT_EQ(hook->fired.load(), 1);
  Entry(before).Info("made before");
  EXPECT_EQ(hook->fired.load(), 1);
  auto after = newLogger(std::make_shared<CaptureWriter>(), Level::Info);
  Entry(after).Info("made after");
  EXPECT_EQ(hook->fired.load(), 2);
}

TEST(Logger, FieldsKeepOrderAndTextForms) {
  auto out = std::make_shared<CaptureWriter>();
  auto log = newLogger(out, Level::Info);
  Entry(log)
      .WithFields({{"module", "network"},
                   {"failures", 3},
                   {"ok", true},
                   {"wait", std::chrono::milliseconds(90500)},
                   {"provision_key", "s3cret"}})
      .WithError(util::Error::New("boom"))
      .Info("x");
  auto lines = out->lines();
  ASSERT_EQ(lines.size(), 1u);
  // 90500 ms is 90.5 s, hence 1m30.5s. The error comes last because WithError appends after the
  // fields already given.
  EXPECT_TRUE(lines[0].ends_with(
      "]: x module=network failures=3 ok=true wait=1m30.5s provision_key=[REDACTED] error=boom\n"))
      << lines[0];
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
}

// Builds the Logger directly instead of with newLogger, so only the hook added here is attached.
// At Info (4), Debug (5) and Trace (6) stop before the hook; Error (2) passes.
TEST(Logger, DebugIsDroppedBeforeHooksAndFormatting) {
  auto out = std::make_shared<CaptureWriter>();
  auto log = std::make_shared<Logger>(out, Level::Info);
  auto hook = std::make_shared<CountingHook>();
  log->AddHook(hook);
  Entry(log).Debug("hidden");
  Entry(log).Trace("hidden");
  EXPECT_TRUE(out->lines().empty());
  EXPECT_EQ(hook->fired.load(), 0);
  Entry(log).Error("shown");
  EXPECT_EQ(out->lines().size(), 1u);
  EXPECT_EQ(hook->fired.load(), 1);
}

TEST(Logger, InitLoggerFeedsSubsystemLoggersIntoTheFile) {
  const platform::testing::TempDir dir("vantle-log");
  std::string path = dir.path() + "/vantle-agent.log";
  InitLogger(path, Level::Info);

  util::Logger quic("quic");
  quic.Infof("listening on {}", 4433);
  quic.Debugf("hidden {}", 1);
  // From here the subsystem's own level decides, although the daemon logger stays at Info; that is
  // why the second debug entry appears and the first does not. The setting outlasts this test.
  SetSubsystemLevel("quic", Level::Debug);
  quic.Debugf("visible {}", 2);
  With({{"module", "daemon"}}).Info("daemon line");

  // The file is read while the logger still has it open, so this relies on each line having
  // reached the file when its logging call returns.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_NE(text.find("[INFO]: listening on 4433 module=quic\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("[DEBUG]: visible 2 module=quic\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO]: daemon line module=daemon\n"), std::string::npos) << text;

  // Later entries must not go on into the log file in this test's temporary directory.
  SetDaemonLogger(newLogger(StdoutWriter(), Level::Info));
}

}  // namespace
}  // namespace vantle::logger
