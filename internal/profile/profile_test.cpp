/*
 * Drives the profile operations on real files and judges them by what is left behind: the list
 * read back, the raw text of the profiles file, the error messages and the files on disk. A
 * profiles file comes either from hand-written YAML or from the operations themselves. The open
 * database's file name is shared by the whole process and a switch changes it, so the fixture sets
 * it back around each test. The switch steps are passed in, empty or recording, so a switch here
 * runs none of the daemon's own.
 */
#include "internal/profile/profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "model/controller_flags.h"
#include "platform/testing/temp_root.h"

namespace vantle::profile {
namespace {

namespace fs = std::filesystem;

// Profiles as "name=database*" ('*' for the one in use), in file order.
std::vector<std::string> Entries() {
  std::vector<std::string> out;
  auto list = ReadProfiles();
  EXPECT_TRUE(list) << list.error().Message();
  if (!list) return out;
  for (const auto& p : *list) out.push_back(p.Name + "=" + p.DatabaseName + (p.InUsed ? "*" : ""));
  return out;
}

// Gives the raw text, so a rewrite that parses to the same list but differs in form still shows. A
// missing file gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ErrorOf(const util::Status& st) { return st ? "" : st.error().Message(); }

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The connection is reset before the name is set, the order the switch itself uses. A name
    // left by an earlier test would otherwise become the fallback that GetUsedProfileDB returns.
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName(kDefaultDatabase).ok());
    fs::create_directories(support_);
  }
  void TearDown() override {
    (void)database::Reset();
    (void)database::SetFileName(kDefaultDatabase);
  }
  void WriteFile(const std::string& text) { std::ofstream(ProfilesFilePath()) << text; }
  void Touch(const std::string& file) { std::ofstream(support_ + file) << "x"; }
  bool OnDisk(const std::string& file) { return fs::exists(support_ + file); }

  // Declared before support_ because members initialise in declaration order: the path below is
  // asked for only once root_ has been constructed.
  platform::testing::TempRoot root_{"vantle-profile"};
  std::string support_ = config::VANTLEAGENTHFSPATH();
};

TEST_F(ProfileTest, GetUsedProfileDBPicksTheProfileInUseOrFallsBack) {
  // The fallback is the file name now set, which SetUp made vantle-agent.db, so four of the five
  // cases expect it. In the second case both work and home are marked, and file order picks work's
  // vantle-agent-1.db.
  struct Case {
    const char* name;
    const char* file;  // nullptr: no profiles file
    const char* want;
  } cases[] = {
      {"no file", nullptr, "vantle-agent.db"},
      {"first in use wins",
       "profiles:\n"
       "  - name: default\n    database_name: vantle-agent.db\n    in_used: false\n"
       "  - name: work\n    database_name: vantle-agent-1.db\n    in_used: true\n"
       "  - name: home\n    database_name: vantle-agent-2.db\n    in_used: true\n",
       "vantle-agent-1.db"},
      {"none in use", "profiles:\n  - name: work\n    database_name: w.db\n    in_used: false\n",
       "vantle-agent.db"},
      {"unparsable", "profiles: [\n", "vantle-agent.db"},
      {"path outside the support directory",
       "profiles:\n  - name: evil\n    database_name: ../../etc/x.db\n    in_used: true\n",
       "vantle-agent.db"},
  };
  for (const auto& c : cases) {
    fs::remove(ProfilesFilePath());
    if (c.file) WriteFile(c.file);
    EXPECT_EQ(GetUsedProfileDB(), c.want) << c.name;
  }
}

