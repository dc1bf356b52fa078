// QxError: the topic logger of every user-mode program.
//
// A call names topics (a list split at blanks and commas), a rarity (0 the
// most important, 5 the most frequent) and an error code; the table of
// configured topics decides whether the line is written. A written line gets
// a prefix chosen by the option words, the text, ": " and the error text when
// the code gives one, and a newline, and goes to the debugger (when on), then
// to the size-capped log, else the plain log file, else standard error.
//
// Configuration (QxInit, QxSetTopic, options, log files) is not locked: set it
// on one thread at start-up, before other threads log. Any thread may log.
//
// Error codes of the print calls: 0 none; -1 (and any other negative value)
// the thread's last OS error; -2 the last Winsock error; a positive value is
// the code itself. Logging never changes the caller's last error.
//
// The web control's build (QUILLAN_BUILD_CONTROL) differs in its environment
// variables only: a topic variable takes a number 0 to 5 (above 5 is 5, set as
// QxSetTopicInfo does) and always adds a new table entry; there are no level
// or rarity words and no message ids (no "mid" option, message ids ignored).
#pragma once

#include <cstdarg>
#include <cstddef>

// Levels; a higher level is more verbose. QxPrint writes at INFO.
enum {
  QX_LEVEL_NONE = 0,
  QX_LEVEL_ERR = 1,
  QX_LEVEL_WRN = 2,
  QX_LEVEL_NOTICE = 3,
  QX_LEVEL_INFO = 4,
};

// Rarities: 0 the most important line of its level, 5 the most frequent.
enum {
  QX_RARE = 0,
  QX_COMMON = 5,
};

// Option bits (words of QXERROR_DBG_OPT and QxParseDbgOpt).
enum {
  QX_OPT_TIME = 0x2,         // "[day Mon hh:mm:ss]"
  QX_OPT_TID = 0x4,          // thread id in the bracket group
  QX_OPT_PID = 0x8,          // process id in the bracket group
  QX_OPT_HOST = 0x10,        // "@" and the host name
  QX_OPT_PROG = 0x20,        // application name in the bracket group
  QX_OPT_LOG2STDERR = 0x40,  // lines written to a log file also go to stderr
  QX_OPT_STDERR2LOG = 0x80,  // kept, consulted by nothing
  QX_OPT_TOPIC = 0x100,      // "[topics]"
  QX_OPT_MUTE = 0x200,       // filtered calls write nothing
  QX_OPT_MSDEV = 0x800,      // QxInit turns on debugger output under a debugger
  QX_OPT_MID = 0x1000,       // "[MID=id]" when the call gives a message id
};

// The strongest (level, rarity) ever configured; it only rises. Call sites
// test QxMaxLevel >= QX_LEVEL_INFO before they build QxPrint's arguments.
extern int QxMaxLevel;
extern int QxMaxRarity;
// Set when a topic is configured and output is not muted.
extern int QxTopicsActive;
// Library trace switch: raw trace lines are written by their call sites when
// it is set or the ALL level is at least INFO (QxLibTraceEnabled).
extern int QxLibDebug;

// The log call of every module: a QxPrint whose arguments are built only when
// some topic is configured at INFO, so a line on a hot path costs one test
// when logging is off. QX_LOG("topic", rarity, err, "%s: ...", __func__, ...).
#define QX_LOG(topics, rarity, err, ...)                                \
  do {                                                                  \
    if (QxMaxLevel >= QX_LEVEL_INFO) QxPrint(topics, rarity, err, __VA_ARGS__); \
  } while (0)

// Start-up: clears the topic table, applies the environment (QxParseEnv),
// then turns debugger output on when the msdev option is set and a debugger
// is present.
void QxInit(char** envp);
// At exit (registered at start-up): frees the topics, closes the log files.
void QxShutdown();

