/*
 * Reacts to two of the requests device setup sends, installing and removing a device, and only
 * traces the rest. Each of the two is handled in two passes: the first asks for post-processing,
 * and setup then calls again with PostProcessing set once its own work is done. Both paths find
 * the adapter by going from the device's driver key to its NetCfgInstanceId, from which the
 * registry paths are built. The removal reads that id in the first pass and carries it to the
 * second in the context's PrivateData. Failures are traced but not returned, so they do not stop
 * setup.
 */
#include "setup/coinstall/vnk_coinstall.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/debug/debug.h"
#include "platform/error/error.h"
#include "platform/reg/reg.h"

using namespace plat::setupapi;
using plat::DWORD;
namespace reg = plat::reg;

namespace {

const vnk_coinstall_build_info kBuildInfo = {"Zorquin Loomwire", "6.1.0", __DATE__};

// Both prefixes end in a backslash, so an instance id is appended directly. An empty id would name
// the parent of all adapters' keys, which is why ids are checked before use.
constexpr const char* kTcpipInterfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
constexpr const char* kNetworkClass = "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";

// -1 is undecided, 0 off and 1 on. Once decided it stays, so a later change of the environment has
// no effect.
int g_trace = -1;  // set at the first call

// The published names of the install functions.
const char* dif_name(DWORD f) {
  // Indexed by the function code itself, so the nullptr entries must stay to keep later names in
  // place.
  static const char* const names[] = {
      nullptr, "DIF_SELECTDEVICE", "DIF_INSTALLDEVICE", "DIF_ASSIGNRESOURCES", "DIF_PROPERTIES", "DIF_REMOVE",
      "DIF_FIRSTTIMESETUP", "DIF_FOUNDDEVICE", "DIF_SELECTCLASSDRIVERS", "DIF_VALIDATECLASSDRIVERS",
      "DIF_INSTALLCLASSDRIVERS", "DIF_CALCDISKSPACE", "DIF_DESTROYPRIVATEDATA", "DIF_VALIDATEDRIVER",
      "DIF_MOVEDEVICE", "DIF_DETECT", "DIF_INSTALLWIZARD", "DIF_DESTROYWIZARDDATA", "DIF_PROPERTYCHANGE",
      "DIF_ENABLECLASS", "DIF_DETECTVERIFY", "DIF_INSTALLDEVICEFILES", nullptr, "DIF_SELECTBESTCOMPATDRV",
      "DIF_ALLOW_INSTALL", "DIF_REGISTERDEVICE", "DIF_NEWDEVICEWIZARD_PRESELECT", "DIF_NEWDEVICEWIZARD_SELECT",
      "DIF_NEWDEVICEWIZARD_PREANALYZE", "DIF_NEWDEVICEWIZARD_POSTANALYZE", "DIF_NEWDEVICEWIZARD_FINISHINSTALL",
      nullptr, "DIF_INSTALLINTERFACES", "DIF_DETECTCANCEL", "DIF_REGISTER_COINSTALLERS",
      "DIF_ADDPROPERTYPAGE_ADVANCED", "DIF_ADDPROPERTYPAGE_BASIC", nullptr, "DIF_TROUBLESHOOTER",
      "DIF_POWERMESSAGEWAKE"};
  return f < sizeof names / sizeof names[0] ? names[f] : nullptr;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": the only form of instance id
// that may become part of a key path to write or delete.
bool is_guid(const std::string& s) {
  // 38 is 32 hex digits, 4 dashes and 2 braces. The first group fills positions 1 to 8, so the
  // dashes fall at 9, 14, 19 and 24, and the last 12 digits end at 36, before the closing brace.
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Carries the id across the removal. The first pass allocates it and the second frees it.
struct remove_context {
  std::string instance_id;
};

// Clears DI_NEEDREBOOT when device setup set it.
void clear_reboot(HDEVINFO set, SP_DEVINFO_DATA* data) {
  SP_DEVINSTALL_PARAMS p{sizeof(SP_DEVINSTALL_PARAMS), 0, 0};
  if (!get_device_install_params(set, data, &p)) {
    vnk_coinst_trace("%s: failed to get device install params", "vnk_co_installer");
    return;
  }
  if (p.Flags & DI_NEEDREBOOT) {
    // Only this bit is cleared; the other flags are written back as they were read.
    p.Flags &= ~DI_NEEDREBOOT;
    set_device_install_params(set, data, &p);
    vnk_coinst_trace("%s: turning off the reboot needed flag", "vnk_co_installer");
  }
}

DWORD dif_post_installdevice(HDEVINFO set, SP_DEVINFO_DATA* data) {
  const char* fn = "dif_post_installdevice";
  std::string id = vnk_coinst_obtain_net_cfg_instance_id(set, data);
  if (id.empty()) {
    vnk_coinst_trace("%s: failed to obtain NetCfgInstanceId", fn);
    return NO_ERROR;
  }
  // Turns off automatic private addressing and the registration of the adapter's addresses in DNS;
  // a metric of 0 leaves the choice of metric to Windows.
  static const struct {
    const char* name;
    DWORD value;
  } values[] = {{"IPAutoconfigurationEnabled", 0}, {"DisableDynamicUpdate", 1}, {"RegistrationEnabled", 0},
                {"InterfaceMetric", 0}};
  // When the key cannot be opened it stays null, and the loop below traces each value as failed
  // instead of writing it.
  reg::HKEY key = nullptr;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, (kTcpipInterfaces + id).c_str(), 0, reg::KEY_ALL_ACCESS, &key) !=
      plat::ERROR_SUCCESS)
    key = nullptr;
  for (const auto& v : values) {
    vnk_coinst_trace("%s: setting %s to %d", fn, v.name, static_cast<int>(v.value));
    if (!key || reg::set_value(key, v.name, reg::REG_DWORD, &v.value, 4) != plat::ERROR_SUCCESS)
      vnk_coinst_trace("%s: failed to set %s !!!", fn, v.name);
  }
  if (key) reg::close_key(key);
  std::string conn = vnk_coinst_build_adapter_net_key_str(id) + "\\Connection";
  DWORD one = 1;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, conn.c_str(), 0, reg::KEY_ALL_ACCESS, &key) == plat::ERROR_SUCCESS) {
    vnk_coinst_trace("%s: setting %s to %d", fn, "ShowIcon", 1);
    if (reg::set_value(key, "ShowIcon", reg::REG_DWORD, &one, 4) != plat::ERROR_SUCCESS)
      vnk_coinst_trace("%s: failed to set %s !!!", fn, "ShowIcon");
    reg::close_key(key);
  } else {
    vnk_coinst_trace("%s: failed to set %s !!!", fn, "ShowIcon");
  }
  return NO_ERROR;
}

