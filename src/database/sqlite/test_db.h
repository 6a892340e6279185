// Helpers for tests that run against real database files in a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database/sqlite/sqlite_db.h"

namespace ledvar::database::testing {

// A directory that exists for the life of the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ledvar-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A plain SQLite connection beside the pool, for holding locks and looking at the file.
class RawConn {
 public:
  explicit RawConn(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~RawConn() { sqlite3_close_v2(db_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Runs statements; returns the first failure's message, or "" on success.
  std::string Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return "";
    std::string msg = err != nullptr ? err : "?";
    sqlite3_free(err);
    return msg;
  }

  sqlite3* Get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline std::unique_ptr<SqliteDB> MustConnect(const std::string& path) {
  auto db = SqliteDB::Connect(Context::Background(), path);
  if (!db) {
    ADD_FAILURE() << "connect: " << db.error().message;
    return nullptr;
  }
  return std::move(*db);
}

}  // namespace ledvar::database::testing
