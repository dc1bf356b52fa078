// The registry on SQLite.
//
// One database per state root, $QUILLAN_ROOT/registry.db, in WAL mode so
// readers never wait for a writer. Each call takes a connection from a
// per-process pool (one connection serves one thread at a time) and runs as
// one transaction; writers take the write lock up front (BEGIN IMMEDIATE)
// and wait for each other through the busy timeout.
//
// Every committed change appends a row to reg_changes, which the change
// watcher of every process reads (reg_notify.cpp).
#include "platform/reg/reg.h"

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/reg/reg_internal.h"
#include "platform/sync/sync.h"

namespace plat::reg {

namespace internal {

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
// Counted in rows of reg_changes. A reader that falls further behind than this finds the oldest
// changes gone.
constexpr std::int64_t kChangesKept = 10000;
// Both name limits count bytes, not characters, and leave out the terminating NUL.
constexpr size_t kMaxKeyNameLen = 255;
constexpr size_t kMaxValueNameLen = 16383;

const char* const kHiveLocalMachine = "HKEY_LOCAL_MACHINE";
const char* const kHiveUsers = "HKEY_USERS";
const char* const kHiveClassesRoot = "HKEY_CLASSES_ROOT";

// ---------------------------------------------------------------- helpers

std::string db_path_for_root() { return state_root() + "/registry.db"; }

// Splits a subkey argument into its names.
DWORD split_subkey(const char* subkey, std::vector<std::string>* out) {
  // "A\B\" gives {"A", "B"}. A null or empty subkey gives an empty list, which walk takes to mean
  // the target key itself.
  out->clear();
  if (!subkey || !*subkey) return ERROR_SUCCESS;
  std::string_view s(subkey);
  // Only one trailing backslash goes. A second one, or a subkey that is nothing but a backslash,
  // leaves an empty part and ends in ERROR_BAD_PATHNAME.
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

// "HKEY_LOCAL_MACHINE\A\B" gives "HKEY_LOCAL_MACHINE\A"; a path without a backslash has no parent
// and gives an empty string.
std::string parent_path(const std::string& path) {
  size_t cut = path.rfind('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace

// The epoch shift is added in seconds, before scaling to 100 ns units: 1970-01-01 gives
// 116444736000000000. Values of this size also fit the signed 64-bit column they are stored in.
std::uint64_t filetime_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr std::uint64_t kEpochDiff = 11644473600ULL;  // 1601 to 1970, seconds
  return (static_cast<std::uint64_t>(ts.tv_sec) + kEpochDiff) * 10000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

// Connections report extended codes, which keep the primary code in the low byte, so the mask lets
// one case cover a whole family: 517 (SQLITE_BUSY_SNAPSHOT) becomes 5, SQLITE_BUSY. ROW and DONE
// both map to success, so a caller that needs to know whether a row came must test rc first.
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

std::string notify_path_for(const std::string& db_path) {
  return db_path.substr(0, db_path.rfind('/')) + "/registry.notify";
}

DWORD Db::open() {
  // NOMUTEX turns off SQLite's own locking of the connection. That is sound only while the pool
  // lends a connection to one thread at a time.
  int rc = sqlite3_open_v2(path_.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return from_sqlite(rc);
  // Set before the first statement, so that the switch to WAL and the schema transaction below
  // wait for other processes too.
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
    if (rc == SQLITE_OK && text::iequals(mode, "wal")) break;
    // Gives up after 1000 sleeps of 10 ms, about 10 s on top of the time spent in the busy
    // handler. An SQLITE_OK here means the mode stayed something other than WAL.
    if (attempt >= 1000) return rc == SQLITE_OK ? ERROR_REGISTRY_IO_FAILED : from_sqlite(rc);
    usleep(10000);
  }
  // In WAL mode NORMAL does not sync at each commit. A process that dies loses no committed
  // change; a power cut may drop the latest commits but leaves the database consistent.
  if (DWORD e = exec("PRAGMA synchronous=NORMAL")) return e;
  int version = 0;
  {
    // If no row comes, version stays 0 and the script runs, which does no harm to a database that
    // already has its tables.
    Stmt s(*this, "PRAGMA user_version");
    if (s.step() == SQLITE_ROW) version = static_cast<int>(s.col_int(0));
  }
  if (version < kSchemaVersion) {
    // Several processes may read version 0 at once. The write lock makes them take turns, and the
    // later ones repeat the script without effect because of its IF NOT EXISTS and OR IGNORE
    // clauses.
    if (DWORD e = exec("BEGIN IMMEDIATE")) return e;
    if (DWORD e = exec(kSchema)) {
      exec("ROLLBACK");
      return e;
    }
    if (DWORD e = exec("COMMIT")) {
      // A COMMIT that fails can leave the transaction open, so it is rolled back explicitly.
      exec("ROLLBACK");
      return e;
    }
  }
  return ERROR_SUCCESS;
}

namespace {

// Connections are pooled per database; a call leases one for its duration.
// After a fork the child leaves its parent's connections alone (SQLite
// connections must not cross a fork) and opens its own.
struct Pool {
  // Guards both fields below.
  std::mutex mu;
  // The process that the idle connections belong to. 0 matches no process, so the first lease
  // fills it in.
  pid_t pid = 0;
  // Keyed by database path, so a lease for one state root does not receive a connection to
  // another.
  std::unordered_map<std::string, std::vector<Db*>> idle;
};

Pool& pool() {
  static Pool* p = new Pool;  // lives until exit; the watcher thread uses it
  return *p;
}

}  // namespace

// Takes the connection returned last, or opens a new one when none is idle. On failure there is no
// connection and error_ holds the code, so callers test error() before they use db().
Lease::Lease(const std::string& db_path) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    // This test comes before any look at the idle list, so a forked child cannot pick up a
    // connection of its parent.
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
  // Opened outside the lock, because open() can wait for seconds and would hold up every other
  // thread's lease. The pool therefore grows to the highest number of leases held at once.
  auto* db = new Db(db_path);
  error_ = db->open();
  if (error_) {
    delete db;
    return;
  }
  db_ = db;
}

Lease::~Lease() {
  if (!db_) return;
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  // In a child whose pool still carries the parent's pid, the connection is neither pooled nor
  // closed, since closing it would also use it across the fork.
  if (p.pid == getpid()) p.idle[db_->path()].push_back(db_);
}

namespace {

// ---------------------------------------------------------------- handles

struct HandleTable {
  std::mutex mu;
  // Membership here is what makes a handle valid. A handle can be looked up by its pointer value
  // alone, so a closed one is refused without reading the freed object.
  std::unordered_set<key_object*> open;
};

HandleTable& handles() {
  // Not destroyed at exit, so a key closed by a static object's destructor still finds the table.
  static HandleTable* t = new HandleTable;
  return *t;
}

}  // namespace

bool is_predefined(HKEY h) {
  // These handles are fixed numbers, not addresses of objects. They must be sorted out by this
  // test before anything dereferences a handle.
  return h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE || h == HKEY_USERS;
}

// Works from the handle alone, without the database. A predefined key gets its path here but its
// id only in resolve_target; an opened key brings its id along.
DWORD target_of(HKEY h, Target* t) {
  if (is_predefined(h)) {
    t->db_path = db_path_for_root();
    t->predefined = h;
    t->access = KEY_ALL_ACCESS;
    // The last branch is HKEY_CURRENT_USER. It asks for the effective user on each call, so the
    // same handle can lead to different hives as the thread's user changes; for root the path is
    // "HKEY_USERS\S-1-5-18".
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
  // Held while the fields are copied. close_key removes the handle under the same lock before
  // deleting the object, so the object cannot disappear halfway.
  std::lock_guard<std::mutex> lock(table.mu);
  if (!h || table.open.count(h) == 0) return ERROR_INVALID_HANDLE;
  t->db_path = h->db_path;
  t->id = h->id;
  t->path = h->path;
  t->access = h->access;
  return ERROR_SUCCESS;
}

namespace {

HKEY new_handle(const Target& t, std::int64_t id, std::string path, DWORD access) {
  // The handle is tied to the key's row id, not to its name, and keeps the access mask as
  // requested for later calls to check. close_key frees the object.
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
  // The schema inserts all three hives, so a missing one means a damaged database.
  // ERROR_FILE_NOT_FOUND would be wrong here, because create_key answers that code by creating
  // keys.
  return rc == SQLITE_DONE ? ERROR_BADDB : from_sqlite(rc);
}

DWORD find_child(Db& db, std::int64_t parent, std::string_view name, std::int64_t* id) {
  // The NOCASE column makes the match ignore ASCII case, and UNIQUE(parent, name) limits it to one
  // row.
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

// Runs inside the caller's transaction, so a change and its log row are committed together or not
// at all.
DWORD record_change(Db& db, Tx& tx, const std::string& path, int kind) {
  Stmt ins(db, "INSERT INTO reg_changes(path, kind) VALUES(?1, ?2)");
  if (!ins.ok()) return ERROR_REGISTRY_IO_FAILED;
  if (DWORD e = ins.bind(1, fold(path)).bind(2, kind).run()) return e;
  std::int64_t seq = sqlite3_last_insert_rowid(db.handle());
  // With seq 10001 this deletes row 1 and keeps 2 to 10001; with seq 5 the bound is negative and
  // nothing goes. The newest row must always stay: seq has no AUTOINCREMENT, so the next number is
  // the highest present plus one, and an emptied table would start again at 1.
  Stmt prune(db, "DELETE FROM reg_changes WHERE seq <= ?1");
  if (!prune.ok()) return ERROR_REGISTRY_IO_FAILED;
  if (DWORD e = prune.bind(1, seq - kChangesKept).run()) return e;
  tx.changed();
  return ERROR_SUCCESS;
}

DWORD touch_key(Db& db, std::int64_t id) {
  // An id without a row updates nothing and is no error in SQLite, so this does not tell whether
  // the key exists.
  Stmt s(db, "UPDATE reg_keys SET last_write = ?1 WHERE id = ?2");
  if (!s.ok()) return ERROR_REGISTRY_IO_FAILED;
  return s.bind(1, static_cast<std::int64_t>(filetime_now())).bind(2, id).run();
}

}  // namespace

// Must run in the same transaction as the work that uses t->id, so the key cannot vanish in
// between. `write` allows a missing user hive to be made and needs a write transaction.
DWORD resolve_target(Db& db, Tx& tx, Target* t, bool write) {
  if (!t->predefined) {
    // A handle can outlive its key. Since ids are not reused, a missing row surely means the key
    // was deleted, not that another key took its place.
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
  // Cut from the path that target_of built, "HKEY_USERS\S-1-5-18" giving "S-1-5-18", so that the
  // path and the id name the same user.
  std::string sid = t->path.substr(t->path.find('\\') + 1);
  DWORD e = find_child(db, users, sid, &t->id);
  if (e != ERROR_FILE_NOT_FOUND) return e;
  if (!write) return ERROR_FILE_NOT_FOUND;
  Stmt ins(db, "INSERT INTO reg_keys(parent, name, last_write) VALUES(?1, ?2, ?3)");
  if (!ins.ok()) return ERROR_REGISTRY_IO_FAILED;
  if ((e = ins.bind(1, users).bind(2, sid).bind(3, static_cast<std::int64_t>(filetime_now())).run())) return e;
  // Read before record_change, whose own INSERT would replace the connection's last row id.
  t->id = sqlite3_last_insert_rowid(db.handle());
  // A new hive is a new subkey of HKEY_USERS, so the change is logged on that key.
  return record_change(db, tx, kHiveUsers, kChangeName);
}

// Looks first in a read transaction, so the usual case takes no write lock. The second pass
// searches again before inserting, because another process may have made the hive in between.
DWORD ensure_user_hive(Db& db, Target* t) {
  if (t->predefined != HKEY_CURRENT_USER) return ERROR_SUCCESS;
  {
    // The block ends this transaction before the write transaction starts; SQLite does not nest
    // transactions on one connection.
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

namespace {

// Walks `names` below the target. Missing keys are made when `create`;
// *created tells whether the last one was made.
DWORD walk(Db& db, Tx& tx, const Target& t, const std::vector<std::string>& names, bool create,
           std::int64_t* id, std::string* path, bool* created) {
  // Expects t.id to be resolved already. With no names the result is the target itself. `create`
  // needs a write transaction and a non-null `created`.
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
      // Taken before the log insert below changes the last row id.
      child = sqlite3_last_insert_rowid(db.handle());
      // A new subkey counts as a write to its parent, and cur_path still names the parent here.
      // Creating "A\B" below HKEY_LOCAL_MACHINE with both levels missing logs HKEY_LOCAL_MACHINE
      // first, then HKEY_LOCAL_MACHINE\A.
      if ((e = touch_key(db, cur))) return e;
      if ((e = record_change(db, tx, cur_path, kChangeName))) return e;
      *created = true;
    } else if (e) {
      return e;
    } else if (created) {
      *created = false;
    }
    cur = child;
    // The path takes the caller's spelling, not the stored one: opening "software" gives a path
    // with "software" even if the key is "SOFTWARE". Paths must not be compared by exact case.
    cur_path += "\\";
    cur_path += name;
  }
  *id = cur;
  *path = std::move(cur_path);
  return ERROR_SUCCESS;
}

DWORD copy_name(std::string_view name, char* out, DWORD* chars) {
  // The count includes the NUL on entry and leaves it out on return: "abc" needs 4 and reports 3.
  // When the name does not fit, both the buffer and the count stay as they were.
  if (name.size() + 1 > *chars) return ERROR_MORE_DATA;
  if (!name.empty()) std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Copies a value's data as RegQueryValueEx does.
DWORD copy_data(std::string_view data, void* out, DWORD* size) {
  // Without a size there is nowhere to report to. Callers refuse data without size beforehand, so
  // no buffer is silently ignored here.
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
  // SQLite gives a null pointer for an empty blob, and memcpy must not receive one even for zero
  // bytes.
  if (need) std::memcpy(out, data.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

}  // namespace

}  // namespace internal

using namespace internal;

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
  // Commits in a transaction of its own, so the user's hive stays even if creating the key below
  // fails.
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
    // The read transaction is over by now, so both steps are repeated under the write lock. If
    // another process made the key meanwhile, walk finds it and the disposition says it already
    // existed; if the parent was deleted, the call stops with ERROR_KEY_DELETED.
    Tx tx(db, true);
    if (tx.error()) return tx.error();
    if ((e = resolve_target(db, tx, &t, true))) return e;
    if ((e = walk(db, tx, t, names, true, &id, &path, &created))) return e;
    if ((e = tx.commit())) return e;
  } else if (e) {
    return e;
  }
  // Both outputs are written only after the commit, so a failed call leaves them untouched.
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
    // Copied out because the handle is made after with_key has returned, when its Target is out of
    // reach.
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
    // The erase decides who closes: of two threads closing the same handle, one goes on and the
    // other gets ERROR_INVALID_HANDLE.
    if (!key || table.open.erase(key) == 0) return ERROR_INVALID_HANDLE;
  }
  // Called outside the table lock but before the delete, so the object still exists while its
  // pending notifications are ended.
  notify_handle_closed(key);
  delete key;
  return ERROR_SUCCESS;
}

DWORD set_value(HKEY key, const char* name, DWORD type, const void* data, DWORD size) {
  if (!data && size) return ERROR_NOACCESS;
  // The default value is an ordinary row whose name is empty.
  std::string_view value_name = name ? name : "";
  if (value_name.size() > kMaxValueNameLen) return ERROR_INVALID_PARAMETER;
  return with_key(key, true, [&](Db& db, Tx& tx, Target& t) -> DWORD {
    if (!(t.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    // The upsert keeps the row's id and its first spelling of the name, so a value set again keeps
    // its place in enum_value. INSERT OR REPLACE would give it a new id and move it to the end.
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
    // Set before the data is copied, so a caller whose buffer is too small still learns the type
    // along with the needed size.
    if (type) *type = static_cast<DWORD>(s.col_int(0));
    return copy_data(s.col_bytes(1), data, size);
  });
}

DWORD enum_key(HKEY key, DWORD index, char* name, DWORD* name_chars, std::uint64_t* last_write) {
  if (!name || !name_chars) return ERROR_INVALID_PARAMETER;
  return with_key(key, false, [&](Db& db, Tx&, Target& t) -> DWORD {
    if (!(t.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    // Each call is a transaction of its own and counts from the start. If subkey 0 is deleted
    // between calls, the former number 1 becomes 0, so a loop that deletes as it goes must not
    // advance the index.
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
    // The name is copied first. If the data then does not fit, *name_chars already holds the
    // name's length, and a caller must set it back to the buffer's size before trying again.
    if (DWORD e = copy_name(s.col_bytes(0), name, name_chars)) return e;
    if (type) *type = static_cast<DWORD>(s.col_int(1));
    return copy_data(s.col_bytes(2), data, size);
  });
}

DWORD query_info_key(HKEY key, key_info* info) {
  if (!info) return ERROR_INVALID_PARAMETER;
  return with_key(key, false, [&](Db& db, Tx&, Target& t) -> DWORD {
    if (!(t.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    // Collected locally, so *info is unchanged when any of the three queries fails.
    key_info out;
    // The cast makes length() count bytes, where for text it would count characters. coalesce
    // turns the NULL that max() gives over no rows into 0.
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
  // Null is refused, while an empty string means the key itself, so a missing argument cannot
  // delete the handle's own key.
  if (!subkey) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> names;
  if (DWORD e = split_subkey(subkey, &names)) return e;
  return with_key(key, true, [&](Db& db, Tx& tx, Target& t) -> DWORD {
    std::int64_t id = 0;
    std::string path;
    if (DWORD e = walk(db, tx, t, names, false, &id, &path, nullptr)) return e;
    std::int64_t parent = 0;
    {
      // Read from the row because walk reports only the final key, and with an empty subkey that
      // is the handle's own key.
      Stmt s(db, "SELECT parent FROM reg_keys WHERE id = ?1");
      if (!s.ok()) return ERROR_REGISTRY_IO_FAILED;
      int rc = s.bind(1, id).step();
      if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : from_sqlite(rc);
      parent = s.col_int(0);
    }
    std::int64_t users = 0;
    if (DWORD e = hive_root(db, kHiveUsers, &users)) return e;
    // Parent 0 marks a hive, parent HKEY_USERS a user's hive. "S-1-5-18" below HKEY_USERS is
    // refused, while "S-1-5-18\Software" passes.
    if (parent == 0 || parent == users) return ERROR_ACCESS_DENIED;
    if (whole_tree) {
      // Starts from the key and adds the children of what it has found until no more turn up.
      // Values go first, because the search reads reg_keys and would find no tree once the keys
      // were deleted.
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
        // Without this check the subkeys would remain as rows whose parent no longer exists.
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
    // Two records: the parent lost a subkey, and the key itself is gone. For a whole tree only its
    // top is logged, so a watcher of a deeper key has to recognize the deletion of a key above it.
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
    // A DELETE that matches nothing succeeds, so the row count tells whether the value existed. It
    // must be read before touch_key, whose UPDATE replaces the count.
    if (sqlite3_changes(db.handle()) == 0) return ERROR_FILE_NOT_FOUND;
    if (DWORD e = touch_key(db, t.id)) return e;
    return record_change(db, tx, t.path, kChangeLastSet);
  });
}

uid_t effective_uid() { return plat::effective_user_id(); }

std::string user_sid(uid_t uid) {
  // The text is also the name of the user's hive in the database. With a different format,
  // existing users would get new, empty hives.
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
  // Without a backslash the whole text is the root: "hklm" gives HKEY_LOCAL_MACHINE and an empty
  // subkey. The rest is passed on unchecked; split_subkey judges it when a key is opened.
  size_t cut = path.find('\\');
  std::string_view head = path.substr(0, cut);
  for (const Name& n : kNames) {
    if (text::iequals(head, n.shortname) || text::iequals(head, n.longname)) {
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
  // Keeps the alias, unlike target_of, which turns this root into the user's path below
  // HKEY_USERS.
  if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  return std::string();
}

}  // namespace plat::reg
