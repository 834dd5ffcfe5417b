// Fixtures of the lineage database tests: a raw SQLite handle for building older-schema files and
// injecting faults with plain SQL, and small record builders.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/db/graph_records.h"
#include "storage/db/lineage_db.h"
#include "support/temp_dir.h"

namespace brim::testing {

// A plain connection to a database file, outside the code under test.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* get() const { return db_; }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << "SQL failed: " << sql << "\n" << (message ? message : "");
    }
    sqlite3_free(message);
  }

  // Every row of a query, each value as text ("NULL" for NULL), joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "prepare failed: " << sql << "\n" << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += "|";
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
          row += "NULL";
        } else {
          row += reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        }
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // The first value of the first row.
  std::string value(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? std::string("<no row>") : r.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

inline AssetNode make_node(std::string id, std::string created_at = "2024-05-01T09:30:00.000Z") {
  AssetNode n;
  n.id = std::move(id);
  n.type = "image";
  n.created_at = std::move(created_at);
  return n;
}

inline AssetEdge make_edge(std::string id, std::vector<std::string> parents, std::string child,
                           std::string created_at = "2024-05-01T09:30:00.000Z") {
  AssetEdge e;
  e.id = std::move(id);
  e.parent_node_ids = std::move(parents);
  e.child_node_id = std::move(child);
  e.capability = "image.generate";
  e.provider = "prov";
  e.params = *JsonText::parse(R"({"prompt":"a cat"})");
  e.created_at = std::move(created_at);
  return e;
}

inline JsonText json_text(std::string_view text) {
  auto parsed = JsonText::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : JsonText();
}

// A project folder with an opened lineage database.
class LineageDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_lineage_db(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db_.emplace(std::move(*opened));
  }

  std::filesystem::path db_file() const { return dir_.path() / "lineage.db"; }
  LineageDb& db() { return *db_; }

  TempDir dir_;
  std::optional<LineageDb> db_;
};

}  // namespace brim::testing
