// vnk_inst_util: the adapter's DHCP requests through WMI (the service's
// build), and enumerating, enabling and disabling the adapter devices over
// SetupAPI (vnk_dev_state.cpp; every build). Event-loop thread in the
// service.
#pragma once

#include <string>

#include "platform/setupapi/setupapi.h"

// Renew (renew non-zero) or release DHCP on the adapter named by its short
// name ("VNK" and its WMI index). A release before any DHCP request of this
// process succeeded switches the adapter to DHCP with empty DNS and WINS
// lists instead. 0 or -1.
int vnk_util_trigger_dhcp_event(const char* short_name, int renew);

// ---- Device enumeration and state changes (also the adapter utility's and
// the 64-bit installer's) ------------------------------------------------

// Whether this process is a 32-bit one on 64-bit Windows (the OS profile's
// WOW64 setting; 0 in the 64-bit installer).
int vnk_inst_util_is_wow64();
// The folder of the running program with its trailing backslash, into a
// buffer of 1024; empty when the program has no Windows path.
void vnk_inst_util_module_dir(char* buffer);

// Device enumeration: the callback runs for each Net device (of `flags`,
// DIGCF_PRESENT) whose hardware ids hold `hwid` (letter case ignored); a
// callback returning 1 stops the walk. 0, or -1 when the devices could not
// be listed.
using vnk_inst_util_device_cb = int (*)(plat::setupapi::HDEVINFO set, plat::setupapi::SP_DEVINFO_DATA* data,
                                        void* context);
int vnk_inst_util_enumerate_devices(plat::DWORD flags, const char* hwid, vnk_inst_util_device_cb cb, void* context);

// Enables (state 2) or disables (any other state) every present device of
// the hardware id through the class installer: 0, 1 (a reboot is needed)
// or -1.
constexpr int VNK_DEV_STATE_ENABLE = 2;
constexpr int VNK_DEV_STATE_DISABLE = 1;
int vnk_inst_util_change_dev_state_win(const char* hwid, int state);
// The same with the WOW64 hand-over: the 64-bit installer's
// "changestate <hwid> <state>" exit code.
int vnk_inst_util_change_dev_state(const char* hwid, int state);
// The adapter state change the lease and configuration managers use: 0 done
// (a reboot request counts as done), -1 failed.
int vnk_util_change_dev_state(const char* hardware_id, int state);

// A command-line argument quoted so that the C runtime's split gives it
// back unchanged (backslashes before a quote or the end doubled).
std::string vnk_inst_util_quote_arg(const std::string& arg);
// Runs "<this program's folder>\vnk_install64.exe <args>" and waits: its
// exit code, or -1 when it cannot be started (not in the 64-bit installer).
int vnk_inst_util_run_install64(const std::string& args);
// Whether a hardware id (letters, digits, _-&.\#) and an INF path (no quote
// or control character; null for none) may go on the installer's command
// line; false after the message.
bool vnk_inst_util_sound_args(const char* inf, const char* hwid);
