// The size-capped log: rotation with numbered backups, truncation, a failed
// shift that keeps the live file, and writers on many threads.
#include "foundation/log/qxcyclic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/log/qx_test_util.h"

namespace {

namespace fs = std::filesystem;

class CyclicTest : public ::testing::Test {
 protected:
  void write(QxCyclicLog* log, const std::string& line) {
    ASSERT_EQ(QxCyclicLogWrite(log, line.data(), line.size()), 0);
  }
  std::string read(const std::string& suffix = "") { return qtest::read_file(path_ + suffix); }

  qxtest::TempDir dir_;
  std::string path_ = dir_.file("svc.log");
};

// Count 3 and a full live file: ".1" goes, ".0" becomes ".1", the live file
// becomes ".0", and the live file starts empty.
TEST_F(CyclicTest, RotatesThroughNumberedBackups) {
  qtest::write_file(path_ + ".0", "old0\n");
  qtest::write_file(path_ + ".1", "old1\n");
  qtest::write_file(path_, "0123456789");
  QxCyclicLog* log = QxCyclicLogOpen(path_.c_str(), 10, 3);
  ASSERT_NE(log, nullptr);
  write(log, "new\n");
  QxCyclicLogClose(log);
  EXPECT_EQ(read(), "new\n");
  EXPECT_EQ(read(".0"), "0123456789");
  EXPECT_EQ(read(".1"), "old0\n");
  EXPECT_FALSE(fs::exists(path_ + ".2"));
}

TEST_F(CyclicTest, CountOneTruncates) {
  QxCyclicLog* log = QxCyclicLogOpen(path_.c_str(), 8, 1);
  ASSERT_NE(log, nullptr);
  write(log, "aaaa\n");
  write(log, "bbbb\n");  // 5 < 8: still appended; the file is now over by one line
  EXPECT_EQ(read(), "aaaa\nbbbb\n");
  write(log, "cc\n");
  EXPECT_EQ(read(), "cc\n");
  EXPECT_FALSE(fs::exists(path_ + ".0"));
  QxCyclicLogClose(log);
}

TEST_F(CyclicTest, RefusesTooManyFilesAndMissingFolders) {
  EXPECT_EQ(QxCyclicLogOpen(path_.c_str(), 10, 1000), nullptr);
  EXPECT_EQ(QxCyclicLogOpen(dir_.file("no/such/dir.log").c_str(), 10, 2), nullptr);
}

// A file is never more than one line over its maximum.
TEST_F(CyclicTest, FilesExceedTheMaximumByAtMostOneLine) {
  QxCyclicLog* log = QxCyclicLogOpen(path_.c_str(), 50, 4);
  ASSERT_NE(log, nullptr);
  for (int i = 0; i < 60; i++) write(log, "line " + std::string(i % 13, 'x') + "\n");
  QxCyclicLogClose(log);
  for (const char* s : {"", ".0", ".1", ".2"}) {
    ASSERT_TRUE(fs::exists(path_ + s)) << s;
    EXPECT_LT(fs::file_size(path_ + s), 50u + 19u) << s;
  }
  EXPECT_FALSE(fs::exists(path_ + ".3"));
}

struct Obstacle {
  const char* name;
  int count;
  const char* blocked;  // a non-empty folder where the shift needs a file, or null
  bool long_name;       // a live name whose backup names are too long to exist
  friend void PrintTo(const Obstacle& o, std::ostream* os) { *os << o.name; }
};

class CyclicFailure : public CyclicTest, public ::testing::WithParamInterface<Obstacle> {};

// When the backups cannot be shifted the live file is kept, not truncated,
// the failure is reported, and rotation is tried again after another
// maximum's worth of lines.
TEST_P(CyclicFailure, KeepsTheLiveFileAndReports) {
  const Obstacle& o = GetParam();
  if (o.long_name) path_ = dir_.file(std::string(250, 'n') + ".log");
  if (o.blocked) qtest::write_file(path_ + o.blocked + "/keep", "x");
  qtest::write_file(path_, "precious-1\nprecious-2\n");
  QxCyclicLog* log = QxCyclicLogOpen(path_.c_str(), 20, o.count);
  ASSERT_NE(log, nullptr);
  std::string report;
  {
    qxtest::StderrCapture err;
    write(log, "after\n");
    report = err.text();
  }
  EXPECT_EQ(report.rfind("QxCyclicLogWrite: failed to rotate log file " + path_ + ": ", 0), 0u)
      << report;
  EXPECT_TRUE(report.ends_with("; keeping it\n")) << report;
  EXPECT_EQ(read(), "precious-1\nprecious-2\n" + report + "after\n");
  if (!o.blocked) {
    QxCyclicLogClose(log);
    return;
  }
  // Once the obstacle is gone the next rotation works.
  fs::remove_all(path_ + o.blocked);
  for (int i = 0; i < 4; i++) write(log, "more-" + std::to_string(i) + "\n");
  QxCyclicLogClose(log);
  EXPECT_EQ(read(".0").rfind("precious-1\n", 0), 0u);
  EXPECT_EQ(read(), "more-2\nmore-3\n");
}

INSTANTIATE_TEST_SUITE_P(Shift, CyclicFailure,
                         ::testing::Values(Obstacle{"OldestCannotBeDeleted", 3, ".1", false},
                                           Obstacle{"OnlyBackupCannotBeDeleted", 2, ".0", false},
                                           Obstacle{"LiveCannotBeRenamed", 2, nullptr, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writers on many threads: every line lands whole in exactly one file.
TEST_F(CyclicTest, ConcurrentWritersKeepLinesWhole) {
  constexpr int kThreads = 8, kLines = 300;
  QxCyclicLog* log = QxCyclicLogOpen(path_.c_str(), 4096, 100);
  ASSERT_NE(log, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([log, t] {
      for (int i = 0; i < kLines; i++) {
        std::string line = "T" + std::to_string(t) + " " + std::to_string(i) + " " +
                           std::string(20 + (i % 40), 'a' + t) + "\n";
        QxCyclicLogWrite(log, line.data(), line.size());
      }
    });
  for (auto& th : threads) th.join();
  QxCyclicLogClose(log);
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines));
  std::regex pattern("T([0-7]) ([0-9]+) ([a-h]+)");
  int total = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    std::string text = qtest::read_file(entry.path());
    EXPECT_LT(text.size(), 4096u + 80u);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      ASSERT_NE(nl, std::string::npos);
      std::string l = text.substr(pos, nl - pos);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, pattern)) << l;
      int t = std::stoi(m[1]), i = std::stoi(m[2]);
      EXPECT_FALSE(seen[t][i]);
      seen[t][i] = true;
      EXPECT_EQ(m[3].str(), std::string(20 + (i % 40), 'a' + t));
      total++;
      pos = nl + 1;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
