// The proxy image for a real logged-on user, with the service running as
// root: the settings change in that user's hive only, and every file in the
// user's folder is written and owned by the user.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/log/qxerror.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"
#include "service/proxyimg/proxy_image.h"
#include "service/runas/runas.h"
#include "tests/service/proxyimg/proxy_fixture.h"
#include "tests/service/support/logged_on_user.h"
#include "tests/support/http_dir_server.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace inet = plat::inet;
namespace reg = plat::reg;

namespace {

constexpr std::uint32_t kPeer = 0xAC100505;  // 172.16.5.5
const prx_enc_range kRanges[] = {{0x0A000000, 0xFF000000}};

// Sets up a temporary user with a running shell process, so that the service code finds somebody
// logged on. The test itself stays root and steps into the user's identity only through as_user.
class ProxyImageUserTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    QTEST_REQUIRE_ROOT();
    ASSERT_TRUE(user_.create("qtpx", root()));
    // The process id in the shell's image name keeps test processes that run at the same time
    // apart. The registry value and the started process must carry the same name.
    image_ = "EXPLORER" + std::to_string(getpid()) + ".EXE";
    user_.set_shell_value(image_);
    user_.start_shell(image_);
    ASSERT_EQ(FLRunAsInit(), 0);
    folder_ = plat::folder_variable("LOCALAPPDATA", user_.name());
    host_folder_ = qtest::host_path(folder_);
    std::filesystem::create_directories(host_folder_);
    // Root has just created these directories, so they are handed over to the user, who could not
    // write the image or the temporary files there otherwise.
    ASSERT_EQ(qtest::shell("chown -R " + user_.name() + " '" + root() + "/c/Users/" + user_.name() + "'"), 0);
    user_sid_ = reg::user_sid(user_.uid());
    root_sid_ = reg::user_sid(0);
  }
  // TearDown also runs after a failed assertion, so the log that a test opened is closed on every
  // way out.
  void TearDown() override {
    FLRunAsTerm();
    QxShutdown();
  }

  // Runs fn as the logged-on user, as the service's own code would.
  template <typename F>
  void as_user(F fn) {
    // The switch holds between start and stop. An ASSERT that fails inside fn returns from fn
    // only, so the stop still runs, but an exception would skip it and leave the thread as the
    // user.
    security_context_description desc{RUNAS_CONTEXT_LOGGED_ON_USER, 0};
    ASSERT_EQ(StartRunAsUser(&desc, nullptr), 0);
    fn();
    StopRunAsUser();
  }
  void expect_owned_by_user() {
    for (const auto& e : std::filesystem::directory_iterator(host_folder_)) {
      struct stat st;
      // lstat takes the owner of the entry itself, so a link is not judged by its target.
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, user_.uid()) << e.path();
    }
  }

  qtest::LoggedOnUser user_;
  std::string image_, folder_, host_folder_, user_sid_, root_sid_;
};

