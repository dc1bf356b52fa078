// Fixture of the gateway-trust tests: a fresh state root, the trust and
// desktop log topics in a log file, scripted answers, and direct access to
// the trust store's registry values.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "foundation/log/qxerror.h"
#include "platform/desktop/desktop.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"
#include "tests/support/state_root.h"

namespace trusttest {

namespace reg = plat::reg;
using plat::DWORD;

inline const char kService[] = "SYSTEM\\CurrentControlSet\\Services\\ZQQuillan\\accepted_cn\\";
inline const char kGui[] = "Software\\AppDataLow\\Software\\Zorquin\\Quillan\\accepted_cn\\";
inline const char kGw[] = "gw.quillan.test";
// Two roots' words.
inline const char kWordsA[] = "INCH SEA ANNE LONG AHEM TOUR EASE OIL FUM CURE AWRY AVIS";
inline const char kWordsB[] = "EASE OIL FUM CURE AWRY AVIS INCH SEA ANNE LONG AHEM TOUR";

class TrustTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    QxResetTopics();
    QxSetTopic("verify_CN", QX_LEVEL_INFO, 5);
    QxSetTopic("desktop", QX_LEVEL_INFO, 5);
    log_ = root() + "/trust.log";
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
  }
  void TearDown() override { QxShutdown(); }

  std::string log() { return qtest::read_file(log_); }
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
  // How many questions were put (asked, or found impossible to show).
  int questions() {
    std::string text = log();
    int n = 0;
    for (size_t at = text.find("desktop_ask: answer "); at != std::string::npos;
         at = text.find("desktop_ask: answer ", at + 1))
      ++n;
    return n;
  }

  static void put(reg::HKEY root, const std::string& path, const char* name, DWORD type, const void* data,
                  DWORD size) {
    reg::HKEY k = nullptr;
    ASSERT_EQ(reg::create_key(root, path.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), plat::ERROR_SUCCESS) << path;
    ASSERT_EQ(reg::set_value(k, name, type, data, size), plat::ERROR_SUCCESS);
    reg::close_key(k);
  }
  static void put_string(reg::HKEY root, const std::string& path, const char* name, const std::string& text) {
    put(root, path, name, reg::REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
  }
  static void put_dword(reg::HKEY root, const std::string& path, const char* name, DWORD v) {
    put(root, path, name, reg::REG_DWORD, &v, 4);
  }
  // A value as stored: the text of a REG_SZ, the number of a REG_DWORD, or
  // "(none)".
  static std::string stored(reg::HKEY root, const std::string& path, const char* name) {
    reg::HKEY k = nullptr;
    if (reg::open_key(root, path.c_str(), 0, reg::KEY_READ, &k) != plat::ERROR_SUCCESS) return "(none)";
    char buf[1024];
    DWORD size = sizeof buf, type = 0;
    DWORD e = reg::query_value(k, name, &type, buf, &size);
    reg::close_key(k);
    if (e != plat::ERROR_SUCCESS) return "(none)";
    if (type == reg::REG_DWORD) {
      DWORD v;
      std::memcpy(&v, buf, 4);
      return std::to_string(v);
    }
    return std::string(buf, size ? size - 1 : 0);
  }
  static bool key_exists(reg::HKEY root, const std::string& path) {
    reg::HKEY k = nullptr;
    if (reg::open_key(root, path.c_str(), 0, reg::KEY_READ, &k) != plat::ERROR_SUCCESS) return false;
    reg::close_key(k);
    return true;
  }
  // The service's trust store.
  static std::string daemon(const std::string& cn, const char* name) {
    return stored(reg::HKEY_LOCAL_MACHINE, kService + cn, name);
  }
  static void store_daemon(const std::string& cn, const char* words, long md5 = -1) {
    put_string(reg::HKEY_LOCAL_MACHINE, kService + cn, "--Fingerprint--", words);
    if (md5 >= 0) put_dword(reg::HKEY_LOCAL_MACHINE, kService + cn, "--MD5--", static_cast<DWORD>(md5));
  }

  // Scripted answers; none configured: nobody is at the desktop.
  void answers(const std::string& lines) {
    qtest::write_file(answers_path(), lines);
    put_string(reg::HKEY_LOCAL_MACHINE, plat::kDesktopKey, "AnswerFile", answers_path());
  }
  std::string answers_path() { return root() + "/answers.txt"; }
  std::string answers_left() { return qtest::read_file(answers_path()); }

  // Makes the registry database refuse some changes: a trigger on one of
  // its tables (reg_values, reg_keys) that aborts the statement when `when`
  // holds, as a full or failing disk would.
  void refuse_registry(const char* table, const char* event, const std::string& when) {
    key_exists(reg::HKEY_LOCAL_MACHINE, "SOFTWARE");  // the database exists
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((plat::state_root() + "/registry.db").c_str(), &db), SQLITE_OK);
    std::string sql = std::string("CREATE TRIGGER refuse_") + event + "_" + table + " BEFORE " + event + " ON " +
                      table + " WHEN " + when + " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;";
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  void refuse_value_writes(const char* value_name) {
    std::string when = std::string("NEW.name = '") + value_name + "'";
    refuse_registry("reg_values", "INSERT", when);
    refuse_registry("reg_values", "UPDATE", when);
  }

  std::string log_;
};

}  // namespace trusttest
