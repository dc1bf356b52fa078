// qreg run as a process against the test's own state root.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/reg/reg.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat;
using namespace plat::reg;

const std::string kQreg = std::string(QTEST_BINARY_DIR) + "/tools/qreg/qreg";

// The fixture gives each test two routes to one registry: qreg as a child process, and the
// plat::reg calls made in the test process. Both must resolve to the same state root, since a test
// writes by one route and checks by the other.
class Qreg : public qtest::StateRootTest {
 protected:
  // Runs qreg with shell-quoted arguments; its exit status, output in *out
  // (standard output, then standard error).
  int run(const std::string& args, std::string* out = nullptr) { return qtest::shell(kQreg + " " + args, out); }
};

// All the values go through qreg first and are then read back as raw bytes through the API, so a
// mistake in how qreg encodes data cannot be hidden by the same mistake in how it prints it.
TEST_F(Qreg, SetWritesWindowsLayout) {
  struct Case {
    const char* args;
    const char* name;
    DWORD type;
    std::string data;
  };
  // Each expected string carries an explicit length because the data holds zero bytes that would
  // otherwise end it early. The multi case is x, 0, y, z, 0, 0: six bytes, with one zero ending
  // each string and one more ending the list. Numbers are little-endian, so 0x01020304 is stored
  // as 04 03 02 01. The last case spells the root in full and the path in lower case, yet must
  // reach the same key, where the empty name is the key's default value.
  const Case cases[] = {
      {"'HKLM\\SOFTWARE\\Q' text REG_SZ 'a b'", "text", REG_SZ, std::string("a b\0", 4)},
      {"'HKLM\\SOFTWARE\\Q' exp REG_EXPAND_SZ '%TEMP%'", "exp", REG_EXPAND_SZ, std::string("%TEMP%\0", 7)},
      {"'HKLM\\SOFTWARE\\Q' multi reg_multi_sz 'x\\0yz'", "multi", REG_MULTI_SZ, std::string("x\0yz\0\0", 6)},
      {"'HKLM\\SOFTWARE\\Q' d REG_DWORD 0x01020304", "d", REG_DWORD, std::string("\x04\x03\x02\x01", 4)},
      {"'HKLM\\SOFTWARE\\Q' dec REG_DWORD 10", "dec", REG_DWORD, std::string("\x0a\0\0\0", 4)},
      {"'HKLM\\SOFTWARE\\Q' q REG_QWORD 0x100000000", "q", REG_QWORD, std::string("\0\0\0\0\x01\0\0\0", 8)},
      {"'HKLM\\SOFTWARE\\Q' b REG_BINARY 00ff10", "b", REG_BINARY, std::string("\x00\xff\x10", 3)},
      {"'HKEY_LOCAL_MACHINE\\software\\q' '' REG_SZ def", "", REG_SZ, std::string("def\0", 4)},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_EQ(run(std::string("set ") + c.args, &out), 0) << c.args << ": " << out;
  }
  HKEY k = nullptr;
  ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Q", 0, KEY_READ, &k), ERROR_SUCCESS);
  for (const Case& c : cases) {
    char buf[64];
    // The size goes in as the buffer's capacity and comes back as the stored length, so it has to
    // be set afresh for each value.
    DWORD size = sizeof buf, type = 0;
    ASSERT_EQ(query_value(k, c.name, &type, buf, &size), ERROR_SUCCESS) << c.args;
    EXPECT_EQ(type, c.type) << c.args;
    EXPECT_EQ(std::string(buf, size), c.data) << c.args;
  }
  close_key(k);
}

