// The co-installer module as device setup calls it: loaded with dlopen into
// a program that exports the platform, its two passes of DIF_INSTALLDEVICE
// and DIF_REMOVE on a device of the device store, its version record, and
// its trace switch.

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/devstore/devstore.h"
#include "platform/reg/reg.h"
#include "platform/setupapi/setupapi.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat::setupapi;
using namespace plat::reg;
using plat::DWORD;

// Passed to create_node as the instance id, so the registry paths below are known before the
// device exists.
constexpr const char* kGuid = "{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
const std::string kConn =
    std::string("SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\") + kGuid;
const std::string kTcpip = std::string("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\") + kGuid;

// Mirrors the layout of the record in the module. dlsym returns an untyped pointer, so field order
// and types must match by hand; a mismatch would be read as garbage without a compile error.
struct version_record {
  struct info {
    const char* product;
    const char* version;
    const char* build_date;
  };
  const info* build;
  std::uint32_t marker;
};

class CoInstaller : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves the symbols during loading, so a platform function the program does not
    // export shows up here with its dlerror text and not in the middle of a test.
    module_ = dlopen(VNK_COINSTALL_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(module_) << dlerror();
    fn_ = reinterpret_cast<coinstaller_fn>(dlsym(module_, "vnk_co_installer"));
    ASSERT_TRUE(fn_);
    // A device with its driver key and the keys the Net class makes.
    plat::devstore::device_node n;
    ASSERT_TRUE(plat::devstore::create_node("zq_vnk", "vnk", "test", {}, &n, kGuid));
    for (const std::string& k : {kTcpip, kConn + "\\Connection"}) {
      HKEY h;
      ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, k.c_str(), 0, KEY_ALL_ACCESS, &h, nullptr), 0u);
      close_key(h);
    }
    std::string net = plat::devstore::NET_CLASS_GUID;
    set_ = get_class_devs(&net, DIGCF_PRESENT);
    ASSERT_TRUE(enum_device_info(set_, 0, &data_));
  }
  void TearDown() override {
    // The checks matter because gtest runs TearDown even when an ASSERT stopped SetUp half way,
    // with the later members still null.
    if (set_) destroy_device_info_list(set_);
    if (module_) dlclose(module_);
  }
  // Returns -2 when the key cannot be opened and -1 when the value is missing or not a DWORD. The
  // wider return type keeps these apart from real values such as 0xFFFFFFFF.
  static long long dword(const std::string& key, const char* name) {
    HKEY k;
    if (open_key(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != 0) return -2;
    DWORD v = 0, type = 0, size = 4;
    long long r = query_value(k, name, &type, &v, &size) == 0 && type == REG_DWORD ? static_cast<long long>(v) : -1;
    close_key(k);
    return r;
  }
  DWORD flags() {
    SP_DEVINSTALL_PARAMS p{sizeof p, 0, 0};
    EXPECT_TRUE(get_device_install_params(set_, &data_, &p));
    return p.Flags;
  }
  void set_flags(DWORD f) {
    SP_DEVINSTALL_PARAMS p{sizeof p, f, 0};
    ASSERT_TRUE(set_device_install_params(set_, &data_, &p));
  }

  void* module_ = nullptr;
  coinstaller_fn fn_ = nullptr;
  HDEVINFO set_ = nullptr;
  SP_DEVINFO_DATA data_{sizeof(SP_DEVINFO_DATA), 0};
};

TEST_F(CoInstaller, InstallWritesTheInterfaceValuesAndTakesBackTheReboot) {
  COINSTALLER_CONTEXT_DATA ctx{plat::FALSE, 0, nullptr};
  // The extra bit 0x4 shows that just the reboot request is cleared: the flags must come back as
  // 0x4 and not as 0.
  set_flags(DI_NEEDREBOOT | 0x4);
  // This result asks device setup to call again after the installation, with PostProcessing set.
  // The interface values are written in that second call.
  EXPECT_EQ(fn_(DIF_INSTALLDEVICE, set_, &data_, &ctx), ERROR_DI_POSTPROCESSING_REQUIRED);
  EXPECT_EQ(flags(), 0x4u);
  EXPECT_EQ(dword(kTcpip, "DisableDynamicUpdate"), -1);  // nothing before the install
  set_flags(DI_NEEDREBOOT);
  ctx.PostProcessing = plat::TRUE;
  EXPECT_EQ(fn_(DIF_INSTALLDEVICE, set_, &data_, &ctx), NO_ERROR);
  EXPECT_EQ(flags(), 0u);
  EXPECT_EQ(dword(kTcpip, "IPAutoconfigurationEnabled"), 0);
  EXPECT_EQ(dword(kTcpip, "DisableDynamicUpdate"), 1);
  EXPECT_EQ(dword(kTcpip, "RegistrationEnabled"), 0);
  EXPECT_EQ(dword(kTcpip, "InterfaceMetric"), 0);
  EXPECT_EQ(dword(kConn + "\\Connection", "ShowIcon"), 1);
  // DI_NEEDRESTART is not the co-installer's to take back.
  set_flags(DI_NEEDRESTART);
  EXPECT_EQ(fn_(DIF_INSTALLDEVICE, set_, &data_, &ctx), NO_ERROR);
  EXPECT_EQ(flags(), DI_NEEDRESTART);
}