// The life of a profiles file, from none to several profiles and back; every step
// reads the file that the steps before it wrote.
TEST_F(ProfileTest, CreateListDeleteAsASequence) {
  auto list = GetProfiles();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(Entries(), std::vector<std::string>{"default=vantle-agent.db*"});
  EXPECT_EQ(fs::status(ProfilesFilePath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  ASSERT_EQ(ErrorOf(CreateProfile("work")), "");
  ASSERT_EQ(ErrorOf(CreateProfile("home")), "");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"default=vantle-agent.db*", "work=vantle-agent-1.db",
                                                 "home=vantle-agent-2.db"}));

  // The first two are duplicates. Among the others, \xC2\x85 is valid UTF-8 for the control
  // character U+0085, \xFF can never occur in UTF-8, and 65 letters are one over the limit.
  struct Refusal {
    std::string name, error;
  } refusals[] = {
      {"work", "profile work already exists"},
      {"default", "profile default already exists"},
      {"../x", "invalid profile name"},
      {"", "invalid profile name"},
      {".hidden", "invalid profile name"},
      {"a/b", "invalid profile name"},
      {"tab\there", "invalid profile name"},
      {"c1\xC2\x85", "invalid profile name"},
      {"bad\xFFutf8", "invalid profile name"},
      {std::string(65, 'n'), "invalid profile name"},
  };
  const std::string before = Slurp(ProfilesFilePath());
  for (const auto& r : refusals) EXPECT_EQ(ErrorOf(CreateProfile(r.name)), r.error) << r.name;
  // Default is in use at this point, and that refusal comes ahead of the one for being the default
  // profile, which shows further down once lab is in use.
  EXPECT_EQ(ErrorOf(DeleteProfile("default")), "cannot delete the profile in use");
  EXPECT_EQ(ErrorOf(DeleteProfile("nope")), "");
  EXPECT_EQ(ErrorOf(UsedProfile("nope", {})), "profile not found: nope");
  EXPECT_EQ(Slurp(ProfilesFilePath()), before);

  // A freed number is taken again only once its file is gone; a stray file on disk
  // keeps its number.
  Touch("vantle-agent-1.db");
  // The rollback journal must go with its database: SQLite finds a journal by the database's name,
  // so one left behind could be taken for that of a new vantle-agent-1.db.
  Touch("vantle-agent-1.db-journal");
  Touch("vantle-agent-2.db");
  Touch("vantle-agent-3.db");
  ASSERT_EQ(ErrorOf(DeleteProfile("work")), "");
  EXPECT_FALSE(OnDisk("vantle-agent-1.db"));
  EXPECT_FALSE(OnDisk("vantle-agent-1.db-journal"));
  EXPECT_TRUE(OnDisk("vantle-agent-2.db"));
  // Number 1 is free again in both the list and the directory, so lab gets it. The create after it
  // passes over 1 (lab), 2 (home) and 3 (only a stray file) and takes 4.
  ASSERT_EQ(ErrorOf(CreateProfile("lab")), "");
  // The limit counts characters, not bytes: B, ü, r, o and the space make 5, and 59 more give 64,
  // although the two-byte ü brings the string to 65 bytes.
  ASSERT_EQ(ErrorOf(CreateProfile("B\xC3\xBCro " + std::string(59, 'n'))), "");  // 64 characters
  EXPECT_EQ(Entries(), (std::vector<std::string>{"default=vantle-agent.db*", "home=vantle-agent-2.db",
                                                 "lab=vantle-agent-1.db",
                                                 "B\xC3\xBCro " + std::string(59, 'n') + "=vantle-agent-4.db"}));

  // Once another profile is in use, "default" is refused for what it is.
  ASSERT_EQ(ErrorOf(UsedProfile("lab", {})), "");
  EXPECT_EQ(ErrorOf(DeleteProfile("default")), "cannot delete the default profile");
  EXPECT_EQ(ErrorOf(DeleteProfile("lab")), "cannot delete the profile in use");
  EXPECT_EQ(Entries()[2], "lab=vantle-agent-1.db*");
  EXPECT_EQ(GetUsedProfileDB(), "vantle-agent-1.db");
}

// A file that cannot be read or parsed fails every operation and stays as it is.
TEST_F(ProfileTest, BrokenFileIsAnErrorAndKept) {
  const std::string broken = "profiles: [\n";
  WriteFile(broken);
  struct Op {
    const char* name;
    std::function<util::Status()> run;
  } ops[] = {
      {"get", [] { return GetProfiles().status(); }},
      {"create", [] { return CreateProfile("work"); }},
      {"delete", [] { return DeleteProfile("work"); }},
      {"use", [] { return UsedProfile("default", {}); }},
  };
  for (const auto& op : ops) {
    EXPECT_TRUE(ErrorOf(op.run()).starts_with("failed to unmarshal config: ")) << op.name;
  }
  EXPECT_EQ(Slurp(ProfilesFilePath()), broken);

  // With no file at all, a switch fails at the read and does not make one, unlike a create, which
  // writes the default entry along with the new one.
  fs::remove(ProfilesFilePath());
  EXPECT_TRUE(ErrorOf(UsedProfile("default", {})).starts_with("failed to read config file: "));
  EXPECT_FALSE(fs::exists(ProfilesFilePath()));
  // A create on a missing file starts from the list a read would make.
  ASSERT_EQ(ErrorOf(CreateProfile("work")), "");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"default=vantle-agent.db*", "work=vantle-agent-1.db"}));
}

