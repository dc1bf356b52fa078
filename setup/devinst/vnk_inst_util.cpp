/*
 * Installs, updates, removes, enables and disables network devices chosen by hardware id, and
 * deletes a driver package from the driver store. Removal, state change and the existence test
 * share one walk over the network class: the enumerator finds matching devices and calls back for
 * each, and the callbacks gather their outcome in a walk_state that the caller turns into a
 * result. Results are 0 for success, 1 when a reboot is needed and -1 for failure, with 2 for an
 * install whose driver step failed. Under WOW64 the public entry points hand the work to a
 * separate 64-bit installer and return its exit code.
 */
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
// Expands to nothing, so the arguments are not evaluated. Variables used only for these messages
// are therefore marked maybe_unused, and no argument may have a needed side effect.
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
// Reads the last error when the message is made, so it has to follow the failed call directly;
// another system call in between could replace the code.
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

// The device's registry property as a list of strings: an 8192-byte buffer,
// grown to the reported size for a multi-string that did not fit.
std::vector<std::string> property_list(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property) {
  // An empty result stands both for a property that is missing and for one that could not be read,
  // so the device just does not match by it.
  std::vector<plat::BYTE> buf(8192);
  DWORD type = 0, required = 0;
  if (!get_device_registry_property(set, data, property, &type, buf.data(), static_cast<DWORD>(buf.size()),
                                    &required)) {
    // Only a multi-string that was too long is worth a second try, now with the size the first
    // call reported in required.
    if (plat::last_error() != plat::ERROR_INSUFFICIENT_BUFFER || type != plat::reg::REG_MULTI_SZ) return {};
    buf.resize(required);
    if (!get_device_registry_property(set, data, property, &type, buf.data(), static_cast<DWORD>(buf.size()),
                                      &required))
      return {};
  }
  // required is the number of bytes in use, so the unused rest of the buffer is not split into
  // strings. The minimum keeps the view inside the buffer.
  std::size_t n = std::min<std::size_t>(required, buf.size());
  return plat::multisz::split(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
}

// Removes one element through the class installer; *needs_reboot when its
// install flags ask for it.
bool remove_element(HDEVINFO set, SP_DEVINFO_DATA* data, bool* needs_reboot) {
  SP_REMOVEDEVICE_PARAMS p{};
  // cbSize is the size of the header alone, while the call below is given the size of the whole
  // structure. The parameters must be set before the class installer runs, as it takes them from
  // the device.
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
  // Read after the class installer, which sets these flags while it works. If they cannot be read,
  // no reboot is reported.
  SP_DEVINSTALL_PARAMS ip{sizeof(SP_DEVINSTALL_PARAMS), 0, 0};
  *needs_reboot = get_device_install_params(set, data, &ip) && (ip.Flags & kRebootFlags) != 0;
  return true;
}

// The result of one walk, shared by the callbacks. removed counts devices handled without a
// reboot, also when they were enabled or disabled; one that needs a reboot only sets that flag.
// state and op are inputs for the state change.
struct walk_state {
  int removed = 0;
  int failed = 0;
  bool reboot = false;
  int found = 0;
  DWORD state = 0;
  const char* op = "";
};

// Each device ends in one of three outcomes. With one failure, one reboot and one plain success,
// failed is 1, reboot is true and removed is 1, and vnk_inst_util_remove_win then returns -1.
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

// One match answers the question, and returning 1 ends the walk.
int vnk_inst_util_found_one(HDEVINFO, SP_DEVINFO_DATA*, void* context) {
  static_cast<walk_state*>(context)->found = 1;
  return 1;
}

// One property change (state, scope) through the class installer.
bool property_change(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD state, DWORD scope, bool* reboot) {
  SP_PROPCHANGE_PARAMS p{};
  p.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
  p.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  p.StateChange = state;
  p.Scope = scope;
  p.HwProfile = 0;
  if (!set_class_install_params(set, data, &p.ClassInstallHeader, sizeof p) ||
      !call_class_installer(DIF_PROPERTYCHANGE, set, data))
    return false;
  SP_DEVINSTALL_PARAMS ip{sizeof(SP_DEVINSTALL_PARAMS), 0, 0};
  // Only ever set to true, so a reboot asked for by the first of two changes is not lost when the
  // second needs none.
  if (get_device_install_params(set, data, &ip) && (ip.Flags & kRebootFlags)) *reboot = true;
  return true;
}

int vnk_inst_util_control_state_do(HDEVINFO set, SP_DEVINFO_DATA* data, void* context) {
  auto* w = static_cast<walk_state*>(context);
  bool reboot = false;
  bool ok = true;
  // Enabling takes the global scope, then the configuration's; disabling
  // only the configuration's.
  if (w->state == DICS_ENABLE) ok = property_change(set, data, DICS_ENABLE, DICS_FLAG_GLOBAL, &reboot);
  // For enabling this is the second change and is skipped when the global one failed; for
  // disabling it is the only one.
  if (ok) ok = property_change(set, data, w->state, DICS_FLAG_CONFIGSPECIFIC, &reboot);
  if (!ok) {
    ++w->failed;
    WALK_ERR("%s: %s device failed", "vnk_inst_util_control_state_do", w->op);
  } else if (reboot) {
    w->reboot = true;
    WALK_LOG("%s: %s device succeeded but reboot is needed", "vnk_inst_util_control_state_do", w->op);
  } else {
    ++w->removed;
    WALK_LOG("%s: %s device succeeded", "vnk_inst_util_control_state_do", w->op);
  }
  return 0;
}

// The full path of the INF, at most 260 characters; false after the
// message.
bool full_inf_path(const char* fn, const char* inf) {
  char full[kMaxPath];
  DWORD n = plat::get_full_path_name(inf, kMaxPath, full);
  // For a buffer that is too small the call returns the size it needs, so n at or above 260 means
  // the path was cut. The longest path accepted has 259 characters. The full path is used only for
  // this test; callers go on with inf as given.
  if (n == 0 || n >= kMaxPath) {
    INST_ERR("%s: path name to long", fn);
    return false;
  }
  return true;
}

}  // namespace