DWORD dif_pre_remove_device(HDEVINFO set, SP_DEVINFO_DATA* data, COINSTALLER_CONTEXT_DATA* context) {
  const char* fn = "dif_pre_remove_device";
  std::string id = vnk_coinst_obtain_net_cfg_instance_id(set, data);
  if (id.empty()) {
    vnk_coinst_trace("%s: failed to obtain NetCfgInstanceId", fn);
    return NO_ERROR;
  }
  // Allocated only when post-processing is requested, since the second pass is what frees it.
  // Without an id the function has already returned NO_ERROR and there is nothing to free.
  context->PrivateData = new remove_context{id};
  vnk_coinst_trace("%s: continue in the remove post processing", fn);
  return ERROR_DI_POSTPROCESSING_REQUIRED;
}

DWORD dif_post_remove_device(COINSTALLER_CONTEXT_DATA* context) {
  const char* fn = "dif_post_remove_device";
  auto* rc = static_cast<remove_context*>(context->PrivateData);
  if (!rc) {
    vnk_coinst_trace("%s: invalid remove context!!!", fn);
    return NO_ERROR;
  }
  // Detached before the delete below, so a further call with this context takes the null branch
  // above.
  context->PrivateData = nullptr;
  std::string key = vnk_coinst_build_adapter_net_key_str(rc->instance_id);
  // The id was checked to be a GUID when it was read, so the path names one
  // adapter's key, never the class key itself.
  if (is_guid(rc->instance_id) && reg::delete_tree(reg::HKEY_LOCAL_MACHINE, key.c_str()) == plat::ERROR_SUCCESS)
    vnk_coinst_trace("%s: deleted key (%s)", fn, key.c_str());
  else
    vnk_coinst_trace("%s: failed to delete key (%s)", fn, key.c_str());
  delete rc;
  return NO_ERROR;
}

}  // namespace

extern "C" const vnk_coinstall_version __vnk_coinstall_version_info = {&kBuildInfo, 3141592654u};

void vnk_coinst_trace(const char* format, ...) {
  if (g_trace < 0) g_trace = std::getenv("QXERROR_ALL_ALL") ? 1 : 0;
  if (!g_trace) return;
  char buffer[4096];
  va_list args;
  va_start(args, format);
  // The limit of 4094 leaves room for the newline: a cut line has 4093 characters, the newline
  // goes to index 4093 and the new terminator to 4094.
  int n = std::vsnprintf(buffer, 4094, format, args);
  va_end(args);
  if (n < 0) return;
  // Measured again because n is the length before cutting: a line of 5000 characters gives n 5000
  // but len 4093.
  std::size_t len = std::strlen(buffer);
  buffer[len] = '\n';
  buffer[len + 1] = '\0';
  plat::output_debug_string(buffer);
}

