// The sequence-floor file: what it refuses, what it replaces, and two runs of a node
// process, the second with its clock an hour back.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/file.h"
#include "util/testing/log_capture.h"
#include "p2pstack/config/config.h"
#include "p2pstack/config/seq_floor.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"

namespace p2p::config {
namespace {

namespace fs = std::filesystem;
namespace util = vantle::util;
using namespace std::chrono_literals;

// A 0700 directory of this user, removed afterwards.
class FloorDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template has to be a writable array. The tests
    // need a directory of their own because /tmp itself is normally world writable and would be
    // refused.
    char tmpl[] = "/tmp/seqfloor-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// Each case starts from a fresh 0700 directory and spoils it or the file in one way. Opening must
// then fail with a message that holds both the file's path and the reason.
TEST_F(FloorDir, Refusals) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& file)> make;
    const char* want;
  } cases[] = {
      {"group-writable directory", [](auto& d, auto&) { chmod(d.c_str(), 0770); },
       "directory is group or world writable"},
      {"world-writable directory", [](auto& d, auto&) { chmod(d.c_str(), 0703); },
       "directory is group or world writable"},
      {"directory of another owner", [](auto& d, auto&) { (void)chown(d.c_str(), 65534, 65534); },
       "directory has another owner"},
      {"group-writable file", [](auto&, auto& f) { (void)util::WriteFileAtomic(f, "5\n", 0620); },
       "is group or world writable"},
      {"file of another owner",
       [](auto&, auto& f) {
         (void)util::WriteFileAtomic(f, "5\n", 0600);
         (void)chown(f.c_str(), 65534, 65534);
       },
       "has another owner"},
      {"link to a file",
       [](auto& d, auto& f) {
         (void)util::WriteFileAtomic(d + "/real", "5\n", 0600);
         (void)symlink((d + "/real").c_str(), f.c_str());
       },
       "is a symbolic link"},
      {"directory", [](auto&, auto& f) { mkdir(f.c_str(), 0700); }, "is not a regular file"},
  };
  // Without root the chown calls would fail unnoticed and the files would keep an accepted owner.
  // The skip leaves the whole test, including the node check at its end.
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The distance from the start of the table is the case's index, so the first case works in
    // "0", the second in "1".
    const std::string sub = dir_ + "/" + std::to_string(&tc - cases);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string file = sub + "/seq";
    tc.make(sub, file);
    auto hook = OpenSeqFloorFile(file);
    ASSERT_FALSE(hook.ok());
    // The file's path is expected even where the directory is at fault, since checkOwned gets that
    // path for both.
    EXPECT_NE(hook.error().Message().find(file), std::string::npos) << hook.error().Message();
    EXPECT_NE(hook.error().Message().find(tc.want), std::string::npos) << hook.error().Message();
  }

  // A node given such a file is not built, and says which file.
  const std::string bad = Path("0/seq");
  // Directory "0" is still group writable from the first case and holds no seq file, so the
  // refusal comes from the directory check.
  auto n = New({SeqFloorFile(bad), ListenAddrStrings({"/ip4/127.0.0.1/udp/0/quic-v1"})});
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().Message().find(bad), std::string::npos);
}

// Three openings of one path: with garbled content, with a number ahead of the clock, and with no
// file. After each, the file must hold exactly the number that TimestampSeq returned, not the
// floor the hook gave it.
TEST_F(FloorDir, MissingOrGarbledFileIsWrittenWithEachNumber) {
  util::ScopedLogCapture logs;
  const std::string file = Path("seq");
  ASSERT_TRUE(util::WriteFileAtomic(file, "not a number\n", 0600).ok());
  auto hook = OpenSeqFloorFile(file);
  ASSERT_TRUE(hook.ok()) << hook.error().Message();
  EXPECT_TRUE(logs.Find("does not hold a number"));
  const uint64_t seq = peer::TimestampSeq(*hook);
  EXPECT_EQ(util::ReadFile(file).value_or(""), fmt::format("{}\n", seq));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A floor far ahead of the clock is honoured, and the next number is written back.
  const uint64_t ahead = seq + 3'600'000'000'000ull;
  ASSERT_TRUE(util::WriteFileAtomic(file, fmt::format("{}\n", ahead), 0600).ok());
  // A new hook is needed, because the first keeps its floor in memory and would not see the
  // rewritten file.
  auto again = OpenSeqFloorFile(file);
  ASSERT_TRUE(again.ok());
  const uint64_t next = peer::TimestampSeq(*again);
  EXPECT_GT(next, ahead);
  EXPECT_EQ(util::ReadFile(file).value_or(""), fmt::format("{}\n", next));

  fs::remove(file);
  auto fresh = OpenSeqFloorFile(file);
  ASSERT_TRUE(fresh.ok());
  // The fallback "x" tells a missing file from an empty one, which would read as "".
  EXPECT_EQ(util::ReadFile(file).value_or("x"), "x");  // nothing written before a record
  const uint64_t first = peer::TimestampSeq(*fresh);
  EXPECT_EQ(util::ReadFile(file).value_or(""), fmt::format("{}\n", first));
}

