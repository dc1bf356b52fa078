// vnk_inst_util: the adapter's DHCP renew and release (through the WMI
// stand-in) and enabling or disabling the adapter devices (through the
// device store, SetupAPI's stand-in). The service's build only.
#pragma once

#include <string>

// The adapter `short_name` ("VNK7": its WMI index is the number after the
// first three characters) renews (renew non-zero) or releases its DHCP
// lease → 0 or -1. A release before any DHCP request of this process has
// succeeded sets the adapter to DHCP instead (empty DNS and WINS servers,
// DHCP enabled), as nothing was leased.
int vnk_util_trigger_dhcp_event(const char* short_name, int renew);

// Calls `callback(instance_id, argument)` for each present device whose
// hardware ids hold `hardware_id` (letter case ignored), in the store's
// order, until it returns 1 → the number of devices it was called for, or
// -1 when the list cannot be read. `present_only` is accepted for the
// SetupAPI flag it stands for: every node of the store is present.
int vnk_inst_util_enumerate_devices(int present_only, const char* hardware_id,
                                    int (*callback)(const std::string& instance_id, void* argument),
                                    void* argument);

enum { VNK_DEV_STATE_DISABLE = 1, VNK_DEV_STATE_ENABLE = 2 };
// Enables (state 2) or disables (any other state) every device of the
// hardware id → 0 done, 1 done but a reboot is needed (the device store
// never needs one), -1 failed, no such device, or an empty hardware id.
int vnk_inst_util_change_dev_state_win(const char* hardware_id, int state);
// The adapter state change of the lease manager and the configuration
// manager: vnk_inst_util_change_dev_state_win on every system. (On 64-bit
// Windows a 32-bit service would ask the 64-bit installer with the verb
// "changestate", which that installer does not have: it would end with 0
// and leave the adapter as it was, so the device store is changed directly.)
int vnk_inst_util_change_dev_state(const char* hardware_id, int state);
