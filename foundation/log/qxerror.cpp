/*
 * Filters diagnostic lines by level, rarity and topic, builds each in a fixed buffer and sends it
 * to a log file or standard error, and also to an attached debugger when that is enabled. The
 * filtered calls check the limits first, then write_line adds prefix, body and error text, and
 * emit picks the sinks. The global state g joins the two halves: the environment parser and the
 * setters fill it, the print calls read it. Topics and file pointers change without a lock, so
 * configure before other threads print.
 */
#include "foundation/log/qxerror.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "foundation/log/qxcyclic.h"
#include "foundation/log/qxinternal.h"
#include "foundation/os/mt.h"
#include "platform/base/text.h"
#include "platform/debug/debug.h"
#include "platform/error/error.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"

// The highest level and rarity pair that set_topic has stored so far. QxResetTopics does not lower
// it, so it is an upper bound and not the current limit.
int QxMaxLevel = QX_LEVEL_NOTICE;
int QxMaxRarity = QX_COMMON;
// Set when a topic is stored, or found after reading the environment, while mute is off. Muting
// later does not clear it; the filter tests mute itself.
int QxTopicsActive = 0;
int QxLibDebug = 0;

namespace {

constexpr int kMaxTopics = 100;
constexpr size_t kLineSize = 16384;
constexpr size_t kErrorTextMax = 256;
// Room for a log path with its NUL. A path is kept whole up to the host's
// path limit (4095 characters) and a longer one is refused: a cut path would
// name a different file.
constexpr size_t kPathSize = 4096;
constexpr const char* kDelimiters = " ,";
// Longest topic list the filter reads, and longest option list.
constexpr size_t kTopicListMax = 499;
constexpr size_t kOptionListMax = 199;
// An error text is appended only when at least this much of the line's
// buffer is left after the body.
constexpr size_t kErrorTextRoom = 256;

#if defined(QUILLAN_BUILD_CONTROL)
constexpr int kPrintDefaults = QX_OPT_TIME | QX_OPT_TID | QX_OPT_PID | QX_OPT_HOST | QX_OPT_PROG;
#else
constexpr int kPrintDefaults =
    QX_OPT_TIME | QX_OPT_TID | QX_OPT_PID | QX_OPT_HOST | QX_OPT_PROG | QX_OPT_MID;
#endif

// The name is a heap copy owned by the table and released by free_topics.
struct Topic {
  char* name;
  int level;
  int rarity;
};

// Everything is constant-initialised, so static initialisers of other files
// may log before this file's own initialisers have run, and exit-time code
// after QxShutdown.
struct State {
  Topic topics[kMaxTopics];
  int ntopics;
  int all_level;
  int all_rarity;
  // True once "ALL" has been set explicitly. The normal filter falls back to all_level either way,
  // but QxAllEnabled demands this flag.
  bool all_set;
  // Options for both kinds of line. They are combined with print_opts for ordinary lines and with
  // error_opts for QxReportError, so setting a bit here reaches both.
  int global_opts;
  int print_opts;
  int error_opts;
  // When this is not zero, a LOGPATH entry opens a size-capped log instead of a plain one.
  long logsize;
  int lognum;
  char cur_path[kPathSize];
  char prev_path[kPathSize];
  // The plain log in use and the one before it, both kept open so that going back is a swap. Each
  // belongs with the path of the same prefix, and an empty path means no file.
  FILE* cur;
  FILE* prev;
  QxCyclicLog* cyclic;
  bool debugger;
  QxStderrHook lock_hook;
  QxStderrHook unlock_hook;
  MtMutex* stderr_mutex;
};

constinit State g = {
    .topics = {},
    .ntopics = 0,
    .all_level = QX_LEVEL_NOTICE,
    .all_rarity = QX_COMMON,
    .all_set = false,
    .global_opts = 0,
    .print_opts = kPrintDefaults,
    .error_opts = QX_OPT_STDERR2LOG,
    .logsize = 0,
    .lognum = 0,
    .cur_path = {},
    .prev_path = {},
    .cur = nullptr,
    .prev = nullptr,
    .cyclic = nullptr,
    .debugger = false,
    .lock_hook = nullptr,
    .unlock_hook = nullptr,
    .stderr_mutex = nullptr,
};

// ---- the filter ----------------------------------------------------------

// Calls fn for each non-empty token of the first `max` characters of `text`
// between the delimiters.
template <class Fn>
void for_each_token(const char* text, size_t max, std::string_view delimiters, Fn fn) {
  if (!text) return;
  // The length is bounded, so text past `max` is ignored and a token crossing that point is cut.
  // With " ,a,,b" the callback gets "a" and then "b".
  std::string_view rest(text, strnlen(text, max));
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(delimiters);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(delimiters);
    fn(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
}

// Decides whether a line passes. If several listed topics are in the table, the most permissive
// pair wins: for "net,db" with net at level 4 rarity 2 and db at level 4 rarity 5, the limit is 4
// and 5. With need_match an unknown topic fails instead of falling back to the ALL limits.
bool enabled(int level, const char* topics, int rarity, const char* delimiters, bool ignore_mute,
             bool need_match) {
  if (!ignore_mute && (g.global_opts & QX_OPT_MUTE)) return false;
  bool matched = false;
  int best_level = 0, best_rarity = 0;
  std::string_view delims = delimiters ? delimiters : kDelimiters;
  for_each_token(topics, kTopicListMax, delims, [&](std::string_view token) {
    for (int i = 0; i < g.ntopics; i++) {
      const Topic& t = g.topics[i];
      if (token != t.name) continue;
      matched = true;
      if (best_level < t.level || (best_level == t.level && best_rarity <= t.rarity)) {
        best_level = t.level;
        best_rarity = t.rarity;
      }
    }
  });
  // A matching topic decides alone, even when it is stricter than the ALL limits.
  if (matched) return QxLevelPasses(level, rarity, best_level, best_rarity);
  if (need_match) return false;
  return QxLevelPasses(level, rarity, g.all_level, g.all_rarity);
}

void free_topics() {
  for (int i = 0; i < g.ntopics; i++) {
    std::free(g.topics[i].name);
    g.topics[i].name = nullptr;
  }
  g.ntopics = 0;
}

// Sets or adds a topic; `append` adds an entry even when the name is present
// (the web control's environment variables).
void set_topic(const char* topic, int level, int rarity, bool append) {
  if (!topic) return;
  if (g.ntopics >= kMaxTopics) {
    QxReportError(0, -1, "Too Many Topics In Use");
    return;
  }
  if (std::strcmp(topic, "ALL") == 0) {
    g.all_level = level;
    g.all_rarity = rarity;
    g.all_set = true;
  } else {
    Topic* entry = nullptr;
    if (!append) {
      for (int i = 0; i < g.ntopics && !entry; i++)
        if (std::strcmp(g.topics[i].name, topic) == 0) entry = &g.topics[i];
    }
    if (!entry) {
      // The caller's string may be temporary, as in QxParseEnvVar, so the table keeps its own
      // copy. The count grows only after the copy has succeeded, leaving no entry without a name.
      char* name = strdup(topic);
      if (!name) return;
      entry = &g.topics[g.ntopics++];
      entry->name = name;
    }
    entry->level = level;
    entry->rarity = rarity;
  }
  // Level and rarity are compared as a pair: a higher level replaces the stored rarity even when
  // the new rarity is lower.
  if (QxMaxLevel < level || (QxMaxLevel == level && QxMaxRarity <= rarity)) {
    QxMaxLevel = level;
    QxMaxRarity = rarity;
  }
  if (!(g.global_opts & QX_OPT_MUTE)) QxTopicsActive = 1;
}

// ---- building a line -----------------------------------------------------

// A line under construction. One byte stays free for the newline, so that a
// long line still ends its line.
struct Line {
  // The text may reach 16382 characters; the newline then takes index 16382 and the NUL index
  // 16383, the last byte. `len` does not count the NUL.
  char buf[kLineSize];
  size_t len = 0;

  size_t room() const { return kLineSize - 2 - len; }  // newline and NUL kept free

  void add(std::string_view s) {
    size_t n = s.size() < room() ? s.size() : room();
    std::memcpy(buf + len, s.data(), n);
    len += n;
    buf[len] = '\0';
  }
  void addf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    addv(format, ap);
    va_end(ap);
  }
  // Returns false when the text was cut.
  bool addv(const char* format, va_list ap) __attribute__((format(printf, 2, 0))) {
    // With room for 10 characters, space is 11. A text of 10 returns 10 and fits; one of 11
    // returns 11, is stored as its first 10 and is reported as cut.
    size_t space = room() + 1;  // vsnprintf counts the NUL
    int n = std::vsnprintf(buf + len, space, format, ap);
    if (n < 0) {
      // After a formatting error the buffer may hold part of the text, so the line is ended again
      // where it stood before.
      buf[len] = '\0';
      return false;
    }
    if (static_cast<size_t>(n) >= space) {
      len += space - 1;
      return false;
    }
    len += n;
    return true;
  }
  void newline() {
    buf[len++] = '\n';
    buf[len] = '\0';
  }
};

const char* host_name() {
  static const struct Host {
    // The name is fetched once, on first use, and kept for the life of the process. The buffer
    // starts zeroed and gethostname gets one byte less, so a NUL remains even if the name is
    // truncated.
    char name[1025] = {};
    bool ok = false;
    Host() { ok = gethostname(name, sizeof name - 1) == 0; }
  } host;
  return host.ok ? host.name : "";
}

void add_prefix(Line& line, int opts, const char* topics, const char* message_id) {
  // With process, thread, host and time options a prefix looks like "[ 1234 5678]@box[7 Mar
  // 9:05:03] ". The program option alone gives just "[]".
  if (opts & (QX_OPT_PROG | QX_OPT_PID | QX_OPT_TID)) {
    line.add("[");
    // The application name of the facility is never set in this system.
    if (opts & QX_OPT_PID) line.addf(" %d", static_cast<int>(getpid()));
    if (opts & QX_OPT_TID) line.addf(" %d", static_cast<int>(plat::current_thread_id()));
    line.add("]");
  }
  if (opts & QX_OPT_HOST) {
    line.add("@");
    line.add(host_name());
  }
  if (opts & QX_OPT_TIME) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = std::time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm))
      line.addf("[%d %s %2d:%02d:%02d]", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_hour, tm.tm_min,
                tm.tm_sec);
    else
      line.add(" ");
  }
  if (opts & QX_OPT_TOPIC) line.addf("[%s]", topics ? topics : "");