// The defaults stand for a failed run: a null record means that the program did not start or its
// output held no valid envelope.
struct NodeRun {
  long long wall = 0;
  record::EnvelopePtr record;
};

// One run of the node program, its clock moved by `shiftSeconds`.
NodeRun RunNode(const std::string& keyFile, const std::string& seqFile, int shiftSeconds) {
  // The preloaded library shifts the clock for this process only. AddressSanitizer normally
  // insists on being loaded first, so its link order check is turned off. An empty seqFile leaves
  // just a trailing space, which the shell drops, so the program gets no second argument.
  const std::string cmd = fmt::format(
      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 LD_PRELOAD={} SEQ_FLOOR_CLOCK_SHIFT={} {} {} {}",
      SEQ_FLOOR_CLOCK_SHIFT_LIB, shiftSeconds, SEQ_FLOOR_NODE, keyFile, seqFile);
  NodeRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[16384];
  std::string hex;
  // Any non-empty line without the "wall " prefix is taken as the record, and the last one wins. A
  // line longer than the buffer would arrive in pieces, with only the last piece kept.
  while (fgets(line, sizeof line, p)) {
    std::string_view l(line);
    if (l.ends_with('\n')) l.remove_suffix(1);
    if (l.starts_with("wall ")) {
      r.wall = std::atoll(std::string(l.substr(5)).c_str());
    } else if (!l.empty()) {
      hex = l;
    }
  }
  pclose(p);
  Bytes b;
  // Two hex digits make one byte: "0a1f" gives 10 and 31. A single digit left at the end is
  // ignored, and text that is not hex makes stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  auto consumed = record::ConsumeEnvelope(b, peer::kPeerRecordEnvelopeDomain);
  if (consumed) r.record = consumed->envelope;
  return r;
}

// Both runs read the same key file, so their records belong to one peer and the second competes
// with the first.
TEST_F(FloorDir, RestartWithTheClockSetBackStillOutnumbersTheHeldRecord) {
  auto keys = crypto::GenerateEd25519Key();
  ASSERT_TRUE(keys.ok());
  const std::string keyFile = Path("key");
  auto marshalled = crypto::MarshalPrivateKey(*keys->priv);
  ASSERT_TRUE(marshalled.ok());
  ASSERT_TRUE(util::WriteFileAtomic(keyFile, std::string(marshalled->begin(), marshalled->end()), 0600).ok());

  struct Case {
    const char* name;
    std::string seqFile;  // empty: no floor
    bool accepted;
  } cases[] = {{"with the file", Path("seq"), true}, {"without it", "", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const NodeRun first = RunNode(keyFile, tc.seqFile, 0);
    const NodeRun second = RunNode(keyFile, tc.seqFile, -3600);
    ASSERT_TRUE(first.record && second.record);
    // The shift is 3600 and the bound 3000, which leaves 600 for the time between the runs. With a
    // first wall of 10000 and a second run 5 later, the second shows 6405, below 7000.
    ASSERT_LT(second.wall, first.wall - 3000) << "the second run's clock was not set back";

    // A new store for each case, so that records held from the case before cannot decide the
    // result.
    auto holder = peerstore::NewPeerstore();
    ASSERT_TRUE(holder.ok());
    auto book = peerstore::GetCertifiedAddrBook(*holder);
    ASSERT_TRUE(book);
    auto held = book->ConsumePeerRecord(first.record, 1h);
    ASSERT_TRUE(held.ok() && *held);
    auto later = book->ConsumePeerRecord(second.record, 1h);
    ASSERT_TRUE(later.ok()) << later.error().Message();  // a refusal is no error
    // Without the file the second number follows the clock set back and falls below the held one,
    // so the book returns false.
    EXPECT_EQ(*later, tc.accepted);
    (void)(*holder)->Close();
  }
}

}  // namespace
}  // namespace p2p::config
