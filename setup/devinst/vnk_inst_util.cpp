#include "setup/devinst/vnk_inst_util.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/multisz.h"
#include "platform/base/text.h"
#include "platform/error/error.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"
#include "platform/reg/reg.h"

#ifdef VNK_BUILD_INSTALL64
// The installer prints the install steps on standard output and says
// nothing while it enumerates and removes.
#define INST_LOG(fmt, ...) std::printf(fmt "\n", __VA_ARGS__)
#define INST_ERR(fmt, ...) std::printf(fmt "\n", __VA_ARGS__)
#define WALK_LOG(fmt, ...) \
  do {                     \
  } while (0)
#define WALK_ERR(fmt, ...) \
  do {                     \
  } while (0)
#else
#include "foundation/log/qxerror.h"
#include "foundation/os/yxproc.h"
#define INST_LOG(fmt, ...) QX_LOG("vnk_inst", 0, 0, fmt, __VA_ARGS__)
#define INST_ERR(fmt, ...) QxReportError(0, static_cast<int>(plat::last_error()), fmt, __VA_ARGS__)
#define WALK_LOG INST_LOG
#define WALK_ERR INST_ERR
#endif

using namespace plat::setupapi;
using plat::BOOL;
using plat::DWORD;

namespace {

constexpr DWORD kMaxPath = 260;
constexpr DWORD kRebootFlags = DI_NEEDRESTART | DI_NEEDREBOOT;  // 0x180

bool empty(const char* s) { return !s || !*s; }

// Removes one element through the class installer; *needs_reboot when its
// install flags ask for it.
bool remove_element(HDEVINFO set, SP_DEVINFO_DATA* data, bool* needs_reboot) {
  SP_REMOVEDEVICE_PARAMS p{};
  p.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
  p.ClassInstallHeader.InstallFunction = DIF_REMOVE;
  p.Scope = DI_REMOVEDEVICE_GLOBAL;
  p.HwProfile = 0;
  if (!set_class_install_params(set, data, &p.ClassInstallHeader, sizeof p)) {
    WALK_ERR("%s: failed to set class installer header", "vnk_inst_util_remove_one");
    return false;
  }
  if (!call_class_installer(DIF_REMOVE, set, data)) {
    WALK_ERR("%s: failed to invoke class installer header - failed to remove device", "vnk_inst_util_remove_one");
    return false;
  }
  SP_DEVINSTALL_PARAMS ip{sizeof(SP_DEVINSTALL_PARAMS), 0, 0};
  *needs_reboot = get_device_install_params(set, data, &ip) && (ip.Flags & kRebootFlags) != 0;
  return true;
}

struct walk_state {
  int removed = 0;
  int failed = 0;
  bool reboot = false;
  int found = 0;
  DWORD state = 0;
  const char* op = "";
};

int vnk_inst_util_remove_one(HDEVINFO set, SP_DEVINFO_DATA* data, void* context) {
  auto* w = static_cast<walk_state*>(context);
  bool reboot = false;
  if (!remove_element(set, data, &reboot)) {
    ++w->failed;
  } else if (reboot) {
    w->reboot = true;
    WALK_LOG("%s: removal succeeded but reboot is needed", "vnk_inst_util_remove_one");
  } else {
    ++w->removed;
    WALK_LOG("%s: removal succeeded", "vnk_inst_util_remove_one");
  }
  return 0;  // the walk always goes on
}

int vnk_inst_util_found_one(HDEVINFO, SP_DEVINFO_DATA*, void* context) {
  static_cast<walk_state*>(context)->found = 1;
  return 1;
}

// The full path of the INF, at most 260 characters; false after the
// message.
bool full_inf_path(const char* fn, const char* inf) {
  char full[kMaxPath];
  DWORD n = plat::get_full_path_name(inf, kMaxPath, full);
  if (n == 0 || n >= kMaxPath) {
    INST_ERR("%s: path name to long", fn);
    return false;
  }
  return true;
}

}  // namespace

int vnk_inst_util_install_win(const char* inf, const char* hwid) {
  const char* fn = "vnk_inst_util_install_win";
  if (empty(inf) || empty(hwid)) {
    INST_ERR("%s: invalid parameter given", fn);
    return -1;
  }
  INST_LOG("%s: called with inf %s for hwid %s", fn, inf, hwid);
  if (!full_inf_path(fn, inf)) return -1;
  std::string guid;
  char class_name[32];
  if (!get_inf_class(inf, &guid, class_name, sizeof class_name, nullptr)) {
    INST_ERR("%s: failed to obtain the class guid from INF file", fn);
    return -1;
  }
  HDEVINFO set = create_device_info_list(&guid);
  if (!set) {
    INST_ERR("%s: failed to create Device Information Element", fn);
    return -1;
  }
  int result = -1;
  SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA), 0};
  std::string ids = std::string(hwid) + std::string(2, '\0');
  BOOL reboot = plat::FALSE;
  if (!create_device_info(set, class_name, guid, nullptr, DICD_GENERATE_ID, &data)) {
    INST_ERR("%s: failed to create & add new Device to the list", fn);
  } else if (!set_device_registry_property(set, &data, SPDRP_HARDWAREID,
                                           reinterpret_cast<const plat::BYTE*>(ids.data()),
                                           static_cast<DWORD>(ids.size()))) {
    INST_ERR("%s: failed to set hardware id registry property", fn);
  } else {
    INST_LOG("%s: running class installer", fn);
    if (!call_class_installer(DIF_REGISTERDEVICE, set, &data)) {
      DWORD e = plat::last_error();
      INST_ERR("%s: class installer failed - %d - %x", fn, static_cast<int>(e), e);
    } else if (update_driver_for_plug_and_play_devices(hwid, inf, INSTALLFLAG_FORCE, &reboot)) {
      INST_LOG("%s: completed successfully (reboot = %d)", fn, reboot ? 1 : 0);
      result = reboot ? 1 : 0;
    } else {
      DWORD e = plat::last_error();
#ifdef VNK_BUILD_INSTALL64
      INST_ERR("%s: UpdateDriverForPlugAndPlayDevices failed - %x", fn, e);
      result = -1;
#else
      INST_ERR("%s: UpdateDriverForPlugAndPlayDevices failed - trying to reinstall", fn);
      (void)e;
      result = 2;
#endif
      // The node registered above has no driver: take it away, so that a
      // second try does not leave two nodes.
      bool unused = false;
      remove_element(set, &data, &unused);
    }
  }
  destroy_device_info_list(set);
  return result;
}

