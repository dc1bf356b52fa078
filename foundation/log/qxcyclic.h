// The size-capped log file of the logger: the live file and count - 1
// numbered backups, ".0" the newest. Writes are serialised by the log's own
// lock; a file exceeds its maximum by at most one line.
#pragma once

#include <cstddef>

struct QxCyclicLog;

// Opens `path` for appending; the current size is the file's. Null when the
// file cannot be opened or count is 1000 or more. A count below 2 keeps no
// backups: the full file is truncated.
QxCyclicLog* QxCyclicLogOpen(const char* path, long max_bytes, int count);

// Writes one line, rotating first when the file has reached its maximum.
// 0 written, -1 dropped (no file could be opened). When the backups cannot be
// shifted the live file is kept (not truncated), the failure is reported on
// standard error and in the file, and rotation is tried again after another
// max_bytes.
int QxCyclicLogWrite(QxCyclicLog* log, const char* line, size_t length);

void QxCyclicLogClose(QxCyclicLog* log);
