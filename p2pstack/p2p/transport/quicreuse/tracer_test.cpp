/*
 * Checks how qlog files are named, written and refused, and which tracer a factory returns for
 * given settings. A manual clock fixes the time, so the tests can work out the exact file name the
 * logger will pick and compare it with the directory's content. The writing tests follow one path:
 * a hidden temporary file exists while the logger is open, and Close leaves only the compressed
 * file under its final name. The refusal tests use QloggerForDir, which gives a null logger and a
 * log line where NewQlogger would return an error.
 */
#include "p2pstack/p2p/transport/quicreuse/tracer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/testing/temp_root.h"
#include "util/file.h"
#include "util/testing/log_capture.h"

namespace p2p::quicreuse {
namespace {

using quic::protocol::ConnectionID;
using quic::protocol::Perspective;
using vantle::platform::testing::TempDir;

// 2026-03-04 12:00:05 UTC
vantle::util::WallTime At(int64_t secs, int64_t nanos = 0) {
  return vantle::util::WallTime(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}
// 20516 whole days after the epoch plus 43205 seconds, which is 12:00:05.
constexpr int64_t kNoon = 1772625605;

ConnectionID CID() {
  const uint8_t b[] = {0xde, 0xad, 0xbe, 0xef};
  return quic::protocol::ParseConnectionID(b);
}

// The iterator includes names that start with a dot, so the temporary file shows up too. Its order
// is unspecified, which does not matter here because the expected lists have at most one entry.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Decodes the file as a stream, one output buffer at a time, because the unpacked size is not
// known beforehand. A decoding error gives a marker text that cannot equal the expected records,
// so the caller's comparison fails.
std::string Decompress(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string z((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
  std::string out;
  std::vector<char> buf(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{z.data(), z.size(), 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    const size_t r = ZSTD_decompressStream(d.get(), &o, &in);
    if (ZSTD_isError(r)) return "<zstd error>";
    out.append(buf.data(), o.pos);
  }
  return out;
}

// The fraction of a second appears only when it is not zero and loses its trailing zeros:
// 250'000'000 ns gives ".25", 1 ns gives ".000000001". An empty connection ID still yields a
// readable name.
TEST(QlogNames, FixedClock) {
  EXPECT_EQ(QlogFileName(At(kNoon), Perspective::Client, CID()),
            "log_2026-03-04T12-00-05UTC_client_deadbeef.qlog.zst");
  EXPECT_EQ(QlogTempFileName(At(kNoon, 250'000'000), Perspective::Server, CID()),
            ".log_2026-03-04T12-00-05.25UTC_server_deadbeef.qlog.swp");
  EXPECT_EQ(QlogFileName(At(kNoon, 1), Perspective::Server, ConnectionID()),
            "log_2026-03-04T12-00-05.000000001UTC_server_(empty).qlog.zst");
}

TEST(Qlogger, WritesTemporaryThenCompressedPrivateFile) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/a/b";  // missing parents too
  vantle::util::ManualClock clock(vantle::util::MonoTime{}, At(kNoon));
  auto out = NewQlogger(dir, Perspective::Client, CID(), clock);
  ASSERT_TRUE(out) << out.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may list or
  // enter the directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Names(dir), std::vector<std::string>{QlogTempFileName(At(kNoon), Perspective::Client, CID())});

  std::string want;
  // Each record is 8 bytes plus the digits of i, 248890 bytes in total, so the 131072-byte buffer
  // must be flushed before Close.
  for (int i = 0; i < 20000; ++i) want += "\x1e{\"n\":" + std::to_string(i) + "}\n";  // crosses the 128 KiB buffer
  ASSERT_TRUE((*out)->Write(std::span(reinterpret_cast<const uint8_t*>(want.data()), want.size())));
  ASSERT_TRUE((*out)->Close());

  const std::string final = QlogFileName(At(kNoon), Perspective::Client, CID());
  EXPECT_EQ(Names(dir), std::vector<std::string>{final});
  ASSERT_EQ(::stat((dir + "/" + final).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Decompress(dir + "/" + final), want);
}

// The fixed clock makes the temporary name predictable, so a symbolic link can be put there first.
// Creation has to fail and leave the link's target unchanged.
TEST(Qlogger, PlantedLinkIsNotFollowed) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/q";
  ASSERT_TRUE(vantle::util::MakeDirs(dir, 0700));
  const std::string victim = tmp.path() + "/victim";
  { std::ofstream(victim) << "keep"; }
  vantle::util::ManualClock clock(vantle::util::MonoTime{}, At(kNoon));
  const std::string temp = dir + "/" + QlogTempFileName(At(kNoon), Perspective::Server, CID());
  ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);

  vantle::util::ScopedLogCapture logs;
  EXPECT_EQ(QloggerForDir(dir, Perspective::Server, CID(), clock), nullptr);
  EXPECT_TRUE(logs.Find("unable to create qlog file " + temp));
  std::ifstream f(victim);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
}

TEST(Qlogger, RefusesDirectoryOthersCanWrite) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/open";
  ASSERT_TRUE(vantle::util::MakeDirs(dir, 0700));
  // Set with chmod because the umask can strip bits from the mode given when a directory is
  // created.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  vantle::util::ManualClock clock;
  vantle::util::ScopedLogCapture logs;
  EXPECT_EQ(QloggerForDir(dir, Perspective::Client, CID(), clock), nullptr);
  EXPECT_TRUE(logs.Find("creating the QLOGDIR failed: "));
  // With the sticky bit (as /tmp) others cannot replace our files: accepted.
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  auto out = NewQlogger(dir, Perspective::Client, CID(), clock);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE((*out)->Close());
}

TEST(TracerFactory, WhatEachSettingGives) {
  TempDir tmp;
  const auto ctx = vantle::util::Background();
  EXPECT_EQ(NewTracerFactory({})(ctx, Perspective::Client, CID()), nullptr);
  TracerSettings metricsOnly;
  metricsOnly.enableMetrics = true;
  auto m = NewTracerFactory(metricsOnly)(ctx, Perspective::Client, CID());
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(Names(tmp.path()).empty());

  vantle::util::ManualClock clock(vantle::util::MonoTime{}, At(kNoon));
  TracerSettings both = metricsOnly;
  both.qlogDir = tmp.path() + "/traces";
  both.clock = &clock;
  auto t = NewTracerFactory(both)(ctx, Perspective::Client, CID());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Names(both.qlogDir).size(), 1u);
  // Close is a callable member that may be unset, so it is tested before the call.
  ASSERT_TRUE(t->Close);
  t->Close();
  t.reset();
  EXPECT_EQ(Names(both.qlogDir), std::vector<std::string>{QlogFileName(At(kNoon), Perspective::Client, CID())});
}

}  // namespace
}  // namespace p2p::quicreuse
