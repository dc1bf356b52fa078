/*
 * Runs the utility's command line: global options set flags in the one shared vnk_utils_state, the
 * product option picks a hardware id, and the remaining words walk down nested command tables.
 * Each level function drops its own word and hands the rest to vnk_cmd_dispatch with the next
 * table, until a command's handler runs; its result travels back unchanged as the exit code. A
 * word that its table lacks ends in that level's usage text and -1. The product must be set before
 * the dispatch, as handlers read the hardware id from the shared state.
 */
#include "setup/utils/vnk_utils.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log/qxerror.h"
#include "platform/paths/paths.h"
#include "service/vnk/vnk_dev.h"

namespace {

// Declared ahead because the tables name these functions and the functions name the tables.
int level_hl(int argc, char** argv);
int level_hl_drv(int argc, char** argv);
int level_vnk(int argc, char** argv);
int level_vnk_dev(int argc, char** argv);
int level_vnk_kdebug(int argc, char** argv);
int level_product(int argc, char** argv);

// The last field hides a row from the usage text only: "product" still runs without -u.
const vnk_cmd_entry kTop[] = {
    {"hl", level_hl, "...", false},
    {"vnk", level_vnk, "...", false},
    {"product", level_product, "...", true},
};
const vnk_cmd_entry kHl[] = {
    {"drv", level_hl_drv, "...", false},
    {"ver", hl_ver, "", false},
};
const vnk_cmd_entry kHlDrv[] = {
    {"hook", hl_drv_hook, "", true},
    {"unhook", hl_drv_unhook, "", true},
    {"install", hl_drv_install, "<full path to driver binary> ", false},
    {"uninstall", hl_drv_uninstall, "", false},
    {"load", hl_drv_load, "", true},
    {"unload", hl_drv_unload, "", true},
};
const vnk_cmd_entry kVnk[] = {
    {"drv", vnk_drv, "[load | unload]", true},
    {"ver", vnk_ver, "", false},
    {"dev", level_vnk_dev, "...", false},
    {"kdebug", level_vnk_kdebug, "...", false},
};
const vnk_cmd_entry kVnkDev[] = {
    {"link", vnk_dev_link, "<adapter name> [up | down]", true},
    {"install", vnk_dev_install, "<inf> <hwid>", false},
    {"remove", vnk_dev_remove, "<hwid>", false},
    {"remove_ex", vnk_dev_remove_ex, "<inf> <hwid>", false},
    {"clean_cache", vnk_dev_clean_cache, "<inf> <hwid>", false},
    {"update", vnk_dev_update, "<inf> <hwid>", false},
    {"exist", vnk_dev_exist, "<hwid>", false},
};
const vnk_cmd_entry kVnkKdebug[] = {
    {"reset", vnk_kdebug_utils_reset, "", false},
    {"set", vnk_kdebug_utils_set, "[-b <kd_buf_size(KB)>] [<-a | -r> <topics | all>]", false},
    {"start", vnk_kdebug_utils_start, "[-o <outfile>]", false},
    {"stat", vnk_kdebug_utils_stat, "", false},
    {"topics", vnk_kdebug_utils_topics, "", false},
};
#define VNK_PRODUCT_ARGS \
  "[Tessaly <path_to_inf> <path_to_vnkd> |Morvane <path_to_inf> <path_to_vnkd> | Farlink <path_to_inf> <path_to_hl_driver>]"
const vnk_cmd_entry kProduct[] = {
    {"install", product_install, VNK_PRODUCT_ARGS, true},
    {"upgrade", product_upgrade, VNK_PRODUCT_ARGS, true},
    {"uninstall", product_uninstall, "[Tessaly |Morvane | Farlink]", true},
};

// Takes the row count from the array's type, so it stays right when a row is added; a plain
// pointer does not compile.
template <std::size_t N>
constexpr int rows(const vnk_cmd_entry (&)[N]) {
  return static_cast<int>(N);
}

// Each level drops its own word: "vnk dev link lan up" reaches level_vnk with argc 5,
// level_vnk_dev with 4 and vnk_dev_link with 3, where argv[1] is "lan".
int level_hl(int argc, char** argv) { return vnk_cmd_dispatch(argc - 1, argv + 1, kHl, rows(kHl), "hl <cmd>"); }
int level_hl_drv(int argc, char** argv) {
  return vnk_cmd_dispatch(argc - 1, argv + 1, kHlDrv, rows(kHlDrv), "hl drv  <cmd>");
}
int level_vnk(int argc, char** argv) { return vnk_cmd_dispatch(argc - 1, argv + 1, kVnk, rows(kVnk), "vnk <cmd>"); }
int level_vnk_dev(int argc, char** argv) {
  return vnk_cmd_dispatch(argc - 1, argv + 1, kVnkDev, rows(kVnkDev), "vnk dev <cmd>");
}
int level_vnk_kdebug(int argc, char** argv) {
  return vnk_cmd_dispatch(argc - 1, argv + 1, kVnkKdebug, rows(kVnkKdebug), "vnk kdebug <cmd>");
}
int level_product(int argc, char** argv) {
  return vnk_cmd_dispatch(argc - 1, argv + 1, kProduct, rows(kProduct), "product <cmd>");
}

struct product_row {
  const char* option;
  int id;
  const char* hwid;
};
const product_row kProducts[] = {
    {"-fl", VNK_PRODUCT_FARLINK, "zq_flvnk"},
    {"-mq", VNK_PRODUCT_MORVANE, "zq_vnk"},
    {"-ts", VNK_PRODUCT_TESSALY, "zq_tsvnk"},
};

// The debug log when QXERROR_ALL_ALL is set: a size-capped log in the
// user's temporary folder.
void setup_debug_log() {
  // Its presence is enough; the value is not looked at.
  if (!std::getenv("QXERROR_ALL_ALL")) return;
  std::string path = plat::expand_folder_variables("%temp%\\vnk_utils.elg");
  std::string host;
  QxSetTopic("ALL", QX_LEVEL_INFO, 5);
  // A path that cannot be mapped just means no log file; the command still runs.
  if (plat::map_path(path, &host) == 0) QxSetCyclicLogEx(host.c_str(), 0x1400000, 10);
  QX_LOG("vnk_utils", 0, 0, "vnk_utils - starting debug ");
}

}  // namespace