// Follows the argument rules of the Microsoft C runtime, where backslashes are special only in
// front of a quote. They are counted and written once the next character is known.
std::string vnk_inst_util_quote_arg(const std::string& arg) {
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Before a quote the backslashes are doubled and one more escapes the quote, so one backslash
    // and a quote become three backslashes and a quote. Before other characters they stay as they
    // are.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

int vnk_inst_util_is_wow64() {
#ifdef VNK_BUILD_INSTALL64
  return 0;
#else
  return plat::profile::is_wow64() ? 1 : 0;
#endif
}

// buffer must hold 1024 bytes. The folder keeps its final backslash, and the result is an empty
// string when the path cannot be read or does not fit.
void vnk_inst_util_module_dir(char* buffer) {
  char path[1024];
  DWORD n = plat::module_file_name(path, sizeof path);
  buffer[0] = '\0';
  if (n == 0 || n >= sizeof path) return;
  char* slash = std::strrchr(path, '\\');
  if (!slash) return;
  slash[1] = '\0';
  std::snprintf(buffer, 1024, "%s", path);
}

// Calls cb for each matching device of the network class until it returns 1. The result is 0 even
// when nothing matched, so callers learn of matches only through context. cb must not keep set or
// data, since the list is destroyed before the return.
int vnk_inst_util_enumerate_devices(DWORD flags, const char* hwid, vnk_inst_util_device_cb cb, void* context) {
  [[maybe_unused]] const char* fn = "vnk_inst_util_enumerate_devices";
  std::string guid;
  if (!class_guid_from_name("Net", &guid)) {
    WALK_ERR("%s: failed to obtain Class Net GUID", fn);
    return -1;
  }
  HDEVINFO set = get_class_devs(&guid, flags);
  if (!set) {
    WALK_ERR("%s: failed to obtain Class Net devices", fn);
    return -1;
  }
  std::string list_guid;
  if (!get_device_info_list_class(set, &list_guid)) {
    WALK_ERR("%s: failed to obtain device info list details", fn);
    destroy_device_info_list(set);
    return -1;
  }
  SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA), 0};
  for (DWORD i = 0; enum_device_info(set, i, &data); ++i) {
    char instance[200];
    // A device whose instance id cannot be read is passed over without being counted as a failure.
    if (!get_device_instance_id(set, &data, instance, sizeof instance, nullptr)) continue;
    bool match = false;
    for (const std::string& id : property_list(set, &data, SPDRP_HARDWAREID))
      if (plat::text::iequals(id, hwid)) match = true;
    // A compatible-id list that holds the device's own instance id matches
    // as well.
    for (const std::string& id : property_list(set, &data, SPDRP_COMPATIBLEIDS))
      if (plat::text::iequals(id, instance)) match = true;
    // The match flag is gathered over both lists first, so a device that matches several times is
    // handed over once.
    if (match && cb(set, &data, context) == 1) break;
  }
  destroy_device_info_list(set);
  return 0;
}