std::string vnk_inst_util_get_net_cfg_instance_id(const std::string& driver_key) {
  const char* fn = "vnk_inst_util_get_net_cfg_instance_id";
  std::string path = "SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver_key;
  reg::HKEY key = nullptr;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, reg::KEY_READ, &key) != plat::ERROR_SUCCESS) {
    vnk_coinst_trace("%s: failed to open net adapter key (%s)", fn, path.c_str());
    return {};
  }
  DWORD type = 0, size = 0;
  std::string value;
  // The first query has no buffer and yields only the type and size; anything but a plain string
  // leaves the result empty.
  if (reg::query_value(key, "NetCfgInstanceId", &type, nullptr, &size) == plat::ERROR_SUCCESS && type == reg::REG_SZ) {
    value.resize(size);
    if (reg::query_value(key, "NetCfgInstanceId", &type, value.data(), &size) != plat::ERROR_SUCCESS) value.clear();
    // The registry's size normally counts the terminator: a GUID comes as 39 bytes and is cut to
    // the 38 that is_guid expects.
    value.resize(strnlen(value.c_str(), value.size()));
  }
  reg::close_key(key);
  return value;
}

std::string vnk_coinst_obtain_net_cfg_instance_id(HDEVINFO set, SP_DEVINFO_DATA* data) {
  const char* fn = "vnk_coinst_obtain_net_cfg_instance_id";
  DWORD type = 0, size = 0;
  get_device_registry_property(set, data, SPDRP_DRIVER, &type, nullptr, 0, &size);
  // The result of the size query shows in size, which stays 0 on failure. The extra byte keeps the
  // buffer from being empty.
  std::vector<plat::BYTE> buf(size + 1);
  if (size == 0 || !get_device_registry_property(set, data, SPDRP_DRIVER, &type, buf.data(), size, &size)) {
    vnk_coinst_trace("%s: failed to obtain net adapter path", fn);
    return {};
  }
  std::string driver(reinterpret_cast<const char*>(buf.data()), strnlen(reinterpret_cast<const char*>(buf.data()), size));
  // The driver key is one subkey of the class key.
  if (driver.empty() || driver.find("..") != std::string::npos) {
    vnk_coinst_trace("%s: failed to obtain net adapter path", fn);
    return {};
  }
  std::string id = vnk_inst_util_get_net_cfg_instance_id(driver);
  if (!is_guid(id)) {
    vnk_coinst_trace("%s: failed to obtain NetCfgInstanceId", fn);
    return {};
  }
  vnk_coinst_trace("%s: returned %s", fn, id.c_str());
  return id;
}

std::string vnk_coinst_build_adapter_net_key_str(const std::string& instance_id) { return kNetworkClass + instance_id; }

extern "C" DWORD vnk_co_installer(DWORD install_function, HDEVINFO set, SP_DEVINFO_DATA* data,
                                  COINSTALLER_CONTEXT_DATA* context) {
  const char* fn = "vnk_co_installer";
  if (install_function == DIF_SELECTBESTCOMPATDRV)
    vnk_coinst_trace("%s:DIF_SELECTBESTCOMPATDRV", fn);
  else if (install_function == DIF_ALLOW_INSTALL)
    vnk_coinst_trace("%s:DIF_ALLOW_INSTALL", fn);
  else if (const char* name = dif_name(install_function))
    vnk_coinst_trace("%s:%s", fn, name);
  else
    vnk_coinst_trace("Unknown Install function");
  DWORD result = NO_ERROR;
  switch (install_function) {
    case DIF_INSTALLDEVICE:
      // context is read only for installing and removing, and must not be null there.
      if (!context->PostProcessing) {
        vnk_coinst_trace("%s: entered", "dif_pre_installdevice");
        result = ERROR_DI_POSTPROCESSING_REQUIRED;
      } else {
        result = dif_post_installdevice(set, data);
      }
      // Runs in both passes, after the pass's own work.
      clear_reboot(set, data);
      break;
    case DIF_REMOVE:
      result = context->PostProcessing ? dif_post_remove_device(context) : dif_pre_remove_device(set, data, context);
      break;
    default:
      break;
  }
  vnk_coinst_trace("%s:returned with %x", fn, result);
  return result;
}