#if !defined(QUILLAN_BUILD_CONTROL)
  if ((opts & QX_OPT_MID) && message_id) line.addf("[MID=%s]", message_id);
#else
  (void)message_id;
#endif
  line.add(" ");
}

// Sends a finished line to the sinks.
void emit(const Line& line, int opts) {
  if (g.debugger) plat::output_debug_string(line.buf);
  // The size-capped log takes precedence over the plain one, and standard error is the fallback
  // when neither is set. The debugger copy is made in addition to these.
  if (g.cyclic) {
    QxCyclicLogWrite(g.cyclic, line.buf, line.len);
  } else if (g.cur) {
    std::fwrite(line.buf, 1, line.len, g.cur);
    std::fflush(g.cur);
  } else {
    QxWriteStderr(line.buf, line.len);
    // Returning here keeps the line from going to standard error a second time through the option
    // below.
    return;
  }
  if (opts & QX_OPT_LOG2STDERR) QxWriteStderr(line.buf, line.len);
}

// Keeps the caller's last error and errno across a print call, and resolves
// the call's error code against the values they had on entry.
class SavedErrors {
 public:
  // Must be the first object in a print call: filtering, formatting and file output can all change
  // both values, and the caller may still want to read them.
  SavedErrors() : last_(plat::last_error()), errno_(errno) {}
  ~SavedErrors() {
    plat::set_last_error(last_);
    errno = errno_;
  }
  // With err 5 the text for 5 is printed. With err -1 and a last error of 10061 on entry, the line
  // ends in ": Connection refused". Zero adds nothing.
  unsigned resolve(int err) const {
    if (err == 0) return 0;
    if (err > 0) return static_cast<unsigned>(err);
    // -1, -2 (Winsock keeps its last error in the same per-thread place) and
    // any other negative value.
    return last_;
  }

