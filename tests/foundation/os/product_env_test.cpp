// The firewall product's registry keys, install directory, search paths and
// files. product_env_init runs once per process; every test case runs in a
// process of its own.
#include "foundation/os/product_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/os/yxos.h"
#include "platform/base/bytes.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"
#include "tests/support/state_root.h"

namespace {

namespace reg = plat::reg;

// Fixture that gives each case a known start: the four variables the product code reads or writes
// are unset, and the file-creation mask is 077. TearDown puts the former values back. The helpers
// plant registry values under HKLM and files under Windows paths, which must happen before the
// product_env_init call that is to see them.
class ProductEnv : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; i++) {
      const char* value = getenv(kVars[i]);
      // The optional keeps "not set" apart from "set to an empty string", so TearDown can restore
      // either state exactly.
      saved_[i] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(kVars[i]);
    }
    // umask returns the old mask only while setting a new one. 077 differs from the 022 that
    // product_env_init sets, so a test can tell whether it touched the mask.
    saved_mask_ = umask(077);
    umask(077);
  }
  void TearDown() override {
    for (int i = 0; i < 4; i++) {
      if (saved_[i]) setenv(kVars[i], saved_[i]->c_str(), 1);
      else unsetenv(kVars[i]);
    }
    umask(saved_mask_);
  }
  // Sets a value under HKLM\<key>.
  static void set_value(const std::string& key, const char* name, const std::string& text) {
    reg::HKEY k;
    ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), 0u);
    // The stored size counts the terminator, as is usual for REG_SZ.
    ASSERT_EQ(reg::set_value(k, name, reg::REG_SZ, text.c_str(), (plat::DWORD)text.size() + 1), 0u);
    reg::close_key(k);
  }
  static void set_dword(const std::string& key, const char* name, plat::DWORD value) {
    reg::HKEY k;
    ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), 0u);
    unsigned char b[4];
    // A REG_DWORD is stored as four little-endian bytes, so they are laid out explicitly and do
    // not depend on the host's byte order.
    plat::bytes::put_le32(b, value);
    ASSERT_EQ(reg::set_value(k, name, reg::REG_DWORD, b, 4), 0u);
    reg::close_key(k);
  }
  static bool key_exists(const std::string& key) {
    reg::HKEY k;
    if (reg::open_key(reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, reg::KEY_READ, &k) != 0) return false;
    reg::close_key(k);
    return true;
  }
  void put_file(const std::string& windows_path, const std::string& content) {
    std::string host;
    ASSERT_EQ(plat::map_path(windows_path, &host), 0u);
    qtest::write_file(host, content);
  }
  // Gives an unset variable a visible text, so that a comparison can tell it from an empty one and
  // a null never reaches std::string.
  static std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "<unset>";
  }
  static constexpr const char* kVars[] = {"PATH", "HELPPATH", "YXDIR", "OVER_WRITE_CURRENT_VER"};
  std::optional<std::string> saved_[4];
  mode_t saved_mask_ = 022;
};

