// The service's registry settings: the debug settings of its Parameters
// key and the route metric method of its service key.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "foundation/log/qxerror.h"
#include "platform/reg/reg.h"
#include "service/shell/vellsvc.h"
#include "tests/service/shell/registry_values.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat;
namespace fs = std::filesystem;
using qtest::get_value;
using qtest::key_exists;
using qtest::set_dword;
using qtest::set_string;

// Exercises the service's settings in-process: each test writes registry values under the service
// key, calls the function that reads them, and checks the outputs, the files created or the lines
// logged. The log is the only witness for the metric method, whose setter is judged by its
// message, so capture_log must run before the calls under test. The power event names are checked
// here too, without the registry.
const std::string kParams = std::string(VELLSVC_SERVICE_KEY) + "\\Parameters";

class Settings : public qtest::StateRootTest {
 protected:
  // Logs every line of the test to a file, to read what was said.
  void capture_log() {
    log_ = root() + "/test.log";
    // Level 5 for all topics, so that no message a test searches for is filtered out.
    QxSetTopicInfo("ALL", 5);
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
  }
  std::string logged() const { return qtest::read_file(log_); }

  bool params(char* file, DWORD size, DWORD* level, DWORD* count) {
    return get_debug_params(reg::HKEY_LOCAL_MACHINE, VELLSVC_SERVICE_KEY, file, size, level, count);
  }

  std::string log_;
};

TEST_F(Settings, LevelAndNumberOfLogsAreBounded) {
  struct Case {
    long level;  // -1: no value
    long count;
    DWORD want_level;
    DWORD want_count;
  };
  // Levels 0 to 5 and counts 1 to 10 are kept; anything else, or a missing value, becomes 4 and 1.
  // Each is judged by itself: {6, 2} gives level 4 but keeps count 2.
  const Case cases[] = {
      {-1, -1, 4, 1}, {9, 0, 4, 1}, {3, 11, 3, 1}, {0, 10, 0, 10}, {5, 1, 5, 1}, {6, 2, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.count));
    // Removes the previous case's values; otherwise a -1 case would read them instead of finding
    // none.
    reg::delete_tree(reg::HKEY_LOCAL_MACHINE, kParams.c_str());
    set_string(kParams, "dbg_file", "C:\\Windows\\Temp\\vellsvc.log");
    if (c.level >= 0) set_dword(kParams, "dbg_level", static_cast<DWORD>(c.level));
    if (c.count >= 0) set_dword(kParams, "num_of_logs", static_cast<DWORD>(c.count));
    char file[VELLSVC_DBG_FILE_MAX];
    // 99 lies outside both ranges, so an output left unwritten shows up.
    DWORD level = 99, count = 99;
    ASSERT_TRUE(params(file, sizeof file, &level, &count));
    EXPECT_STREQ(file, "C:\\Windows\\Temp\\vellsvc.log");
    EXPECT_EQ(level, c.want_level);
    EXPECT_EQ(count, c.want_count);
  }
}

// One bounded buffer: the longest path that fits is read whole, a longer one
// is refused with its size and never cut.
TEST_F(Settings, DebugFileLongerThanItsBufferIsRefused) {
  capture_log();
  char file[VELLSVC_DBG_FILE_MAX];
  DWORD level, count;
  EXPECT_FALSE(params(file, sizeof file, &level, &count));  // no key

  // Writing this value also creates the key, so the next refusal can only come from the missing
  // dbg_file.
  set_dword(kParams, "dbg_level", 4);
  EXPECT_FALSE(params(file, sizeof file, &level, &count));  // no dbg_file

  // "C:\" is 3 characters, and with VELLSVC_DBG_FILE_MAX - 4 more the path has
  // VELLSVC_DBG_FILE_MAX - 1, leaving exactly one byte for the NUL.
  std::string longest = "C:\\" + std::string(VELLSVC_DBG_FILE_MAX - 4, 'a');
  set_string(kParams, "dbg_file", longest);
  ASSERT_TRUE(params(file, sizeof file, &level, &count));
  EXPECT_EQ(std::string(file), longest);

  set_string(kParams, "dbg_file", longest + "b");
  EXPECT_FALSE(params(file, sizeof file, &level, &count));
  EXPECT_NE(logged().find("get_debug_params: Specified path too long 'dbg_file'"), std::string::npos) << logged();
}

