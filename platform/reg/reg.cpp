// The registry on SQLite.
//
// One database per state root, $QUILLAN_ROOT/registry.db, in WAL mode so
// readers never wait for a writer. Each call takes a connection from a
// per-process pool (one connection serves one thread at a time) and runs as
// one transaction; writers take the write lock up front (BEGIN IMMEDIATE)
// and wait for each other through the busy timeout.
//
// Change notification: every committed change appends a row to reg_changes
// (the changed key's folded path and what changed) and then writes to
// $QUILLAN_ROOT/registry.notify. A process that has notification requests
// runs one watcher thread that waits on that file with inotify, reads the
// change rows it has not seen yet and signals the requests they match.
#include "platform/reg/reg.h"

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/sync/object.h"
#include "platform/sync/sync.h"

namespace plat::reg {

struct key_object {
  std::string db_path;
  std::int64_t id = 0;
  std::string path;  // full path from the hive: "HKEY_LOCAL_MACHINE\SOFTWARE\X"
  DWORD access = 0;
};

namespace {

// ---------------------------------------------------------------- schema

// Keys form a tree by parent id; a hive's root has parent 0. Names compare
// with NOCASE (ASCII letters without regard to case) and keep their case.
// Key ids are never reused, so a handle to a deleted key stays detectable.
// Value ids give the enumeration order. reg_changes keeps the latest
// changes for the watchers of change notifications.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  last_write INTEGER NOT NULL,
  UNIQUE(parent, name));
CREATE TABLE IF NOT EXISTS reg_values(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, name));
CREATE INDEX IF NOT EXISTS reg_values_order ON reg_values(key, id);
CREATE TABLE IF NOT EXISTS reg_changes(
  seq INTEGER PRIMARY KEY,
  path TEXT NOT NULL,
  kind INTEGER NOT NULL);
INSERT OR IGNORE INTO reg_keys(parent, name, last_write) VALUES
  (0, 'HKEY_LOCAL_MACHINE', 0), (0, 'HKEY_USERS', 0), (0, 'HKEY_CLASSES_ROOT', 0);
PRAGMA user_version = 1;
)sql";

constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 10000;
constexpr std::int64_t kChangesKept = 10000;
constexpr size_t kMaxKeyNameLen = 255;
constexpr size_t kMaxValueNameLen = 16383;

// Kinds of reg_changes rows: the notification filter bits they match, and
// the deletion of the key itself, which matches every filter.
constexpr int kChangeName = static_cast<int>(REG_NOTIFY_CHANGE_NAME);
constexpr int kChangeLastSet = static_cast<int>(REG_NOTIFY_CHANGE_LAST_SET);
constexpr int kChangeDeleted = 0x100;

const char* const kHiveLocalMachine = "HKEY_LOCAL_MACHINE";
const char* const kHiveUsers = "HKEY_USERS";
const char* const kHiveClassesRoot = "HKEY_CLASSES_ROOT";

// ---------------------------------------------------------------- helpers

std::uint64_t filetime_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr std::uint64_t kEpochDiff = 11644473600ULL;  // 1601 to 1970, seconds
  return (static_cast<std::uint64_t>(ts.tv_sec) + kEpochDiff) * 10000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

DWORD from_sqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return ERROR_SUCCESS;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_BADDB;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

std::string db_path_for_root() { return state_root() + "/registry.db"; }
std::string notify_path_for(const std::string& db_path) {
  return db_path.substr(0, db_path.rfind('/')) + "/registry.notify";
}

// Splits a subkey argument into its names.
DWORD split_subkey(const char* subkey, std::vector<std::string>* out) {
  out->clear();
  if (!subkey || !*subkey) return ERROR_SUCCESS;
  std::string_view s(subkey);
  if (s.back() == '\\') s.remove_suffix(1);
  size_t pos = 0;
  while (true) {
    size_t next = s.find('\\', pos);
    std::string_view part = s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyNameLen) return ERROR_INVALID_PARAMETER;
    out->emplace_back(part);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return ERROR_SUCCESS;
}

