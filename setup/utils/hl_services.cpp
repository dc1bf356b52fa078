/*
 * Installs, upgrades and removes a product: its adapter device, its driver service, its event-log
 * source and its driver files. An install turns BindingFixed on when needed, updates or installs
 * the device, puts the flag back and, for product 0, then sets up the lease service and its event
 * source. Removal takes the service away first, then the device, then the leftover files, and goes
 * on past most failures so that one stuck part does not keep the others. The product table ties an
 * id to its names, and the service and registry helpers each open and close their own handles, so
 * they share no open state.
 */
#include "setup/utils/hl_services.h"

#include <string>

#include "foundation/log/qxerror.h"
#include "platform/base/text.h"
#include "platform/error/error.h"
#include "platform/file/fs.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"
#include "platform/svc/svc.h"
#include "platform/sync/sync.h"
#include "setup/devinst/vnk_inst_util.h"
#include "setup/utils/vnk_utils.h"

namespace reg = plat::reg;

namespace {

constexpr const char* kTopic = "hl_install";
// Also the event source name on install and on removal. It must stay equal to the service name in
// row 0 of kProducts: install and update use this constant, while hl_services_product_remove
// deletes the service by the table's name.
constexpr const char* kLeaseService = "ZQ_HLDRV";
constexpr const char* kBindingKey = "SYSTEM\\CurrentControlSet\\Services\\YX1\\Parameters";
constexpr const char* kEventLogSystem = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System";

// One row per product. The two file names are bare; hl_services_product_remove_vnk puts the
// folders in front of them.
struct product {
  const char* name;
  const char* hwid;
  const char* service;  // removed with the product
  const char* driver_file;
  const char* coinstaller_file;
};
// The product id is the index into this table, so the order is fixed: id 0 is the one that gets
// the lease service and event source steps. A new row also needs the bound 3 raised in product_of
// and product_id_from_name.
const product kProducts[] = {
    {"Farlink", "zq_flvnk", "ZQ_HLDRV", "vnkfl.sys", "vnkfl_coinstall.dll"},
    {"Morvane", "zq_vnk", "ZQ_VNKD", "vnk.sys", "vnk_coinstall.dll"},
    {"Tessaly", "zq_tsvnk", "ZQ_TSVNKD", "vnkts.sys", "vnkts_coinstall.dll"},
};

// Out-of-range ids, including the -1 of product_id_from_name, give null here, so callers test the
// pointer and not the number.
const product* product_of(int id) { return id >= 0 && id < 3 ? &kProducts[id] : nullptr; }

// When vnk_poll_sleep is set it replaces the real sleep and gets the same milliseconds, so the
// stop wait in hl_services_uninstall_service need not take real time.
void poll_sleep(unsigned ms) {
  if (vnk_poll_sleep)
    vnk_poll_sleep(ms);
  else
    plat::sleep_ms(ms);
}

// Closes both handles on every way out, the service before its manager, and skips those that never
// opened. The error paths read last_error while building their report, before this destructor runs
// and its close calls can change it. Do not copy one: both copies would close the same handles.
struct Service {
  plat::SvcHandle scm = nullptr, svc = nullptr;
  ~Service() {
    if (svc) plat::svc_close(svc);
    if (scm) plat::svc_close(scm);
  }
};

// The result of the device step, logged; false for a failure.
bool log_device_result(const char* fn, int r) {
  switch (r) {
    case 0:
      QX_LOG(kTopic, 0, 0, "%s:operation completed successfully", fn);
      return true;
    case 1:
      QX_LOG(kTopic, 0, 0, "%s:operation will be completed after boot", fn);
      return true;
    case -1:
      QxReportError(0, 0, "%s:operation failed \n", fn);
      return false;
    // A 2 left over from hl_services_install_device after its second try ends here and counts as a
    // failure.
    default:
      QxReportError(0, 0, "%s:unknown reurn code  - inernal error!!!", fn);
      return false;
  }
}

}  // namespace

int product_id_from_name(const char* name) {
  // The position in the table is the id: "morvane" matches row 1 and gives 1. A null or unknown
  // name gives -1.
  for (int i = 0; i < 3; ++i)
    if (name && plat::text::iequals(name, kProducts[i].name)) return i;
  return -1;
}
const char* product_name_from_id(int id) { return product_of(id) ? product_of(id)->name : nullptr; }
const char* hl_services_hwid_of_product(int id) { return product_of(id) ? product_of(id)->hwid : nullptr; }

