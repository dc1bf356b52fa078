/*
 * Appends lines to one file and, when it has grown to its limit, renames it into a chain of
 * numbered backups and starts an empty one. A write does all the work under the log's mutex: it
 * reopens the file if none is open, rotates if the limit is reached, then writes and flushes. The
 * size is counted in memory and taken from the file again after a reopen or a failed write.
 * Closing takes no lock, so no write may be running then.
 */
#include "foundation/log/qxcyclic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "foundation/log/qxinternal.h"
#include "platform/error/error.h"

struct QxCyclicLog {
  std::string path;
  FILE* file = nullptr;
  long max_bytes = 0;
  int count = 1;
  // Bytes counted towards max_bytes. After a failed shift it restarts at 0 although the file is
  // longer, which delays the next attempt.
  long size = 0;
  std::mutex lock;
};

namespace {

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link under a backup's name still counts as
  // present.
  return lstat(path.c_str(), &st) == 0;
}

std::string backup_name(const std::string& path, int k) { return path + "." + std::to_string(k); }

// Moves the backups up by one and the live file to ".0". Returns false, with
// errno set, when a step failed; the steps already done stay done.
bool shift(QxCyclicLog* log) {
  int c = log->count;
  // With count 4 the backups are .0 to .2: .2 is deleted, .1 becomes .2, .0 becomes .1 and the
  // live file .0. Going from the highest number down keeps a rename from overwriting a backup that
  // has not moved yet.
  std::string oldest = backup_name(log->path, c - 2);
  if (exists(oldest) && unlink(oldest.c_str()) != 0) return false;
  for (int k = c - 3; k >= 0; k--) {
    std::string from = backup_name(log->path, k);
    if (exists(from) && rename(from.c_str(), backup_name(log->path, k + 1).c_str()) != 0)
      return false;
  }
  // A live file removed behind our back leaves nothing to keep.
  if (rename(log->path.c_str(), backup_name(log->path, 0).c_str()) != 0 && errno != ENOENT)
    return false;
  return true;
}

void report_kept(QxCyclicLog* log, int err) {
  std::string text = "QxCyclicLogWrite: failed to rotate log file " + log->path + ": " +
                     QxErrorText(plat::win32_from_errno(err)) + "; keeping it\n";
  QxWriteStderr(text.data(), text.size());
  if (log->file) {
    std::fwrite(text.data(), 1, text.size(), log->file);
    std::fflush(log->file);
  }
}

int rotate(QxCyclicLog* log) {
  std::fclose(log->file);
  // If the reopening below fails this stays null, and the next write tries to open the file again.
  log->file = nullptr;
  log->size = 0;
  if (log->count > 1 && !shift(log)) {
    // Truncating now would lose the live file's lines: keep appending to it
    // and try again once another max_bytes have been written.
    int err = errno;
    log->file = std::fopen(log->path.c_str(), "ae");
    report_kept(log, err);
    return log->file ? 0 : -1;
  }
  log->file = std::fopen(log->path.c_str(), "we");
  return log->file ? 0 : -1;
}

long end_position(FILE* f) {
  // A file that cannot seek counts as empty.
  if (std::fseek(f, 0, SEEK_END) != 0) return 0;
  long pos = std::ftell(f);
  return pos < 0 ? 0 : pos;
}

}  // namespace

QxCyclicLog* QxCyclicLogOpen(const char* path, long max_bytes, int count) {
  if (!path || count >= 1000) return nullptr;
  FILE* f = std::fopen(path, "ae");
  if (!f) return nullptr;
  QxCyclicLog* log = new QxCyclicLog;
  log->path = path;
  log->file = f;
  log->max_bytes = max_bytes;
  log->count = count;
  log->size = end_position(f);
  return log;
}

int QxCyclicLogWrite(QxCyclicLog* log, const char* line, size_t length) {
  std::lock_guard<std::mutex> guard(log->lock);
  if (!log->file) {
    log->file = std::fopen(log->path.c_str(), "ae");
    if (!log->file) return -1;
    log->size = end_position(log->file);
  }
  if (log->size >= log->max_bytes && rotate(log) != 0) return -1;
  size_t n = std::fwrite(line, 1, length, log->file);
  if (std::fflush(log->file) == 0 && n == length) {
    log->size += static_cast<long>(n);
  } else {
    std::clearerr(log->file);
    long pos = std::ftell(log->file);
    log->size = pos < 0 ? log->size : pos;
  }
  return 0;
}

void QxCyclicLogClose(QxCyclicLog* log) {
  if (!log) return;
  if (log->file) std::fclose(log->file);
  delete log;
}