std::string parent_path(const std::string& path) {
  size_t cut = path.rfind('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// ---------------------------------------------------------------- database

class Db {
 public:
  explicit Db(std::string path) : path_(std::move(path)) {}
  ~Db() {
    for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
    if (db_) sqlite3_close_v2(db_);
    if (notify_fd_ >= 0) ::close(notify_fd_);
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
  // Tells the watchers of every process that something changed.
  void wake_watchers() {
    if (notify_fd_ < 0)
      notify_fd_ = ::open(notify_path_for(path_).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (notify_fd_ < 0) return;
    std::uint64_t stamp = filetime_now();
    ssize_t n = pwrite(notify_fd_, &stamp, sizeof stamp, 0);
    (void)n;
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
  int notify_fd_ = -1;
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

DWORD Db::open() {
  int rc = sqlite3_open_v2(path_.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return from_sqlite(rc);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db_, 1);
  // Switching to WAL needs a moment alone with the file; the busy handler
  // covers most of it, a fresh file being created by several processes at
  // once may still need a retry.
  for (int attempt = 0;; ++attempt) {
    std::string mode;
    rc = sqlite3_exec(
        db_, "PRAGMA journal_mode=WAL",
        [](void* out, int, char** vals, char**) {
          if (vals[0]) *static_cast<std::string*>(out) = vals[0];
          return 0;
        },
        &mode, nullptr);
    if (rc == SQLITE_OK && fold(mode) == "wal") break;
    if (attempt >= 1000) return rc == SQLITE_OK ? ERROR_REGISTRY_IO_FAILED : from_sqlite(rc);
    usleep(10000);
  }
  if (DWORD e = exec("PRAGMA synchronous=NORMAL")) return e;
  int version = 0;
  {
    Stmt s(*this, "PRAGMA user_version");
    if (s.step() == SQLITE_ROW) version = static_cast<int>(s.col_int(0));
  }
  if (version < kSchemaVersion) {
    if (DWORD e = exec("BEGIN IMMEDIATE")) return e;
    if (DWORD e = exec(kSchema)) {
      exec("ROLLBACK");
      return e;
    }
    if (DWORD e = exec("COMMIT")) {
      exec("ROLLBACK");
      return e;
    }
  }
  return ERROR_SUCCESS;
}

// Connections are pooled per database; a call leases one for its duration.
// After a fork the child leaves its parent's connections alone (SQLite
// connections must not cross a fork) and opens its own.
struct Pool {
  std::mutex mu;
  pid_t pid = 0;
  std::unordered_map<std::string, std::vector<Db*>> idle;
};

Pool& pool() {
  static Pool* p = new Pool;  // lives until exit; the watcher thread uses it
  return *p;
}

class Lease {
 public:
  explicit Lease(const std::string& db_path) {
    Pool& p = pool();
    {
      std::lock_guard<std::mutex> lock(p.mu);
      if (p.pid != getpid()) {
        p.idle.clear();  // the parent's connections: leaked on purpose
        p.pid = getpid();
      }
      auto& list = p.idle[db_path];
      if (!list.empty()) {
        db_ = list.back();
        list.pop_back();
        return;
      }
    }
    auto* db = new Db(db_path);
    error_ = db->open();
    if (error_) {
      delete db;
      return;
    }
    db_ = db;
  }
  ~Lease() {
    if (!db_) return;
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.pid == getpid()) p.idle[db_->path()].push_back(db_);
  }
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

// ---------------------------------------------------------------- handles

struct HandleTable {
  std::mutex mu;
  std::unordered_set<key_object*> open;
};

HandleTable& handles() {
  static HandleTable* t = new HandleTable;
  return *t;
}

bool is_predefined(HKEY h) {
  return h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE || h == HKEY_USERS;
}

// A key as one call sees it. For a predefined key the id is found once the
// database is at hand (resolve_target).
struct Target {
  std::string db_path;
  std::int64_t id = 0;
  std::string path;
  DWORD access = 0;
  HKEY predefined = nullptr;
};

DWORD target_of(HKEY h, Target* t) {
  if (is_predefined(h)) {
    t->db_path = db_path_for_root();
    t->predefined = h;
    t->access = KEY_ALL_ACCESS;
    if (h == HKEY_LOCAL_MACHINE)
      t->path = kHiveLocalMachine;
    else if (h == HKEY_USERS)
      t->path = kHiveUsers;
    else if (h == HKEY_CLASSES_ROOT)
      t->path = kHiveClassesRoot;
    else
      t->path = std::string(kHiveUsers) + "\\" + user_sid(effective_uid());
    return ERROR_SUCCESS;
  }
  HandleTable& table = handles();
  std::lock_guard<std::mutex> lock(table.mu);
  if (!h || table.open.count(h) == 0) return ERROR_INVALID_HANDLE;
  t->db_path = h->db_path;
  t->id = h->id;
  t->path = h->path;
  t->access = h->access;
  return ERROR_SUCCESS;
}

HKEY new_handle(const Target& t, std::int64_t id, std::string path, DWORD access) {
  auto* k = new key_object{t.db_path, id, std::move(path), access};
  HandleTable& table = handles();
  std::lock_guard<std::mutex> lock(table.mu);
  table.open.insert(k);
  return k;
}

// The id of a hive's root key.
DWORD hive_root(Db& db, const char* hive, std::int64_t* id) {
  Stmt s(db, "SELECT id FROM reg_keys WHERE parent = 0 AND name = ?1");
  if (!s.ok()) return ERROR_REGISTRY_IO_FAILED;
  s.bind(1, hive);
  int rc = s.step();
  if (rc == SQLITE_ROW) {
    *id = s.col_int(0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_BADDB : from_sqlite(rc);
}

DWORD find_child(Db& db, std::int64_t parent, std::string_view name, std::int64_t* id) {
  Stmt s(db, "SELECT id FROM reg_keys WHERE parent = ?1 AND name = ?2");
  if (!s.ok()) return ERROR_REGISTRY_IO_FAILED;
  s.bind(1, parent).bind(2, name);
  int rc = s.step();
  if (rc == SQLITE_ROW) {
    *id = s.col_int(0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : from_sqlite(rc);
}

DWORD record_change(Db& db, Tx& tx, const std::string& path, int kind) {
  Stmt ins(db, "INSERT INTO reg_changes(path, kind) VALUES(?1, ?2)");
  if (!ins.ok()) return ERROR_REGISTRY_IO_FAILED;
  if (DWORD e = ins.bind(1, fold(path)).bind(2, kind).run()) return e;
  std::int64_t seq = sqlite3_last_insert_rowid(db.handle());
  Stmt prune(db, "DELETE FROM reg_changes WHERE seq <= ?1");
  if (!prune.ok()) return ERROR_REGISTRY_IO_FAILED;
  if (DWORD e = prune.bind(1, seq - kChangesKept).run()) return e;
  tx.changed();
  return ERROR_SUCCESS;
}

DWORD touch_key(Db& db, std::int64_t id) {
  Stmt s(db, "UPDATE reg_keys SET last_write = ?1 WHERE id = ?2");
  if (!s.ok()) return ERROR_REGISTRY_IO_FAILED;
  return s.bind(1, static_cast<std::int64_t>(filetime_now())).bind(2, id).run();
}

// Resolves a target's key inside a transaction: a predefined key's root
// (HKEY_CURRENT_USER's hive is made when missing, which needs `write`), or
// an opened key, which must still exist.
DWORD resolve_target(Db& db, Tx& tx, Target* t, bool write) {
  if (!t->predefined) {
    Stmt s(db, "SELECT 1 FROM reg_keys WHERE id = ?1");
    if (!s.ok()) return ERROR_REGISTRY_IO_FAILED;
    int rc = s.bind(1, t->id).step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    return rc == SQLITE_DONE ? ERROR_KEY_DELETED : from_sqlite(rc);
  }
  if (t->predefined == HKEY_LOCAL_MACHINE) return hive_root(db, kHiveLocalMachine, &t->id);
  if (t->predefined == HKEY_USERS) return hive_root(db, kHiveUsers, &t->id);
  if (t->predefined == HKEY_CLASSES_ROOT) return hive_root(db, kHiveClassesRoot, &t->id);
  std::int64_t users = 0;
  if (DWORD e = hive_root(db, kHiveUsers, &users)) return e;
  std::string sid = t->path.substr(t->path.find('\\') + 1);
  DWORD e = find_child(db, users, sid, &t->id);
  if (e != ERROR_FILE_NOT_FOUND) return e;
  if (!write) return ERROR_FILE_NOT_FOUND;
  Stmt ins(db, "INSERT INTO reg_keys(parent, name, last_write) VALUES(?1, ?2, ?3)");
  if (!ins.ok()) return ERROR_REGISTRY_IO_FAILED;
  if ((e = ins.bind(1, users).bind(2, sid).bind(3, static_cast<std::int64_t>(filetime_now())).run())) return e;
  t->id = sqlite3_last_insert_rowid(db.handle());
  return record_change(db, tx, kHiveUsers, kChangeName);
}

// Resolves the current user's hive up front, making it when missing, so
// that the call's own transaction finds it.
DWORD ensure_user_hive(Db& db, Target* t) {
  if (t->predefined != HKEY_CURRENT_USER) return ERROR_SUCCESS;
  {
    Tx tx(db, false);
    if (tx.error()) return tx.error();
    DWORD e = resolve_target(db, tx, t, false);
    if (e != ERROR_FILE_NOT_FOUND) return e;
  }
  Tx tx(db, true);
  if (tx.error()) return tx.error();
  if (DWORD e = resolve_target(db, tx, t, true)) return e;
  return tx.commit();
}

// Walks `names` below the target. Missing keys are made when `create`;
// *created tells whether the last one was made.
DWORD walk(Db& db, Tx& tx, const Target& t, const std::vector<std::string>& names, bool create,
           std::int64_t* id, std::string* path, bool* created) {
  std::int64_t cur = t.id;
  std::string cur_path = t.path;
  if (created) *created = false;
  for (const std::string& name : names) {
    std::int64_t child = 0;
    DWORD e = find_child(db, cur, name, &child);
    if (e == ERROR_FILE_NOT_FOUND && create) {
      std::int64_t now = static_cast<std::int64_t>(filetime_now());
      Stmt ins(db, "INSERT INTO reg_keys(parent, name, last_write) VALUES(?1, ?2, ?3)");
      if (!ins.ok()) return ERROR_REGISTRY_IO_FAILED;
      if ((e = ins.bind(1, cur).bind(2, name).bind(3, now).run())) return e;
      child = sqlite3_last_insert_rowid(db.handle());
      if ((e = touch_key(db, cur))) return e;
      if ((e = record_change(db, tx, cur_path, kChangeName))) return e;
      *created = true;
    } else if (e) {
      return e;
    } else if (created) {
      *created = false;
    }
    cur = child;
    cur_path += "\\";
    cur_path += name;
  }
  *id = cur;
  *path = std::move(cur_path);
  return ERROR_SUCCESS;
}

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

DWORD copy_name(std::string_view name, char* out, DWORD* chars) {
  if (name.size() + 1 > *chars) return ERROR_MORE_DATA;
  if (!name.empty()) std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Copies a value's data as RegQueryValueEx does.
DWORD copy_data(std::string_view data, void* out, DWORD* size) {
  if (!size) return ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(data.size());
  if (!out) {
    *size = need;
    return ERROR_SUCCESS;
  }
  if (*size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (need) std::memcpy(out, data.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- notification

struct Watch {
  key_object* handle;
  std::string db_path;
  std::string path;  // folded
  bool subtree;
  DWORD filter;
  std::int64_t seen;  // the last change row already looked at
  HANDLE event;       // our duplicate of the caller's event handle
};

void signal_event(HANDLE event) {
  set_event(event);
  close_handle(event);
}

bool change_matches(const Watch& w, const std::string& path, int kind) {
  auto below = [](const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '\\';
  };
  // The watched key, or one above it, was deleted.
  if (kind == kChangeDeleted) return path == w.path || below(w.path, path);
  if (!(w.filter & static_cast<DWORD>(kind))) return false;
  return path == w.path || (w.subtree && below(path, w.path));
}

class Notifier {
 public:
  // Registers a request; the watcher thread checks it at once, so a change
  // made after `seen` is never missed.
  DWORD add(Watch w) {
    std::lock_guard<std::mutex> lock(mu_);
    if (DWORD e = start_locked()) return e;
    if (watch_descriptor_locked(w.db_path) < 0) return ERROR_REGISTRY_IO_FAILED;
    watches_.push_back(std::move(w));
    poke_locked();
    return ERROR_SUCCESS;
  }

  // Ends every request of a handle that is being closed, signalling it.
  void handle_closed(key_object* handle) {
    std::lock_guard<std::mutex> lock(mu_);
    if (pid_ != getpid()) return;
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->handle == handle) {
        signal_event(it->event);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Makes sure the notify file of a database is watched before a request's
  // starting point is read.
  DWORD prepare(const std::string& db_path) {
    std::lock_guard<std::mutex> lock(mu_);
    if (DWORD e = start_locked()) return e;
    return watch_descriptor_locked(db_path) < 0 ? ERROR_REGISTRY_IO_FAILED : ERROR_SUCCESS;
  }

 private:
  DWORD start_locked() {
    if (pid_ == getpid()) return ERROR_SUCCESS;
    // First use, or the first in a forked child: the parent's thread is
    // not here, and its requests belong to the parent.
    watches_.clear();
    wd_of_.clear();
    inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_fd_ < 0 || wake_fd_ < 0) {
      if (inotify_fd_ >= 0) ::close(inotify_fd_);
      if (wake_fd_ >= 0) ::close(wake_fd_);
      inotify_fd_ = wake_fd_ = -1;
      return set_last_error_from_errno(errno);
    }
    pid_ = getpid();
    std::thread([this] { run(); }).detach();
    return ERROR_SUCCESS;
  }

  int watch_descriptor_locked(const std::string& db_path) {
    auto it = wd_of_.find(db_path);
    if (it != wd_of_.end()) return it->second;
    std::string file = notify_path_for(db_path);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    int wd = inotify_add_watch(inotify_fd_, file.c_str(), IN_MODIFY | IN_ATTRIB);
    if (wd < 0) return -1;
    wd_of_[db_path] = wd;
    return wd;
  }

  void poke_locked() {
    std::uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;
  }

  void run() {
    int inotify_fd, wake_fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      inotify_fd = inotify_fd_;
      wake_fd = wake_fd_;
    }
    alignas(inotify_event) char buf[4096];
    while (true) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      while (read(inotify_fd, buf, sizeof buf) > 0) {
      }
      std::uint64_t count;
      while (read(wake_fd, &count, sizeof count) > 0) {
      }
      scan();
    }
  }

  struct Change {
    std::int64_t seq;
    std::string path;
    int kind;
  };

  // Checks every request against the changes it has not seen.
  void scan() {
    std::unordered_map<std::string, std::int64_t> oldest;  // db -> lowest seen
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Watch& w : watches_) {
        auto [it, fresh] = oldest.emplace(w.db_path, w.seen);
        if (!fresh && w.seen < it->second) it->second = w.seen;
      }
    }
    for (const auto& [db_path, from] : oldest) {
      std::vector<Change> changes;
      std::int64_t first = 0, last = 0;
      {
        Lease lease(db_path);
        if (lease.error()) continue;
        Db& db = lease.db();
        Tx tx(db, false);
        if (tx.error()) continue;
        Stmt range(db, "SELECT coalesce(min(seq), 0), coalesce(max(seq), 0) FROM reg_changes");
        if (range.step() != SQLITE_ROW) continue;
        first = range.col_int(0);
        last = range.col_int(1);
        Stmt rows(db, "SELECT seq, path, kind FROM reg_changes WHERE seq > ?1 ORDER BY seq");
        rows.bind(1, from);
        while (rows.step() == SQLITE_ROW)
          changes.push_back({rows.col_int(0), std::string(rows.col_bytes(1)), static_cast<int>(rows.col_int(2))});
      }
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = watches_.begin(); it != watches_.end();) {
        Watch& w = *it;
        // Requests added since the scan began wait for the next scan, which
        // their registration has asked for.
        if (w.db_path != db_path || w.seen < from) {
          ++it;
          continue;
        }
        // Rows pruned before this request saw them: signal to be safe.
        bool fire = last > w.seen && first > w.seen + 1;
        for (const Change& c : changes) {
          if (fire) break;
          if (c.seq > w.seen && change_matches(w, c.path, c.kind)) fire = true;
        }
        if (fire) {
          signal_event(w.event);
          it = watches_.erase(it);
        } else {
          if (last > w.seen) w.seen = last;
          ++it;
        }
      }
    }
  }

  std::mutex mu_;
  pid_t pid_ = 0;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::unordered_map<std::string, int> wd_of_;
  std::list<Watch> watches_;
};

Notifier& notifier() {
  static Notifier* n = new Notifier;  // its thread runs until exit
  return *n;
}

}  // namespace

// ---------------------------------------------------------------- calls

DWORD create_key(HKEY parent, const char* subkey, DWORD options, DWORD access, HKEY* result,
                 DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  if (options & ~(REG_OPTION_VOLATILE | REG_OPTION_OPEN_LINK)) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> names;
  if (DWORD e = split_subkey(subkey, &names)) return e;
  Target t;
  if (DWORD e = target_of(parent, &t)) return e;
  Lease lease(t.db_path);
  if (lease.error()) return lease.error();
  Db& db = lease.db();
  if (DWORD e = ensure_user_hive(db, &t)) return e;
  std::int64_t id = 0;
  std::string path;
  bool created = false;
  // Most calls find the key; only a missing one takes the write lock.
  DWORD e;
  {
    Tx tx(db, false);
    if (tx.error()) return tx.error();
    e = resolve_target(db, tx, &t, false);
    if (!e) e = walk(db, tx, t, names, false, &id, &path, nullptr);
  }
  if (e == ERROR_FILE_NOT_FOUND) {
    Tx tx(db, true);
    if (tx.error()) return tx.error();
    if ((e = resolve_target(db, tx, &t, true))) return e;
    if ((e = walk(db, tx, t, names, true, &id, &path, &created))) return e;
    if ((e = tx.commit())) return e;
  } else if (e) {
    return e;
  }
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = new_handle(t, id, std::move(path), access);
  return ERROR_SUCCESS;
}

DWORD open_key(HKEY parent, const char* subkey, DWORD options, DWORD access, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  (void)options;  // REG_OPTION_OPEN_LINK: there are no links
  std::vector<std::string> names;
  if (DWORD e = split_subkey(subkey, &names)) return e;
  Target target;
  std::int64_t id = 0;
  std::string path;
  DWORD e = with_key(parent, false, [&](Db& db, Tx& tx, Target& t) {
    target = t;
    return walk(db, tx, t, names, false, &id, &path, nullptr);
  });
  if (e) return e;
  *result = new_handle(target, id, std::move(path), access);
  return ERROR_SUCCESS;
}

DWORD close_key(HKEY key) {
  if (is_predefined(key)) return ERROR_SUCCESS;
  HandleTable& table = handles();
  {
    std::lock_guard<std::mutex> lock(table.mu);
    if (!key || table.open.erase(key) == 0) return ERROR_INVALID_HANDLE;
  }
  notifier().handle_closed(key);
  delete key;
  return ERROR_SUCCESS;
}

DWORD set_value(HKEY key, const char* name, DWORD type, const void* data, DWORD size) {
  if (!data && size) return ERROR_NOACCESS;
  std::string_view value_name = name ? name : "";
  if (value_name.size() > kMaxValueNameLen) return ERROR_INVALID_PARAMETER;
  return with_key(key, true, [&](Db& db, Tx& tx, Target& t) -> DWORD {
    if (!(t.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    Stmt s(db,
           "INSERT INTO reg_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
           "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    if (!s.ok()) return ERROR_REGISTRY_IO_FAILED;
    if (DWORD e = s.bind(1, t.id).bind(2, value_name).bind(3, type).bind_blob(4, data, size).run()) return e;
    if (DWORD e = touch_key(db, t.id)) return e;
    return record_change(db, tx, t.path, kChangeLastSet);
  });
}

DWORD query_value(HKEY key, const char* name, DWORD* type, void* data, DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::string_view value_name = name ? name : "";
  return with_key(key, false, [&](Db& db, Tx&, Target& t) -> DWORD {
    if (!(t.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    Stmt s(db, "SELECT type, data FROM reg_values WHERE key = ?1 AND name = ?2");
    if (!s.ok()) return ERROR_REGISTRY_IO_FAILED;
    int rc = s.bind(1, t.id).bind(2, value_name).step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return from_sqlite(rc);
    if (type) *type = static_cast<DWORD>(s.col_int(0));
    return copy_data(s.col_bytes(1), data, size);
  });
}

DWORD enum_key(HKEY key, DWORD index, char* name, DWORD* name_chars, std::uint64_t* last_write) {
  if (!name || !name_chars) return ERROR_INVALID_PARAMETER;
  return with_key(key, false, [&](Db& db, Tx&, Target& t) -> DWORD {
    if (!(t.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    Stmt s(db, "SELECT name, last_write FROM reg_keys WHERE parent = ?1 ORDER BY name LIMIT 1 OFFSET ?2");
    if (!s.ok()) return ERROR_REGISTRY_IO_FAILED;
    int rc = s.bind(1, t.id).bind(2, static_cast<std::int64_t>(index)).step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return from_sqlite(rc);
    if (DWORD e = copy_name(s.col_bytes(0), name, name_chars)) return e;
    if (last_write) *last_write = static_cast<std::uint64_t>(s.col_int(1));
    return ERROR_SUCCESS;
  });
}

DWORD enum_value(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD* type, void* data,
                 DWORD* size) {
  if (!name || !name_chars || (data && !size)) return ERROR_INVALID_PARAMETER;
  return with_key(key, false, [&](Db& db, Tx&, Target& t) -> DWORD {
    if (!(t.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    Stmt s(db, "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
    if (!s.ok()) return ERROR_REGISTRY_IO_FAILED;
    int rc = s.bind(1, t.id).bind(2, static_cast<std::int64_t>(index)).step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return from_sqlite(rc);
    if (DWORD e = copy_name(s.col_bytes(0), name, name_chars)) return e;
    if (type) *type = static_cast<DWORD>(s.col_int(1));
    return copy_data(s.col_bytes(2), data, size);
  });
}

DWORD query_info_key(HKEY key, key_info* info) {
  if (!info) return ERROR_INVALID_PARAMETER;
  return with_key(key, false, [&](Db& db, Tx&, Target& t) -> DWORD {
    if (!(t.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    key_info out;
    Stmt keys(db,
              "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0) FROM reg_keys WHERE parent = ?1");
    Stmt vals(db,
              "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), coalesce(max(length(data)), 0) "
              "FROM reg_values WHERE key = ?1");
    Stmt self(db, "SELECT last_write FROM reg_keys WHERE id = ?1");
    if (!keys.ok() || !vals.ok() || !self.ok()) return ERROR_REGISTRY_IO_FAILED;
    int rc = keys.bind(1, t.id).step();
    if (rc != SQLITE_ROW) return from_sqlite(rc);
    out.subkeys = static_cast<DWORD>(keys.col_int(0));
    out.max_subkey_len = static_cast<DWORD>(keys.col_int(1));
    rc = vals.bind(1, t.id).step();
    if (rc != SQLITE_ROW) return from_sqlite(rc);
    out.values = static_cast<DWORD>(vals.col_int(0));
    out.max_value_name_len = static_cast<DWORD>(vals.col_int(1));
    out.max_value_len = static_cast<DWORD>(vals.col_int(2));
    rc = self.bind(1, t.id).step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : from_sqlite(rc);
    out.last_write = static_cast<std::uint64_t>(self.col_int(0));
    *info = out;
    return ERROR_SUCCESS;
  });
}

// Deletes the key `subkey` names below `key`: only the key itself, refused
// while it has subkeys, or (`whole_tree`) the key with every key below it.
// Hives, and the users' hives below HKEY_USERS, stay.
static DWORD delete_key_common(HKEY key, const char* subkey, bool whole_tree) {
  if (!subkey) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> names;
  if (DWORD e = split_subkey(subkey, &names)) return e;
  return with_key(key, true, [&](Db& db, Tx& tx, Target& t) -> DWORD {
    std::int64_t id = 0;
    std::string path;
    if (DWORD e = walk(db, tx, t, names, false, &id, &path, nullptr)) return e;
    std::int64_t parent = 0;
    {
      Stmt s(db, "SELECT parent FROM reg_keys WHERE id = ?1");
      if (!s.ok()) return ERROR_REGISTRY_IO_FAILED;
      int rc = s.bind(1, id).step();
      if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : from_sqlite(rc);
      parent = s.col_int(0);
    }
    std::int64_t users = 0;
    if (DWORD e = hive_root(db, kHiveUsers, &users)) return e;
    if (parent == 0 || parent == users) return ERROR_ACCESS_DENIED;
    if (whole_tree) {
      Stmt del_values(db,
                      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
                      "SELECT k.id FROM reg_keys k JOIN tree ON k.parent = tree.id) "
                      "DELETE FROM reg_values WHERE key IN (SELECT id FROM tree)");
      if (!del_values.ok()) return ERROR_REGISTRY_IO_FAILED;
      if (DWORD e = del_values.bind(1, id).run()) return e;
      Stmt del_keys(db,
                    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
                    "SELECT k.id FROM reg_keys k JOIN tree ON k.parent = tree.id) "
                    "DELETE FROM reg_keys WHERE id IN (SELECT id FROM tree)");
      if (!del_keys.ok()) return ERROR_REGISTRY_IO_FAILED;
      if (DWORD e = del_keys.bind(1, id).run()) return e;
    } else {
      {
        Stmt s(db, "SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1");
        if (!s.ok()) return ERROR_REGISTRY_IO_FAILED;
        int rc = s.bind(1, id).step();
        if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
        if (rc != SQLITE_DONE) return from_sqlite(rc);
      }
      Stmt del_values(db, "DELETE FROM reg_values WHERE key = ?1");
      Stmt del_key(db, "DELETE FROM reg_keys WHERE id = ?1");
      if (!del_values.ok() || !del_key.ok()) return ERROR_REGISTRY_IO_FAILED;
      if (DWORD e = del_values.bind(1, id).run()) return e;
      if (DWORD e = del_key.bind(1, id).run()) return e;
    }
    if (DWORD e = touch_key(db, parent)) return e;
    if (DWORD e = record_change(db, tx, parent_path(path), kChangeName)) return e;
    return record_change(db, tx, path, kChangeDeleted);
  });
}

DWORD delete_key(HKEY key, const char* subkey) { return delete_key_common(key, subkey, false); }

DWORD delete_tree(HKEY key, const char* subkey) { return delete_key_common(key, subkey, true); }

DWORD delete_value(HKEY key, const char* name) {
  std::string_view value_name = name ? name : "";
  return with_key(key, true, [&](Db& db, Tx& tx, Target& t) -> DWORD {
    if (!(t.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    Stmt s(db, "DELETE FROM reg_values WHERE key = ?1 AND name = ?2");
    if (!s.ok()) return ERROR_REGISTRY_IO_FAILED;
    if (DWORD e = s.bind(1, t.id).bind(2, value_name).run()) return e;
    if (sqlite3_changes(db.handle()) == 0) return ERROR_FILE_NOT_FOUND;
    if (DWORD e = touch_key(db, t.id)) return e;
    return record_change(db, tx, t.path, kChangeLastSet);
  });
}

DWORD notify_change(HKEY key, bool watch_subtree, DWORD filter, HANDLE event, bool asynchronous) {
  constexpr DWORD kFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                             REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
  if (!asynchronous || !event) return ERROR_INVALID_PARAMETER;
  if ((filter & kFilters) == 0 || (filter & ~(kFilters | REG_NOTIFY_THREAD_AGNOSTIC))) return ERROR_INVALID_PARAMETER;
  if (is_predefined(key)) return ERROR_INVALID_HANDLE;  // a request belongs to an opened handle
  Target t;
  if (DWORD e = target_of(key, &t)) return e;
  if (!(t.access & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
  DWORD saved_error = last_error();
  bool is_event = handle_object_as<SignalObject>(event) != nullptr;
  set_last_error(saved_error);
  if (!is_event) return ERROR_INVALID_HANDLE;
  Notifier& n = notifier();
  if (DWORD e = n.prepare(t.db_path)) return e;
  std::int64_t seen = 0;
  DWORD e = with_key(key, false, [&](Db& db, Tx&, Target&) -> DWORD {
    Stmt s(db, "SELECT coalesce(max(seq), 0) FROM reg_changes");
    int rc = s.step();
    if (rc != SQLITE_ROW) return from_sqlite(rc);
    seen = s.col_int(0);
    return ERROR_SUCCESS;
  });
  if (e) return e;
  HANDLE own = nullptr;
  if (!duplicate_handle(current_process_handle(), event, current_process_handle(), &own, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
    e = last_error();
    set_last_error(saved_error);
    return e ? e : ERROR_INVALID_HANDLE;
  }
  e = n.add(Watch{key, t.db_path, fold(t.path), watch_subtree, filter & kFilters, seen, own});
  if (e) close_handle(own);
  set_last_error(saved_error);
  return e;
}

uid_t effective_uid() { return plat::effective_user_id(); }

std::string user_sid(uid_t uid) {
  if (uid == 0) return "S-1-5-18";
  return "S-1-5-21-1170981226-2833514742-1932104839-" + std::to_string(uid);
}

bool split_root(std::string_view path, HKEY* root, std::string* subkey) {
  struct Name {
    const char* shortname;
    const char* longname;
    HKEY key;
  };
  static const Name kNames[] = {
      {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"HKU", "HKEY_USERS", HKEY_USERS},
      {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
  };
  size_t cut = path.find('\\');
  std::string head = fold(path.substr(0, cut));
  for (const Name& n : kNames) {
    if (head == fold(n.shortname) || head == fold(n.longname)) {
      *root = n.key;
      *subkey = cut == std::string_view::npos ? std::string() : std::string(path.substr(cut + 1));
      return true;
    }
  }
  return false;
}

std::string root_name(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) return kHiveLocalMachine;
  if (root == HKEY_USERS) return kHiveUsers;
  if (root == HKEY_CLASSES_ROOT) return kHiveClassesRoot;
  if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  return std::string();
}

}  // namespace plat::reg