TEST_F(Settings, LogPathWithAnEnvironmentVariableCreatesItsFolders) {
  // start_debug runs in this process, so it sees the variable set here.
  setenv("QTEST_LOGDIR", "C:\\Logs", 1);
  set_string(kParams, "dbg_file", "%QTEST_LOGDIR%\\Quillan\\deep\\vellsvc.log");
  set_dword(kParams, "dbg_level", 4);
  ASSERT_EQ(start_debug(1), 1);
  QxPrint("zqservice", 0, 0, "%s: a line", "test");
  // Drive C: is the folder "c" of the state root, so the expanded path C:\Logs\Quillan\deep is
  // found there.
  EXPECT_TRUE(fs::is_directory(root() + "/c/Logs/Quillan/deep"));
  EXPECT_NE(qtest::read_file(root() + "/c/Logs/Quillan/deep/vellsvc.log").find("test: a line"), std::string::npos);
}

TEST_F(Settings, BadlyFormedLogPathsAreRefused) {
  unsetenv("QTEST_NO_SUCH_VARIABLE");
  set_dword(kParams, "dbg_level", 4);
  // In turn: a variable that is not at the start, a percent sign never closed, a variable that is
  // not set, and an empty variable name.
  for (const char* path : {"C:\\Logs\\%TEMP%\\x.log", "%TEMP\\x.log", "%QTEST_NO_SUCH_VARIABLE%\\x.log", "%%\\x.log"}) {
    SCOPED_TRACE(path);
    set_string(kParams, "dbg_file", path);
    EXPECT_EQ(start_debug(1), 0);
  }
  EXPECT_EQ(start_debug(7), 0);
}

// The steps build on each other's registry state: no service key, a key without the value, the
// value 0, then an invalid 7. The log keeps growing, so each step looks for a text that no earlier
// step writes.
TEST_F(Settings, MetricSetMethod) {
  capture_log();
  zqsvc_set_metric_set_method();
  EXPECT_NE(logged().find("failed to open registry key, using modify existing route method"), std::string::npos);
  // Parameters lies below the service key, so creating it creates the service key as well.
  set_dword(kParams, "dbg_level", 1);  // the service key exists, without the value
  zqsvc_set_metric_set_method();
  EXPECT_NE(logged().find("failed to get value from registry key, using modify existing route method"),
            std::string::npos);
  set_dword(VELLSVC_SERVICE_KEY, "MetricSetMethod", 0);
  zqsvc_set_metric_set_method();
  EXPECT_NE(logged().find("Value 0 read from registry - use delete and create method"), std::string::npos);
  set_dword(VELLSVC_SERVICE_KEY, "MetricSetMethod", 7);
  zqsvc_set_metric_set_method();
  EXPECT_NE(logged().find("invalid value 7 in registry key, using modify existing route method"), std::string::npos);
}

TEST_F(Settings, PowerEventsMapAndName) {
  struct Case {
    DWORD broadcast;
    const char* name;
  };
  // Broadcasts 6 and 7 share one event, and the unlisted 1 and 0x8013 fall to the unknown name.
  const Case cases[] = {
      {0, "ZQ_POWEREVENT_QUERY_SUSPEND"},        {2, "ZQ_POWEREVENT_QUERY_SUSPEND_FAILED"},
      {4, "ZQ_POWEREVENT_SUSPEND"},              {6, "ZQ_POWEREVENT_RESUME_SUSPEND"},
      {7, "ZQ_POWEREVENT_RESUME_SUSPEND"},       {9, "ZQ_POWEREVENT_BATTERY_LOW"},
      {10, "ZQ_POWEREVENT_POWER_STATUS_CHANGE"}, {11, "ZQ_POWEREVENT_OEM_EVENT"},
      {18, "ZQ_POWEREVENT_RESUME_AUTOMATIC"},    {1, "Unknown power event"},
      {0x8013, "Unknown power event"},
  };
  for (const Case& c : cases) EXPECT_STREQ(zq_power_event_name(zq_power_event_from_pbt(c.broadcast)), c.name);
  // Named directly, since no broadcast in the table maps to this event: 6 gives RESUME_SUSPEND.
  EXPECT_STREQ(zq_power_event_name(ZQ_POWEREVENT_RESUME_CRITICAL), "ZQ_POWEREVENT_RESUME_CRITICAL");
}

}  // namespace
