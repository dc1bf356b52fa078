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

// Whether this process is a 32-bit one on 64-bit Windows.
int vnk_inst_util_is_wow64();
// The folder of the running program with its trailing backslash, into a
// buffer of 1024; empty when the program has no Windows path.
void vnk_inst_util_module_dir(char* buffer);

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

// Device enumeration: the callback runs for each Net device (of `flags`,
// DIGCF_PRESENT) whose hardware ids hold `hwid` (letter case ignored); a
// callback returning 1 stops the walk. 0, or -1 when the devices could not
// be listed.
using vnk_inst_util_device_cb = int (*)(plat::setupapi::HDEVINFO set, plat::setupapi::SP_DEVINFO_DATA* data,
                                        void* context);
int vnk_inst_util_enumerate_devices(plat::DWORD flags, const char* hwid, vnk_inst_util_device_cb cb, void* context);

// Enables (state 2) or disables (any other state) every present device of
// the hardware id: 0, 1 (a reboot is needed) or -1.
constexpr int VNK_DEV_STATE_ENABLE = 2;
constexpr int VNK_DEV_STATE_DISABLE = 1;
int vnk_inst_util_change_dev_state_win(const char* hwid, int state);
// The same with the WOW64 redirection: the 64-bit installer's
// "changestate <hwid> <state>" (utility's build only).
int vnk_inst_util_change_dev_state(const char* hwid, int state);

// A command-line argument quoted so that the C runtime's split gives it
// back unchanged (backslashes before a quote or the end doubled).
std::string vnk_inst_util_quote_arg(const std::string& arg);
