/*
 * Runs the rotating writer on real temporary directories and checks the files it leaves, with
 * backups decompressed. The table cases share one path: seed files, open, write, wait for the
 * background compression, close, then compare the whole directory with the expected map. Separate
 * tests cover a long run without a cap, the default cap with file modes, recovery after the
 * directory vanishes, and a failed first open. A small size limit and a zero retry delay let
 * rotations and retries be worked out without sleeping.
 */
#include "internal/logger/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <map>

#include "platform/testing/temp_root.h"
#include "util/testing/files.h"

namespace vantle::logger {
namespace {

namespace fs = std::filesystem;

using platform::testing::TempDir;

using util::testutil::ReadFile;
using util::testutil::WriteFile;

// Returns void because gtest's ASSERT macros need it; a failure here ends the helper, not the
// calling test.
void WriteGz(const std::string& p, const std::string& data) {
  gzFile gz = gzopen(p.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, data.data(), static_cast<unsigned>(data.size())),
            static_cast<int>(data.size()));
  ASSERT_EQ(gzclose(gz), Z_OK);
}

// The decompressed content, or "<not gzip>" when the file is not a complete gzip stream.
std::string Gunzip(const std::string& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (!gz) return "<missing>";
  // zlib passes a plain file through unchanged, so without this check an uncompressed file named
  // .gz would be accepted.
  if (gzdirect(gz)) {
    gzclose(gz);
    return "<not gzip>";
  }
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  int err = 0;
  gzerror(gz, &err);
  // A stream cut short can still deliver data and end with 0; gzerror then reports Z_BUF_ERROR, so
  // both are checked.
  bool ok = n == 0 && err == Z_OK;
  gzclose(gz);
  return ok ? out : "<corrupt>";
}

// Every file next to the log, by name, with its (decompressed) content.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // A leftover file, such as a .tmp or a plain backup 1, becomes an extra entry and breaks the
    // comparison.
    out[name] = name.ends_with(".gz") ? Gunzip(e.path().string()) : ReadFile(e.path().string());
  }
  return out;
}

RotateConfig SmallConfig() {
  RotateConfig cfg;
  cfg.MaxSize = 100;
  cfg.RetryInterval = std::chrono::milliseconds(0);
  return cfg;
}

std::shared_ptr<RotatingWriter> Open(const std::string& path, RotateConfig cfg = SmallConfig()) {
  auto w = NewRotatingWriter(path, cfg);
  EXPECT_TRUE(w.ok()) << w.error().Message();
  return w.ok() ? *w : nullptr;
}

// `before` and `after` name files relative to the log directory. `after` must list all that
// remain, and an empty `stderr_has` skips the message check.
struct RotationCase {
  std::string name;
  std::map<std::string, std::string> before;  // file name -> content (".gz" written gzipped)
  std::vector<std::string> writes;
  std::map<std::string, std::string> after;
  std::string stderr_has = {};
};

class RotationTable : public ::testing::TestWithParam<RotationCase> {};

TEST_P(RotationTable, FilesAfterwards) {
  const RotationCase& c = GetParam();
  TempDir dir("vantle-rotate");
  std::string log = dir.path() + "/app.log";
  for (const auto& [name, content] : c.before) {
    std::string p = dir.path() + "/" + name;
    if (name.ends_with(".gz")) {
      WriteGz(p, content);
    } else {
      WriteFile(p, content);
    }
  }
  testing::internal::CaptureStderr();
  auto w = Open(log);
  ASSERT_NE(w, nullptr);
  for (const auto& line : c.writes) {
    auto n = w->Write(line);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, line.size());
  }
  // Until the job ends, app.log.1 may still lie beside or instead of app.log.1.gz.
  ASSERT_TRUE(w->WaitForCompression(std::chrono::seconds(30)));
  ASSERT_TRUE(w->Close().ok());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Snapshot(dir.path()), c.after);
  if (!c.stderr_has.empty()) {
    EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err;
  }
}

