// The logger in one process: filter, topic table, line format, error texts,
// log-file switching and the standard-error lock. Each case runs in its own
// process (one CTest test per case), so the logger starts fresh.
#include "foundation/log/qxerror.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "tests/foundation/log/qx_test_util.h"

namespace {

constexpr int kAllOptions = 0x1FFE;

// A logger writing bare lines to a log file in a fresh folder.
class QxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QxResetTopics();
    QxClearDbgOpt(kAllOptions);
    log_ = dir_.file("test.log");
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
  }
  void TearDown() override { QxShutdown(); }
  std::string log_text() { return qtest::read_file(log_); }

  qxtest::TempDir dir_;
  std::string log_;
};

// ---- filter ---------------------------------------------------------------

struct FilterCase {
  int level;
  const char* topics;
  int rarity;
  bool passes;
};

TEST_F(QxTest, FilterUsesTheStrongestMatchingEntryOrAll) {
  QxSetTopic("ALL", QX_LEVEL_INFO, 2);
  QxSetTopic("messaging", QX_LEVEL_INFO, 0);
  QxSetTopic("yxasync", QX_LEVEL_INFO, 4);
  QxSetTopic("quiet", QX_LEVEL_ERR, 5);
  const FilterCase cases[] = {
      {4, "messaging", 0, true},
      {4, "messaging", 1, false},  // its own entry holds, although ALL allows 2
      {4, "other", 2, true},       // ALL
      {4, "other", 3, false},
      {4, "messaging,yxasync", 4, true},  // the stronger of the two entries
      {4, " messaging  yxasync ", 5, false},
      {4, "", 2, true},
      {4, nullptr, 3, false},
      {3, "quiet", 0, false},  // ERR setting: NOTICE does not pass
      {1, "quiet", 5, true},
      {0, "quiet", 5, true},
      {4, "Messaging", 1, true},  // names are case-sensitive: ALL applies
  };
  for (const FilterCase& c : cases)
    EXPECT_EQ(QxLevelEnabled(c.level, c.topics, c.rarity), c.passes)
        << c.level << " " << (c.topics ? c.topics : "(null)") << " " << c.rarity;
}

// The filter reads the first 499 characters of a topic list, and an option
// list is read up to 199 characters.
TEST_F(QxTest, LongListsAreReadToTheirLimits) {
  QxSetTopicInfo("messaging", 0);
  for (size_t pad : {400u, 490u, 495u, 600u}) {
    std::string topics = std::string(pad, ',') + "messaging";
    EXPECT_EQ(QxLevelEnabled(4, topics.c_str(), 0), pad + 9 <= 499) << pad;
  }
  QxParseDbgOpt((std::string(190, ',') + "topic").c_str());
  EXPECT_TRUE(QxPrintOptions() & QX_OPT_TOPIC);
  QxClearDbgOpt(QX_OPT_TOPIC);
  QxParseDbgOpt((std::string(195, ' ') + "topic").c_str());  // read as "topi"
  EXPECT_FALSE(QxPrintOptions() & QX_OPT_TOPIC);
}

TEST_F(QxTest, TopicAndAllFilters) {
  QxSetTopic("K_mod", QX_LEVEL_INFO, 5);
  EXPECT_TRUE(QxTopicEnabled(4, "x|K_mod", 5, " |"));
  EXPECT_FALSE(QxTopicEnabled(4, "x,K_mod", 5, " |"));  // no token matched
  EXPECT_FALSE(QxAllEnabled(3, 5));                      // ALL never set
  QxSetTopic("ALL", QX_LEVEL_NOTICE, 5);
  EXPECT_TRUE(QxAllEnabled(3, 5));
  QxSetDbgOpt(QX_OPT_MUTE);
  EXPECT_FALSE(QxAllEnabled(3, 5));
  EXPECT_FALSE(QxLevelEnabled(0, "K_mod", 0));
}

TEST_F(QxTest, MaxLevelOnlyRises) {
  EXPECT_EQ(QxMaxLevel, 3);
  EXPECT_EQ(QxMaxRarity, 5);
  QxSetTopicInfo("a", 2);
  EXPECT_EQ(QxMaxLevel, 4);
  EXPECT_EQ(QxMaxRarity, 2);
  QxSetTopic("b", QX_LEVEL_ERR, 5);
  QxSetTopicInfo("c", 1);
  EXPECT_EQ(QxMaxRarity, 2);
  QxSetTopicInfo("d", 4);
  EXPECT_EQ(QxMaxRarity, 4);
  QxResetTopics();
  EXPECT_EQ(QxMaxLevel, 4);
  EXPECT_EQ(QxTopicsActive, 0);
  EXPECT_FALSE(QxLevelEnabled(4, "d", 0));
}

