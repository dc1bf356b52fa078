// The utility's driver clients: version queries, the lease driver's hook
// into the firewall driver, loading and unloading the lease driver's
// service, and the adapter's link state.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "platform/error/error.h"
#include "platform/svc/svc.h"
#include "platform/sync/sync.h"
#include "service/vnk/vnk_blocks.h"
#include "service/vnk/vnk_dev.h"
#include "setup/devinst/vnk_inst_util.h"
#include "setup/utils/vnk_utils.h"

namespace bytes = plat::bytes;

namespace {

constexpr const char* kLoomwire = "Zorquin Loomwire";
constexpr const char* kHomelane = "Zorquin Homelane Services";
constexpr const char* kLeaseService = "ZQ_HLDRV";

constexpr std::uint32_t HL_IOCTL_VERSION = 0xcf900404;
constexpr std::uint32_t HL_IOCTL_HOOK = 0xcf080408;
constexpr std::uint32_t HL_IOCTL_UNHOOK = 0xcf00000c;
constexpr std::uint32_t YX_IOCTL_HOOK = 0xfa040b20;

// Shared by the handlers below for the whole run; nothing here opens or closes them explicitly,
// they are just passed to the ioctl calls.
zqdev g_hldrv = {"\\Device\\hldrv", "", nullptr, 0};
zqdev g_yx1 = {"\\Device\\YX1", "", nullptr, 0};

// The text of the last error, without its line end.
std::string error_text() {
  // Reads the last error, so callers must come here before any other system call that could
  // replace it.
  std::string t = plat::format_message(plat::last_error());
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t.empty() ? std::to_string(errno) : t;
}

// Serves both version commands, whose drivers fill the same block. info must hold
// VNK_DRIVER_INFO_SIZE bytes.
void print_version(const std::uint8_t* info) {
  // One byte longer than the field and zero-filled, so a name that takes the whole field still
  // ends in a NUL.
  char name[VNK_DINFO_NAME_SIZE + 1] = {};
  std::memcpy(name, info + VNK_DINFO_NAME, VNK_DINFO_NAME_SIZE);
  std::fprintf(stderr, "This is Zorquin %s v%d.%d Build (%d) %s\n", name,
               static_cast<int>(bytes::le32(info + VNK_DINFO_MAJOR)), static_cast<int>(bytes::le32(info + VNK_DINFO_MINOR)),
               static_cast<int>(bytes::le32(info + VNK_DINFO_BUILD)), bytes::le32(info + VNK_DINFO_DEBUG) ? "Debug" : "");
}

// Hooking takes two steps: the lease driver fills in a value, and its first four bytes go to the
// YX1 device. Unhooking asks the lease driver alone. Returns 0 or -1, with the outcome already
// reported.
int hl_hook_yx1(bool hook) {
  if (hook) {
    std::uint8_t value[8] = {};
    if (zqdev_ioctl(&g_hldrv, HL_IOCTL_HOOK, value) != 0) {
      QxReportError(0, -1, "%s:Failed to hook to YX-1 - failed to ioctl the driver", kHomelane);
      return -1;
    }
    // Of the eight bytes, just the first four are passed on; the copy keeps them as they came,
    // with no change of byte order.
    std::uint8_t first[4];
    std::memcpy(first, value, 4);
    if (zqdev_zqioctl(&g_yx1, YX_IOCTL_HOOK, first) != 0) {
      std::fprintf(stderr, "%s:Failed to hook to YX-1\n", kHomelane);
      return -1;
    }
    std::fprintf(stderr, "%s: successfully hooked to YX-1\n", kHomelane);
    return 0;
  }
  if (zqdev_ioctl(&g_hldrv, HL_IOCTL_UNHOOK, nullptr) != 0) {
    std::fprintf(stderr, "Failed to unhook %s\n", kHomelane);
    return -1;
  }
  std::fprintf(stderr, "%s: successfully unhooked from YX-1\n", kHomelane);
  return 0;
}

void poll_sleep(unsigned ms) {
  if (vnk_poll_sleep)
    vnk_poll_sleep(ms);
  else
    plat::sleep_ms(ms);
}

// Stops a service: 0 when it ends stopped (or does not exist), -1 otherwise.
// The stop-pending polls are bounded (VNK_STOP_POLLS one-second polls).
int stop_service(const char* name) {
  plat::SvcHandle scm = plat::svc_open_manager(nullptr, nullptr, plat::SC_MANAGER_CONNECT);
  if (!scm) return -1;
  plat::SvcHandle svc = plat::svc_open(scm, name, plat::SERVICE_STOP | plat::SERVICE_QUERY_STATUS);
  if (!svc) {
    // A service that does not exist has nothing to stop, so it counts as success. The error is
    // read before the close, which could replace it.
    int r = plat::last_error() == plat::ERROR_SERVICE_DOES_NOT_EXIST ? 0 : -1;
    plat::svc_close(scm);
    return r;
  }
  int result = -1;
  plat::service_status st{};
  // Asks for the state first, as Windows refuses a stop request to a service that is not running.
  if (plat::svc_query_status(svc, &st) && st.current_state == plat::SERVICE_STOPPED) {
    result = 0;
  } else if (plat::svc_control(svc, plat::SERVICE_CONTROL_STOP, &st)) {
    // Starts from the status left by the stop request. At one second a poll, 90 polls wait about
    // 90 seconds; a state other than stop-pending ends the wait at once.
    for (int polls = 0; st.current_state == plat::SERVICE_STOP_PENDING && polls < VNK_STOP_POLLS; ++polls) {
      poll_sleep(1000);
      if (!plat::svc_query_status(svc, &st)) break;
    }
    // Still stop-pending after the last poll is a failure, even if the service stops later.
    result = st.current_state == plat::SERVICE_STOPPED ? 0 : -1;
  }
  plat::svc_close(svc);
  plat::svc_close(scm);
  return result;
}

}  // namespace