 private:
  plat::DWORD last_;
  int errno_;
};

// Shared by the filtered, raw and error calls; it applies no filter itself. The result is the
// length of the finished line, with prefix, error text and newline. With no options set the prefix
// is left out entirely.
int write_line(const SavedErrors& saved, int opts, const char* message_id, const char* topics,
               int err, bool newline, bool prefix, const char* format, va_list ap) {
  Line line;
  if (opts != 0 && prefix) add_prefix(line, opts, topics, message_id);
  bool whole = line.addv(format ? format : "", ap);
  // A cut body gets no error text. At the limit len is 16128, which leaves room for 254
  // characters; ": " and a full 256-character text need 258, so add() drops the last four.
  if (whole && kLineSize - line.len >= kErrorTextRoom) {
    unsigned code = saved.resolve(err);
    if (code != 0) {
      line.add(": ");
      line.add(QxErrorText(code));
    }
  }
  if (newline) line.newline();
  emit(line, opts);
  return static_cast<int>(line.len);
}

// Returns 0 for an unknown word, which QxParseDbgOpt then ignores.
int option_bit(std::string_view word) {
  struct Word {
    const char* name;
    int bit;
  };
  static constexpr Word kWords[] = {
      {"time", QX_OPT_TIME},           {"tid", QX_OPT_TID},
      {"pid", QX_OPT_PID},             {"host", QX_OPT_HOST},
      {"prog", QX_OPT_PROG},           {"log2stderr", QX_OPT_LOG2STDERR},
      {"stderr2log", QX_OPT_STDERR2LOG}, {"topic", QX_OPT_TOPIC},
      {"mute", QX_OPT_MUTE},           {"msdev", QX_OPT_MSDEV},
#if !defined(QUILLAN_BUILD_CONTROL)
      {"mid", QX_OPT_MID},
#endif
  };
  for (const Word& w : kWords)
    if (plat::text::iequals(word, w.name))
      return w.bit;
  return 0;
}

