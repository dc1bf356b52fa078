/*
 * Checks the translation between Windows paths and host paths below one state root, which the
 * tests read from QUILLAN_ROOT. Drives become one-letter folders under the root, while pipes and
 * devices have folders of their own. The tests cover mapping in both directions, joining a
 * relative name to a base folder, and expanding folder variables into paths that can then be
 * mapped. Refused input must leave the output string as it was.
 */
#include "platform/paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/state_root.h"

namespace {

using plat::DWORD;

class Paths : public qtest::StateRootTest {};

// Follows symbolic links, as stat does; a path that is missing or cannot be read counts as no
// directory.
bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST_F(Paths, RootFollowsEnvironmentAndHoldsStandardFolders) {
  EXPECT_EQ(plat::state_root(), root());
  for (const char* f : {"c/Windows/System32", "c/Windows/Temp", "c/Program Files", "c/Users", "objects",
                        "devices", "pipes", "logs"})
    EXPECT_TRUE(is_dir(root() + "/" + f)) << f;
  EXPECT_TRUE(is_dir(plat::state_dir("c/Users/alice/AppData")));
}

// The default is checked by name only, so nothing is made under
// /var/lib on the machine running the tests.
TEST_F(Paths, RootDefaultsWhenUnset) {
  // An empty variable counts as unset. Trailing slashes are cut, so "/srv/q//" gives "/srv/q", but
  // a lone "/" keeps its slash because nothing would be left.
  struct Case {
    const char* env;  // nullptr: unset
    std::string root;
  } cases[] = {
      {nullptr, "/var/lib/quillan"},
      {"", "/var/lib/quillan"},
      {"/srv/q//", "/srv/q"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    if (c.env)
      setenv("QUILLAN_ROOT", c.env, 1);
    else
      unsetenv("QUILLAN_ROOT");
    EXPECT_EQ(plat::state_root_path(), c.root) << (c.env ? c.env : "(unset)");
  }
  // The variable has to name the test's own folder again before state_root() is called below,
  // since that call may create folders where state_root_path() only gives the name.
  setenv("QUILLAN_ROOT", root().c_str(), 1);
  EXPECT_EQ(plat::state_root_path(), root());
  EXPECT_EQ(plat::state_root(), plat::state_root_path());
}

TEST_F(Paths, MapsWindowsPaths) {
  // Either slash separates, and known folders come out in one spelling: WINDOWS\system32\DRIVERS
  // becomes Windows/System32/drivers. A ".." at the top of a drive or of the pipe folder is
  // dropped, so C:\..\..\etc\passwd ends at c/etc/passwd inside the root. A path with a leading
  // backslash but no drive goes to C:, and a relative path stays relative, without the root in
  // front.
  struct Case {
    const char* win;
    std::string host;
  } cases[] = {
      {"C:\\Windows\\System32\\x.dll", root() + "/c/Windows/System32/x.dll"},
      {"c:/Windows/System32/x.dll", root() + "/c/Windows/System32/x.dll"},
      {"C:\\WINDOWS\\system32\\DRIVERS\\etc\\hosts", root() + "/c/Windows/System32/drivers/etc/hosts"},
      {"C:\\", root() + "/c"},
      {"D:\\data\\f.txt", root() + "/d/data/f.txt"},
      {"\\Program Files\\Quillan", root() + "/c/Program Files/Quillan"},
      {"C:\\a\\.\\b\\..\\c", root() + "/c/a/c"},
      {"C:\\..\\..\\etc\\passwd", root() + "/c/etc/passwd"},
      {"C:\\a\\\\b\\", root() + "/c/a/b"},
      {"\\\\?\\C:\\Windows\\Temp\\t", root() + "/c/Windows/Temp/t"},
      {"\\\\.\\pipe\\Quillan", root() + "/pipes/Quillan"},
      {"\\\\.\\PIPE\\..\\..\\x", root() + "/pipes/x"},
      {"\\\\.\\vnk", root() + "/devices/vnk"},
      {"sub\\file.txt", "sub/file.txt"},
  };
  for (const Case& c : cases) {
    std::string host;
    EXPECT_EQ(plat::map_path(c.win, &host), plat::ERROR_SUCCESS) << c.win;
    EXPECT_EQ(host, c.host) << c.win;
  }
}

TEST_F(Paths, RefusesMalformedWindowsPaths) {
  struct Case {
    // A std::string with an explicit length can carry the NUL inside the second case; a plain C
    // string would end at "C:\a", which is a valid path.
    std::string win;
    DWORD err;
  } cases[] = {
      {"", plat::ERROR_INVALID_NAME},
      {std::string("C:\\a\0b", 6), plat::ERROR_INVALID_NAME},
      {"1:\\x", plat::ERROR_INVALID_NAME},
      {"C:\\a:b", plat::ERROR_INVALID_NAME},
      {"\\\\server\\share\\x", plat::ERROR_BAD_NETPATH},
      {"\\\\.\\pipe\\", plat::ERROR_INVALID_NAME},
      {"\\\\?\\", plat::ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    // The marker shows that a refused path leaves the caller's string alone.
    std::string host = "unchanged";
    EXPECT_EQ(plat::map_path(c.win, &host), c.err) << c.win;
    EXPECT_EQ(host, "unchanged") << c.win;
  }
}

TEST_F(Paths, UntrustedComponentsStayInTheirFolder) {
  // A ".." is refused even where the result would stay inside, as in a\..\f. Windows drops
  // trailing dots and blanks from names, so ".. ", "..." and ". ." are refused too, while "a..b"
  // is an ordinary name. A colon is refused anywhere, which covers drives such as "c:f" and
  // streams such as "f.txt:stream".
  struct Case {
    std::string rel;
    bool ok;
    std::string joined;  // relative to the base folder
  } cases[] = {
      {"file.txt", true, "file.txt"},
      {"sub\\file.txt", true, "sub/file.txt"},
      {"sub/deeper/f", true, "sub/deeper/f"},
      {".\\f", true, "f"},
      {"a..b", true, "a..b"},
      {"..", false, ""},
      {"..\\f", false, ""},
      {"a/../../f", false, ""},
      {"a\\..\\f", false, ""},
      {".. ", false, ""},
      {"...", false, ""},
      {"a/. ./f", false, ""},
      {"/etc/passwd", false, ""},
      {"\\Windows\\f", false, ""},
      {"C:\\Windows\\f", false, ""},
      {"c:f", false, ""},
      {"a\\C:\\f", false, ""},
      {"\\\\server\\share", false, ""},
      {"f.txt:stream", false, ""},
      {std::string("a\0b", 3), false, ""},
      {"", false, ""},
  };
  std::string base = plat::state_dir("c/Windows/Temp");
  for (const Case& c : cases) {
    EXPECT_EQ(plat::is_contained_relative(c.rel), c.ok) << c.rel;
    std::string host = "unchanged";
    // The check and the join have to agree on every case: what is_contained_relative rejects, the
    // join refuses without touching host.
    DWORD rc = plat::join_untrusted(base, c.rel, &host);
    if (c.ok) {
      EXPECT_EQ(rc, plat::ERROR_SUCCESS) << c.rel;
      EXPECT_EQ(host, base + "/" + c.joined) << c.rel;
    } else {
      EXPECT_EQ(rc, plat::ERROR_INVALID_NAME) << c.rel;
      EXPECT_EQ(host, "unchanged") << c.rel;
    }
  }
}

TEST_F(Paths, FolderVariablesOfTheLocalSystemAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "the system account is root here";
  EXPECT_EQ(plat::folder_variable("TEMP"), "C:\\Windows\\Temp");
  // Variable names are looked up without regard to case.
  EXPECT_EQ(plat::folder_variable("systemroot"), "C:\\Windows");
  EXPECT_EQ(plat::folder_variable("USERNAME"), "SYSTEM");
  EXPECT_EQ(plat::folder_variable("APPDATA"), "C:\\Windows\\System32\\config\\systemprofile\\AppData\\Roaming");
  // A name that is no folder variable gives an empty string, even though PATH normally exists in
  // the process environment.
  EXPECT_EQ(plat::folder_variable("PATH"), "");
}

TEST_F(Paths, ExpandsFolderVariables) {
  EXPECT_EQ(plat::expand_folder_variables("%ProgramFiles%\\Quillan\\vellsvc.exe"),
            "C:\\Program Files\\Quillan\\vellsvc.exe");
  EXPECT_EQ(plat::expand_folder_variables("%windir%\\inf"), "C:\\Windows\\inf");
  // Text between percent signs that names no known variable stays, percent signs included. Here "
  // sure " sits between the first two signs and must not swallow anything, and the last sign has
  // no partner.
  EXPECT_EQ(plat::expand_folder_variables("100% sure %NOSUCH% %"), "100% sure %NOSUCH% %");
  std::string host;
  ASSERT_EQ(plat::map_path(plat::expand_folder_variables("%SystemRoot%\\Temp\\x"), &host), 0u);
  EXPECT_EQ(host, root() + "/c/Windows/Temp/x");
}

}  // namespace

namespace {

TEST_F(Paths, SystemDirectoryLikeGetSystemDirectory) {
  const std::string expected = "C:\\Windows\\System32";
  // The path has 19 characters. A buffer that is missing or too small gets the size needed with
  // the NUL, 20; a successful copy returns the length without it, 19.
  EXPECT_EQ(plat::get_system_directory(nullptr, 0), expected.size() + 1);
  char small[8] = "keep";
  // Eight bytes are too few, and the buffer must keep its old text rather than receive a cut path.
  EXPECT_EQ(plat::get_system_directory(small, sizeof(small)), expected.size() + 1);
  EXPECT_STREQ(small, "keep");
  char exact[20];  // the path and its NUL exactly
  ASSERT_EQ(sizeof(exact), expected.size() + 1);
  EXPECT_EQ(plat::get_system_directory(exact, sizeof(exact)), expected.size());
  EXPECT_EQ(std::string(exact), expected);
  std::string host;
  ASSERT_EQ(plat::map_path(exact, &host), 0u);
  EXPECT_TRUE(is_dir(host));
}

}  // namespace

namespace {

// Only one-letter folders directly under the root are drives, so "/cc/x" has no Windows path. The
// folder root() + "x" merely starts with the same text as the root, so the comparison has to end
// at a path separator.
TEST_F(Paths, WindowsPathOfAHostPathOnADrive) {
  std::string win;
  std::string host;
  ASSERT_EQ(plat::map_path("C:\\Program Files\\Zorquin\\vellsvc.exe", &host), plat::ERROR_SUCCESS);
  ASSERT_EQ(plat::windows_path_of(host, &win), plat::ERROR_SUCCESS);
  EXPECT_EQ(win, "C:\\Program Files\\Zorquin\\vellsvc.exe");
  // A bare drive folder gets a trailing backslash, because "D:" alone would mean the current
  // folder of that drive.
  ASSERT_EQ(plat::windows_path_of(root() + "/d", &win), plat::ERROR_SUCCESS);
  EXPECT_EQ(win, "D:\\");
  // Outside the drives of the root.
  for (const std::string& h : {std::string("/usr/bin/true"), root(), root() + "/objects/x", root() + "/cc/x",
                               root() + "x/c/y"})
    EXPECT_EQ(plat::windows_path_of(h, &win), plat::ERROR_PATH_NOT_FOUND) << h;
}

}  // namespace
