// vnk_utils: the adapter utility's command line. Global options, the
// product option, nested command tables with their usage texts, the
// dispatch and the option parser; the commands that talk to the drivers are
// in vnk_drv_clients.cpp and vnk_kdebug_utils.cpp.
//
// Exit codes: 0 success, 1 success with a reboot needed, -1 failure or
// usage, -99 a syntax error of a kernel debug command (the 32-bit values our
// programs exchange; a shell sees 255 and 157).
#pragma once

#include <cstdio>

constexpr int VNK_EXIT_FAIL = -1;
constexpr int VNK_EXIT_KDEBUG_SYNTAX = -99;

using vnk_cmd_handler = int (*)(int argc, char** argv);

// One command row.
struct vnk_cmd_entry {
  const char* name;
  vnk_cmd_handler handler;
  const char* args;
  bool hidden;
};

// Process state.
struct vnk_utils_state {
  const char* progname = "vnk_utils";
  bool trace = false;
  bool show_hidden = false;
  int product = -1;
  const char* hwid = "";
};
vnk_utils_state& vnk_utils();

// The whole program: start-up, the product option, the top-level dispatch.
// Its result is the exit code.
int vnk_utils_main(int argc, char** argv);

int vnk_cmd_dispatch(int argc, char** argv, const vnk_cmd_entry* table, int rows, const char* usage);
int vnk_cmd_usage(const vnk_cmd_entry* table, int rows, const char* usage);

// With -d only: the formatted text as an error line of the logger.
void vnk_trace(int err, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The option parser of the kernel debug set command: the next option at or
// after *index (arguments that are no option are passed over). Returns the
// letter (its argument in *optarg for a letter followed by ':' in
// `letters`), '?' for an unknown letter or a missing argument (reported
// when `report` is set), -1 when no option is left or the index is out of
// range. *index moves past what was taken.
int zqgetopt(int argc, char** argv, const char* letters, int report, char** optarg, int* index);

// The command handlers (argv[0] is the command's own word).
int hl_ver(int argc, char** argv);
int hl_drv_hook(int argc, char** argv);
int hl_drv_unhook(int argc, char** argv);
int hl_drv_load(int argc, char** argv);
int hl_drv_unload(int argc, char** argv);
int vnk_ver(int argc, char** argv);
int vnk_drv(int argc, char** argv);
int vnk_dev_link(int argc, char** argv);
int vnk_dev_install(int argc, char** argv);
int vnk_dev_remove(int argc, char** argv);
int vnk_dev_remove_ex(int argc, char** argv);
int vnk_dev_clean_cache(int argc, char** argv);
int vnk_dev_update(int argc, char** argv);
int vnk_dev_exist(int argc, char** argv);
int product_install(int argc, char** argv);
int product_upgrade(int argc, char** argv);
int product_uninstall(int argc, char** argv);
int hl_drv_install(int argc, char** argv);
int hl_drv_uninstall(int argc, char** argv);
int vnk_kdebug_utils_reset(int argc, char** argv);
int vnk_kdebug_utils_set(int argc, char** argv);
int vnk_kdebug_utils_start(int argc, char** argv);
int vnk_kdebug_utils_stat(int argc, char** argv);
int vnk_kdebug_utils_topics(int argc, char** argv);

// The usage of the "vnk" and "vnk dev" levels, for handlers that print it.
int vnk_usage_vnk();
int vnk_usage_vnk_dev();
int vnk_usage_hl_drv();
int vnk_usage_product();

// The upper bound of the one-second polls while the lease driver's service
// stops; the sleep between polls (replaceable for tests).
constexpr int VNK_STOP_POLLS = 90;
extern void (*vnk_poll_sleep)(unsigned milliseconds);