#if !defined(QUILLAN_BUILD_CONTROL)
// "NAME=level" or "NAME=level_rarity" with level and rarity words.
void apply_level_words(const char* topic, std::string_view value) {
  // "INFO_2" gives INFO with rarity 2, and "_3" keeps the current ALL level with rarity 3. A level
  // without a rarity takes the ALL rarity if it equals the ALL level, otherwise QX_COMMON, as do
  // rarity words not recognised below.
  size_t us = value.find('_');
  std::string_view level_text = value.substr(0, us);
  bool has_rarity = us != std::string_view::npos;
  std::string_view rarity_text = has_rarity ? value.substr(us + 1) : std::string_view();
  int level;
  if (level_text.empty()) level = g.all_level;
  else if (level_text == "NONE") level = QX_LEVEL_NONE;
  else if (level_text == "ERR") level = QX_LEVEL_ERR;
  else if (level_text == "WRN") level = QX_LEVEL_WRN;
  else if (level_text == "NOTICE") level = QX_LEVEL_NOTICE;
  else if (level_text == "INFO") level = QX_LEVEL_INFO;
  else {
    // A bare number is a rarity at INFO; a rarity suffix is then ignored.
    QxSetTopicInfo(topic, std::atoi(std::string(level_text).c_str()));
    return;
  }
  int rarity;
  if (rarity_text.empty()) rarity = level == g.all_level ? g.all_rarity : QX_COMMON;
  else if (rarity_text == "RARE" || rarity_text == "0") rarity = 0;
  else if (rarity_text.size() == 1 && rarity_text[0] >= '1' && rarity_text[0] <= '4')
    rarity = rarity_text[0] - '0';
  else rarity = QX_COMMON;
  QxSetTopic(topic, level, rarity);
}
#endif

void remove_stderr_lock_at_exit() { QxRemoveStderrLock(); }

// Start-up: the standard-error lock, and the shutdown at exit.
[[maybe_unused]] const int g_startup = [] {
  QxInstallStderrLock();
  // Exit handlers run in reverse order of registration, so QxShutdown runs first and the lock goes
  // after it. Anything the shutdown prints can still take the lock.
  std::atexit(remove_stderr_lock_at_exit);
  std::atexit(QxShutdown);
  return 0;
}();

// Hooks take no argument, so the mutex is reached through g and must exist for as long as these
// two are installed.
void stderr_lock() { MtMutexLock(g.stderr_mutex); }
void stderr_unlock() { MtMutexUnlock(g.stderr_mutex); }

}  // namespace

// ---- shared helpers ------------------------------------------------------

void QxWriteStderr(const char* text, size_t length) {
  // Both hooks are read once before the write, so a change made during it does not pair a new
  // unlock with an old lock. The flush comes before the unlock to keep the bytes inside the locked
  // section.
  QxStderrHook lock = g.lock_hook, unlock = g.unlock_hook;
  if (lock) lock();
  std::fwrite(text, 1, length, stderr);
  std::fflush(stderr);
  if (unlock) unlock();
}