// Files edited by hand: every write leaves exactly one profile in use, and a deletion
// never removes a file that is not a profile database of its own.
TEST_F(ProfileTest, HandEditedFiles) {
  // A hand-edited list is put right by the next write, whichever operation makes it. With numbers
  // 1 and 2 named, c takes 3; with only vantle-agent.db and number 2 named, it takes 1. When none
  // is in use, default gets the mark because SetUp left vantle-agent.db as the current database
  // name.
  struct Case {
    const char* name;
    const char* file;
    std::function<util::Status()> op;
    std::vector<std::string> want;
  } cases[] = {
      {"two in use: the first stays",
       "profiles:\n- {name: a, database_name: vantle-agent-1.db, in_used: true}\n"
       "- {name: b, database_name: vantle-agent-2.db, in_used: true}\n",
       [] { return CreateProfile("c"); },
       {"a=vantle-agent-1.db*", "b=vantle-agent-2.db", "c=vantle-agent-3.db"}},
      {"none in use: the open database's",
       "profiles:\n- {name: default, database_name: vantle-agent.db, in_used: false}\n"
       "- {name: b, database_name: vantle-agent-2.db, in_used: false}\n",
       [] { return CreateProfile("c"); },
       {"default=vantle-agent.db*", "b=vantle-agent-2.db", "c=vantle-agent-1.db"}},
      {"a path outside is left on disk",
       "profiles:\n- {name: default, database_name: vantle-agent.db, in_used: true}\n"
       "- {name: evil, database_name: ../outside.db, in_used: false}\n",
       [] { return DeleteProfile("evil"); },
       {"default=vantle-agent.db*"}},
      {"a shared file is left on disk",
       "profiles:\n- {name: default, database_name: vantle-agent.db, in_used: true}\n"
       "- {name: a, database_name: vantle-agent-5.db, in_used: false}\n"
       "- {name: b, database_name: vantle-agent-5.db, in_used: false}\n",
       [] { return DeleteProfile("a"); },
       {"default=vantle-agent.db*", "b=vantle-agent-5.db"}},
      {"the last profile deleted: default comes back",
       "profiles:\n- {name: a, database_name: vantle-agent-7.db, in_used: false}\n",
       [] { return DeleteProfile("a"); },
       {"default=vantle-agent.db*"}},
      {"a foreign file name is left on disk",
       "profiles:\n- {name: default, database_name: vantle-agent.db, in_used: true}\n"
       "- {name: a, database_name: notes.txt, in_used: false}\n",
       [] { return DeleteProfile("a"); },
       {"default=vantle-agent.db*"}},
  };
  // Climbs to where ../outside.db leads. The support path ends in a slash, so the first
  // parent_path only strips that and the second drops the last directory: /a/b/ becomes /a/b, then
  // /a, giving /a/outside.db.
  const std::string outside = fs::path(support_).parent_path().parent_path().string() + "/outside.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.file);
    // The bystander files are written anew for each case, so a file wrongly removed in one case
    // cannot make the next one fail.
    for (const char* f : {"vantle-agent-5.db", "notes.txt"}) Touch(f);
    std::ofstream(outside) << "x";
    ASSERT_EQ(ErrorOf(c.op()), "");
    EXPECT_EQ(Entries(), c.want);
    EXPECT_TRUE(OnDisk("vantle-agent-5.db"));
    EXPECT_TRUE(OnDisk("notes.txt"));
    EXPECT_TRUE(fs::exists(outside));
  }
}

// The switch's own steps around the file and the database, with recording stand-ins
// for the planes, the device authorisation, the report and the toggle.
TEST_F(ProfileTest, SwitchRunsItsStepsInOrder) {
  ASSERT_TRUE(GetProfiles());
  ASSERT_EQ(ErrorOf(CreateProfile("work")), "");
  std::vector<std::string> calls;
  // Recording the open file name inside a step shows on which side of the database move it ran:
  // the planes go down on the old file, while device authorisation and the toggle see the new one.
  SwitchSteps steps{
      [&] { calls.push_back("disable planes on " + database::FileName()); },
      [&] { calls.push_back("restore device auth on " + database::FileName()); },
      [&] { calls.push_back("reset report cache"); },
      [&] { calls.push_back("apply toggle on " + database::FileName()); },
  };
  model::controller::IsConnectedController = 1;
  model::controller::IsProvisioned = 1;
  ASSERT_EQ(ErrorOf(UsedProfile("work", steps)), "");
  EXPECT_EQ(calls, (std::vector<std::string>{"disable planes on vantle-agent.db",
                                             "restore device auth on vantle-agent-1.db", "reset report cache",
                                             "apply toggle on vantle-agent-1.db"}));
  EXPECT_EQ(model::controller::IsConnectedController.load(), 0);
  EXPECT_EQ(model::controller::IsProvisioned.load(), 0);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"default=vantle-agent.db", "work=vantle-agent-1.db*"}));

  // The profile in use again: the same steps, the same file.
  calls.clear();
  ASSERT_EQ(ErrorOf(UsedProfile("work", steps)), "");
  // Choosing the profile already in use is no shortcut: all four steps run again, the cache reset
  // included, since its database still holds no control-plane node.
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(database::FileName(), "vantle-agent-1.db");
}

// Lost updates: creates from many threads at once all land, each with its own file.
TEST_F(ProfileTest, ConcurrentCreatesAllLand) {
  ASSERT_TRUE(GetProfiles());
  constexpr int kThreads = 8, kEach = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run. Names go from p0-0 to p7-3 without a repeat, so no create may be refused.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(ErrorOf(CreateProfile(fmt::format("p{}-{}", t, i))), "");
    });
  }
  for (auto& t : threads) t.join();
  auto list = ReadProfiles();
  ASSERT_TRUE(list);
  // Default plus 8 * 4 creates makes 33; a create that overwrote another's write would leave
  // fewer.
  EXPECT_EQ(list->size(), 1u + kThreads * kEach);
  std::set<std::string> files;
  for (const auto& p : *list) files.insert(p.DatabaseName);
  // A set drops repeats, so equal sizes mean that no two entries, default included, share a
  // database file.
  EXPECT_EQ(files.size(), list->size());
}

}  // namespace
}  // namespace vantle::profile
