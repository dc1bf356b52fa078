// SetupIterateCabinet over libmspack: extraction compared with cabextract,
// hostile entry names refused before anything is written.
#include "platform/cabinet/cabinet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "tests/support/cab_kit.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace cab = plat::cabinet;
namespace fs = std::filesystem;

namespace {

// Extracts every entry (or only `only`) under `dest` (a Windows folder with
// its trailing backslash), making the entry's folders first.
struct Ctx {
  // dest and host_dest must name the same folder, once as a Windows path and once as a host path:
  // the first goes into the target name, the second is used to make folders.
  std::string dest;
  std::string host_dest;
  std::string only;
  // Names in the order they were offered, including an entry that is then skipped or aborted.
  std::vector<std::string> seen;
  std::vector<std::string> extracted;
  bool abort_second = false;
};

// Answers the two notifications the tests need. For an entry found, the return value decides
// whether it is extracted, skipped or ends the run; for an entry extracted, the final path is
// recorded. The context pointer must be a Ctx.
plat::UINT callback(void* context, plat::UINT notification, cab::UINT_PTR p1, cab::UINT_PTR) {
  auto* c = static_cast<Ctx*>(context);
  if (notification == cab::SPFILENOTIFY_FILEINCABINET) {
    auto* info = reinterpret_cast<cab::FILE_IN_CABINET_INFO*>(p1);
    c->seen.push_back(info->NameInCabinet);
    // The name has just been added, so a size of 2 means the second entry; the first has already
    // been extracted by then.
    if (c->abort_second && c->seen.size() == 2) return cab::FILEOP_ABORT;
    if (!c->only.empty() && c->only != info->NameInCabinet) return cab::FILEOP_SKIP;
    std::string name = info->NameInCabinet;
    std::string host = name;
    for (char& ch : host) ch = ch == '\\' ? '/' : ch;
    // For bin\sub\empty.txt this makes bin/sub under host_dest. It comes after the skip test, so
    // skipped entries leave no folders behind.
    fs::create_directories(fs::path(c->host_dest + "/" + host).parent_path());
    std::snprintf(info->FullTargetName, sizeof info->FullTargetName, "%s%s", c->dest.c_str(), name.c_str());
    return cab::FILEOP_DOIT;
  }
  if (notification == cab::SPFILENOTIFY_FILEEXTRACTED) {
    c->extracted.push_back(reinterpret_cast<cab::FILEPATHS*>(p1)->Target);
  }
  return 0;
}

// Every regular file under `dir`, by relative path, with its content.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  // A missing folder counts as empty; the iterator below would throw on it.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = qtest::read_file(e.path().string());
  return out;
}

class CabinetTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    fs::create_directories(root() + "/c/cabs");
    fs::create_directories(root() + "/c/out");
  }
  Ctx ctx() const { return Ctx{"C:\\out\\", root() + "/c/out", "", {}, {}, false}; }
};

TEST_F(CabinetTest, ExtractionEqualsCabextract) {
  std::string big;
  // 7919 leaves 15 when divided by 26, so the letters run a, p, e, t and so on. A cabinet data
  // block holds at most 32768 bytes, so this file spans several blocks.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  qtest::write_file(root() + "/src/ver.ini", "12\n");
  qtest::write_file(root() + "/src/bin/vellsvc.exe", big);
  // An empty file has no data to write but must still be created.
  qtest::write_file(root() + "/src/bin/sub/empty.txt", "");
  qtest::write_file(root() + "/src/zqquillan.msi", std::string(70000, '\x7f'));
  // The first round stores the files, the second compresses them. Both output trees are removed
  // each time, so files left from the first round cannot hide a failure in the second.
  for (const char* opt : {"", "-z"}) {
    SCOPED_TRACE(opt);
    fs::remove_all(root() + "/c/out");
    fs::remove_all(root() + "/ref");
    fs::create_directories(root() + "/c/out");
    std::string out;
    ASSERT_EQ(qtest::shell("cd '" + root() + "/src' && gcab -c " + opt + " '" + root() +
                               "/c/cabs/a.cab' ver.ini bin/vellsvc.exe bin/sub/empty.txt zqquillan.msi 2>&1",
                           &out),
              0)
        << out;
    ASSERT_EQ(qtest::shell("cabextract -q -d '" + root() + "/ref' '" + root() + "/c/cabs/a.cab' 2>&1", &out), 0) << out;
    Ctx c = ctx();
    ASSERT_TRUE(cab::setup_iterate_cabinet("C:\\cabs\\a.cab", 0, callback, &c)) << plat::last_error();
    EXPECT_EQ(tree(root() + "/c/out"), tree(root() + "/ref"));
    // Rules out that the two trees are equal because both are empty.
    EXPECT_EQ(tree(root() + "/c/out").size(), 4u);
    EXPECT_EQ(c.extracted.size(), 4u);
  }
}