std::string QxErrorText(unsigned code) {
  char buf[64];
  // Codes above 10000 are looked up in the table here, the rest through the platform layer. An
  // unknown code is printed as signed: 4294967295 gives "Unknown Winsock error (-1)".
  if (code > 10000) {
    struct Text {
      unsigned code;
      const char* text;
    };
    static constexpr Text kWinsock[] = {
        {10035, "Operation would block"},   {10048, "Address already in use"},
        {10061, "Connection refused"},      {10054, "Connection Reset by peer"},
        {10093, "Winsock not initialised"}, {10060, "Connection timed out"},
        {10004, "Interrupted system call"}, {10009, "Bad file number"},
        {10014, "Bad address"},             {10022, "Invalid Argument"},
        {10057, "Socket is not connected"}, {10055, "No buffer space available"},
        {10053, "Software caused connection abort"},
    };
    for (const Text& t : kWinsock)
      if (t.code == code) return t.text;
    std::snprintf(buf, sizeof buf, "Unknown Winsock error (%d)", static_cast<int>(code));
    return buf;
  }
  std::string text = plat::format_message(code);
  if (text.empty()) {
    std::snprintf(buf, sizeof buf, "Unknown error(%d)", static_cast<int>(code));
    return buf;
  }
  // Drops the last two characters, where Windows message texts carry their line break, so the text
  // can stand inside a line. A text shorter than two becomes empty instead of wrapping the size
  // round.
  text.resize(text.size() >= 2 ? text.size() - 2 : 0);
  if (text.size() > kErrorTextMax) text.resize(kErrorTextMax);
  return text;
}

// ---- configuration -------------------------------------------------------

void QxInit(char** envp) {
  // Only the topic table is emptied; ALL limits and options from earlier calls stay. The debugger
  // test comes after parsing because the environment may be what sets its option.
  free_topics();
  QxTopicsActive = 0;
  QxParseEnv(envp);
  if ((g.global_opts & QX_OPT_MSDEV) && plat::is_debugger_present()) g.debugger = true;
}

// May run more than once: each pointer is cleared, so a second call finds nothing to close and
// later lines go to standard error.
void QxShutdown() {
  if (g.ntopics) QxResetTopics();
  if (g.cur) std::fclose(g.cur);
  if (g.prev) std::fclose(g.prev);
  g.cur = g.prev = nullptr;
  g.cur_path[0] = g.prev_path[0] = '\0';
  if (g.cyclic) {
    QxCyclicLog* log = g.cyclic;
    // Detached before it is closed, so that emit no longer finds it in g.
    g.cyclic = nullptr;
    QxCyclicLogClose(log);
  }
}

void QxSetDbgOpt(int mask) { g.global_opts |= mask; }

void QxClearDbgOpt(int mask) {
  // Cleared in all three masks, because a default such as the time stamp lives in print_opts and
  // would otherwise survive "-time".
  g.global_opts &= ~mask;
  g.print_opts &= ~mask;
  g.error_opts &= ~mask;
}

int QxPrintOptions() { return g.global_opts | g.print_opts; }
int QxErrorOptions() { return g.global_opts | g.error_opts; }

void QxSetTopic(const char* topic, int level, int rarity) { set_topic(topic, level, rarity, false); }

void QxSetTopicInfo(const char* topic, int rarity) { QxSetTopic(topic, QX_LEVEL_INFO, rarity); }

void QxResetTopics() {
  free_topics();
  QxTopicsActive = 0;
  g.all_level = QX_LEVEL_NOTICE;
  g.all_rarity = QX_COMMON;
  g.all_set = false;
}

bool QxLevelPasses(int level, int rarity, int set_level, int set_rarity) {
  // With a limit of level 3 and rarity 2, level 2 passes at any rarity, level 3 passes at rarity 2
  // and fails at rarity 3. Lower numbers are thus more important in both values.
  return level < set_level || (level == set_level && rarity <= set_rarity);
}

bool QxLevelEnabled(int level, const char* topics, int rarity) {
  return enabled(level, topics, rarity, kDelimiters, false, false);
}

bool QxTopicEnabled(int level, const char* topics, int rarity, const char* delimiters) {
  // The last argument demands a match, so a topic that was never set is off here even when the ALL
  // limits would let it through.
  return enabled(level, topics, rarity, delimiters, false, true);
}

bool QxAllEnabled(int level, int rarity) {
  if ((g.global_opts & QX_OPT_MUTE) || !g.all_set) return false;
  return QxLevelPasses(level, rarity, g.all_level, g.all_rarity);
}

bool QxLibTraceEnabled() { return QxLibDebug || g.all_level >= QX_LEVEL_INFO; }

// ---- printing ------------------------------------------------------------

int QxVPrint(int level, const char* message_id, const char* topics, int rarity, int err,
             int newline, int no_prefix, const char* format, va_list args) {
  SavedErrors saved;
  // A filtered line returns 0 before anything is formatted; otherwise the result is the line's
  // length.
  if (!QxLevelEnabled(level, topics, rarity)) return 0;
  return write_line(saved, QxPrintOptions(), message_id, topics, err, newline != 0, !no_prefix,
                    format, args);
}

