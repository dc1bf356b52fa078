// The logger configured through the environment of real child processes:
// the filter table, option words, help, log paths, and the web control's
// older build.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/foundation/log/qx_test_util.h"
#include "tests/foundation/support/child_process.h"

namespace {

using ftest::ChildResult;
using ftest::run_child;
using Env = std::vector<std::string>;
using Args = std::vector<std::string>;

// Print lines without any prefix; error lines keep their single blank.
const std::string kBare = "QXERROR_DBG_OPT=-time,-tid,-pid,-host,-prog,-mid";

// Prints one line per (topics, rarity) probe, each naming itself, and one
// error line "E".
Args probes(const std::vector<std::pair<std::string, int>>& lines) {
  Args a;
  for (const auto& [topics, rarity] : lines) {
    a.insert(a.end(), {"p", topics, std::to_string(rarity), topics + "/" + std::to_string(rarity)});
  }
  a.insert(a.end(), {"e", "E"});
  return a;
}

struct FilterCase {
  const char* name;
  Env env;
  std::vector<std::pair<std::string, int>> lines;
  std::string expected;  // standard error of the child
  friend void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }
};

void check_filter(const char* program, const FilterCase& c) {
  Env env = c.env;
  env.push_back(kBare);
  ChildResult r = run_child(program, env, probes(c.lines));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, c.expected);
}

