// Product install, upgrade and removal, the services and event-log sources
// they make and delete, and the BindingFixed bracket around device installs
// (log topic hl_install).
#pragma once

struct hl_install_record {
  int flags;               // bit 0: upgrade (only logged)
  const char* inf_path;
  const char* driver_path;  // product 0: the lease driver's binary
};

int product_id_from_name(const char* name);  // 0, 1, 2 or -1 (letter case ignored)
const char* product_name_from_id(int id);    // null for another id
const char* hl_services_hwid_of_product(int id);

int hl_services_product_install(int id, const hl_install_record* record);  // 0 or -1
int hl_services_product_remove(int id);                                     // 0 or -1
int hl_services_product_remove_vnk(int id);                                 // the clean-up: 0 or -1

// 1 when it turned BindingFixed on, else 0; the restore writes 0 (0 or -1).
int hl_services_set_fl_binding_fixed_if_needed();
int hl_services_restore_fl_binding_fix_flag();

int hl_services_install_hldrv(const char* path);
int hl_services_update_service(const char* name, const char* path);
int hl_services_update_hldrv(const char* path);
int hl_services_service_exist(const char* name);  // 1 or 0
int hl_services_hldrv_exist();
int hl_services_uninstall_service(const char* name);  // stops (bounded polls), then deletes
int hl_services_uninstall_hldrv();
int hl_services_delete_service(const char* name);
int hl_services_add_event_log_source(const char* name, const char* path);
int hl_services_delete_event_log_source(const char* name);

// The product install and the device install with a retry on result 2:
// vnk_inst_util_install once more when the first try advises it.
int hl_services_install_device(const char* inf, const char* hwid);