// The return value tells the caller whether it has to undo the change. With the value at 0 or
// missing it writes 1 and returns 1, so the caller restores; with the value already nonzero it
// returns 0 and the setting outlives the install. Failures also return 0, so they are logged but
// do not stop the install, and nothing is restored that was not set.
int hl_services_set_fl_binding_fixed_if_needed() {
  const char* fn = "hl_services_set_fl_binding_fixed_if_needed";
  reg::HKEY key = nullptr;
  // Opens the key or creates it, so a missing Parameters key is no error.
  if (reg::create_key(reg::HKEY_LOCAL_MACHINE, kBindingKey, 0, reg::KEY_ALL_ACCESS, &key, nullptr) !=
      plat::ERROR_SUCCESS) {
    QxReportError(0, 0, "%s : couldn't open/create yx1 product key - ", fn);
    return 0;
  }
  plat::DWORD value = 0, type = 0, size = 4;
  // A value of another registry type counts as not present and is overwritten with a DWORD 1.
  bool present = reg::query_value(key, "BindingFixed", &type, &value, &size) == plat::ERROR_SUCCESS &&
                 type == reg::REG_DWORD;
  int result = 0;
  if (present && value != 0) {
    QX_LOG(kTopic, 0, 0, "%s : BindingFixed is already turned on", fn);
  } else {
    plat::DWORD one = 1;
    if (reg::set_value(key, "BindingFixed", reg::REG_DWORD, &one, 4) != plat::ERROR_SUCCESS) {
      QxReportError(0, 0, "%s: couldn't set Binding fixed", fn);
    } else {
      QX_LOG(kTopic, 0, 0, "%s: fix turned on", fn);
      result = 1;
    }
  }
  reg::close_key(key);
  return result;
}

// Call it only after the function above returned 1, otherwise it clears a setting that was on
// before. It writes 0 and does not delete the value, so a value that was missing at first stays
// behind as 0. Both install paths ignore its result: the device outcome is what they report.
int hl_services_restore_fl_binding_fix_flag() {
  const char* fn = "hl_services_restore_fl_binding_fix_flag";
  reg::HKEY key = nullptr;
  if (reg::create_key(reg::HKEY_LOCAL_MACHINE, kBindingKey, 0, reg::KEY_ALL_ACCESS, &key, nullptr) !=
      plat::ERROR_SUCCESS) {
    QxReportError(0, 0, "%s : failed to open product key", fn);
    return -1;
  }
  plat::DWORD zero = 0;
  int r = 0;
  if (reg::set_value(key, "BindingFixed", reg::REG_DWORD, &zero, 4) != plat::ERROR_SUCCESS) {
    QxReportError(0, 0, "%s: failed to set Binding fixed to 0", fn);
    r = -1;
  } else {
    QX_LOG(kTopic, 0, 0, "%s: fix turned off", fn);
  }
  reg::close_key(key);
  return r;
}

int hl_services_install_device(const char* inf, const char* hwid) {
  int r = vnk_inst_util_install(inf, hwid);
  // Only 2 leads to another try; 0, 1 and -1 go straight back. A first 2 followed by 0 gives 0,
  // and 2 followed by 2 gives 2, which callers must treat as a failure.
  if (r == 2) {
    QX_LOG("vnk_utils", 0, 0, "reinstall is needed");
    r = vnk_inst_util_install(inf, hwid);
  }
  return r;
}

// Returns 0 for a device result of 1 too: that a reboot is needed shows only in the log. A failure
// in the later service or event source step returns -1 with the device left installed, as no step
// is rolled back.
int hl_services_product_install(int id, const hl_install_record* record) {
  const char* fn = "hl_services_product_install";
  const product* p = product_of(id);
  QX_LOG(kTopic, 0, 0, "%s: start for %s (upgrade = %d) ", fn, p ? p->name : "?", record->flags & 1);
  if (!p) {
    QxReportError(0, 0, "%s: invalid product id (%d)", fn, id);
    return -1;
  }
  // Decides below between changing the lease service and creating it, since creating a service
  // under a name already in use fails. Other products have no such step and keep 0.
  int hldrv_existed = id == 0 ? hl_services_hldrv_exist() : 0;
  int found = 0;
  // The device's presence, not the upgrade flag, chooses between update and install. If it cannot
  // be determined, the install stops before anything is changed.
  if (vnk_inst_util_is_exist_win(p->hwid, &found) != 0) {
    QxReportError(0, 0, "%s: failed to check whether we update vnk or not", fn);
    return -1;
  }
  int fixed = hl_services_set_fl_binding_fixed_if_needed();
  int r = found ? vnk_inst_util_update_win(record->inf_path, p->hwid)
                : hl_services_install_device(record->inf_path, p->hwid);
  // Runs before the result is examined, so a failed device step does not leave the flag on.
  if (fixed == 1) hl_services_restore_fl_binding_fix_flag();
  // Only 0 and 1 are successes; a second result 2 is a failed install.
  if (!log_device_result(fn, r)) return -1;
  // The lease service is set up only after the device step succeeded. The event source points at
  // the same driver file, which also holds its message texts.
  if (id == 0) {
    int e = hldrv_existed ? hl_services_update_hldrv(record->driver_path) : hl_services_install_hldrv(record->driver_path);
    if (e != 0 || hl_services_add_event_log_source(kLeaseService, record->driver_path) != 0) return -1;
  }
  QX_LOG(kTopic, 0, 0, "%s:completed successfully", fn);
  return 0;
}

