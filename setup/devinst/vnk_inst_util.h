// The device install module: install, update, removal, existence test and
// driver-store clean-up of the adapter devices of one hardware id, over
// SetupAPI (platform/setupapi), with the redirection to the 64-bit installer
// in a 32-bit process on 64-bit Windows; and the device enumeration and
// enable/disable the tunnel service uses as well.
//
// Results: 0 done, 1 done but a reboot is needed, -1 failed, and for the
// utility's install 2: the driver could not be installed on the new device
// node (the node is removed again) and a second try is advised.
//
// Two builds of the same source: the utility's (log topic vnk_inst) and the
// 64-bit installer's (VNK_BUILD_INSTALL64: install messages on standard
// output, enumeration and removal silent, a failed install gives -1).
#pragma once

#include <string>

#include "platform/setupapi/setupapi.h"
#include "service/vnk/vnk_inst_util.h"  // enumeration, state changes, the hand-over

int vnk_inst_util_install_win(const char* inf, const char* hwid);
int vnk_inst_util_remove_win(const char* hwid);
int vnk_inst_util_update_win(const char* inf, const char* hwid);
// 0 with *found 1 or 0, or -1.
int vnk_inst_util_is_exist_win(const char* hwid, int* found);
int vnk_inst_util_clean_cache(const char* inf, const char* hwid);

// With the WOW64 redirection (the utility's build only): the 64-bit
// installer's exit code, or the _win function's result.
int vnk_inst_util_install(const char* inf, const char* hwid);
int vnk_inst_util_remove(const char* hwid);