TEST_F(QxTest, FullTableChangesNothing) {
  for (int i = 0; i < 100; i++) QxSetTopicInfo(("t" + std::to_string(i)).c_str(), 0);
  plat::set_last_error(0);
  QxSetTopicInfo("t0", 5);  // present, yet refused
  QxSetTopic("ALL", QX_LEVEL_INFO, 5);
  EXPECT_FALSE(QxLevelEnabled(4, "t0", 5));
  EXPECT_FALSE(QxLevelEnabled(4, "zz", 5));
  EXPECT_EQ(log_text(), "Too Many Topics In Use\nToo Many Topics In Use\n");
}

// ---- line format ------------------------------------------------------------

// The print-line defaults: pid, tid, host, time and message id.
TEST(QxDefaults, PrintPrefix) {
  qxtest::TempDir dir;
  std::string log = dir.file("prefix.log");
  ASSERT_EQ(QxSetLog(log.c_str()), 1);
  QxSetTopicInfo("t", 5);
  QxPrintMid("M7", "t", 0, 0, "%s: hello %d", "fn", 5);
  QxReportError(0, 0, "plain");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::regex expected("\\[ " + std::to_string(getpid()) + " " + std::to_string(gettid()) +
                      "\\]@" + host +
                      "\\[[0-9]{1,2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                      "[ 12][0-9]:[0-5][0-9]:[0-5][0-9]\\]\\[MID=M7\\] fn: hello 5\n"
                      " plain\n");
  std::string text = qtest::read_file(log);
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  QxShutdown();
}

TEST_F(QxTest, ClearingAnOptionRemovesItFromEveryWord) {
  QxSetTopicInfo("t", 5);
  QxSetDbgOpt(QX_OPT_HOST | QX_OPT_TOPIC);
  QxParseDbgOpt("-host");
  QxPrint("t", 0, 0, "x");
  QxReportError(0, 0, "y");
  EXPECT_EQ(log_text(), "[t] x\n[] y\n");
}

struct ErrorCase {
  int err;
  plat::DWORD last_error;
  const char* suffix;
};

TEST_F(QxTest, ErrorTexts) {
  QxSetTopicInfo("t", 5);
  const ErrorCase cases[] = {
      {0, 5, ""},
      {5, 0, ": Access is denied."},
      {-1, 2, ": The system cannot find the file specified."},
      {-1, 0, ""},  // no last error, no error part
      {-7, 87, ": The parameter is incorrect."},
      {-2, 10054, ": Connection Reset by peer"},
      {10061, 0, ": Connection refused"},
      {10099, 0, ": Unknown Winsock error (10099)"},
      {4242, 0, ": Unknown error(4242)"},
  };
  for (const ErrorCase& c : cases) {
    std::filesystem::resize_file(log_, 0);
    plat::set_last_error(c.last_error);
    errno = 33;
    QxPrint("t", 0, c.err, "line");
    EXPECT_EQ(log_text(), std::string("line") + c.suffix + "\n") << c.err;
    EXPECT_EQ(plat::last_error(), c.last_error);  // logging keeps the caller's error
    EXPECT_EQ(errno, 33);
  }
}

// A line close to the buffer's size still ends with its newline, so the next
// line starts on a line of its own. The error text follows only when at least
// 256 bytes of the 16384-byte buffer are left after the body.
TEST_F(QxTest, LongLinesKeepTheirNewline) {
  QxSetTopicInfo("t", 5);
  for (size_t n : {100u, 16000u, 16128u, 16129u, 16200u, 16382u, 16383u, 40000u}) {
    std::filesystem::resize_file(log_, 0);
    std::string body(n, 'a');
    QxPrint("t", 0, 5, "%s", body.c_str());
    QxPrint("t", 0, 0, "next");
    std::string text = log_text();
    ASSERT_TRUE(text.ends_with("\nnext\n")) << n;
    std::string first = text.substr(0, text.size() - 5);
    EXPECT_LE(first.size(), 16383u) << n;
    if (n <= 16128) {
      EXPECT_EQ(first, body + ": Access is denied.\n") << n;
    } else if (n <= 16382) {
      EXPECT_EQ(first, body + "\n") << n;
    } else {
      EXPECT_EQ(first, std::string(16382, 'a') + "\n") << n;
    }
  }
}

