/*
 * Moves one adapter to the top of the TCP/IP binding order and turns the binding paths of a
 * network component on or off. The order is kept in two places, both changed by
 * snetcfg_move_adapter_to_top: the paths of a configuration session, then the Bind list in the
 * registry. Session work is bracketed by HrGetINetCfg and HrReleaseINetCfg, and changes made in it
 * are followed by nc::apply before the release. The Bind list is read, reordered and written back
 * directly, without a session or its lock.
 */
#include "service/bindorder/snetcfg.h"

#include <cstring>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/base/text.h"
#include "platform/com/com.h"
#include "platform/reg/reg.h"

namespace nc = plat::netcfg;
namespace reg = plat::reg;
using plat::DWORD;
using plat::ERROR_SUCCESS;

namespace {

constexpr const char* kTopic = "snetcfg";

// Splits REG_MULTI_SZ data at its nulls. An empty string ends the list, so "a\0b\0\0" gives a and
// b; a last string without its null is still taken.
std::vector<std::string> split_multi(const std::string& data) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t nul = data.find('\0', i);
    if (nul == std::string::npos) nul = data.size();
    if (nul == i) break;
    out.push_back(data.substr(i, nul - i));
    i = nul + 1;
  }
  return out;
}

void HrShowBindingPath(const nc::binding_path& path, const nc::component& top) {
  QX_LOG(kTopic, 1, 0, path.enabled ? "%s: on" : "%s: off", top.bind_name.c_str());
  QX_LOG(kTopic, 1, 0, "%s: -> %s", top.bind_name.c_str(), path.lower_component.display_name.c_str());
}

}  // namespace

// On success the caller owes one HrReleaseINetCfg on the same thread, which also leaves the COM
// apartment. On failure nothing is owed.
HRESULT HrGetINetCfg(bool write_lock, nc::session** out) {
  static const char* const fn = "HrGetINetCfg";
  // Each call keeps the calling thread in an apartment while it holds the
  // configuration, as the configuration object requires.
  HRESULT hr = plat::com_initialize();
  if (hr < 0) {
    QX_LOG(kTopic, 0, 0, "%s: failed to initialize COM (0x%08x)", fn, static_cast<unsigned>(hr));
    return hr;
  }
  std::string holder;
  hr = nc::open(write_lock, SNETCFG_LOCK_OWNER, SNETCFG_LOCK_TIMEOUT_MS, out, &holder);
  if (hr == nc::NETCFG_E_NO_WRITE_LOCK)
    QX_LOG(kTopic, 0, 0, "%s: FCould not lock INetcfg, it is already locked by '%s'", fn, holder.c_str());
  // Without a session the caller never reaches HrReleaseINetCfg, so the COM initialization is
  // balanced here.
  if (hr < 0) plat::com_uninitialize();
  return hr;
}

void HrReleaseINetCfg(nc::session* cfg) {
  if (!cfg) return;
  nc::close(cfg);
  plat::com_uninitialize();
}

// Returns 0 when the adapter is or was put on top, 1 on failure or when no path leads to it, and 2
// when a move is needed but write_lock is false. The hardware id must match exactly, case
// included.
int ChangeBindingOrder(const char* hardware_id, bool write_lock) {
  static const char* const fn = "ChangeBindingOrder";
  if (!hardware_id) return 1;
  nc::session* cfg = nullptr;
  if (HrGetINetCfg(write_lock, &cfg) < 0) return 1;
  int result = 1;
  if (nc::find_component(cfg, "ms_tcpip", nullptr)) {
    auto paths = nc::paths_below(cfg, "ms_tcpip");
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (paths[i].lower != hardware_id) continue;
      if (i == 0) {
        QX_LOG(kTopic, 0, 0, "%s: Adapter already on top.", fn);
        result = 0;
      } else if (!write_lock) {
        result = 2;
      } else if (nc::move_before(cfg, paths[i].upper, paths[i].lower, "") >= 0 && nc::apply(cfg) >= 0) {
        result = 0;
      }
      break;
    }
  }
  HrReleaseINetCfg(cfg);
  return result;
}

// The first query gives type and size, the second the data. When the second fails, out has already
// been overwritten.
bool GetCurrentBindings(std::string* out) {
  static const char* const fn = "GetCurrentBindings";
  reg::HKEY key = nullptr;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, nc::TCPIP_LINKAGE_KEY, 0, reg::KEY_READ, &key) != ERROR_SUCCESS) {
    QX_LOG(kTopic, 0, 0, "%s : failed to open binding key", fn);
    return false;
  }
  DWORD type = 0, size = 0;
  bool ok = reg::query_value(key, "Bind", &type, nullptr, &size) == ERROR_SUCCESS && type == reg::REG_MULTI_SZ;
  if (ok) {
    out->assign(size, '\0');
    ok = reg::query_value(key, "Bind", &type, out->data(), &size) == ERROR_SUCCESS;
    // The size may have shrunk between the two queries; the string keeps only what the second one
    // returned.
    out->resize(size);
  }
  if (!ok) QX_LOG(kTopic, 0, 0, "%s: failed to obtain Bind", fn);
  reg::close_key(key);
  return ok;
}