TEST_F(CabinetTest, OneEntryOnlyAndAbort) {
  qtest::write_file(root() + "/c/cabs/b.cab",
                    qtest::make_stored_cab({{"ver.ini", "3\n"}, {"a\\x.txt", "x"}, {"b.txt", "bbb"}}));
  Ctx one = ctx();
  one.only = "b.txt";
  ASSERT_TRUE(cab::setup_iterate_cabinet("C:\\cabs\\b.cab", 0, callback, &one));
  // Skipped entries are still offered, in cabinet order, and skipping them does not make the call
  // fail.
  EXPECT_EQ(one.seen, (std::vector<std::string>{"ver.ini", "a\\x.txt", "b.txt"}));
  EXPECT_EQ(tree(root() + "/c/out"), (std::map<std::string, std::string>{{"b.txt", "bbb"}}));

  // Clears b.txt away, so that the tree below shows the aborted run alone.
  fs::remove_all(root() + "/c/out");
  fs::create_directories(root() + "/c/out");
  Ctx ab = ctx();
  ab.abort_second = true;
  EXPECT_FALSE(cab::setup_iterate_cabinet("C:\\cabs\\b.cab", 0, callback, &ab));
  EXPECT_EQ(plat::last_error(), cab::ERROR_CANCELLED);
  // An abort does not undo earlier work: ver.ini stays, while the entry that was refused and the
  // one after it are not written.
  EXPECT_EQ(tree(root() + "/c/out"), (std::map<std::string, std::string>{{"ver.ini", "3\n"}}));
}

TEST_F(CabinetTest, HostileNamesAreRefusedWithNothingWritten) {
  // The names cover parent steps, rooted paths, drive letters, empty and single-dot parts and a
  // stream suffix, with both kinds of slash. a\..\evil.txt would stay inside the folder but is
  // refused as well.
  const char* hostile[] = {"..\\evil.txt", "a\\..\\..\\evil.txt", "\\evil.txt", "/evil.txt", "C:\\evil.txt",
                           "c:evil.txt",   "a\\..\\evil.txt",     "..",         "a\\\\b",    "ok\\.\\evil.txt",
                           "a/../../evil.txt", "file.txt:stream"};
  for (const char* name : hostile) {
    SCOPED_TRACE(name);
    fs::remove_all(root() + "/c/out");
    // With the target one level deeper, a step up to the parent would land in out, where the check
    // of the whole c tree still finds it.
    fs::create_directories(root() + "/c/out/deep");
    // The bad name stands between two good ones. That first.txt is not even offered shows that the
    // names are checked before the first callback.
    qtest::write_file(root() + "/c/cabs/h.cab",
                      qtest::make_stored_cab({{"first.txt", "fine"}, {name, "owned"}, {"last.txt", "fine"}}));
    Ctx c = ctx();
    c.dest = "C:\\out\\deep\\";
    c.host_dest = root() + "/c/out/deep";
    EXPECT_FALSE(cab::setup_iterate_cabinet("C:\\cabs\\h.cab", 0, callback, &c));
    EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_DATA);
    EXPECT_TRUE(c.seen.empty());
    EXPECT_TRUE(tree(root() + "/c").size() == 1) << "only the cabinet itself may be there";
    EXPECT_FALSE(fs::exists(root() + "/evil.txt"));
    EXPECT_FALSE(cab::entry_name_is_safe(name));
  }
  // Two dots are refused as a whole path part, not as the start or middle of a longer name.
  for (const char* name : {"a.txt", "a\\b\\c.txt", "a/b.txt", "..a", "a..b\\c"}) EXPECT_TRUE(cab::entry_name_is_safe(name)) << name;
}

TEST_F(CabinetTest, PlantedLinkIsReplacedNotFollowed) {
  qtest::write_file(root() + "/victim.txt", "keep");
  // Writing through this link would change victim.txt, so the old content there and the new
  // content in ver.ini together show that the link was replaced.
  ASSERT_EQ(::symlink((root() + "/victim.txt").c_str(), (root() + "/c/out/ver.ini").c_str()), 0);
  qtest::write_file(root() + "/c/cabs/l.cab", qtest::make_stored_cab({{"ver.ini", "5\n"}}));
  Ctx c = ctx();
  ASSERT_TRUE(cab::setup_iterate_cabinet("C:\\cabs\\l.cab", 0, callback, &c));
  EXPECT_EQ(qtest::read_file(root() + "/victim.txt"), "keep");
  EXPECT_EQ(qtest::read_file(root() + "/c/out/ver.ini"), "5\n");
  struct stat st;
  // lstat looks at the entry itself; stat would follow a link and report a regular file either
  // way.
  ASSERT_EQ(::lstat((root() + "/c/out/ver.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(CabinetTest, DamagedCabinetsFailCleanly) {
  std::string good = qtest::make_stored_cab({{"a.txt", std::string(5000, 'a')}, {"b.txt", "b"}});
  // The cuts leave nothing at all, an end inside the 36-byte cabinet header, an end shortly after
  // it, and a loss of the last 100 bytes.
  for (std::size_t cut : {std::size_t{0}, std::size_t{20}, std::size_t{60}, good.size() - 100}) {
    SCOPED_TRACE(cut);
    fs::remove_all(root() + "/c/out");
    fs::create_directories(root() + "/c/out");
    // The image is passed from memory, so no damaged file has to be written to disk.
    std::vector<std::uint8_t> img(good.begin(), good.begin() + static_cast<long>(cut));
    Ctx c = ctx();
    EXPECT_FALSE(cab::iterate_cabinet_image(img, "x.cab", callback, &c));
    // The run may have put a.txt on disk before it met the damage, and an empty folder passes too;
    // b.txt, the last entry, must not appear.
    for (const auto& [name, data] : tree(root() + "/c/out")) EXPECT_EQ(name, "a.txt") << "no partial entries";
  }
}

}  // namespace