TEST_F(ProxyImageUserTest, ReplacesAndRestoresInTheUsersHiveWithFilesOwnedByTheUser) {
  const std::string www = root() + "/www";
  qtest::write_file(www + "/user.pac", "function FindProxyForURL(url, host) { return \"PROXY userpac.example:8000\"; }\n");
  qtest::HttpDirServer server;
  ASSERT_TRUE(server.start(www));
  // set_user_proxy writes for the calling thread's user. Outside as_user the same call would
  // change root's settings.
  as_user([&] {
    qtest::set_user_proxy(inet::PROXY_TYPE_DIRECT | inet::PROXY_TYPE_AUTO_PROXY_URL, "", "", server.url("user.pac"));
  });
  // Hives are read by SID through HKEY_USERS, so both dumps can be taken as root without a switch.
  const std::string user_hive = qtest::dump_hive(user_sid_);
  const std::string root_hive = qtest::dump_hive(root_sid_);
  {
    ProxyImage img(nullptr);
    img.setPeerIP(kPeer);
    ASSERT_EQ(img.SetEncDomainPrxSetting(kRanges, 1), PRX_OK);
    EXPECT_NE(qtest::dump_hive(user_sid_), user_hive);
    EXPECT_EQ(qtest::dump_hive(root_sid_), root_hive);
    std::string url;
    // The query follows the thread's user as well, so it is wrapped. The comparison comes after
    // the switch back.
    as_user([&] { url = qtest::user_proxy_url(); });
    EXPECT_EQ(url, std::string("file://") + img.image().generated);
    // The generated PAC must lie directly under the user's own folder path; the added backslash
    // rules out a sibling folder whose name merely starts the same way.
    EXPECT_EQ(std::string(img.image().generated).rfind(folder_ + "\\", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(host_folder_ + "/VLK_" + user_.name() + ".prx"));
    EXPECT_TRUE(std::filesystem::exists(host_folder_ + "/VLK_" + user_.name() + ".prx.active"));
    expect_owned_by_user();
    qtest::expect_routes(qtest::host_path(img.image().generated),
                         {{"http://10.3.3.3/", "10.3.3.3", "DIRECT"},
                          {"http://192.0.2.7/", "192.0.2.7", "PROXY userpac.example:8000"}});
    EXPECT_EQ(img.RestoreProxySetting(), PRX_RESTORED);
  }
  EXPECT_EQ(qtest::dump_hive(user_sid_), user_hive);
  EXPECT_EQ(qtest::dump_hive(root_sid_), root_hive);
  std::vector<std::string> left = qtest::list_folder(host_folder_);
  ASSERT_EQ(left.size(), 1u);
  // Only the image stays, at its fixed 1832 bytes and owned by the user. The marker and the
  // temporary files are gone.
  EXPECT_EQ(left[0], "VLK_" + user_.name() + ".prx size=1832 uid=" + std::to_string(user_.uid()));
}

// The image file is written as the user: a link the user planted there
// cannot make the service overwrite a file the user may not write, and the
// settings stay as they were.
TEST_F(ProxyImageUserTest, ALinkInPlaceOfTheImageFileCannotWriteAsRoot) {
  const std::string secret = root() + "/root-only";
  qtest::write_file(secret, "secret");
  // Mode 0644 lets the user read the file but leaves writing to its owner, root. A write through
  // the link thus fails only if it is made as the user.
  chmod(secret.c_str(), 0644);
  const std::string image = host_folder_ + "/VLK_" + user_.name() + ".prx";
  ASSERT_EQ(symlink(secret.c_str(), image.c_str()), 0);
  // lchown changes the link and not the file behind it; the group value -1 leaves the group alone.
  lchown(image.c_str(), user_.uid(), static_cast<gid_t>(-1));
  as_user([&] { qtest::set_user_proxy(inet::PROXY_TYPE_DIRECT | inet::PROXY_TYPE_PROXY, "proxy.example:3128", "", ""); });
  const std::string user_hive = qtest::dump_hive(user_sid_);
  const std::string log = root() + "/proxy.log";
  QxResetTopics();
  QxSetTopic("proxysupp", QX_LEVEL_INFO, 5);
  ASSERT_EQ(QxSetLog(log.c_str()), 1);
  {
    // The image is stored before the settings are replaced, so a failed store ends the call with
    // the hive still as the user had it.
    ProxyImage img(nullptr);
    EXPECT_EQ(img.SetEncDomainPrxSetting(kRanges, 1), PRX_FAILED);
  }
  // The message ties the failure to the store. PRX_FAILED alone could also come from an earlier
  // step, and the test would then prove nothing about the link.
  EXPECT_NE(qtest::read_file(log).find("ProxyImage::Store: failed to write"), std::string::npos) << qtest::read_file(log);
  EXPECT_EQ(qtest::read_file(secret), "secret");
  EXPECT_EQ(qtest::dump_hive(user_sid_), user_hive);
}

}  // namespace