int vprint(int newline, int no_prefix, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int vprint(int newline, int no_prefix, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = QxVPrint(0, nullptr, nullptr, 5, 0, newline, no_prefix, format, ap);
  va_end(ap);
  return n;
}

TEST_F(QxTest, GeneralFormWithoutPrefixOrNewline) {
  QxSetDbgOpt(QX_OPT_TOPIC);
  QxSetTopic("ALL", QX_LEVEL_NONE, 5);
  EXPECT_EQ(vprint(0, 0, "%s", "a"), 4);
  EXPECT_EQ(vprint(0, 1, "%s", "b"), 1);
  EXPECT_EQ(vprint(1, 1, "%s", "c"), 2);
  EXPECT_EQ(log_text(), "[] abc\n");
}

// ---- plain log switching ----------------------------------------------------

TEST_F(QxTest, BackToThePreviousPathReusesTheOpenFile) {
  QxSetTopicInfo("t", 5);
  std::string other = dir_.file("other.log");
  QxPrint("t", 0, 0, "first");
  ASSERT_EQ(QxSetLog(other.c_str()), 1);
  QxPrint("t", 0, 0, "second");
  // Renamed away, the previous file is still the one written to.
  std::string moved = dir_.file("moved.log");
  ASSERT_EQ(rename(log_.c_str(), moved.c_str()), 0);
  char prev[64];
  ASSERT_EQ(QxSetLogEx(log_.c_str(), prev, sizeof prev), 1);
  EXPECT_EQ(std::string(prev), other);
  QxPrint("t", 0, 0, "third");
  EXPECT_FALSE(std::filesystem::exists(log_));
  EXPECT_EQ(qtest::read_file(moved), "first\nthird\n");
  EXPECT_EQ(qtest::read_file(other), "second\n");
  EXPECT_EQ(QxSetLog(log_.c_str()), 1);  // the current path: nothing changes
}

TEST_F(QxTest, EmptyPathStopsFileOutput) {
  QxSetTopicInfo("t", 5);
  ASSERT_EQ(QxSetLog(""), 1);
  {
    qxtest::StderrCapture err;
    QxPrint("t", 0, 0, "to stderr");
    EXPECT_EQ(err.text(), "to stderr\n");
  }
  ASSERT_EQ(QxSetLog(log_.c_str()), 1);  // the previous path again
  QxPrint("t", 0, 0, "to file");
  EXPECT_EQ(log_text(), "to file\n");
}

// A second empty path finds file output already stopped: the previous
// file stays open and the caller's buffer is left alone.
TEST_F(QxTest, SecondEmptyPathChangesNothing) {
  QxSetTopicInfo("t", 5);
  std::string moved = dir_.file("moved.log");
  std::string expected;
  for (const char* again : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(again ? "empty" : "missing");
    ASSERT_EQ(QxSetLog(""), 1);
    char prev[256] = "untouched";
    ASSERT_EQ(QxSetLogEx(again, prev, sizeof prev), 1);
    EXPECT_EQ(std::string(prev), "untouched");
    // Renamed away, the previous file is still the one switched back to.
    ASSERT_EQ(rename(log_.c_str(), moved.c_str()), 0);
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
    QxPrint("t", 0, 0, "to the open file");
    expected += "to the open file\n";
    EXPECT_EQ(qtest::read_file(moved), expected);
    EXPECT_FALSE(std::filesystem::exists(log_));
    ASSERT_EQ(rename(moved.c_str(), log_.c_str()), 0);  // the open file under its path again
  }
}

// After a failed open no file is current, and the old current file is the
// previous one under its own path, so switching back finds it.
TEST_F(QxTest, FailedOpenLeavesTheOldFileAsPrevious) {
  QxSetTopicInfo("t", 5);
  QxPrint("t", 0, 0, "one");
  std::string bad = dir_.file("missing/dir/x.log");
  {
    qxtest::StderrCapture err;
    EXPECT_EQ(QxSetLog(bad.c_str()), 0);
    QxPrint("t", 0, 0, "two");
    EXPECT_EQ(err.text(), "Can opening QxError log file " + bad +
                              ": The system cannot find the file specified.\ntwo\n");
  }
  char prev[256];
  ASSERT_EQ(QxSetLogEx(log_.c_str(), prev, sizeof prev), 1);
  EXPECT_EQ(std::string(prev), "");
  QxPrint("t", 0, 0, "three");
  EXPECT_EQ(log_text(), "one\nthree\n");
}

TEST_F(QxTest, PreviousPathBufferTooSmall) {
  QxSetTopicInfo("ALL", 5);  // raw trace lines follow ALL >= INFO
  std::string other = dir_.file("other.log");
  char prev[4];
  EXPECT_EQ(QxSetLogEx(other.c_str(), prev, sizeof prev), 0);
  QxPrint("t", 0, 0, "still here");
  EXPECT_EQ(log_text(), "QxSetLogEx: PrevLogFileSize is too small.\nstill here\n");
}

// A path of exactly `length` characters under `dir`, its folders made.
std::string path_of_length(const std::string& dir, size_t length) {
  std::string path = dir;
  while (length - path.size() > 256) {
    path += "/" + std::string(200, 'd');
    std::filesystem::create_directory(path);
  }
  return path + "/" + std::string(length - path.size() - 1, 'f');
}

// Paths are kept whole up to 4095 characters; a longer one is refused, and
// the current file stays.
TEST_F(QxTest, LongPathsAreKeptWholeOrRefused) {
  QxSetTopicInfo("t", 5);
  std::string longest = path_of_length(dir_.path(), 4095);
  ASSERT_EQ(QxSetLog(longest.c_str()), 1);
  QxPrint("t", 0, 0, "in the long one");
  static char prev[4096];
  ASSERT_EQ(QxSetLogEx(log_.c_str(), prev, sizeof prev), 1);
  EXPECT_EQ(std::string(prev), longest);
  EXPECT_EQ(qtest::read_file(longest), "in the long one\n");

  std::string too_long = longest + "g";
  plat::set_last_error(0);
  EXPECT_EQ(QxSetLog(too_long.c_str()), 0);
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILENAME_EXCED_RANGE);
  QxPrint("t", 0, 0, "still here");
  EXPECT_EQ(log_text(),
            "Can opening QxError log file " + too_long + ": The filename or extension is too long.\nstill here\n");
  ASSERT_EQ(QxSetLogEx(log_.c_str(), prev, sizeof prev), 1);  // unchanged: log_ is current
  EXPECT_EQ(std::string(prev), longest);
}