int QxPrint(const char* topics, int rarity, int err, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = QxVPrint(QX_LEVEL_INFO, nullptr, topics, rarity, err, 1, 0, format, ap);
  va_end(ap);
  return n;
}

int QxPrintMid(const char* message_id, const char* topics, int rarity, int err,
               const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = QxVPrint(QX_LEVEL_INFO, message_id, topics, rarity, err, 1, 0, format, ap);
  va_end(ap);
  return n;
}

void QxHexDump(const char* topics, int rarity, const void* bytes, int length) {
  if (length <= 0 || !bytes) return;
  // Tested before the loop to save formatting rows that would be dropped; QxPrintMid tests again
  // for each row.
  if (!QxLevelEnabled(QX_LEVEL_INFO, topics, rarity)) return;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  int n = length < 400 ? length : 400;
  // One row: 20 bytes of three characters each plus the NUL. A dump of 45 bytes prints rows of 20,
  // 20 and 5, and anything after the first 400 bytes is left out.
  char text[20 * 3 + 1];
  size_t len = 0;
  for (int i = 0; i < n; i++) {
    len += std::snprintf(text + len, sizeof text - len, "%02x ", p[i]);
    if ((i + 1) % 20 == 0) {
      QxPrintMid(nullptr, topics, rarity, 0, "%s", text);
      len = 0;
      text[0] = '\0';
    }
  }
  if (len) QxPrintMid(nullptr, topics, rarity, 0, "%s", text);
}

int QxReportError(int exit_code, int err, const char* format, ...) {
  int n = 0;
  {
    // The inner block restores the caller's error values before the process may end. Mute does not
    // silence this call, but the ALL limits can; a non-zero exit_code ends the process even when
    // nothing was printed.
    SavedErrors saved;
    if (enabled(QX_LEVEL_ERR, "", QX_COMMON, kDelimiters, true, false)) {
      // Pushes out pending ordinary output first, so that it appears before the error when both go
      // to the same terminal.
      std::fflush(stdout);
      va_list ap;
      va_start(ap, format);
      n = write_line(saved, QxErrorOptions(), nullptr, "", err, true, true, format, ap);
      va_end(ap);
    }
  }
  // ExitProcess keeps all 32 bits of the code for a parent of ours.
  if (exit_code != 0) plat::exit_process(static_cast<plat::UINT>(exit_code));
  return n;
}

int QxPrintRaw(int, int err, const char* format, ...) {
  // There is no filter here: the line is written even when muted, and the first argument is not
  // used.
  SavedErrors saved;
  va_list ap;
  va_start(ap, format);
  int n = write_line(saved, QxPrintOptions(), nullptr, "", err, true, true, format, ap);
  va_end(ap);
  return n;
}

// ---- log files -----------------------------------------------------------

int QxSetLog(const char* path) { return QxSetLogEx(path, nullptr, 0); }

int QxSetLogEx(const char* path, char* prev_path, size_t prev_path_size) {
  // The current path is what becomes the previous one, so the buffer must hold it with its NUL: a
  // path of 10 characters needs 11 bytes. The test comes first, so a refusal leaves both files as
  // they were.
  if (prev_path && std::strlen(g.cur_path) >= prev_path_size) {
    if (QxLibTraceEnabled()) QxPrintRaw(0, 0, "QxSetLogEx: PrevLogFileSize is too small.");
    return 0;
  }
  bool empty = !path || !*path;
  // An empty or missing path while file output is already stopped changes
  // nothing either: the previous file stays open.
  if (std::strcmp(empty ? "" : path, g.cur_path) == 0) return 1;
  // Going back to the previous file swaps the two pairs without opening or closing anything, so a
  // program can alternate between two logs cheaply.
  if (!empty && std::strcmp(path, g.prev_path) == 0) {
    FILE* f = g.cur;
    g.cur = g.prev;
    g.prev = f;
    char tmp[kPathSize];
    std::memcpy(tmp, g.cur_path, kPathSize);
    std::memcpy(g.cur_path, g.prev_path, kPathSize);
    std::memcpy(g.prev_path, tmp, kPathSize);
  } else {
    // Refused rather than cut, like a path the host cannot open.
    if (!empty && std::strlen(path) >= kPathSize) {
      // The report below passes -1, which prints the last error, so that has to be set first.
      plat::set_last_error(plat::ERROR_FILENAME_EXCED_RANGE);
      QxReportError(0, -1, "Can opening QxError log file %s", path);
      return 0;
    }
    if (g.prev && std::fclose(g.prev) != 0)
      QxReportError(0, -1, "Error in closing QxError prev log file");
    // The current file becomes the previous one, with its path, whatever
    // follows: the paths always name the files they stand beside.
    g.prev = g.cur;
    std::memcpy(g.prev_path, g.cur_path, kPathSize);
    // From here until a new file is open, lines go to the size-capped log if there is one, else to
    // standard error. If the open fails, the old file remains as the previous one, and asking for
    // its path again brings it back.
    g.cur = nullptr;
    g.cur_path[0] = '\0';
    if (!empty) {
      FILE* f = std::fopen(path, "ae");
      if (!f) {
        plat::set_last_error_from_errno(errno);
        QxReportError(0, -1, "Can opening QxError log file %s", path);
        return 0;
      }
      g.cur = f;
      std::snprintf(g.cur_path, kPathSize, "%s", path);
    }
  }
  if (prev_path) std::snprintf(prev_path, prev_path_size, "%s", g.prev_path);
  return 1;
}

