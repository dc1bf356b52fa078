// vnk_coinstall: the adapter's co-installer, loaded by device setup as the
// adapter's INF names it ("vnk_coinstall.dll,_vnk_co_installer@16").
// After an install it sets the adapter's TCP/IP interface values and the
// connection's ShowIcon; at removal it deletes the adapter's Network
// connection key; it keeps the install from asking for a reboot. Every
// path returns NO_ERROR or the post-processing request.
#pragma once

#include <cstdint>
#include <string>

#include "platform/setupapi/setupapi.h"

extern "C" {
plat::DWORD vnk_co_installer(plat::DWORD install_function, plat::setupapi::HDEVINFO set,
                             plat::setupapi::SP_DEVINFO_DATA* data, plat::setupapi::COINSTALLER_CONTEXT_DATA* context);

// The build-information record and the marker 3141592654 (0xBB40E64E).
struct vnk_coinstall_build_info {
  const char* product;
  const char* version;
  const char* build_date;
};
struct vnk_coinstall_version {
  const vnk_coinstall_build_info* info;
  std::uint32_t marker;
};
extern const vnk_coinstall_version __vnk_coinstall_version_info;
}

// With tracing on (QXERROR_ALL_ALL set at the first call): the formatted
// line and a newline to the debugger output.
void vnk_coinst_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The adapter's NetCfgInstanceId through its driver key; empty when it
// cannot be read or is not a GUID in braces.
std::string vnk_coinst_obtain_net_cfg_instance_id(plat::setupapi::HDEVINFO set, plat::setupapi::SP_DEVINFO_DATA* data);
// NetCfgInstanceId of the driver key SYSTEM\CurrentControlSet\Control\Class\<driver_key>.
std::string vnk_inst_util_get_net_cfg_instance_id(const std::string& driver_key);
// SYSTEM\CurrentControlSet\Control\Network\{4D36E972-...}\<instance id>.
std::string vnk_coinst_build_adapter_net_key_str(const std::string& instance_id);
