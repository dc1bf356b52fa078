// The database folder comes from the Tcpip parameter DataBasePath, expanded
// once. (A program of its own: the folder is read once per process.)
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "foundation/os/netdb_files.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"
#include "tests/support/state_root.h"

namespace {

namespace reg = plat::reg;

class NetDbPath : public qtest::StateRootTest {};

TEST_F(NetDbPath, FolderFromDataBasePath) {
  reg::HKEY k;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", 0,
                            reg::KEY_ALL_ACCESS, &k, nullptr),
            0u);
  const std::string value = "%SystemRoot%\\%QX_NETDB_SUB%";
  ASSERT_EQ(reg::set_value(k, "DataBasePath", reg::REG_EXPAND_SZ, value.c_str(), (plat::DWORD)value.size() + 1), 0u);
  reg::close_key(k);
  setenv("QX_NETDB_SUB", "netdb", 1);

  std::string host;
  ASSERT_EQ(plat::map_path("C:\\Windows\\netdb\\services", &host), 0u);
  qtest::write_file(host, "echo 7/udp\r\n");
  testing::internal::CaptureStderr();
  yx::setservent(0);
  struct servent* e = yx::getservent();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->s_name, "echo");
  EXPECT_EQ(e->s_port, htons(7));
  EXPECT_STREQ(e->s_proto, "udp");
  EXPECT_EQ(yx::getservent(), nullptr);

  // Expanded once: a changed variable no longer moves the folder.
  setenv("QX_NETDB_SUB", "elsewhere", 1);
  yx::setservent(0);
  EXPECT_NE(yx::getservent(), nullptr);
  yx::endservent();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  unsetenv("QX_NETDB_SUB");
}

}  // namespace