class EnvFilter : public ::testing::TestWithParam<FilterCase> {};
class ControlEnvFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(EnvFilter, WritesTheLinesThatPass) { check_filter(QX_CHILD, GetParam()); }
TEST_P(ControlEnvFilter, WritesTheLinesThatPass) { check_filter(QX_CHILD_CONTROL, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Service, EnvFilter,
    ::testing::Values(
        // Nothing configured: ALL is NOTICE/5, so no QxPrint line passes and
        // error lines do.
        FilterCase{"Defaults", {}, {{"messaging", 0}, {"", 0}}, " E\n"},
        FilterCase{"AllInfo2",
                   {"QXERROR_ALL_ALL=INFO_2"},
                   {{"x", 0}, {"x", 2}, {"x", 3}},
                   "x/0\nx/2\n E\n"},
        // A configured topic is held to its own entry even when ALL allows
        // more; a list uses the strongest configured entry among its topics.
        FilterCase{"TopicRestricts",
                   {"QXERROR_ALL_ALL=INFO_2", "QXERROR__messaging=INFO_RARE",
                    "QXERROR__yxasync=INFO_4"},
                   {{"messaging", 1}, {"messaging", 0}, {"other", 2},
                    {"messaging,yxasync", 4}, {"messaging yxasync", 5}},
                   "messaging/0\nother/2\nmessaging,yxasync/4\n E\n"},
        // A bare number is a rarity at INFO.
        FilterCase{"BareNumber", {"QXERROR_ALL_ALL=3"}, {{"x", 3}, {"x", 4}}, "x/3\n E\n"},
        FilterCase{"ErrLetsErrorsThrough", {"QXERROR_ALL_ALL=ERR"}, {{"x", 0}}, " E\n"},
        FilterCase{"NoneSilencesErrors", {"QXERROR_ALL_ALL=NONE"}, {{"x", 0}}, ""},
        FilterCase{"ErrRareStopsRarity5Errors", {"QXERROR_ALL_ALL=ERR_RARE"}, {}, ""},
        // Level words are case-sensitive: "info" is a number (0) at INFO.
        FilterCase{"LowerCaseWordIsANumber",
                   {"QXERROR__x=info"},
                   {{"x", 0}, {"x", 1}},
                   "x/0\n E\n"},
        FilterCase{"NoticeWord", {"QXERROR__x=NOTICE_1"}, {{"x", 0}}, " E\n"},
        // The prefix QXERROR__ matches in any case; QXERROR_ALL_ only as it
        // stands; the first letter must be an upper-case Q.
        FilterCase{"PrefixCase",
                   {"QxError__a=INFO", "QXERROR_all_b=INFO", "qXERROR__c=INFO",
                    "QXERROR_app_d=INFO"},
                   {{"a", 5}, {"b", 5}, {"c", 5}, {"d", 5}},
                   "a/5\n E\n"},
        // Muting stops every filtered line but not the error line.
        FilterCase{"Mute",
                   {"QXERROR_ALL_ALL=INFO", "QXERROR_DBG_OPT=mute," + kBare.substr(16)},
                   {{"x", 0}},
                   " E\n"},
        // An option variable of a named application is not ours.
        FilterCase{"AppOptionsIgnored",
                   {"QXERROR_ALL_ALL=INFO", "QXERROR_DBG_OPT_app=mute"},
                   {{"x", 0}},
                   "x/0\n E\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvOptions, PrefixPartsFollowTheOptionWords) {
  // topic on; time, host and mid off; pid and tid stay.
  ChildResult r = run_child(QX_CHILD, {"QXERROR_ALL_ALL=INFO", "QXERROR_DBG_OPT=topic -time,-HOST -mid"},
                            {"p", "messaging yxasync", "0", "hello", "e", "bad"});
  EXPECT_EQ(r.status, 0);
  std::regex expected(
      "\\[ ([0-9]+) ([0-9]+)\\]\\[messaging yxasync\\] hello\n"
      "\\[\\] bad\n");
  EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
}

TEST(EnvOptions, MessageIdsAppearWithTheMidOption) {
  ChildResult r = run_child(QX_CHILD, {"QXERROR_ALL_ALL=INFO", kBare + ",mid"},
                            {"m", "M42", "t", "0", "text"});
  EXPECT_EQ(r.err, "[MID=M42] text\n");
}

TEST(EnvOptions, HelpPrintsAndExits) {
  ChildResult r = run_child(QX_CHILD, {"QXERROR_ALL_HELP=1"}, {"e", "not reached"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("Error and QxError online help:\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("QXERROR_<app>_LOGPATH\t<file>\t\tset log file path. If logsize option is "
                       "set a cyclic file is used.\n"),
            std::string::npos);
  EXPECT_TRUE(r.err.ends_with(
      "QXERROR_ALL_HELP\tvalue ignored\twhen all apps runs print this help and exit\n"));
  EXPECT_EQ(r.err.find("not reached"), std::string::npos);
}

TEST(EnvOptions, ReportErrorEndsTheProcessEvenWhenFiltered) {
  ChildResult r = run_child(QX_CHILD, {"QXERROR_ALL_ALL=NONE"}, {"x", "7", "fatal", "e", "after"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, "");
}

TEST(EnvOptions, GlobalsFollowTheConfiguration) {
  EXPECT_EQ(run_child(QX_CHILD, {}, {"s"}).out, "active=0 max=3,5\n");
  EXPECT_EQ(run_child(QX_CHILD, {"QXERROR__t=INFO_2", "QXERROR__u=WRN"}, {"s"}).out,
            "active=1 max=4,2\n");
  EXPECT_EQ(run_child(QX_CHILD, {"QXERROR__t=INFO_2", "QXERROR_DBG_OPT=mute"}, {"s"}).out,
            "active=0 max=4,2\n");
}

TEST(EnvOptions, HexDumpLines) {
  ChildResult r = run_child(QX_CHILD, {"QXERROR__hex=INFO_RARE", kBare},
                            {"h", "21", "h", "40", "h", "500", "h", "0"});
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < r.err.size()) {
    size_t nl = r.err.find('\n', pos);
    lines.push_back(r.err.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u + 2u + 20u);
  EXPECT_EQ(lines[0],
            "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 ");
  EXPECT_EQ(lines[1], "14 ");
  EXPECT_EQ(lines[3].substr(0, 3), "14 ");
  EXPECT_EQ(lines[23].substr(lines[23].size() - 6), "8e 8f ");  // byte 399 is 0x18f
}

TEST(EnvLogPath, PlainFile) {
  qxtest::TempDir dir;
  std::string log = dir.file("plain.log");
  ChildResult r = run_child(QX_CHILD, {"QXERROR_ALL_ALL=INFO", "QXERROR__LOGPATH=" + log, kBare},
                            {"p", "t", "0", "one", "e", "two"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(qtest::read_file(log), "one\n two\n");
}

// logsize and lognum come from QXERROR_DBG_OPT, which is applied before the
// other variables wherever it stands in the environment.
TEST(EnvLogPath, SizeCappedWithBackups) {
  qxtest::TempDir dir;
  std::string log = dir.file("cyc.log");
  Args args;
  for (int i = 0; i < 9; i++) args.insert(args.end(), {"p", "t", "0", "line-" + std::to_string(i)});
  ChildResult r = run_child(QX_CHILD,
                            {"QXERROR__LOGPATH=" + log, "QXERROR_ALL_ALL=INFO",
                             "QXERROR_DBG_OPT=-time,-tid,-pid,-host,-prog,-mid,LogSize=14,lognum=3"},
                            args);
  EXPECT_EQ(r.err, "");
  // Each file takes two 7-byte lines; the live file and two backups remain.
  EXPECT_EQ(qtest::read_file(log), "line-8\n");
  EXPECT_EQ(qtest::read_file(log + ".0"), "line-6\nline-7\n");
  EXPECT_EQ(qtest::read_file(log + ".1"), "line-4\nline-5\n");
  EXPECT_FALSE(std::filesystem::exists(log + ".2"));
}

// ---- the web control's build -------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Control, ControlEnvFilter,
    ::testing::Values(
        FilterCase{"Number", {"QXERROR__x=3"}, {{"x", 3}, {"x", 4}}, "x/3\n E\n"},
        FilterCase{"AboveFiveIsFive", {"QXERROR_ALL_x=9"}, {{"x", 5}}, "x/5\n E\n"},
        // No level words: a word is the number 0.
        FilterCase{"NoLevelWords", {"QXERROR__x=INFO_4"}, {{"x", 0}, {"x", 1}}, "x/0\n E\n"},
        FilterCase{"AllNumber", {"QXERROR_ALL_ALL=2"}, {{"y", 2}, {"y", 3}}, "y/2\n E\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlEnv, EachVariableAddsAnEntry) {
  // The service's build keeps one entry per topic (the later setting wins);
  // the control's adds both and the stronger passes.
  Env env = {"QXERROR__x=4", "QXERROR_ALL_x=1", kBare};
  Args args = {"p", "x", "4", "x4"};
  EXPECT_EQ(run_child(QX_CHILD, env, args).err, "");
  EXPECT_EQ(run_child(QX_CHILD_CONTROL, env, args).err, "x4\n");
}

TEST(ControlEnv, RepeatedTopicFillsTheTable) {
  // 100 settings of one topic, then another topic: in the control each
  // setting is an entry, so the last finds the table full.
  Env env = {kBare};
  for (int i = 0; i < 100; i++) env.push_back("QXERROR__t=1");
  env.push_back("QXERROR__last=1");
  ChildResult control = run_child(QX_CHILD_CONTROL, env, {"p", "last", "1", "L"});
  EXPECT_NE(control.err.find("Too Many Topics In Use"), std::string::npos) << control.err;
  EXPECT_EQ(control.err.find("L\n"), std::string::npos);
  ChildResult service = run_child(QX_CHILD, env, {"p", "last", "1", "L"});
  EXPECT_EQ(service.err, "L\n");
}

TEST(ControlEnv, NoMessageIds) {
  ChildResult r = run_child(QX_CHILD_CONTROL, {"QXERROR_ALL_ALL=5", kBare + ",mid"},
                            {"m", "M42", "t", "0", "text"});
  EXPECT_EQ(r.err, "text\n");
  // The default options of the control's print lines have no mid either.
  r = run_child(QX_CHILD_CONTROL, {"QXERROR_ALL_ALL=5", "QXERROR_DBG_OPT=-time,-tid,-pid,-host,-prog"},
                {"m", "M42", "t", "0", "text"});
  EXPECT_EQ(r.err, "text\n");
}

}  // namespace
