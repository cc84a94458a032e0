#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vantle::util {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantle-util-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  static bool IsDir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string root_;
};

TEST_F(FileTest, EnsureDirExistsTable) {
  struct Case {
    const char* path;     // under the temporary directory
    const char* created;  // must be a directory afterwards
    const char* absent;   // must not exist afterwards ("" for none)
  };
  const Case cases[] = {
      {"/a/b/file.txt", "/a/b", "/a/b/file.txt"},
      {"/c/d/", "/c/d", ""},
      {"/e/f", "/e/f", ""},
      {"/g/h.d", "/g", "/g/h.d"},
      {"/a/b/other.log", "/a/b", "/a/b/other.log"},  // already there
  };
  for (const auto& c : cases) {
    const auto st = EnsureDirExists(root_ + c.path);
    ASSERT_TRUE(st.ok()) << c.path << ": " << st.error().Message();
    EXPECT_TRUE(IsDir(root_ + c.created)) << c.path;
    if (*c.absent) {
      EXPECT_FALSE(PathExists(root_ + c.absent)) << c.path;
    }
  }
  EXPECT_TRUE(PathExists(root_ + "/e"));
  EXPECT_FALSE(PathExists(root_ + "/nope"));

  // A regular file in the way.
  std::ofstream(root_ + "/file") << "x";
  const auto st = EnsureDirExists(root_ + "/file/x/");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "failed to create directory " + root_ + "/file/x/: mkdir " + root_ +
                                      "/file/x: not a directory");
}

TEST_F(FileTest, MakeDirsModeAndWhatIsInTheWay) {
  const mode_t old = ::umask(0);
  const auto st = MakeDirs(root_ + "/p/q//r/", 0700);
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  for (const char* d : {"/p", "/p/q", "/p/q/r"}) EXPECT_EQ(Mode(root_ + d), 0700u) << d;
  EXPECT_TRUE(MakeDirs(root_ + "/p/q", 0755).ok());  // all there already
  EXPECT_EQ(Mode(root_ + "/p/q"), 0700u);            // and left as it was

  // A file as the last element is the caller's to judge; in the middle it stops the walk.
  std::ofstream(root_ + "/p/plain") << "x";
  EXPECT_TRUE(MakeDirs(root_ + "/p/plain", 0755).ok());
  EXPECT_EQ(MakeDirs(root_ + "/p/plain/sub/dir", 0755).error().Message(),
            "mkdir " + root_ + "/p/plain/sub: not a directory");
  EXPECT_EQ(MakeDirs("", 0755).error().Message(), "mkdir : no such file or directory");
}

TEST_F(FileTest, ReadFile) {
  const std::string path = root_ + "/data";
  std::string big(20000, 'x');
  big[0] = '\0';  // binary content comes through
  std::ofstream(path, std::ios::binary) << big;
  EXPECT_EQ(*ReadFile(path), big);
  EXPECT_EQ(*ReadFile(path, 3), big.substr(0, 3));
  EXPECT_EQ(ReadFile(path, 0)->size(), 0u);

  bool missing = false;
  auto none = ReadFile(root_ + "/none", kWholeFile, &missing);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(missing);
  EXPECT_EQ(none.error().Message(), "open " + root_ + "/none: no such file or directory");
  auto dir = ReadFile(root_, kWholeFile, &missing);
  ASSERT_FALSE(dir.ok());
  EXPECT_FALSE(missing);
  EXPECT_EQ(dir.error().Message(), "read " + root_ + ": is a directory");

  // /proc files report size 0 but have content.
  auto self = ReadFile("/proc/self/status");
  ASSERT_TRUE(self.ok());
  EXPECT_NE(self->find("Name:"), std::string::npos);
}

TEST_F(FileTest, WriteFileAtomicReplacesWholeOrNothing) {
  const std::string path = root_ + "/cfg.yaml";
  const mode_t old = ::umask(077);
  auto st = WriteFileAtomic(path, "first", 0644);
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(Mode(path), 0644u);  // the mode as given, not reduced by the umask
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0600).ok());
  EXPECT_EQ(*ReadFile(path), "second");
  EXPECT_EQ(Mode(path), 0600u);

  // A directory where the file should go: the rename fails and nothing is left over.
  fs::create_directory(root_ + "/taken");
  st = WriteFileAtomic(root_ + "/taken", "x", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("rename " + root_ + "/taken.tmp-")) << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(": is a directory")) << st.error().Message();
  EXPECT_EQ(*ReadFile(path), "second");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root_)) entries += e.exists();
  EXPECT_EQ(entries, 2u);  // cfg.yaml and taken only

  st = WriteFileAtomic(root_ + "/no/such/dir/f", "x", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("open " + root_ + "/no/such/dir/f.tmp-")) << st.error().Message();
}

}  // namespace
}  // namespace vantle::util