int vnk_inst_util_remove_win(const char* hwid) {
  [[maybe_unused]] const char* fn = "vnk_inst_util_remove_win";
  if (empty(hwid)) {
    WALK_ERR("%s: invalid parameter given", fn);
    return -1;
  }
  WALK_LOG("%s: called with for hwid %s", fn, hwid);
  walk_state w;
  if (vnk_inst_util_enumerate_devices(DIGCF_PRESENT, hwid, vnk_inst_util_remove_one, &w) != 0) return -1;
  WALK_LOG("%s: removed %d device[s]", fn, w.removed);
  // A device that could not be removed fails the removal.
  if (w.failed) return -1;
  return w.reboot ? 1 : 0;
}

int vnk_inst_util_update_win(const char* inf, const char* hwid) {
  const char* fn = "vnk_inst_util_update_win";
  if (empty(inf) || empty(hwid)) {
    INST_ERR("%s: invalid parameter given", fn);
    return -1;
  }
  INST_LOG("%s: called with inf %s for hwid %s", fn, inf, hwid);
  if (!full_inf_path(fn, inf)) return -1;
  BOOL reboot = plat::FALSE;
  if (!update_driver_for_plug_and_play_devices(hwid, inf, INSTALLFLAG_FORCE, &reboot)) {
    INST_ERR("%s: UpdateDriverForPlugAndPlayDevices failed", fn);
    return -1;
  }
  INST_LOG("%s: completed successfully (reboot = %d)", fn, reboot ? 1 : 0);
  return reboot ? 1 : 0;
}

int vnk_inst_util_is_exist_win(const char* hwid, int* found) {
  walk_state w;
  *found = 0;
  if (empty(hwid)) return -1;
  if (vnk_inst_util_enumerate_devices(DIGCF_PRESENT, hwid, vnk_inst_util_found_one, &w) != 0) return -1;
  *found = w.found;
  WALK_LOG("%s: %s", "vnk_inst_util_is_exist_win", w.found ? "yes" : "no");
  return 0;
}

int vnk_inst_util_clean_cache(const char* inf, const char* hwid) {
  const char* fn = "vnk_inst_util_clean_cache";
  if (empty(inf) || empty(hwid)) {
    INST_ERR("%s: invalid parameter given", fn);
    return -1;
  }
  INST_LOG("%s: called with inf %s for hwid %s", fn, inf, hwid);
  char oem[kMaxPath] = "";
  if (!setup_copy_oem_inf(inf, SP_COPY_REPLACEONLY, oem, sizeof oem, nullptr)) {
    INST_ERR("%s: SetupCopyOEMInf failed. probably cant find the inf in the driver store", fn);
    return -1;
  }
  if (!oem[0]) {
    INST_ERR("%s: failed to get oem inf name", fn);
    return -1;
  }
  INST_LOG("%s: trying to remove %s", fn, oem);
  if (!setup_uninstall_oem_inf(oem, SUOI_FORCEDELETE)) {
    INST_ERR("%s: SetupUninstallOEMInf failed", fn);
    return -1;
  }
  INST_LOG("%s: successfully removed from driver cache", fn);
  INST_LOG("%s: clean driver store successfully", fn);
  return 0;
}

#ifndef VNK_BUILD_INSTALL64
int vnk_inst_util_install(const char* inf, const char* hwid) {
  if (!vnk_inst_util_is_wow64()) return vnk_inst_util_install_win(inf, hwid);
  if (!vnk_inst_util_sound_args(inf ? inf : "", hwid)) return -1;
  return vnk_inst_util_run_install64("install " + vnk_inst_util_quote_arg(inf) + " " + vnk_inst_util_quote_arg(hwid));
}

int vnk_inst_util_remove(const char* hwid) {
  if (!vnk_inst_util_is_wow64()) return vnk_inst_util_remove_win(hwid);
  if (!vnk_inst_util_sound_args(nullptr, hwid)) return -1;
  return vnk_inst_util_run_install64("remove " + vnk_inst_util_quote_arg(hwid));
}

#endif
