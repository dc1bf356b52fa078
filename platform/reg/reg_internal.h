// What the registry's files share; private to platform/reg: the database
// connection and its statements, transactions, the key a call works on, and
// the change watcher's entry points.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/fd.h"
#include "platform/base/text.h"
#include "platform/reg/reg.h"

namespace plat::reg {

struct key_object {
  std::string db_path;
  std::int64_t id = 0;
  std::string path;  // full path from the hive: "HKEY_LOCAL_MACHINE\SOFTWARE\X"
  DWORD access = 0;
};

namespace internal {

// Kinds of reg_changes rows: the notification filter bits they match, and
// the deletion of the key itself, which matches every filter.
constexpr int kChangeName = static_cast<int>(REG_NOTIFY_CHANGE_NAME);
constexpr int kChangeLastSet = static_cast<int>(REG_NOTIFY_CHANGE_LAST_SET);
constexpr int kChangeDeleted = 0x100;

// Now as a FILETIME (100 ns since 1601).
std::uint64_t filetime_now();

// A key path as change rows and watches hold it: ASCII letters in lower case.
inline std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

DWORD from_sqlite(int rc);

// The file whose writes tell every process's watcher that a database changed.
std::string notify_path_for(const std::string& db_path);

// One connection to a registry database, with its cached statements.
class Db {
 public:
  explicit Db(std::string path) : path_(std::move(path)) {}
  ~Db() {
    for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
    if (db_) sqlite3_close_v2(db_);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  const std::string& path() const { return path_; }
  sqlite3* handle() const { return db_; }

  DWORD open();
  DWORD exec(const char* sql) {
    return from_sqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
  }
  // A cached statement for `sql` (a string literal: cached by address).
  sqlite3_stmt* prepare(const char* sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
      return nullptr;
    stmts_.emplace(sql, stmt);
    return stmt;
  }
  // Tells the watchers of every process that something changed
  // (reg_notify.cpp).
  void wake_watchers();

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
  UniqueFd notify_fd_;
};

// One statement execution; resets the cached statement when done.
class Stmt {
 public:
  Stmt(Db& db, const char* sql) : s_(db.prepare(sql)) {}
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  Stmt& bind(int i, std::int64_t v) {
    if (s_) sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, std::string_view text) {
    if (s_) sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind_blob(int i, const void* data, DWORD size) {
    if (!s_) return *this;
    if (size == 0)
      sqlite3_bind_zeroblob(s_, i, 0);
    else
      sqlite3_bind_blob64(s_, i, data, size, SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  // Runs a statement that returns no rows.
  DWORD run() {
    int rc = step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : from_sqlite(rc == SQLITE_ROW ? SQLITE_ERROR : rc);
  }
  std::int64_t col_int(int i) { return sqlite3_column_int64(s_, i); }
  std::string_view col_bytes(int i) {
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
  }

 private:
  sqlite3_stmt* s_;
};

// A connection leased from this process's pool for a call's duration.
class Lease {
 public:
  explicit Lease(const std::string& db_path);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  DWORD error() const { return error_; }
  Db& db() { return *db_; }

 private:
  Db* db_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

// A transaction; rolled back unless committed.
class Tx {
 public:
  Tx(Db& db, bool write) : db_(db) {
    error_ = db_.exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    active_ = error_ == ERROR_SUCCESS;
  }
  ~Tx() {
    if (active_) db_.exec("ROLLBACK");
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  DWORD error() const { return error_; }
  void changed() { changed_ = true; }
  DWORD commit() {
    DWORD e = db_.exec("COMMIT");
    if (e) return e;
    active_ = false;
    if (changed_) db_.wake_watchers();
    return ERROR_SUCCESS;
  }

 private:
  Db& db_;
  DWORD error_;
  bool active_ = false;
  bool changed_ = false;
};

bool is_predefined(HKEY h);

// A key as one call sees it. For a predefined key the id is found once the
// database is at hand (resolve_target).
struct Target {
  std::string db_path;
  std::int64_t id = 0;
  std::string path;
  DWORD access = 0;
  HKEY predefined = nullptr;
};

DWORD target_of(HKEY h, Target* t);
// Resolves a target's key inside a transaction: a predefined key's root
// (HKEY_CURRENT_USER's hive is made when missing, which needs `write`), or
// an opened key, which must still exist.
DWORD resolve_target(Db& db, Tx& tx, Target* t, bool write);
// Resolves the current user's hive up front, making it when missing, so
// that the call's own transaction finds it.
DWORD ensure_user_hive(Db& db, Target* t);

// Leases the target's database and resolves the target in a transaction;
// `body` runs inside it.
template <typename Body>
DWORD with_key(HKEY key, bool write, Body&& body) {
  Target t;
  if (DWORD e = target_of(key, &t)) return e;
  Lease lease(t.db_path);
  if (lease.error()) return lease.error();
  Db& db = lease.db();
  if (DWORD e = ensure_user_hive(db, &t)) return e;
  Tx tx(db, write);
  if (tx.error()) return tx.error();
  if (DWORD e = resolve_target(db, tx, &t, write)) return e;
  if (DWORD e = body(db, tx, t)) return e;
  return tx.commit();
}

// Ends every change request of a handle that is being closed, signalling
// it (reg_notify.cpp).
void notify_handle_closed(key_object* handle);

}  // namespace internal
}  // namespace plat::reg
