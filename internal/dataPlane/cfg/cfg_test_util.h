// Test fixture of the data-plane stores: each test gets its own VANTLE_AGENT_ROOT with
// a fresh profile database, a configured host name, and ways to reach the file behind
// the store's back (a second SQLite connection) or to make it unavailable.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/database/tables.h"
#include "platform/testing/temp_root.h"

namespace vantle::dataplane::cfg {

class CfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
    ASSERT_TRUE(config::EnsureDirectories().ok());
    config::ConfigOutput c = config::DefaultConfig();
    c.HostName = "test-host";
    c.MgmtPortHttp = "18080";
    c.MgmtPortHttps = "18443";
    c.ControlPlaneTunPort = "19001";
    c.DataPlaneTunPort = "19002";
    config::UpdateVantleAgentCfg(c);
  }
  void TearDown() override { (void)database::Reset(); }

  std::string DbPath() const { return config::VANTLEAGENTHFSPATH() + database::FileName(); }

  // Runs SQL on a connection of its own, as another program sharing the file would.
  void RawExec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
    sqlite3_close(db);
  }

  // The first column of the first row of a query on the store's own handle ("" if none).
  std::string QueryText(database::SqlText sql) {
    std::string out;
    auto st = database::Query(*database::Database(), database::Sql(sql),
                              [&](std::span<const database::Value> row) {
                                if (auto* s = std::get_if<std::string>(&row[0])) out = *s;
                                if (auto* n = std::get_if<int64_t>(&row[0])) out = std::to_string(*n);
                              });
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return out;
  }

  // Puts a file that is not a database in place of the profile database, so the
  // gateway hands out an unavailable handle; RestoreDatabase puts the real file back.
  void BreakDatabase() {
    ASSERT_TRUE(database::Reset().ok());
    std::filesystem::rename(DbPath(), DbPath() + ".real");
    std::ofstream(DbPath(), std::ios::binary) << std::string(4096, 'x');
    ASSERT_FALSE(database::Database()->available());
  }
  void RestoreDatabase() {
    ASSERT_TRUE(database::Reset().ok());
    std::ifstream in(DbPath(), std::ios::binary);
    std::string garbage((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(garbage, std::string(4096, 'x')) << "the unavailable file was written to";
    std::filesystem::rename(DbPath() + ".real", DbPath());
    ASSERT_TRUE(database::Database()->available());
  }

  platform::testing::TempRoot root_{"vantle-cfg"};
};

}  // namespace vantle::dataplane::cfg