int hl_ver(int, char**) {
  std::uint8_t info[VNK_DRIVER_INFO_SIZE] = {};
  if (zqdev_ioctl(&g_hldrv, HL_IOCTL_VERSION, info) != 0) return -1;
  print_version(info);
  return 0;
}

int hl_drv_hook(int argc, char**) {
  // argc counts the command's own word, so 1 means no arguments.
  if (argc != 1) return vnk_usage_hl_drv();
  return hl_hook_yx1(true);
}

int hl_drv_unhook(int argc, char**) {
  if (argc != 1) return vnk_usage_hl_drv();
  return hl_hook_yx1(false);
}

int hl_drv_load(int argc, char**) {
  if (argc != 1) return vnk_usage_hl_drv();
  const char* prog = kLoomwire;
  plat::SvcHandle scm = plat::svc_open_manager(nullptr, nullptr, plat::SC_MANAGER_CONNECT);
  plat::SvcHandle svc = scm ? plat::svc_open(scm, kLeaseService, plat::SERVICE_START) : nullptr;
  // A service already running is what load wants, so that error counts as success.
  bool ok = svc && (plat::svc_start(svc, 0, nullptr) || plat::last_error() == plat::ERROR_SERVICE_ALREADY_RUNNING);
  // Taken before the handles are closed, since a close could change the last error.
  std::string why = ok ? "" : error_text();
  if (svc) plat::svc_close(svc);
  if (scm) plat::svc_close(scm);
  if (!ok) {
    std::fprintf(stderr, "%s: failed to strat the driver service (%s)\n", prog, why.c_str());
    return -1;
  }
  std::fprintf(stderr, "%s: request to strat the driver service was successfull\n", prog);
  return 0;
}

