// The utility's device and product commands: vnk dev install, remove,
// remove_ex, clean_cache, update and exist; product install, upgrade and
// uninstall; hl drv install and uninstall.

#include <cstdio>
#include <cstring>

#include "foundation/log/qxerror.h"
#include "setup/devinst/vnk_inst_util.h"
#include "setup/utils/hl_services.h"
#include "setup/utils/vnk_utils.h"

namespace {

constexpr const char* kLoomwire = "Zorquin Loomwire";

// Prints at most three arguments after the command name; the argc tests keep it from reading past
// the end of argv.
void trace_args(int argc, char** argv) {
  vnk_trace(0, "%s with args: %s %s %s ", argv[0], argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "",
            argc > 3 ? argv[3] : "");
}

// The messages of a result; any result other than 0 and 1 is a failure.
int report(int r, const char* done, const char* after_boot, const char* failed) {
  switch (r) {
    case 0:
      // Each message is a format string whose single %s takes kLoomwire, so a new message needs
      // exactly one. Successes go through QxReportError as well.
      QxReportError(0, 0, done, kLoomwire);
      return 0;
    case 1:
      QxReportError(0, 0, after_boot, kLoomwire);
      return 1;
    case -1:
      break;
    default:
      // Reached for instance by a 2 from the second install try. It is traced and then reported as
      // a plain failure, so callers see only 0, 1 or -1.
      vnk_trace(0, "%s:unknown reurn code  - inernal error!!!", kLoomwire);
      break;
  }
  QxReportError(0, 0, failed, kLoomwire);
  return -1;
}

int removal(const char* hwid) {
  return report(vnk_inst_util_remove(hwid), "%s:device removal completed", "%s:device removal will be completed after boot",
                "%s:Failed to remove device");
}

// Takes the product name, the inf path and the driver path. The driver path is required for every
// product, though only product 0 uses it. The outcome text goes to standard error, and a needed
// reboot is not told apart from plain success.
int product_install_cmd(int argc, char** argv, int flags, const char* ok, const char* failed) {
  if (argc != 4) return vnk_usage_product();
  int id = product_id_from_name(argv[1]);
  if (id < 0) return vnk_usage_product();
  hl_install_record record{flags, argv[2], argv[3]};
  if (hl_services_product_install(id, &record) != 0) {
    std::fprintf(stderr, "%s", failed);
    return -1;
  }
  std::fprintf(stderr, "%s", ok);
  return 0;
}

}  // namespace

int vnk_dev_install(int argc, char** argv) {
  if (argc != 3) return vnk_usage_vnk_dev();
  trace_args(argc, argv);
  // The same bracket as in hl_services_product_install: the flag is restored only if this call
  // turned it on, and before the result is reported.
  int fixed = hl_services_set_fl_binding_fixed_if_needed();
  int r = hl_services_install_device(argv[1], argv[2]);
  if (fixed == 1) hl_services_restore_fl_binding_fix_flag();
  return report(r, "%s:device installation completed", "%s:device installation will be completed after boot",
                "%s:Failed to install device");
}

int vnk_dev_remove(int argc, char** argv) {
  if (argc != 2) return vnk_usage_vnk_dev();
  trace_args(argc, argv);
  return removal(argv[1]);
}

// Takes the inf first and the hardware id second, whereas vnk_dev_remove has the hardware id as
// its first argument.
int vnk_dev_remove_ex(int argc, char** argv) {
  if (argc != 3) return vnk_usage_vnk_dev();
  trace_args(argc, argv);
  int r = removal(argv[2]);
  // Runs even after a failed removal, and its own result is dropped: the exit code speaks for the
  // device only.
  vnk_inst_util_clean_cache(argv[1], argv[2]);
  return r;
}

// The clean-up's own result (a failure is reported, not hidden behind 0).
int vnk_dev_clean_cache(int argc, char** argv) {
  if (argc != 3) return vnk_usage_vnk_dev();
  trace_args(argc, argv);
  if (vnk_inst_util_clean_cache(argv[1], argv[2]) != 0) {
    QxReportError(0, 0, "%s:Failed to clean the driver store", kLoomwire);
    return -1;
  }
  QxReportError(0, 0, "%s:driver store cleaned", kLoomwire);
  return 0;
}

int vnk_dev_update(int argc, char** argv) {
  if (argc != 3) return vnk_usage_vnk_dev();
  trace_args(argc, argv);
  return report(vnk_inst_util_update_win(argv[1], argv[2]), "%s:device update completed\n",
                "%s:device update will be completed after boot\n", "%s:Failed to update device[s]\n");
}

// Here 1 means the device was found, not that a reboot is needed; 0 means it was not found and -1
// that the check failed.
int vnk_dev_exist(int argc, char** argv) {
  if (argc != 2) return vnk_usage_vnk_dev();
  trace_args(argc, argv);
  int found = 0;
  if (vnk_inst_util_is_exist_win(argv[1], &found) != 0) {
    QxReportError(0, 0, "%s:Failed to check whether device %s exists\n", kLoomwire, argv[1]);
    return -1;
  }
  QxReportError(0, 0, "%s:device %s %sexist\n", kLoomwire, argv[1], found ? "" : "does not ");
  return found;
}

int product_install(int argc, char** argv) {
  return product_install_cmd(argc, argv, 0, "Installation completed successfully", "Installation completed with errors");
}

// Differs from product_install only in the logged flag and the texts. Both update the device when
// it is present and install it otherwise, so an upgrade also works on a machine without the
// device.
int product_upgrade(int argc, char** argv) {
  return product_install_cmd(argc, argv, 1, "Upgrade completed successfully", "Upgrade completed with errors");
}

int product_uninstall(int argc, char** argv) {
  if (argc != 2) return vnk_usage_product();
  int id = product_id_from_name(argv[1]);
  if (id < 0) return vnk_usage_product();
  // A removal that finishes only after a reboot counts as success here too; the log alone mentions
  // it.
  if (hl_services_product_remove(id) != 0) {
    std::fprintf(stderr, "Components removal completed with errors");
    return -1;
  }
  std::fprintf(stderr, "Components removal completed successfully");
  return 0;
}

// Creates the lease service alone, with no device step and no event source. It fails if the
// service already exists, since it does not fall back to an update.
int hl_drv_install(int argc, char** argv) {
  if (argc != 2) return vnk_usage_hl_drv();
  return hl_services_install_hldrv(argv[1]);
}

// Stops and deletes the lease service but leaves its event source in the registry;
// product_uninstall for product 0 removes both.
int hl_drv_uninstall(int argc, char**) {
  if (argc != 1) return vnk_usage_hl_drv();
  return hl_services_uninstall_hldrv();
}