TEST_F(CoInstaller, RemovalDeletesTheConnectionKeyInItsSecondPass) {
  COINSTALLER_CONTEXT_DATA ctx{plat::FALSE, 0, nullptr};
  EXPECT_EQ(fn_(DIF_REMOVE, set_, &data_, &ctx), ERROR_DI_POSTPROCESSING_REQUIRED);
  ASSERT_TRUE(ctx.PrivateData);
  // A result of -1 and not -2 shows that the first pass has left the key in place.
  EXPECT_EQ(dword(kConn + "\\Connection", "ShowIcon"), -1);  // still there, without a value
  ctx.PostProcessing = plat::TRUE;
  EXPECT_EQ(fn_(DIF_REMOVE, set_, &data_, &ctx), NO_ERROR);
  // PrivateData carries what the first pass found over to the second, so both need the same ctx.
  // It is null again afterwards, which sets up the repeated call below.
  EXPECT_EQ(ctx.PrivateData, nullptr);
  EXPECT_EQ(dword(kConn + "\\Connection", "ShowIcon"), -2);
  // A second pass without its context changes nothing and succeeds.
  EXPECT_EQ(fn_(DIF_REMOVE, set_, &data_, &ctx), NO_ERROR);
}

TEST_F(CoInstaller, OtherFunctionsOnlyTraceAndTracingFollowsTheEnvironment) {
  struct {
    const char* env;
    const char* expected;
  } cases[] = {{nullptr, ""},
               {"1", "vnk_co_installer:DIF_PROPERTYCHANGE\nvnk_co_installer:returned with 0\n"}};
  for (const auto& c : cases) {
    // The switch is read at the first call of a process: one child each.
    fflush(stderr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // Sends the child's standard error into the pipe, where the parent compares it with the
      // expected trace.
      dup2(fds[1], 2);
      if (c.env)
        setenv("QXERROR_ALL_ALL", c.env, 1);
      else
        unsetenv("QXERROR_ALL_ALL");
      COINSTALLER_CONTEXT_DATA ctx{plat::FALSE, 0, nullptr};
      DWORD r = fn_(DIF_PROPERTYCHANGE, set_, &data_, &ctx);
      DWORD u = fn_(0x16, set_, &data_, &ctx);  // DIF_UNREMOVE has no name in its table
      // Leaves without running exit handlers or the rest of the test program in the child. The
      // exit code tells the parent whether both calls returned NO_ERROR.
      _exit(r == NO_ERROR && u == NO_ERROR ? 0 : 1);
    }
    // The parent must give up its own write end, or the read loop below would wait for an end of
    // file that does not come.
    close(fds[1]);
    std::string out;
    char buf[512];
    // Reads until the child has closed its end, and before waitpid, so a child with much output
    // cannot block on a full pipe while the parent waits for it.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string want = c.expected;
    // The second call, with code 0x16, adds these two lines. With the switch off, both calls must
    // stay silent.
    if (c.env) want += "Unknown Install function\nvnk_co_installer:returned with 0\n";
    EXPECT_EQ(out, want);
  }
}

TEST_F(CoInstaller, VersionRecord) {
  // The symbol is data and not a function, so the pointer is used directly. It points into the
  // module and is valid until TearDown unloads it.
  auto* v = static_cast<const version_record*>(dlsym(module_, "__vnk_coinstall_version_info"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->marker, 3141592654u);
  EXPECT_STREQ(v->build->product, "Zorquin Loomwire");
}

}  // namespace