int hl_services_product_remove(int id) {
  const char* fn = "hl_services_product_remove";
  const product* p = product_of(id);
  QX_LOG(kTopic, 0, 0, "%s: start for %s ", fn, p ? p->name : "?");
  if (!p) {
    QxReportError(0, 0, "%s: invalid product id (%d)", fn, id);
    return -1;
  }
  // Collects failures of the service, event source and device steps, so that each later step still
  // runs and the caller gets -1 at the end.
  bool ok = true;
  // A service that is not there is already removed.
  if (hl_services_service_exist(p->service)) {
    // This variant stops the service before deleting it, ahead of the device removal below.
    if (hl_services_uninstall_service(p->service) != 0) {
      ok = false;
      if (id == 0)
        QxReportError(0, 0, "%s: failed to delete the service %s", fn, p->service);
      else
        QxReportError(0, 0, "%s:failed to remove %s ", fn, p->service);
    }
  }
  if (id == 0 && hl_services_delete_event_log_source(kLeaseService) != 0) {
    QxReportError(0, 0, "%s: failed to remove event log related registry enteries", fn);
    ok = false;
  }
  if (!log_device_result(fn, vnk_inst_util_remove(p->hwid))) ok = false;
  // Cleans up even when an earlier step failed.
  if (hl_services_product_remove_vnk(id) != 0) {
    QxReportError(0, 0, "%s:failed to perform cleanup", fn);
    return -1;
  }
  if (!ok) return -1;
  QX_LOG(kTopic, 0, 0, "%s:completed successfully", fn);
  return 0;
}

// Deletes what the device removal leaves behind. Product 0 also loses the service and event source
// named VNKFL, whose names differ from the kLeaseService ones handled by
// hl_services_product_remove.
int hl_services_product_remove_vnk(int id) {
  const char* fn = "hl_services_product_remove_vnk";
  const product* p = product_of(id);
  if (!p) return -1;
  QX_LOG(kTopic, 0, 0, "%s: running complete cleanup", fn);
  int result = 0;
  if (id == 0) {
    if (hl_services_service_exist("VNKFL") && hl_services_delete_service("VNKFL") != 0) result = -1;
    // Best effort: the result is not used, unlike that of the service deletion above.
    hl_services_delete_event_log_source("VNKFL");
  }
  std::string windows = plat::folder_variable("SystemRoot");
  // Without a usable Windows folder the paths below would be wrong, so no file is touched.
  if (windows.empty() || windows.size() >= 512) {
    QxReportError(0, 0, "%s: failed to obtain windows system directory", fn);
    return -1;
  }
  QX_LOG(kTopic, 0, 0, "%s: removing vnk files form %%SystemRoot%% ", fn);
  // With C:\Windows and product 1 these are C:\Windows\system32\drivers\vnk.sys and
  // C:\Windows\system32\vnk_coinstall.dll. A failure on the first does not keep the second from
  // being tried.
  for (const std::string& path : {windows + "\\system32\\drivers\\" + p->driver_file,
                                  windows + "\\system32\\" + p->coinstaller_file}) {
    // A file that is not there is removed already.
    if (!plat::delete_file(path.c_str()) && plat::last_error() != plat::ERROR_FILE_NOT_FOUND &&
        plat::last_error() != plat::ERROR_PATH_NOT_FOUND) {
      QxReportError(0, static_cast<int>(plat::last_error()), "%s: failed to remove %s", fn, path.c_str());
      result = -1;
    }
  }
  QX_LOG(kTopic, 0, 0, "%s: completed ", fn);
  return result;
}