// Creates a new device node of the INF's class, gives it the hardware id, registers it and then
// lets Windows install the driver on devices with that id. The order matters: the driver step
// looks for existing devices, so the node must be registered with its id before.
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
  // The property is a multi-string, which ends with two zero characters: "abc" is stored as 5
  // bytes. The count in size() includes both.
  std::string ids = std::string(hwid) + std::string(2, '\0');
  BOOL reboot = plat::FALSE;
  // Each branch is reached only when the steps before it succeeded, and all of them leave through
  // the single destroy call below.
  if (!create_device_info(set, class_name, guid, nullptr, DICD_GENERATE_ID, &data)) {
    INST_ERR("%s: failed to create & add new Device to the list", fn);
  } else if (!set_device_registry_property(set, &data, SPDRP_HARDWAREID,
                                           reinterpret_cast<const plat::BYTE*>(ids.data()),
                                           static_cast<DWORD>(ids.size()))) {
    INST_ERR("%s: failed to set hardware id registry property", fn);
  } else {
    INST_LOG("%s: running class installer", fn);
    if (!call_class_installer(DIF_REGISTERDEVICE, set, &data)) {
      // Saved first, because the message uses the code twice and printing could change it.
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
      // Distinct from -1, so the caller can tell that the driver step failed and try again.
      result = 2;
#endif
      // The node registered above has no driver: take it away, so that a
      // second try does not leave two nodes.
      bool unused = false;
      // A failure here changes nothing in the result, which already reports the failed install.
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
  // Only devices now present are visited. When none matches, nothing fails and the removal returns
  // 0.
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
  // Works on devices that already exist and creates no node. The force flag installs this INF even
  // where Windows ranks the current driver higher.
  if (!update_driver_for_plug_and_play_devices(hwid, inf, INSTALLFLAG_FORCE, &reboot)) {
    INST_ERR("%s: UpdateDriverForPlugAndPlayDevices failed", fn);
    return -1;
  }
  INST_LOG("%s: completed successfully (reboot = %d)", fn, reboot ? 1 : 0);
  return reboot ? 1 : 0;
}

int vnk_inst_util_is_exist_win(const char* hwid, int* found) {
  // Set to 0 before the checks, found is defined on failure too. The return value tells only
  // whether the search ran, so no match gives 0 with found 0.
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
  // With the replace-only flag the INF is copied only if the driver store already has it, so this
  // call finds the stored oem name without adding a package.
  if (!setup_copy_oem_inf(inf, SP_COPY_REPLACEONLY, oem, sizeof oem, nullptr)) {
    INST_ERR("%s: SetupCopyOEMInf failed. probably cant find the inf in the driver store", fn);
    return -1;
  }
  if (!oem[0]) {
    INST_ERR("%s: failed to get oem inf name", fn);
    return -1;
  }
  INST_LOG("%s: trying to remove %s", fn, oem);
  // The force flag deletes the package even when a device still uses it.
  if (!setup_uninstall_oem_inf(oem, SUOI_FORCEDELETE)) {
    INST_ERR("%s: SetupUninstallOEMInf failed", fn);
    return -1;
  }
  INST_LOG("%s: successfully removed from driver cache", fn);
  INST_LOG("%s: clean driver store successfully", fn);
  return 0;
}

int vnk_inst_util_change_dev_state_win(const char* hwid, int state) {
  [[maybe_unused]] const char* fn = "vnk_inst_util_change_dev_state_win";
  if (empty(hwid)) {
    WALK_ERR("%s: invalid parameter given", fn);
    return -1;
  }
  walk_state w;
  // Any value other than VNK_DEV_STATE_ENABLE disables the device.
  w.state = state == VNK_DEV_STATE_ENABLE ? DICS_ENABLE : DICS_DISABLE;
  w.op = state == VNK_DEV_STATE_ENABLE ? "enable" : "disable";
  if (vnk_inst_util_enumerate_devices(DIGCF_PRESENT, hwid, vnk_inst_util_control_state_do, &w) != 0) return -1;
  if (w.failed) return -1;
  return w.reboot ? 1 : 0;
}

#ifndef VNK_BUILD_INSTALL64
namespace {

// Runs the 64-bit installer from this program's folder with `args` and
// returns its exit code; -1 when it cannot be started.
int run_install64(const std::string& args) {
  char dir[1024];
  vnk_inst_util_module_dir(dir);
  // The program's path is quoted because the folder may contain spaces; args must arrive already
  // quoted.
  std::string line = "\"" + std::string(dir) + "\\vnk_install64.exe\" " + args;
  DWORD code = 0;
  if (!YxRunCommand(line.c_str(), &code, 1)) {
    QxReportError(0, static_cast<int>(plat::last_error()), "%s: failed to run %s", "vnk_inst_util", line.c_str());
    return -1;
  }
  // The code is unsigned, so an exit code of 0xFFFFFFFF comes back as -1.
  return static_cast<int>(code);
}

// A Windows path that can be passed on a command line: no quote, no
// control character.
bool sound_path(const char* path) {
  // The cast keeps bytes from 0x80 up acceptable; as negative chars they would count as control
  // characters.
  for (const char* p = path; *p; ++p)
    if (*p == '"' || static_cast<unsigned char>(*p) < 0x20) return false;
  return true;
}

// The arguments that go on the installer's command line: a hardware id of
// the allowed characters, an INF path without quotes or control characters.
bool sound_args(const char* inf, const char* hwid) {
  // A null inf means the command takes none and is not checked, while an empty one is refused.
  if (empty(hwid) || !valid_hardware_id(hwid) || (inf && (empty(inf) || !sound_path(inf)))) {
    QxReportError(0, 0, "%s: invalid parameter given", "vnk_inst_util");
    return false;
  }
  return true;
}

}  // namespace

int vnk_inst_util_install(const char* inf, const char* hwid) {
  if (!vnk_inst_util_is_wow64()) return vnk_inst_util_install_win(inf, hwid);
  // A null inf is passed as an empty string so that it is refused here; the next line would
  // otherwise build a std::string from null.
  if (!sound_args(inf ? inf : "", hwid)) return -1;
  return run_install64("install " + vnk_inst_util_quote_arg(inf) + " " + vnk_inst_util_quote_arg(hwid));
}

int vnk_inst_util_remove(const char* hwid) {
  if (!vnk_inst_util_is_wow64()) return vnk_inst_util_remove_win(hwid);
  if (!sound_args(nullptr, hwid)) return -1;
  return run_install64("remove " + vnk_inst_util_quote_arg(hwid));
}

int vnk_inst_util_change_dev_state(const char* hwid, int state) {
  if (!vnk_inst_util_is_wow64()) return vnk_inst_util_change_dev_state_win(hwid, state);
  if (!sound_args(nullptr, hwid)) return -1;
  // Reduced to the two known values, matching the direct path, where anything but enable means
  // disable.
  int s = state == VNK_DEV_STATE_ENABLE ? VNK_DEV_STATE_ENABLE : VNK_DEV_STATE_DISABLE;
  return run_install64("changestate " + vnk_inst_util_quote_arg(hwid) + " " + std::to_string(s));
}
#endif