int QxSetCyclicLog(const char* path, long max_bytes) { return QxSetCyclicLogEx(path, max_bytes, 1); }

int QxSetCyclicLogEx(const char* path, long max_bytes, int count) {
  // These arguments are refused before the open, so a null log below means fopen failed and errno
  // holds its reason.
  if (count >= 1000 || !path) return -1;
  QxCyclicLog* log = QxCyclicLogOpen(path, max_bytes, count);
  if (!log) {
    plat::set_last_error_from_errno(errno);
    QxReportError(0, -1, "Can opening QxError log file %s", path);
    return -1;
  }
  // A second size-capped log replaces the first; the programs set it once,
  // at start-up.
  QxCyclicLog* old = g.cyclic;
  // The new log is in place before the old one is closed, so emit does not pick up a closed log.
  g.cyclic = log;
  if (old) QxCyclicLogClose(old);
  return 0;
}

// ---- environment ---------------------------------------------------------

void QxParseEnv(char** envp) {
  // Read ahead of the loop because logsize and lognum decide how a LOGPATH entry is opened,
  // wherever it stands in the environment. The loop then skips this variable.
  if (const char* opts = std::getenv("QXERROR_DBG_OPT")) QxParseDbgOpt(opts);
  if (envp) {
    for (char** e = envp; *e; e++)
      if (!plat::text::istarts_with(*e, "QXERROR_DBG_OPT=")) QxParseEnvVar(*e);
  }
  if (g.ntopics > 0 && !(g.global_opts & QX_OPT_MUTE)) QxTopicsActive = 1;
}

int QxParseEnvVar(const char* entry) {
  if (!entry || entry[0] != 'Q') return -1;
  std::string_view e(entry);
  if (plat::text::istarts_with(e, "QXERROR_DBG_OPT")) {
    // The name is 15 characters long, so index 15 is normally "=" and the value starts at 16.
    if (e.size() > 15 && e[15] == '_') return -1;  // names an application
    QxParseDbgOpt(e.size() > 16 ? entry + 16 : "");
    return 0;
  }
  // QXERROR_ with the (empty) application name and "_", or QXERROR_ALL_.
  if (!plat::text::istarts_with(e, "QXERROR__") && e.substr(0, 12) != "QXERROR_ALL_") return -1;
  // The whole entry is read, not a fixed-size copy of it: a LOGPATH value
  // cut short would open a different file.
  size_t second = e.find('_', e.find('_') + 1);
  // In "QXERROR__net=INFO_2" the second underscore is at 8 and "=" at 12, so the topic is the 3
  // characters from 9, "net", and the value is "INFO_2".
  size_t eq = e.find('=');
  if (eq == std::string_view::npos || eq < second) return -1;
  std::string topic(e.substr(second + 1, eq - second - 1));
  std::string_view value = e.substr(eq + 1);
  if (topic == "HELP") {
    QxPrintHelp();
    std::exit(0);
  }
  if (topic == "LOGPATH") {
    std::string path(value);
    if (g.logsize != 0)
      QxSetCyclicLogEx(path.c_str(), g.logsize, g.lognum != 0 ? g.lognum : 1);
    else
      QxSetLog(path.c_str());
    return 0;
  }
#if defined(QUILLAN_BUILD_CONTROL)
  // The value is a rarity at INFO, capped at 5, so "9" counts as 5. Entries are appended, so a
  // topic may appear twice; the filter then uses the more permissive one.
  int level = std::atoi(std::string(value).c_str());
  if (level > 5) level = 5;
  set_topic(topic.c_str(), QX_LEVEL_INFO, level, true);
#else
  apply_level_words(topic.c_str(), value);
#endif
  return 0;
}