int hl_drv_unload(int argc, char**) {
  if (argc != 1) return vnk_usage_hl_drv();
  const char* prog = kLoomwire;
  // Unhooks first, so the service is not stopped while still hooked; if that fails, no stop is
  // requested.
  if (hl_hook_yx1(false) != 0) return -1;
  if (stop_service(kLeaseService) != 0) {
    std::string why = error_text();
    std::fprintf(stderr, "%s: failed to stop the driver service (%s)\n", prog, why.c_str());
    return -1;
  }
  std::fprintf(stderr, "%s: request to stop the driver service was successfull\n", prog);
  return 0;
}

int vnk_ver(int, char**) {
  std::uint8_t info[VNK_DRIVER_INFO_SIZE] = {};
  if (zqioctl(VNK_IOCTL_GET_DRIVER_INFO, info) != 0) return -1;
  print_version(info);
  return 0;
}

// Unloading lets the driver go and disables every adapter device of the
// product's hardware id; loading enables them. A disable or enable that
// needs a reboot has not let the driver go or come, so it fails.
int vnk_drv(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "load") != 0 && std::strcmp(argv[1], "unload") != 0))
    return vnk_usage_vnk();
  const char* prog = kLoomwire;
  // The check above let through just two words, so whatever is not "load" is "unload" from here
  // on.
  if (std::strcmp(argv[1], "load") == 0) {
    if (vnk_inst_util_change_dev_state(vnk_utils().hwid, VNK_DEV_STATE_ENABLE) != 0) {
      std::fprintf(stderr, "%s: couldn't enable instance[s]\n", prog);
      return -1;
    }
    std::fprintf(stderr, "%s: load driver request completed successfully\n", prog);
    return 0;
  }
  // Must succeed before a device is disabled: on failure the adapters stay as they were.
  if (zqioctl(VNK_IOCTL_SET_OK_TO_REMOVE, nullptr) != 0) {
    std::fprintf(stderr, "%s: failed to access device\n", prog);
    return -1;
  }
  // Gives up this process's own connection before the disable, as an open handle can keep Windows
  // from removing a device without a reboot.
  vnk::priv_zqclose();
  if (vnk_inst_util_change_dev_state(vnk_utils().hwid, VNK_DEV_STATE_DISABLE) != 0) {
    std::fprintf(stderr, "%s: couldn't disable instance[s]\n", prog);
    return -1;
  }
  std::fprintf(stderr, "%s: unloading the driver was possible\n", prog);
  return 0;
}

int vnk_dev_link(int argc, char** argv) {
  // Bounds the name before it is written into the fixed-size command block.
  if (argc != 3 || std::strlen(argv[1]) > VNK_ID_NAME_MAX) return vnk_usage_vnk_dev();
  bool up = std::strcmp(argv[2], "up") == 0;
  if (!up && std::strcmp(argv[2], "down") != 0) return vnk_usage_vnk_dev();
  std::uint8_t cmd[VNK_NIC_CMD_SIZE] = {};
  vnk_adapter_id_by_name(argv[1], cmd + VNK_NIC_ID);
  bytes::put_le32(cmd + VNK_NIC_CMD, VNK_NIC_LINK_STATE);
  // For this command the length field carries the wanted state itself: 1 for up, 0 for down.
  bytes::put_le32(cmd + VNK_NIC_LEN, up ? 1 : 0);
  if (vnk_nic_cmd_send(cmd) != 0) {
    QxReportError(0, -1, "%s:failed to send ioctl to vnk kernel", kLoomwire);
    return -1;
  }
  // The driver answers in the same block. Read as signed, 0xffffffff becomes -1, a failure; a
  // value above 0 is success.
  int reply = static_cast<std::int32_t>(bytes::le32(cmd + VNK_NIC_REPLY));
  if (reply < 0) {
    std::fprintf(stderr, "%s: failed to set link state to %s\n", kLoomwire, argv[2]);
    return -1;
  }
  // The driver answers 0 when no adapter has the name.
  if (reply == 0) {
    std::fprintf(stderr, "%s: no adapter named %s\n", kLoomwire, argv[1]);
    return -1;
  }
  std::fprintf(stderr, "%s: set link state of %s to %s\n", kLoomwire, argv[1], argv[2]);
  return 0;
}