const std::string kBig(150, 'A');  // larger than the 100-byte limit
// Two of these make 120 bytes, over the limit of 100, so each one written after another rotates
// the file.
const std::string k60a(60, 'a'), k60b(60, 'b'), k60c(60, 'c'), k60d(60, 'd');

// In the gap case 3 becomes 4 and 1 becomes 2, so the gap moves along with them. The twin and
// pending cases start with the same pair of backups: with no write the pair stays, while a write
// of 60 bytes onto 60 rotates and leaves "plain" at 2 and "zipped" at 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, RotationTable,
    ::testing::Values(
        RotationCase{"OversizedAtStartRotatesAtOnce",
                     {{"app.log", kBig}, {"app.log.1.gz", "one"}, {"app.log.2.gz", "two"}},
                     {},
                     {{"app.log", ""},
                      {"app.log.1.gz", kBig},
                      {"app.log.2.gz", "one"},
                      {"app.log.3.gz", "two"}}},
        RotationCase{"GapInBackupsIsSkipped",
                     {{"app.log", k60a}, {"app.log.1.gz", "one"}, {"app.log.3.gz", "three"}},
                     {k60b},
                     {{"app.log", k60b},
                      {"app.log.1.gz", k60a},
                      {"app.log.2.gz", "one"},
                      {"app.log.4.gz", "three"}}},
        RotationCase{"LegacyUncompressedBackupsAreCompressed",
                     {{"app.log.1", "old1"}, {"app.log.2", "old2"}},
                     {},
                     {{"app.log", ""}, {"app.log.1.gz", "old1"}, {"app.log.2.gz", "old2"}}},
        RotationCase{"LegacyTwinStaysInPlace",
                     {{"app.log.1", "plain"}, {"app.log.1.gz", "zipped"}},
                     {},
                     {{"app.log", ""}, {"app.log.1", "plain"}, {"app.log.1.gz", "zipped"}},
                     "leaving uncompressed"},
        // An uncompressed backup 1 still present at rotation time is compressed into
        // the sequence before the active file takes the name.
        RotationCase{"PendingUncompressedBackupIsCompressedFirst",
                     {{"app.log", k60a}, {"app.log.1", "plain"}, {"app.log.1.gz", "zipped"}},
                     {k60b},
                     {{"app.log", k60b},
                      {"app.log.1.gz", k60a},
                      {"app.log.2.gz", "plain"},
                      {"app.log.3.gz", "zipped"}}},
        // Back-to-back rotations: each waits for the previous backup's compression.
        RotationCase{"BackToBackRotationsKeepOrder",
                     {},
                     {k60a, k60b, k60c, k60d},
                     {{"app.log", k60d},
                      {"app.log.1.gz", k60c},
                      {"app.log.2.gz", k60b},
                      {"app.log.3.gz", k60a}}},
        RotationCase{"OversizedWriteIntoEmptyFileIsWholeThenRotates",
                     {},
                     {kBig, "next"},
                     {{"app.log", "next"}, {"app.log.1.gz", kBig}}}),
    [](const auto& info) { return info.param.name; });

TEST(RotatingWriter, ManyRotationsLoseNothingWithoutACap) {
  TempDir dir("vantle-rotate");
  std::string log = dir.path() + "/app.log";
  RotateConfig unlimited = SmallConfig();
  // The default cap of 10 would delete the early lines this test looks for.
  unlimited.MaxBackups = -1;
  auto w = Open(log, unlimited);
  ASSERT_NE(w, nullptr);
  constexpr int kLines = 40;
  // 59 padded digits and a newline make 60 bytes, so 40 writes cause 39 rotations.
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(w->Write(fmt::format("{:059}\n", i)).ok());
  ASSERT_TRUE(w->WaitForCompression(std::chrono::seconds(30)));
  // One 60-byte line per file: backup n holds line kLines-1-n.
  auto files = Snapshot(dir.path());
  ASSERT_EQ(files.size(), static_cast<size_t>(kLines));
  EXPECT_EQ(files["app.log"], fmt::format("{:059}\n", kLines - 1));
  for (int n = 1; n < kLines; ++n) {
    EXPECT_EQ(files[fmt::format("app.log.{}.gz", n)], fmt::format("{:059}\n", kLines - 1 - n))
        << n;
  }
}

