// Files and folders by Windows path: what the OS helpers, the path search
// and the debug settings rely on.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/error/error.h"
#include "platform/file/fs.h"
#include "tests/support/state_root.h"

namespace {

class FileByPath : public qtest::StateRootTest {
 protected:
  // Gives the real place of a path on drive C, so a test can prepare and check files without the
  // functions under test: "Data/hosts" becomes the state root plus "/c/Data/hosts". Letter case
  // counts here, unlike in the Windows paths.
  std::string host(const std::string& rel) const { return root() + "/c/" + rel; }
};

TEST_F(FileByPath, StreamOpensTheMappedFileInAnyLetterCase) {
  qtest::write_file(host("Data/hosts"), "127.0.0.1 localhost\n");
  // Both the folder and the file name differ in case from what is on disk, so each part of the
  // path has to be matched without regard to case.
  FILE* f = plat::open_file_stream("c:\\DATA\\Hosts", "r");
  ASSERT_NE(nullptr, f);
  char line[64] = {};
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, f));
  EXPECT_STREQ("127.0.0.1 localhost\n", line);
  std::fclose(f);

  // Writing creates the file at the mapped place.
  f = plat::open_file_stream("C:\\Data\\new.txt", "w");
  ASSERT_NE(nullptr, f);
  std::fputs("written", f);
  // Closing flushes the buffered text; reading the file back before this could find it empty.
  std::fclose(f);
  EXPECT_EQ("written", qtest::read_file(host("Data/new.txt")));
}

TEST_F(FileByPath, FailuresCarryTheirWin32Codes) {
  // The cases tell a missing file in an existing folder from a missing folder. The second uses
  // mode "w" to show that writing creates a file but not the folders above it.
  struct Case {
    const char* path;
    const char* mode;
    plat::DWORD error;
  } cases[] = {
      {"C:\\missing.txt", "r", plat::ERROR_FILE_NOT_FOUND},
      {"C:\\no\\such\\folder\\x.txt", "w", plat::ERROR_PATH_NOT_FOUND},
      {"", "r", plat::ERROR_INVALID_NAME},
      {"\\\\server\\share\\x", "r", plat::ERROR_BAD_NETPATH},
  };
  for (const Case& c : cases) {
    // Cleared in each round, so a code left by the case before cannot pass for this one's.
    plat::set_last_error(0);
    EXPECT_EQ(nullptr, plat::open_file_stream(c.path, c.mode)) << c.path;
    EXPECT_EQ(c.error, plat::last_error()) << c.path;
  }
  plat::set_last_error(0);
  // A null path counts as a bad parameter, while the empty string above counts as a bad name.
  EXPECT_EQ(nullptr, plat::open_file_stream(nullptr, "r"));
  EXPECT_EQ(plat::ERROR_INVALID_PARAMETER, plat::last_error());
}

TEST_F(FileByPath, AttributesTellFoldersFilesAndNothing) {
  qtest::write_file(host("Tools/tool.exe"), "x");
  EXPECT_EQ(plat::FILE_ATTRIBUTE_DIRECTORY, plat::get_file_attributes("C:\\Tools"));
  EXPECT_EQ(plat::FILE_ATTRIBUTE_NORMAL, plat::get_file_attributes("C:\\tools\\TOOL.EXE"));
  // Mode 0444 takes away all write permission. The read-only attribute then stands alone instead
  // of being added to the normal one, as the equality check shows.
  ASSERT_EQ(0, ::chmod(host("Tools/tool.exe").c_str(), 0444));
  EXPECT_EQ(plat::FILE_ATTRIBUTE_READONLY, plat::get_file_attributes("C:\\Tools\\tool.exe"));

  plat::set_last_error(0);
  EXPECT_EQ(plat::INVALID_FILE_ATTRIBUTES, plat::get_file_attributes("C:\\Tools\\other.exe"));
  EXPECT_EQ(plat::ERROR_FILE_NOT_FOUND, plat::last_error());
  plat::set_last_error(0);
  // Here the folder itself is missing, so the code differs from that for a missing file in the
  // existing Tools folder.
  EXPECT_EQ(plat::INVALID_FILE_ATTRIBUTES, plat::get_file_attributes("C:\\Nowhere\\tool.exe"));
  EXPECT_EQ(plat::ERROR_PATH_NOT_FOUND, plat::last_error());
  plat::set_last_error(0);
  EXPECT_EQ(plat::INVALID_FILE_ATTRIBUTES, plat::get_file_attributes(""));
  EXPECT_EQ(plat::ERROR_INVALID_NAME, plat::last_error());
}