// Registers the driver for automatic start but does not start it here. A failed manager open and a
// failed create share one error path, because svc stays null in both cases.
int hl_services_install_hldrv(const char* path) {
  const char* fn = "hl_services_install_hldrv";
  QX_LOG(kTopic, 0, 0, "%s: installing service %s (%s)", fn, kLeaseService, path);
  Service s;
  s.scm = plat::svc_open_manager(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS);
  if (s.scm)
    s.svc = plat::svc_create(s.scm, kLeaseService, "Zorquin Homelane Module", plat::SERVICE_ALL_ACCESS,
                             plat::SERVICE_KERNEL_DRIVER, plat::SERVICE_AUTO_START, plat::SERVICE_ERROR_NORMAL, path,
                             "YX1", nullptr, nullptr, nullptr, nullptr);
  if (!s.svc) {
    QxReportError(0, static_cast<int>(plat::last_error()), "%s: failed to create service ", fn);
    return -1;
  }
  QX_LOG(kTopic, 0, 0, "%s: service (%s) successfully installed ", fn, kLeaseService);
  return 0;
}

int hl_services_update_service(const char* name, const char* path) {
  const char* fn = "hl_services_update_service";
  QX_LOG(kTopic, 0, 0, "%s: updating service %s (%s)", fn, name, path);
  Service s;
  s.scm = plat::svc_open_manager(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS);
  if (s.scm) s.svc = plat::svc_open(s.scm, name, plat::SERVICE_ALL_ACCESS);
  if (!s.svc) {
    QxReportError(0, static_cast<int>(plat::last_error()), "%s: failed to open service ", fn);
    return -1;
  }
  // SERVICE_NO_CHANGE and the null arguments keep the existing settings; only the binary path is
  // replaced.
  if (!plat::svc_change_config(s.svc, plat::SERVICE_NO_CHANGE, plat::SERVICE_NO_CHANGE, plat::SERVICE_NO_CHANGE, path,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    QxReportError(0, static_cast<int>(plat::last_error()), "%s: failed to update service ", fn);
    return -1;
  }
  QX_LOG(kTopic, 0, 0, "%s: service %s successfully updated ", fn, name);
  return 0;
}

int hl_services_update_hldrv(const char* path) { return hl_services_update_service(kLeaseService, path); }

// Asks only for connect and query rights, which is enough to see whether the service opens. A 0
// also covers a manager or service that could not be opened for another reason; only the log tells
// a failed service open from a missing service.
int hl_services_service_exist(const char* name) {
  const char* fn = "hl_services_service_exist";
  Service s;
  s.scm = plat::svc_open_manager(nullptr, nullptr, plat::SC_MANAGER_CONNECT);
  if (!s.scm) return 0;
  s.svc = plat::svc_open(s.scm, name, plat::SERVICE_QUERY_STATUS);
  if (s.svc) {
    QX_LOG(kTopic, 0, 0, "%s: service %s exist", fn, name);
    return 1;
  }
  if (plat::last_error() == plat::ERROR_SERVICE_DOES_NOT_EXIST)
    QX_LOG(kTopic, 0, 0, "%s: service %s doesn't exist", fn, name);
  else
    QX_LOG(kTopic, 0, 0, "%s: failed to open service %s", fn, name);
  return 0;
}

int hl_services_hldrv_exist() { return hl_services_service_exist(kLeaseService); }

// Unlike hl_services_delete_service, it tries to stop the service first. The stop is an attempt
// only: whether it is refused, for instance because the service is not running, or does not finish
// in time, the deletion still follows.
int hl_services_uninstall_service(const char* name) {
  const char* fn = "hl_services_uninstall_service";
  QX_LOG(kTopic, 0, 0, "%s: removing service %s", fn, name);
  Service s;
  s.scm = plat::svc_open_manager(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS);
  if (!s.scm) {
    QxReportError(0, static_cast<int>(plat::last_error()), "%s: failed to open service control manager", fn);
    return -1;
  }
  s.svc = plat::svc_open(s.scm, name, plat::SERVICE_ALL_ACCESS);
  if (!s.svc) {
    QxReportError(0, static_cast<int>(plat::last_error()), "%s: failed to open service %s", fn, name);
    return -1;
  }
  QX_LOG(kTopic, 0, 0, "%s: trying to stop the service", fn);
  plat::service_status st{};
  // The control call fills st, and each query in the loop refreshes it.
  if (plat::svc_control(s.svc, plat::SERVICE_CONTROL_STOP, &st)) {
    QX_LOG(kTopic, 0, 0, "%s: stopping %s ........", fn, name);
    poll_sleep(1000);
    // Ends as soon as the state is no longer stop pending, a query fails or the polls are used up.
    // With the one-second wait before the loop, a service that stays pending costs VNK_STOP_POLLS
    // + 1 seconds.
    for (int polls = 0; polls < VNK_STOP_POLLS && plat::svc_query_status(s.svc, &st) &&
                        st.current_state == plat::SERVICE_STOP_PENDING;
         ++polls)
      poll_sleep(1000);
    if (st.current_state == plat::SERVICE_STOPPED)
      QX_LOG(kTopic, 0, 0, "%s: sucessfully stopped %s", fn, name);
    else
      QX_LOG(kTopic, 0, 0, "%s: failed to stop %s", fn, name);
  }
  // Windows only marks a service for deletion here; the entry goes once the service has stopped
  // and its open handles are closed.
  if (!plat::svc_delete(s.svc)) {
    QxReportError(0, static_cast<int>(plat::last_error()), "%s: failed to delete service %s", fn, name);
    return -1;
  }
  QX_LOG(kTopic, 0, 0, "%s: service %s successfully removed ", fn, name);
  return 0;
}

int hl_services_uninstall_hldrv() { return hl_services_uninstall_service(kLeaseService); }

// Deletes without a stop request; the clean-up uses it for VNKFL. A service that does not exist is
// an error here, so callers check hl_services_service_exist first.
int hl_services_delete_service(const char* name) {
  const char* fn = "hl_services_delete_service";
  QX_LOG(kTopic, 0, 0, "%s: deleting service %s", fn, name);
  Service s;
  s.scm = plat::svc_open_manager(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS);
  if (s.scm) s.svc = plat::svc_open(s.scm, name, plat::SERVICE_ALL_ACCESS);
  if (!s.svc) {
    QxReportError(0, static_cast<int>(plat::last_error()), "%s: failed to open service %s", fn, name);
    return -1;
  }
  if (!plat::svc_delete(s.svc)) {
    QxReportError(0, static_cast<int>(plat::last_error()), "%s: failed to delete service %s", fn, name);
    return -1;
  }
  QX_LOG(kTopic, 0, 0, "%s: service %s successfully removed ", fn, name);
  return 0;
}

// Creates the source's key or reuses an existing one, so a repeated install just rewrites both
// values. If the second value fails, the key and the first value stay.
int hl_services_add_event_log_source(const char* name, const char* path) {
  const char* fn = "hl_services_add_event_log_source";
  std::string key_path = std::string(kEventLogSystem) + "\\" + name;
  reg::HKEY key = nullptr;
  if (reg::create_key(reg::HKEY_LOCAL_MACHINE, key_path.c_str(), 0, reg::KEY_ALL_ACCESS, &key, nullptr) !=
      plat::ERROR_SUCCESS) {
    QxReportError(0, 0, "%s:RegCreateKey failed", fn);
    return -1;
  }
  int r = 0;
  std::string file = path ? path : "";
  plat::DWORD types = 7;
  // The size counts the terminating null, which registry strings include: a path of 20 characters
  // is written as 21 bytes.
  if (reg::set_value(key, "EventMessageFile", reg::REG_EXPAND_SZ, file.c_str(), static_cast<plat::DWORD>(file.size() + 1)) !=
      plat::ERROR_SUCCESS) {
    QxReportError(0, 0, "%s: failed EventMessageFile value", fn);
    r = -1;
  } else if (reg::set_value(key, "TypesSupported", reg::REG_DWORD, &types, 4) != plat::ERROR_SUCCESS) {
    QxReportError(0, 0, "%s: failed to TypesSupported value", fn);
    r = -1;
  } else {
    QX_LOG(kTopic, 0, 0, "%s:completed ok for %s", fn, name);
  }
  reg::close_key(key);
  return r;
}

int hl_services_delete_event_log_source(const char* name) {
  const char* fn = "hl_services_delete_event_log_source";
  reg::HKEY key = nullptr;
  plat::DWORD opened = reg::open_key(reg::HKEY_LOCAL_MACHINE, kEventLogSystem, 0, reg::KEY_ALL_ACCESS, &key);
  if (opened == plat::ERROR_FILE_NOT_FOUND) return 0;  // no source at all
  if (opened != plat::ERROR_SUCCESS) {
    QxReportError(0, 0, "%s: failed to open HKLM\\CCS\\Services\\EventLog\\System", fn);
    return -1;
  }
  // Removes the source's key with everything below it; the parent key with the other sources
  // stays.
  plat::DWORD e = reg::delete_tree(key, name);
  reg::close_key(key);
  // A source that is not there is deleted already.
  if (e != plat::ERROR_SUCCESS && e != plat::ERROR_FILE_NOT_FOUND) {
    QxReportError(0, static_cast<int>(e), "%s: failed to delete HKLM\\CCS\\Services\\EventLog\\System\\%s", fn, name);
    return -1;
  }
  return 0;
}