TEST_F(ProductEnv, ProductKeysAndValues) {
  const char* yx1 = ZQPRODIS_GetRegYx1Path();
  EXPECT_STREQ(yx1, "SOFTWARE\\Zorquin\\YX1");
  // Compares addresses, not text: repeated calls return the same pointer.
  EXPECT_EQ(ZQPRODIS_GetRegYx1Path(), yx1);

  // The firewall key and Farlink have a fixed version; the subkey is created.
  reg::HKEY k;
  ASSERT_EQ(product_reg_open(yx1, &k), 0);
  reg::close_key(k);
  EXPECT_TRUE(key_exists("SOFTWARE\\Zorquin\\YX1\\4.1"));
  // The lower-case path must still be recognised as Farlink and lead to its 4.1 subkey.
  ASSERT_EQ(product_reg_open("software\\zorquin\\farlink", &k), 0);
  reg::close_key(k);
  EXPECT_TRUE(key_exists("SOFTWARE\\Zorquin\\Farlink\\4.1"));

  set_value("SOFTWARE\\Zorquin\\YX1\\4.1", "YXDIR", "C:\\YX");
  // The number is above 2147483647, so it shows that the text form is unsigned; a signed
  // conversion would give -294967296.
  set_dword("SOFTWARE\\Zorquin\\YX1\\4.1", "Instances", 4000000000u);
  EXPECT_STREQ(product_reg_value(yx1, "YXDIR"), "C:\\YX");
  EXPECT_STREQ(product_reg_value(yx1, "Instances"), "4000000000");
  EXPECT_EQ(product_reg_value(yx1, "Missing"), nullptr);

  // Another product names its version in CurrentVersion.
  EXPECT_EQ(product_reg_open("SOFTWARE\\Zorquin\\Other", &k), -1);
  // Without CurrentVersion the open above fails with -1. Once it says "7.2", a lookup under Other
  // goes to Other\7.2, where Name is stored.
  set_value("SOFTWARE\\Zorquin\\Other", "CurrentVersion", "7.2");
  set_value("SOFTWARE\\Zorquin\\Other\\7.2", "Name", "seven");
  EXPECT_STREQ(product_reg_value("SOFTWARE\\Zorquin\\Other", "Name"), "seven");

  // OVER_WRITE_CURRENT_VER replaces every version.
  setenv("OVER_WRITE_CURRENT_VER", "9.9", 1);
  set_value("SOFTWARE\\Zorquin\\YX1\\9.9", "YXDIR", "F:\\nine");
  EXPECT_STREQ(product_reg_value(yx1, "YXDIR"), "F:\\nine");
  // Name exists only under 7.2, while the lookup now goes to 9.9. It finds no value there, but the
  // 9.9 subkey is created on the way.
  EXPECT_EQ(product_reg_value("SOFTWARE\\Zorquin\\Other", "Name"), nullptr);
  EXPECT_TRUE(key_exists("SOFTWARE\\Zorquin\\Other\\9.9"));
  // ... and get_product_dir then reads the firewall key, before any init.
  EXPECT_STREQ(get_product_dir(), "F:\\nine");
}

// The directory tests together show the order of the sources: the registry value wins over YXDIR,
// and YXDIR over the directory passed in. The search along PATH and the built-in default are seen
// when none of these is set.
TEST_F(ProductEnv, InstallDirFromRegistryComesFirst) {
  set_value("SOFTWARE\\Zorquin\\YX1\\4.1", "YXDIR", "C:\\YX");
  setenv("YXDIR", "E:\\env", 1);
  setenv("PATH", "C:\\Windows;C:\\yx\\BIN", 1);
  // The registry value is already there, but without OVER_WRITE_CURRENT_VER the directory stays
  // unknown until product_env_init has run.
  EXPECT_EQ(get_product_dir(), nullptr);
  // This has to come before product_env_init, which changes the mask only if the conf folder
  // exists.
  put_file("C:\\YX\\conf\\devname.conf", "YX1dev\n");
  product_env_init(nullptr, "D:\\given");
  EXPECT_STREQ(get_product_dir(), "C:\\YX");
  EXPECT_EQ(env("YXDIR"), "E:\\env");  // not derived: left as it was
  // bin is already on PATH (letter case aside); lib goes in front.
  EXPECT_EQ(env("PATH"), "C:\\YX\\lib;C:\\Windows;C:\\yx\\BIN");
  EXPECT_EQ(env("HELPPATH"), "C:\\YX\\doc;");
  // conf exists: the file-creation mask is set.
  mode_t mask = umask(077);
  EXPECT_EQ(mask, 022u);
  // A second call changes nothing.
  product_env_init(nullptr, "D:\\other");
  EXPECT_STREQ(get_product_dir(), "C:\\YX");
  EXPECT_EQ(env("PATH"), "C:\\YX\\lib;C:\\Windows;C:\\yx\\BIN");
}