TEST_F(FileByPath, CreateDirectoryMakesOneFolder) {
  EXPECT_TRUE(plat::create_directory("C:\\Logs", nullptr));
  struct stat st;
  ASSERT_EQ(0, ::stat(host("Logs").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Again: it exists. A folder whose parent is missing is not made.
  plat::set_last_error(0);
  // The small letters find the folder made above as "Logs"; without case-blind matching a second
  // folder would appear beside it.
  EXPECT_FALSE(plat::create_directory("C:\\logs", nullptr));
  EXPECT_EQ(plat::ERROR_ALREADY_EXISTS, plat::last_error());
  plat::set_last_error(0);
  EXPECT_FALSE(plat::create_directory("C:\\Logs\\a\\b", nullptr));
  EXPECT_EQ(plat::ERROR_PATH_NOT_FOUND, plat::last_error());
  // The failed call must not leave the first missing level behind.
  EXPECT_NE(0, ::stat(host("Logs/a").c_str(), &st));
  plat::set_last_error(0);
  EXPECT_FALSE(plat::create_directory("", nullptr));
  EXPECT_EQ(plat::ERROR_INVALID_NAME, plat::last_error());
}

TEST_F(FileByPath, TempFileNamesAreNewFilesAndDeleteRemovesFilesOnly) {
  ASSERT_TRUE(plat::create_directory("C:\\T", nullptr));
  char a[261], b[261];
  // Zero asks for a free number and creates the file. Just the first three letters of the prefix
  // are used, so "ZQPXYZ" gives a name starting with ZQP.
  const plat::UINT na = plat::get_temp_file_name("C:\\T", "ZQPXYZ", 0, a);
  // The trailing backslash must not be doubled in the name.
  const plat::UINT nb = plat::get_temp_file_name("C:\\T\\", "ZQP", 0, b);
  ASSERT_NE(na, 0u);
  ASSERT_NE(nb, 0u);
  EXPECT_NE(std::string(a), std::string(b));
  char expect[32];
  // The returned number is the one in the name, in capital hex without padding.
  std::snprintf(expect, sizeof expect, "C:\\T\\ZQP%X.tmp", na);
  EXPECT_EQ(std::string(a), expect);
  struct stat st;
  // Eight characters cover the folder and the prefix, "C:\T\ZQP", so a + 8 leaves the number and
  // ".tmp" to be joined to the real path.
  ASSERT_EQ(stat(host(std::string("T/ZQP") + (a + 8)).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  // A given number only names the file.
  char c[261];
  EXPECT_EQ(plat::get_temp_file_name("C:\\T", "abc", 0x1f, c), 0x1fu);
  EXPECT_STREQ(c, "C:\\T\\abc1F.tmp");
  // With a number given, the name is built but no file is made, so the caller would have to create
  // it.
  EXPECT_EQ(plat::get_file_attributes(c), plat::INVALID_FILE_ATTRIBUTES);

  EXPECT_EQ(plat::get_temp_file_name("C:\\missing", "ZQP", 0, c), 0u);
  EXPECT_EQ(plat::last_error(), plat::ERROR_PATH_NOT_FOUND);

  EXPECT_TRUE(plat::delete_file(a));
  EXPECT_EQ(plat::get_file_attributes(a), plat::INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(plat::delete_file(a));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  // A folder is refused with access denied, not reported as missing, and it stays in place.
  EXPECT_FALSE(plat::delete_file("C:\\T"));
  EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
}

}  // namespace