void QxParseDbgOpt(const char* text) {
  // "-time,logsize=1000 mute" clears the time stamp, stores 1000 and turns mute on. Tokens are
  // never empty, so word[0] is valid. A leading "-" has no effect on logsize or lognum, and both
  // matter only to a LOGPATH handled afterwards.
  for_each_token(text, kOptionListMax, kDelimiters, [](std::string_view word) {
    bool clear = word[0] == '-';
    if (clear) word.remove_prefix(1);
    if (plat::text::istarts_with(word, "logsize=")) {
      g.logsize = std::atol(std::string(word.substr(8)).c_str());
    } else if (plat::text::istarts_with(word, "lognum=")) {
      g.lognum = std::atoi(std::string(word.substr(7)).c_str());
    } else if (int bit = option_bit(word)) {
      if (clear) QxClearDbgOpt(bit);
      else QxSetDbgOpt(bit);
    }
  });
}

void QxPrintHelp() {
  static const char* const kHelp[] = {
      "Error and QxError online help:\n",
      "Variable\t\tValue\t\tDescription\n",
      "--------\t\t-----\t\t-----------\n",
      "QXERROR_DBG_OPT\t\t\"opt1,opt2\"\tdebug options\n",
      "\t\t\ttime\t\tprint time\n",
      "\t\t\ttid\t\tprint thread ID\n",
      "\t\t\ttopic\t\tprint the topic string\n",
      "\t\t\tmute\t\tsuppress all QX printing\n",
      "\t\t\tlog2stderr\tif log is set, print qxerror also to stderr\n",
      "\t\t\tstderr2log\tprint error to stderr and to log (log must be set)\n",
      "\t\t\tlogsize=100\tsets size of cyclic log file\n",
      "\t\t\tlognum=5\tsets number of backup log files\n",
      "QXERROR_<app>_<topic>\t<level>\t\tprints messages of this level and lower\n",
      "QXERROR_<app>_ALL\t<level>\t\tset level for all topics in this application\n",
      "QXERROR_ALL_ALL\t\t<level>\t\tset level for all topics in all applications\n",
      "QXERROR_<app>_LOGPATH\t<file>\t\tset log file path. If logsize option is set a cyclic "
      "file is used.\n",
      "QXERROR_<app>_HELP\tvalue ignored\twhen app runs print this help and exit\n",
      "QXERROR_ALL_HELP\tvalue ignored\twhen all apps runs print this help and exit\n",
  };
  // Goes straight to standard error, past the filter and any log file, because QxParseEnvVar ends
  // the process right after it.
  for (const char* line : kHelp) std::fputs(line, stderr);
  std::fflush(stderr);
}

// ---- standard-error lock -------------------------------------------------

int QxInstallStderrLock() {
  // The global lock keeps two threads from each creating a mutex. A repeated call reuses the
  // existing one and puts the hooks back.
  if (MtGlobalLock() != 0) return -1;
  int result = 0;
  if (!g.stderr_mutex) {
    g.stderr_mutex = MtMutexCreate(nullptr);
    if (!g.stderr_mutex) result = -1;
  }
  // Installed only once the mutex exists, since stderr_lock uses it without a test.
  if (result == 0) QxSetStderrHooks(stderr_lock, stderr_unlock);
  MtGlobalUnlock();
  return result;
}

void QxRemoveStderrLock() {
  // The hooks go first, so that new writes stop using the mutex before it is destroyed. No other
  // thread may be inside QxWriteStderr, as it could still hold copies of them.
  QxClearStderrHooks();
  if (g.stderr_mutex) {
    MtMutex* m = g.stderr_mutex;
    g.stderr_mutex = nullptr;
    MtMutexDestroy(m);
  }
}

void QxSetStderrHooks(QxStderrHook lock, QxStderrHook unlock) {
  // Replaces both hooks, including the built-in lock. A null hook is skipped when writing, so pass
  // them as a pair.
  g.lock_hook = lock;
  g.unlock_hook = unlock;
}

void QxClearStderrHooks() {
  g.lock_hook = nullptr;
  g.unlock_hook = nullptr;
}
