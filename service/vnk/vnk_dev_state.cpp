// The adapter devices' enumeration and state changes over SetupAPI, with
// the hand-over to the 64-bit installer in a 32-bit process on 64-bit
// Windows. One source for the service, the adapter utility and the 64-bit
// installer (VNK_BUILD_INSTALL64: silent, never hands over).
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
#include "service/vnk/vnk_inst_util.h"

#ifdef VNK_BUILD_INSTALL64
#define WALK_LOG(fmt, ...) \
  do {                     \
  } while (0)
#define WALK_ERR(fmt, ...) \
  do {                     \
  } while (0)
#else
#include "foundation/log/qxerror.h"
#include "foundation/os/yxproc.h"
#define WALK_LOG(fmt, ...) QX_LOG("vnk_inst", 0, 0, fmt, __VA_ARGS__)
#define WALK_ERR(fmt, ...) QxReportError(0, static_cast<int>(plat::last_error()), fmt, __VA_ARGS__)
#endif

using namespace plat::setupapi;
using plat::DWORD;

namespace {

constexpr DWORD kRebootFlags = DI_NEEDRESTART | DI_NEEDREBOOT;  // 0x180

bool empty(const char* s) { return !s || !*s; }

struct state_walk {
  int changed = 0;
  int failed = 0;
  bool reboot = false;
  DWORD state = 0;
  const char* op = "";
};

// The device's registry property as a list of strings: an 8192-byte buffer,
// grown to the reported size for a multi-string that did not fit.
std::vector<std::string> property_list(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property) {
  std::vector<plat::BYTE> buf(8192);
  DWORD type = 0, required = 0;
  if (!get_device_registry_property(set, data, property, &type, buf.data(), static_cast<DWORD>(buf.size()),
                                    &required)) {
    if (plat::last_error() != plat::ERROR_INSUFFICIENT_BUFFER || type != plat::reg::REG_MULTI_SZ) return {};
    buf.resize(required);
    if (!get_device_registry_property(set, data, property, &type, buf.data(), static_cast<DWORD>(buf.size()),
                                      &required))
      return {};
  }
  std::size_t n = std::min<std::size_t>(required, buf.size());
  return plat::multisz::split(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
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
  if (get_device_install_params(set, data, &ip) && (ip.Flags & kRebootFlags)) *reboot = true;
  return true;
}

int vnk_inst_util_control_state_do(HDEVINFO set, SP_DEVINFO_DATA* data, void* context) {
  auto* w = static_cast<state_walk*>(context);
  bool reboot = false;
  bool ok = true;
  // Enabling takes the global scope, then the configuration's; disabling
  // only the configuration's.
  if (w->state == DICS_ENABLE) ok = property_change(set, data, DICS_ENABLE, DICS_FLAG_GLOBAL, &reboot);
  if (ok) ok = property_change(set, data, w->state, DICS_FLAG_CONFIGSPECIFIC, &reboot);
  if (!ok) {
    ++w->failed;
    WALK_ERR("%s: %s device failed", "vnk_inst_util_control_state_do", w->op);
  } else if (reboot) {
    w->reboot = true;
    WALK_LOG("%s: %s device succeeded but reboot is needed", "vnk_inst_util_control_state_do", w->op);
  } else {
    ++w->changed;
    WALK_LOG("%s: %s device succeeded", "vnk_inst_util_control_state_do", w->op);
  }
  return 0;
}

}  // namespace

std::string vnk_inst_util_quote_arg(const std::string& arg) {
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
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
    if (!get_device_instance_id(set, &data, instance, sizeof instance, nullptr)) continue;
    bool match = false;
    for (const std::string& id : property_list(set, &data, SPDRP_HARDWAREID))
      if (plat::text::iequals(id, hwid)) match = true;
    // A compatible-id list that holds the device's own instance id matches
    // as well.
    for (const std::string& id : property_list(set, &data, SPDRP_COMPATIBLEIDS))
      if (plat::text::iequals(id, instance)) match = true;
    if (match && cb(set, &data, context) == 1) break;
  }
  destroy_device_info_list(set);
  return 0;
}

int vnk_inst_util_change_dev_state_win(const char* hwid, int state) {
  [[maybe_unused]] const char* fn = "vnk_inst_util_change_dev_state_win";
  if (empty(hwid)) {
    WALK_ERR("%s: invalid parameter given", fn);
    return -1;
  }
  state_walk w;
  w.state = state == VNK_DEV_STATE_ENABLE ? DICS_ENABLE : DICS_DISABLE;
  w.op = state == VNK_DEV_STATE_ENABLE ? "enable" : "disable";
  if (vnk_inst_util_enumerate_devices(DIGCF_PRESENT, hwid, vnk_inst_util_control_state_do, &w) != 0) return -1;
  if (w.failed) return -1;
  return w.reboot ? 1 : 0;
}

#ifndef VNK_BUILD_INSTALL64
// Runs the 64-bit installer from this program's folder with `args` and
// returns its exit code; -1 when it cannot be started.
int vnk_inst_util_run_install64(const std::string& args) {
  char dir[1024];
  vnk_inst_util_module_dir(dir);
  std::string line = "\"" + std::string(dir) + "\\vnk_install64.exe\" " + args;
  DWORD code = 0;
  if (!YxRunCommand(line.c_str(), &code, 1)) {
    QxReportError(0, static_cast<int>(plat::last_error()), "%s: failed to run %s", "vnk_inst_util", line.c_str());
    return -1;
  }
  return static_cast<int>(code);
}

namespace {

// A Windows path that can be passed on a command line: no quote, no
// control character.
bool sound_path(const char* path) {
  for (const char* p = path; *p; ++p)
    if (*p == '"' || static_cast<unsigned char>(*p) < 0x20) return false;
  return true;
}

}  // namespace

// The arguments that go on the installer's command line: a hardware id of
// the allowed characters, an INF path without quotes or control characters.
bool vnk_inst_util_sound_args(const char* inf, const char* hwid) {
  if (empty(hwid) || !valid_hardware_id(hwid) || (inf && (empty(inf) || !sound_path(inf)))) {
    QxReportError(0, 0, "%s: invalid parameter given", "vnk_inst_util");
    return false;
  }
  return true;
}

int vnk_inst_util_change_dev_state(const char* hwid, int state) {
  if (!vnk_inst_util_is_wow64()) return vnk_inst_util_change_dev_state_win(hwid, state);
  if (!vnk_inst_util_sound_args(nullptr, hwid)) return -1;
  int s = state == VNK_DEV_STATE_ENABLE ? VNK_DEV_STATE_ENABLE : VNK_DEV_STATE_DISABLE;
  return vnk_inst_util_run_install64("changestate " + vnk_inst_util_quote_arg(hwid) + " " + std::to_string(s));
}
#endif