TEST_F(ProductEnv, InstallDirFromEnvironment) {
  setenv("YXDIR", "E:\\env", 1);
  setenv("PATH", "C:\\Windows", 1);
  product_env_init(nullptr, "D:\\given");
  EXPECT_STREQ(get_product_dir(), "E:\\env");
  // Neither folder is on PATH yet, so both are put in front, lib before bin.
  EXPECT_EQ(env("PATH"), "E:\\env\\lib;E:\\env\\bin;C:\\Windows");
  EXPECT_EQ(umask(077), 077u);  // no conf folder: mask untouched
}

TEST_F(ProductEnv, InstallDirGiven) {
  setenv("PATH", "C:\\Windows", 1);
  product_env_init("yx.exe", "D:\\given");
  EXPECT_STREQ(get_product_dir(), "D:\\given");
  // A directory passed by the caller is not exported to YXDIR. One found along PATH or taken by
  // default is, as the next two tests show.
  EXPECT_EQ(env("YXDIR"), "<unset>");
}

TEST_F(ProductEnv, InstallDirFoundAlongPath) {
  put_file("C:\\Tools\\yx\\bin\\fw.exe", "");
  // The empty entry between the two semicolons must not stop the search. fw.exe lies in the bin
  // folder, so the install directory is that folder's parent, written as bin\.. and not folded to
  // C:\Tools\yx.
  setenv("PATH", "C:\\Windows;;C:\\Tools\\yx\\bin", 1);
  product_env_init("fw.exe", nullptr);
  EXPECT_STREQ(get_product_dir(), "C:\\Tools\\yx\\bin\\..");
  EXPECT_EQ(env("YXDIR"), "C:\\Tools\\yx\\bin\\..");
}

TEST_F(ProductEnv, InstallDirDefault) {
  setenv("PATH", "C:\\Windows", 1);
  product_env_init(nullptr, nullptr);  // yx.exe is nowhere
  EXPECT_STREQ(get_product_dir(), "\\WINNT\\YX1\\4.1");
  EXPECT_EQ(env("YXDIR"), "\\WINNT\\YX1\\4.1");
  EXPECT_EQ(env("HELPPATH"), "\\WINNT\\YX1\\4.1\\doc;");
}

TEST_F(ProductEnv, OverlongListIsLeftAlone) {
  // With "D:\given\lib;" in front, the list would grow from 2040 to 2053 characters, which is
  // refused: PATH stays whole and is not cut. HELPPATH is judged on its own and is still set.
  const std::string longpath(2040, 'p');
  setenv("PATH", longpath.c_str(), 1);
  product_env_init(nullptr, "D:\\given");
  EXPECT_EQ(env("PATH"), longpath);
  EXPECT_EQ(env("HELPPATH"), "D:\\given\\doc;");
}