// A LOGPATH value is read whole, however long the entry.
TEST_F(QxTest, EnvironmentLogPathIsReadWhole) {
  QxSetTopicInfo("t", 5);
  std::string path = path_of_length(dir_.path(), 600);
  std::string entry = "QXERROR__LOGPATH=" + path;
  ASSERT_EQ(QxParseEnvVar(entry.c_str()), 0);
  QxPrint("t", 0, 0, "to the long path");
  EXPECT_EQ(qtest::read_file(path), "to the long path\n");
  EXPECT_EQ(log_text(), "");
}

TEST_F(QxTest, Log2StderrCopiesFileLines) {
  QxSetTopicInfo("t", 5);
  QxSetDbgOpt(QX_OPT_LOG2STDERR);  // a non-zero option word: the prefix is one blank
  qxtest::StderrCapture err;
  QxPrint("t", 0, 0, "both");
  EXPECT_EQ(err.text(), " both\n");
  EXPECT_EQ(log_text(), " both\n");
}

TEST_F(QxTest, CyclicLogTakesPrecedence) {
  QxSetTopicInfo("t", 5);
  std::string cyc = dir_.file("cyc.log");
  ASSERT_EQ(QxSetCyclicLogEx(cyc.c_str(), 1000, 2), 0);
  EXPECT_EQ(QxSetCyclicLogEx(cyc.c_str(), 1000, 1000), -1);
  QxPrint("t", 0, 0, "cyclic");
  EXPECT_EQ(qtest::read_file(cyc), "cyclic\n");
  EXPECT_EQ(log_text(), "");
}

// ---- standard-error lock ----------------------------------------------------

int g_locks = 0, g_unlocks = 0;

TEST_F(QxTest, StderrLinesGoBetweenTheHooks) {
  QxSetTopicInfo("t", 5);
  QxSetLog(nullptr);
  QxSetStderrHooks([] { g_locks++; }, [] { g_unlocks++; });
  {
    qxtest::StderrCapture err;
    QxPrint("t", 0, 0, "x");
    QxReportError(0, 0, "y");
  }
  EXPECT_EQ(g_locks, 2);
  EXPECT_EQ(g_unlocks, 2);
  QxClearStderrHooks();
  EXPECT_EQ(QxInstallStderrLock(), 0);
}

// Lines from many threads reach standard error whole.
TEST_F(QxTest, ConcurrentStderrLinesStayWhole) {
  QxSetTopicInfo("t", 5);
  QxSetLog(nullptr);
  ASSERT_EQ(QxInstallStderrLock(), 0);
  qxtest::StderrCapture err;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([t] {
      std::string fill(200 + t * 50, 'a' + t);
      for (int i = 0; i < 200; i++) QxPrint("t", 0, 0, "<%d %d %s>", t, i, fill.c_str());
    });
  for (auto& th : threads) th.join();
  std::string text = err.text();
  std::regex line("<([0-7]) ([0-9]+) ([a-h]+)>");
  int count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::smatch m;
    std::string l = text.substr(pos, nl - pos);
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
    int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(), std::string(200 + t * 50, 'a' + t));
    count++;
    pos = nl + 1;
  }
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