mode_t ModeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The default keeps ten backups, and every file, old or new, is 0640.
TEST(RotatingWriter, DefaultCapAndModesHoldAcrossRotation) {
  TempDir dir("vantle-rotate");
  std::string log = dir.path() + "/app.log";
  // Left by an older build: a world-readable active file and twelve backups.
  WriteFile(log, "old active\n");
  ::chmod(log.c_str(), 0644);
  // Numbers 11 and 12 lie past the cap and are removed when the writer opens.
  for (int n = 1; n <= 12; ++n) {
    WriteGz(fmt::format("{}.{}.gz", log, n), fmt::format("backup {}\n", n));
    ::chmod(fmt::format("{}.{}.gz", log, n).c_str(), 0644);
  }
  RotateConfig cfg;
  cfg.MaxSize = 100;
  cfg.RetryInterval = std::chrono::milliseconds(0);
  ASSERT_EQ(cfg.MaxBackups, 10);
  auto w = Open(log, cfg);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ModeOf(log), 0640u);
  // The first write would make 11 + 100 bytes and rotates the old file; the other four each rotate
  // a 100-byte one. Five shifts put the old active file at 5 and backup 5 at 10, while backups 6
  // to 10 pass the cap and are removed.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->Write(fmt::format("{:099}\n", i)).ok());
  ASSERT_TRUE(w->WaitForCompression(std::chrono::seconds(30)));

  auto files = Snapshot(dir.path());
  ASSERT_EQ(files.size(), 11u) << ::testing::PrintToString(files);
  EXPECT_EQ(files["app.log"], fmt::format("{:099}\n", 4));
  EXPECT_EQ(files["app.log.1.gz"], fmt::format("{:099}\n", 3));
  EXPECT_EQ(files["app.log.5.gz"], "old active\n");
  EXPECT_EQ(files["app.log.10.gz"], "backup 5\n");
  for (const auto& [name, content] : files) {
    EXPECT_EQ(ModeOf(dir.path() + "/" + name), 0640u) << name;
  }
}

TEST(RotatingWriter, FailedReopenIsRetriedOnLaterWrites) {
  TempDir top("vantle-rotate");
  std::string dir = top.path() + "/logs";
  std::string log = dir + "/app.log";
  auto w = Open(log);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->Write(k60a).ok());
  // The writer still holds the deleted file open, so nothing fails until a rotation closes it.
  // With no file to rename, no compression starts.
  fs::remove_all(dir);  // the rotation can neither rename nor reopen

  testing::internal::CaptureStderr();
  auto n = w->Write(k60b);  // rotates, the reopen fails, the line is dropped
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, k60b.size());
  // The zero delay makes this write try the reopen again, and it fails while the directory is
  // missing.
  ASSERT_TRUE(w->Write("dropped too").ok());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("logger: failed to reopen " + log), std::string::npos) << err;

  fs::create_directories(dir);
  // The reopen creates a new file; dropped lines are not kept, so this one stands alone.
  ASSERT_TRUE(w->Write("back\n").ok());
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(ReadFile(log), "back\n");
  ASSERT_TRUE(w->Write("after close").ok());
  EXPECT_EQ(ReadFile(log), "back\n");
}

TEST(RotatingWriter, OpenFailureIsReturned) {
  TempDir dir("vantle-rotate");
  // A regular file in place of a directory makes creating the path fail even for root.
  std::string blocker = dir.path() + "/file";
  WriteFile(blocker, "x");
  EXPECT_FALSE(NewRotatingWriter(blocker + "/app.log", SmallConfig()).ok());
}

}  // namespace
}  // namespace vantle::logger