TEST_F(Qreg, QueryAndExportShowWhatIsStored) {
  HKEY k = nullptr;
  // Creating Sub also creates its missing parents, which is why Quillan can simply be opened
  // afterwards.
  ASSERT_EQ(create_key(HKEY_CURRENT_USER, "Software\\Zorquin\\Quillan\\Sub", 0, KEY_ALL_ACCESS, &k, nullptr),
            ERROR_SUCCESS);
  close_key(k);
  ASSERT_EQ(open_key(HKEY_CURRENT_USER, "Software\\Zorquin\\Quillan", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  const DWORD level = 4;
  ASSERT_EQ(set_value(k, "dbg_level", REG_DWORD, &level, 4), ERROR_SUCCESS);
  // The 13 bytes are the 12 characters plus the terminating zero. The text has a space, quotes and
  // a backslash so that query can show them raw and export can show them escaped.
  ASSERT_EQ(set_value(k, "dbg_file", REG_SZ, "C:\\a \"b\".log", 13), ERROR_SUCCESS);
  ASSERT_EQ(set_value(k, "blob", REG_BINARY, "\x01\xab", 2), ERROR_SUCCESS);
  close_key(k);

  std::string out;
  ASSERT_EQ(run("query 'HKCU\\Software\\Zorquin\\Quillan' 2>&1", &out), 0) << out;
  // The whole output is compared, so order matters too: values appear as they were set, not
  // sorted, and a blank line parts them from the subkey.
  EXPECT_EQ(out,
            "HKEY_CURRENT_USER\\Software\\Zorquin\\Quillan\n"
            "    dbg_level    REG_DWORD    0x4\n"
            "    dbg_file    REG_SZ    C:\\a \"b\".log\n"
            "    blob    REG_BINARY    01ab\n"
            "\n"
            "HKEY_CURRENT_USER\\Software\\Zorquin\\Quillan\\Sub\n");
  // The value is found regardless of case, but the output repeats the name as it was typed.
  ASSERT_EQ(run("query 'HKCU\\Software\\Zorquin\\Quillan' DBG_LEVEL", &out), 0) << out;
  EXPECT_EQ(out, "HKEY_CURRENT_USER\\Software\\Zorquin\\Quillan\n    DBG_LEVEL    REG_DWORD    0x4\n");

  // The user's hive is also reachable under HKEY_USERS by its SID.
  std::string users = "'HKU\\" + user_sid(effective_uid()) + "\\Software\\Zorquin'";
  ASSERT_EQ(run("export " + users, &out), 0) << out;
  std::string top = "HKEY_USERS\\" + user_sid(effective_uid()) + "\\Software\\Zorquin";
  // The export descends to Sub and prints its header although it holds no values. The same data is
  // formatted differently from query: the number 4 is padded to 00000004, bytes are separated by
  // commas, and quotes and backslashes each gain a backslash.
  EXPECT_EQ(out,
            "Windows Registry Editor Version 5.00\n\n"
            "[" + top + "]\n\n"
            "[" + top + "\\Quillan]\n"
            "\"dbg_level\"=dword:00000004\n"
            "\"dbg_file\"=\"C:\\\\a \\\"b\\\".log\"\n"
            "\"blob\"=hex:01,ab\n\n"
            "[" + top + "\\Quillan\\Sub]\n\n");
}

TEST_F(Qreg, DeleteRemovesValuesAndWholeKeys) {
  std::string out;
  ASSERT_EQ(run("set 'HKLM\\SOFTWARE\\Del\\A\\B' v REG_DWORD 1", &out), 0) << out;
  ASSERT_EQ(run("set 'HKLM\\SOFTWARE\\Del\\A' w REG_DWORD 2", &out), 0) << out;
  EXPECT_EQ(run("delete 'HKLM\\SOFTWARE\\Del\\A' w", &out), 0) << out;
  EXPECT_EQ(run("query 'HKLM\\SOFTWARE\\Del\\A' w", &out), 1);
  // Del still holds A and A\B with its value v, so this succeeds only if the delete takes the
  // subkeys along.
  EXPECT_EQ(run("delete 'HKLM\\SOFTWARE\\Del'", &out), 0) << out;
  HKEY k = nullptr;
  EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // The parent must survive the deletion of its child.
  EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), ERROR_SUCCESS);
  close_key(k);
}

// A tree is deleted in one step: a reader meanwhile sees it whole or gone,
// never with part of its subkeys deleted.
TEST_F(Qreg, DeleteRemovesATreeAtOnce) {
  // The tree is complete before the reader starts, so from then on any count other than 40 means a
  // half-deleted tree. The count covers direct children only; the Leaf keys beneath them are not
  // included.
  constexpr DWORD kBranches = 40;
  for (DWORD i = 0; i < kBranches; ++i) {
    HKEY k = nullptr;
    std::string path = "SOFTWARE\\Tree\\B" + std::to_string(i) + "\\Leaf";
    ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
    close_key(k);
  }
  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done) {
      HKEY k = nullptr;
      // A failed open is the permitted "gone" state, so the reader just tries again until it is
      // told to stop.
      if (open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", 0, KEY_READ, &k) != ERROR_SUCCESS) continue;
      key_info info;
      DWORD e = query_info_key(k, &info);
      close_key(k);
      // The tree may vanish between the open and this call, so an error is not counted. Only a
      // successful answer with the wrong number is, for example 39 subkeys.
      if (e == ERROR_SUCCESS && info.subkeys != kBranches) ++partial;
    }
  });
  std::string out;
  // This must not be an ASSERT: returning early would destroy a thread that is still joinable,
  // which ends the whole process.
  EXPECT_EQ(run("delete 'HKLM\\SOFTWARE\\Tree'", &out), 0) << out;
  done = true;
  reader.join();
  EXPECT_EQ(partial, 0);
  HKEY k = nullptr;
  EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(Qreg, BadRequestsSayWhyAndFail) {
  struct Case {
    const char* args;
    int status;
    const char* message;
  };
  // Status 2 means the request itself was refused, status 1 that the registry operation failed.
  // 4294967296 is one more than a DWORD can hold, and abc has an odd number of digits. The doubled
  // backslash in HKLM\\SOFTWARE survives the shell's single quotes and makes an empty path
  // component, which gives error 161.
  const Case cases[] = {
      {"", 2, "usage: qreg query"},
      {"frobnicate 'HKLM\\X'", 2, "usage:"},
      {"query 'HKXX\\SOFTWARE'", 2, "not a registry key"},
      {"query 'HKLM\\SOFTWARE\\Missing'", 1,
       "qreg: cannot open HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing: The system cannot find the file specified. (2)"},
      {"set 'HKLM\\SOFTWARE\\X' v REG_DWORD 4294967296", 2, "is not a REG_DWORD"},
      {"set 'HKLM\\SOFTWARE\\X' v REG_DWORD -1", 2, "is not a REG_DWORD"},
      {"set 'HKLM\\SOFTWARE\\X' v REG_BINARY abc", 2, "is not hex bytes"},
      {"set 'HKLM\\SOFTWARE\\X' v REG_WHATEVER 1", 2, "unknown type REG_WHATEVER"},
      {"set 'HKLM\\\\SOFTWARE' v REG_SZ 1", 1, "The specified path is invalid. (161)"},
      {"delete HKLM", 2, "a whole hive cannot be deleted"},
      {"delete 'HKLM\\SOFTWARE\\Missing'", 1, "cannot delete HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing"},
      {"export 'HKLM\\SOFTWARE\\Missing'", 1, "cannot open"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(run(c.args, &out), c.status) << c.args;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
  }
  // Nothing of the refused sets was written.
  HKEY k = nullptr;
  // The key itself must be absent, so a set that created the key before rejecting its type or data
  // would fail here.
  EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

}  // namespace