// Returns 0 only when a new list was written. An adapter already on top gives -1, the same as a
// failure.
int moveVnkToTop(const char* net_cfg_instance_id) {
  static const char* const fn = "moveVnkToTop";
  if (!net_cfg_instance_id) {
    QX_LOG(kTopic, 0, 0, "%s: ERROR! netCfgInstanceId is null. ", fn);
    return -1;
  }
  std::string name = std::string("\\Device\\") + net_cfg_instance_id;
  QX_LOG(kTopic, 1, 0, "%s: uuid_with_device = %s", fn, name.c_str());
  std::string old;
  if (!GetCurrentBindings(&old)) {
    QX_LOG(kTopic, 0, 0, "%s: Failed to read the Bind key.", fn);
    return -1;
  }
  std::vector<std::string> entries = split_multi(old);
  if (!entries.empty() && entries.front() == name) {
    QX_LOG(kTopic, 0, 0, "%s: VNK is already on the top of the Bind key.", fn);
    return -1;
  }
  // Name first, then the others in their old order: B, A, C with A as the name becomes A, B, C. A
  // name missing from the old list is still added.
  std::string list = name + '\0';
  bool found = false;
  for (const auto& e : entries) {
    if (e == name) {
      QX_LOG(kTopic, 2, 0, "%s: this is the VNK. skipping since we've already placed it on top", fn);
      found = true;
      continue;
    }
    QX_LOG(kTopic, 2, 0, "%s: not the one we want to move. will copy it", fn);
    list += e + '\0';
  }
  // The extra null closes the REG_MULTI_SZ list.
  list += '\0';
  if (!found) QX_LOG(kTopic, 0, 0, "%s : VNK was not found on the old list", fn);
  QX_LOG(kTopic, 1, 0, "%s: Writing the new values back to registry.", fn);
  reg::HKEY key = nullptr;
  bool ok = reg::open_key(reg::HKEY_LOCAL_MACHINE, nc::TCPIP_LINKAGE_KEY, 0, reg::KEY_ALL_ACCESS, &key) ==
            ERROR_SUCCESS;
  if (ok) {
    ok = reg::set_value(key, "Bind", reg::REG_MULTI_SZ, list.data(), static_cast<DWORD>(list.size())) ==
         ERROR_SUCCESS;
    reg::close_key(key);
  }
  if (!ok) {
    QX_LOG(kTopic, 0, 0, "%s : failed to write new binding list to registry", fn);
    return -1;
  }
  QX_LOG(kTopic, 0, 0, "%s: operation succeeded! vnk should be now on top!", fn);
  return 0;
}

int snetcfg_move_adapter_to_top(const char* hardware_id, const char* net_cfg_instance_id) {
  // The first pass asks without the write lock, which is taken only if the order must change. The
  // second pass opens a new session and looks the paths up again.
  if (ChangeBindingOrder(hardware_id, false) == 2) ChangeBindingOrder(hardware_id, true);
  // The result is that of the registry step alone; a failed binding change does not stop it.
  return moveVnkToTop(net_cfg_instance_id);
}

// A null other selects every path below the component; otherwise either end of the path must match
// it, ignoring case.
HRESULT HrBindUnbindComponent(const char* component, const char* other, bool bind) {
  static const char* const fn = "HrBindUnbindComponent";
  if (!component) return SNETCFG_E_FAIL;
  nc::session* cfg = nullptr;
  HRESULT hr = HrGetINetCfg(true, &cfg);
  if (hr < 0) {
    QX_LOG(kTopic, 0, 0, "%s: Failed to lock INetCfg!", fn);
    return hr;
  }
  nc::component top;
  if (!nc::find_component(cfg, component, &top)) {
    HrReleaseINetCfg(cfg);
    return nc::NETCFG_E_NOT_FOUND;
  }
  for (const auto& path : nc::paths_below(cfg, component)) {
    if (path.enabled == bind) continue;
    if (other && !plat::text::iequals(path.upper, other) && !plat::text::iequals(path.lower, other)) continue;
    const char* verb = bind ? "Binding" : "Unbinding";
    if (other)
      QX_LOG(kTopic, 0, 0, "%s: %s %s %s %s", fn, verb, component, bind ? "to:" : "from", other);
    else
      QX_LOG(kTopic, 0, 0, "%s: %s %s", fn, verb, component);
    HrShowBindingPath(path, top);
    hr = nc::set_enabled(cfg, path.upper, path.lower, bind);
    if (hr < 0) break;
  }
  // A failed set_enabled ends the loop and skips apply. With no path to change, hr still holds the
  // success of HrGetINetCfg, so apply runs and its result is returned.
  if (hr >= 0) hr = nc::apply(cfg);
  HrReleaseINetCfg(cfg);
  return hr;
}