// QxSetDbgOpt sets bits in the global option word; QxClearDbgOpt clears them
// in the global word and in both line-kind words (print and error lines).
void QxSetDbgOpt(int mask);
void QxClearDbgOpt(int mask);
// The options of a print line (QxPrint, QxPrintRaw, ...) and of an error line
// (QxReportError): the global word OR the word of the kind.
int QxPrintOptions();
int QxErrorOptions();

// Topic table (100 entries). "ALL" sets the default used when no topic of a
// call is configured. A full table reports "Too Many Topics In Use" and
// changes nothing.
void QxSetTopic(const char* topic, int level, int rarity);
void QxSetTopicInfo(const char* topic, int rarity);  // level INFO
// Frees every entry; ALL goes back to (NOTICE, 5), unset. QxMaxLevel stays.
void QxResetTopics();

// Whether a line of (level, rarity) passes a setting of (set_level, set_rarity).
bool QxLevelPasses(int level, int rarity, int set_level, int set_rarity);
// Whether a line of (level, topics, rarity) is written; false when muted.
bool QxLevelEnabled(int level, const char* topics, int rarity);
// The same with the caller's delimiters; false also when no topic matched.
bool QxTopicEnabled(int level, const char* topics, int rarity, const char* delimiters);
// The ALL default alone; false when muted or when ALL was never set.
bool QxAllEnabled(int level, int rarity);
// Whether library trace lines should be written: QxLibDebug, or ALL >= INFO.
bool QxLibTraceEnabled();

// The print calls. Each returns the length of the line written, 0 when the
// filter left it out.
int QxPrint(const char* topics, int rarity, int err, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int QxPrintMid(const char* message_id, const char* topics, int rarity, int err,
               const char* format, ...) __attribute__((format(printf, 5, 6)));
int QxVPrint(int level, const char* message_id, const char* topics, int rarity, int err,
             int newline, int no_prefix, const char* format, va_list args)
    __attribute__((format(printf, 8, 0)));
// At most the first 400 bytes as "%02x ", 20 bytes to an INFO line.
void QxHexDump(const char* topics, int rarity, const void* bytes, int length);
// The error line: written unless ALL is below ERR (muting does not stop it);
// then, when exit_code is not 0, the process exits with it.
int QxReportError(int exit_code, int err, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The unfiltered trace line of library code (pass 0 as `ignored`).
int QxPrintRaw(int ignored, int err, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Plain log file. QxSetLogEx: the same path changes nothing; the previous
// path switches back to its still-open file; another path is opened for
// appending (the file before the current one is closed); an empty or null
// path stops file output. The previous path goes to prev_path when given.
// 1 done, 0 failed (a failed open leaves no current file: lines go to the
// next sink, and the old current file becomes the previous one).
int QxSetLog(const char* path);
int QxSetLogEx(const char* path, char* prev_path, size_t prev_path_size);

// Size-capped log with count - 1 numbered backups (".0" the newest); it
// becomes the sink in place of the plain log. 0, or -1 when the file cannot
// be opened or count is 1000 or more.
int QxSetCyclicLog(const char* path, long max_bytes);
int QxSetCyclicLogEx(const char* path, long max_bytes, int count);

// Environment: QXERROR_DBG_OPT first, then every QXERROR_* entry.
void QxParseEnv(char** envp);
// One "NAME=value" entry: 0 applied, -1 not for the logger.
int QxParseEnvVar(const char* entry);
// An option list: words split at blanks and commas, "-word" clears,
// "logsize=N" and "lognum=N" set the size-capped log of QXERROR_<app>_LOGPATH.
void QxParseDbgOpt(const char* text);
// The help text, to standard error.
void QxPrintHelp();

// Standard-error lock: lines written to stderr are written between the
// hooks. QxInstallStderrLock (run at start-up) installs hooks over one
// unnamed MtMutex: 0, or -1 when it could not be made.
typedef void (*QxStderrHook)();
int QxInstallStderrLock();
void QxRemoveStderrLock();
void QxSetStderrHooks(QxStderrHook lock, QxStderrHook unlock);
void QxClearStderrHooks();
