// Change notification (RegNotifyChangeKeyValue): every committed change
// appends a row to reg_changes (the changed key's folded path and what
// changed) and then writes to $QUILLAN_ROOT/registry.notify. A process that
// has notification requests runs one watcher thread that waits on that file
// with inotify, reads the change rows it has not seen yet and signals the
// requests they match.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/reg/reg.h"
#include "platform/reg/reg_internal.h"
#include "platform/sync/object.h"
#include "platform/sync/sync.h"

namespace plat::reg {

namespace internal {

void Db::wake_watchers() {
  if (!notify_fd_) notify_fd_.reset(::open(notify_path_for(path_).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!notify_fd_) return;
  std::uint64_t stamp = filetime_now();
  ssize_t n = pwrite(notify_fd_.get(), &stamp, sizeof stamp, 0);
  (void)n;
}

namespace {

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
    inotify_fd_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!inotify_fd_ || !wake_fd_) {
      int err = errno;
      inotify_fd_.reset();
      wake_fd_.reset();
      return set_last_error_from_errno(err);
    }
    pid_ = getpid();
    std::thread([this] { run(); }).detach();
    return ERROR_SUCCESS;
  }

  int watch_descriptor_locked(const std::string& db_path) {
    auto it = wd_of_.find(db_path);
    if (it != wd_of_.end()) return it->second;
    std::string file = notify_path_for(db_path);
    UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).reset();  // a watch needs the file
    int wd = inotify_add_watch(inotify_fd_.get(), file.c_str(), IN_MODIFY | IN_ATTRIB);
    if (wd < 0) return -1;
    wd_of_[db_path] = wd;
    return wd;
  }

  void poke_locked() {
    std::uint64_t one = 1;
    ssize_t n = write(wake_fd_.get(), &one, sizeof one);
    (void)n;
  }

  void run() {
    int inotify_fd, wake_fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      inotify_fd = inotify_fd_.get();
      wake_fd = wake_fd_.get();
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
  UniqueFd inotify_fd_;
  UniqueFd wake_fd_;
  std::unordered_map<std::string, int> wd_of_;
  std::list<Watch> watches_;
};

Notifier& notifier() {
  static Notifier* n = new Notifier;  // its thread runs until exit
  return *n;
}

}  // namespace

void notify_handle_closed(key_object* handle) { notifier().handle_closed(handle); }

}  // namespace internal

using namespace internal;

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

}  // namespace plat::reg