TEST_F(ProductEnv, BuildPaths) {
  char buf[64];
  // Before the install directory is known a relative folder has no path.
  EXPECT_EQ(build_product_path("conf", "a.txt", buf, sizeof(buf), 0), nullptr);
  setenv("PATH", "C:\\Windows", 1);
  product_env_init(nullptr, "C:\\YX");
  struct {
    const char* dir;
    const char* name;
    unsigned ctx;
    const char* expected;
  } cases[] = {
      {"conf", "a.txt", 0, "C:\\YX\\conf\\a.txt"},
      {"conf", "a.txt", 7, "C:\\YX\\CTX\\CTX00007\\conf\\a.txt"},
      {"conf", "a.txt", 123456, "C:\\YX\\CTX\\CTX123456\\conf\\a.txt"},
      {nullptr, "a.txt", 0, "a.txt"},
      {"", "a.txt", 3, "a.txt"},
      {".", "a.txt", 0, "a.txt"},
      {"conf", "\\abs\\a.txt", 0, "\\abs\\a.txt"},
      {"conf", "/abs/a.txt", 0, "/abs/a.txt"},
      {"conf", ".\\a.txt", 0, ".\\a.txt"},
      {"conf", "../a.txt", 0, "../a.txt"},
      {"conf", "D:a.txt", 0, "D:a.txt"},
      {"D:\\data", "a.txt", 5, "D:\\data\\a.txt"},
      {"\\data", "a.txt", 0, "\\data\\a.txt"},
      {"..\\up", "a.txt", 0, "..\\up\\a.txt"},
      {"conf", ".hidden", 0, "C:\\YX\\conf\\.hidden"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir ? c.dir : "(null)") + " + " + c.name);
    char* r = build_product_path(c.dir, c.name, buf, sizeof(buf), c.ctx);
    // On success the result is the caller's own buffer, not new storage.
    ASSERT_EQ(r, buf);
    EXPECT_STREQ(buf, c.expected);
  }
  // A result that does not fit: none ("C:\YX\conf\a.txt", 16 characters,
  // needs 17 bytes).
  char small[17];
  EXPECT_NE(build_product_path("conf", "a.txt", small, sizeof(small), 0), nullptr);
  EXPECT_EQ(build_product_path("conf", "a.txt", small, sizeof(small) - 1, 0), nullptr);
  // The size is also checked when the name is used alone: 15 characters need 16 bytes, and only 10
  // are offered.
  EXPECT_EQ(build_product_path(nullptr, "a-long-name.txt", small, 10, 0), nullptr);
}

TEST_F(ProductEnv, OpenProductFiles) {
  setenv("PATH", "C:\\Windows", 1);
  product_env_init(nullptr, "C:\\YX");
  put_file("C:\\YX\\conf\\devname.conf", "YX1dev\n");
  // The same file name with other content under context 2, so the line read back tells which of
  // the two was opened.
  put_file("C:\\YX\\CTX\\CTX00002\\conf\\devname.conf", "ctx2\n");
  char line[32] = "";
  // A null mode opens the file for reading, as the fgets below relies on.
  FILE* f = open_product_file("devname.conf", "conf", nullptr);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
  EXPECT_STREQ(line, "YX1dev\n");
  fclose(f);
  f = open_product_file_ex("devname.conf", "conf", "rb", 2);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
  EXPECT_STREQ(line, "ctx2\n");
  fclose(f);

  testing::internal::CaptureStderr();
  EXPECT_EQ(open_product_file("missing.conf", "conf", nullptr), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to open file 'C:\\YX\\conf\\missing.conf'"), std::string::npos) << err;
}

}  // namespace

namespace {

TEST(FillRandomBytes, BytesOfTheRuntimeGenerator) {
  // 65536 bytes give each of the 256 values about 256 draws, so a value that never turns up points
  // to a range error and not to chance.
  std::vector<unsigned char> big(65536);
  fill_random_bytes(big.data(), big.size());  // the first call seeds
  bool seen[256] = {};
  for (unsigned char b : big) seen[b] = true;
  for (int v = 0; v < 256; v++) EXPECT_TRUE(seen[v]) << "value " << v << " never drawn";

  // Later calls do not seed again: after srand they follow the generator.
  unsigned char a[32], b[32], expected[32];
  srand(5);
  // Builds the expected bytes from one generator draw each, in order, reduced modulo 256.
  // Reseeding with 5 before each run makes all three sequences start at the same point, so an
  // extra draw or a new seed inside fill_random_bytes would show.
  for (unsigned char& e : expected) e = (unsigned char)(YxRand32() % 256);
  srand(5);
  fill_random_bytes(a, sizeof(a));
  srand(5);
  fill_random_bytes(b, sizeof(b));
  EXPECT_EQ(memcmp(a, expected, sizeof(a)), 0);
  EXPECT_EQ(memcmp(b, expected, sizeof(b)), 0);
  unsigned char untouched[4] = {1, 2, 3, 4};
  fill_random_bytes(untouched, 0);
  EXPECT_EQ(untouched[0], 1);
}

}  // namespace