void (*vnk_poll_sleep)(unsigned milliseconds) = nullptr;

vnk_utils_state& vnk_utils() {
  static vnk_utils_state state;
  return state;
}

void vnk_trace(int err, const char* format, ...) {
  if (!vnk_utils().trace) return;
  // Longer text is cut at 4094 characters plus the NUL.
  char buffer[4095];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0)
    QxReportError(0, 0, "vnk_trace: format string failed");
  else
    QxReportError(0, err, "%s", buffer);
}

// Returns the failure code in every case, so a handler can return its result directly.
int vnk_cmd_usage(const vnk_cmd_entry* table, int count, const char* usage) {
  std::fprintf(stderr, "Usage: %s [-d] <-ts | -fl | -mq> %s\n", vnk_utils().progname, usage);
  std::fprintf(stderr, "<cmd> :\n");
  for (int i = 0; i < count; ++i)
    if (!table[i].hidden || vnk_utils().show_hidden) std::fprintf(stderr, "\t %s %s\n", table[i].name, table[i].args);
  return VNK_EXIT_FAIL;
}

// Names must match in full, and the handler gets argv with its own word still at index 0. No word
// at all or an unknown one prints this level's usage.
int vnk_cmd_dispatch(int argc, char** argv, const vnk_cmd_entry* table, int count, const char* usage) {
  if (argc >= 1) {
    for (int i = 0; i < count; ++i) {
      if (std::strcmp(argv[0], table[i].name) != 0) continue;
      vnk_trace(0, "processing %s ", table[i].name);
      return table[i].handler(argc, argv);
    }
  }
  return vnk_cmd_usage(table, count, usage);
}

// The tables are private to this file, so handlers elsewhere reach their usage text through these.
int vnk_usage_vnk() { return vnk_cmd_usage(kVnk, rows(kVnk), "vnk <cmd>"); }
int vnk_usage_hl_drv() { return vnk_cmd_usage(kHlDrv, rows(kHlDrv), "hl drv  <cmd>"); }
int vnk_usage_vnk_dev() { return vnk_cmd_usage(kVnkDev, rows(kVnkDev), "vnk dev <cmd>"); }
int vnk_usage_product() { return vnk_cmd_usage(kProduct, rows(kProduct), "product <cmd>"); }

int vnk_utils_main(int argc, char** argv) {
  vnk_utils_state& s = vnk_utils();
  if (argc >= 1 && argv[0]) s.progname = argv[0];
  int i = 1;
  // The order is fixed: -d, then -u, then the product. After -u, a -d is taken for the product
  // option and ends in usage.
  if (i < argc && std::strncmp(argv[i], "-d", 2) == 0) {
    s.trace = true;
    QxSetTopic("ALL", QX_LEVEL_INFO, 5);
    ++i;
  }
  if (i < argc && std::strncmp(argv[i], "-u", 2) == 0) {
    s.show_hidden = true;
    ++i;
  }
  if (i < argc) setup_debug_log();
  const product_row* product = nullptr;
  if (i < argc)
    for (const product_row& p : kProducts)
      if (std::strncmp(argv[i], p.option, 3) == 0) product = &p;
  if (!product) return vnk_cmd_usage(kTop, rows(kTop), "<cmd>");
  ++i;
  s.product = product->id;
  s.hwid = product->hwid;
  vnk_init_devname(product->id);
  // With "-d -ts vnk ver", argc is 5 and i is now 3, so "vnk" becomes argv[0] of a two-word
  // command.
  return vnk_cmd_dispatch(argc - i, argv + i, kTop, rows(kTop), "<cmd>");
}
