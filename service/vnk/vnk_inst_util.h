// vnk_inst_util: the adapter's DHCP requests through WMI and enabling or
// disabling the adapter devices through the device store. Event-loop
// thread. Log topic "vnk".
#pragma once

// Renew (renew non-zero) or release DHCP on the adapter named by its short
// name ("VNK" and its WMI index). A release before any DHCP request of this
// process succeeded switches the adapter to DHCP with empty DNS and WINS
// lists instead. 0 or -1.
int vnk_util_trigger_dhcp_event(const char* short_name, int renew);

enum { VNK_DEV_STATE_DISABLE = 1, VNK_DEV_STATE_ENABLE = 2 };
// Enables (state 2) or disables (any other) every device node whose
// hardware ids hold `hardware_id` (letter case ignored): 0 done, -1 failed
// or an empty hardware id. Nodes already in that state count as done.
int vnk_inst_util_change_dev_state_win(const char* hardware_id, int state);
// The adapter state change the lease and configuration managers use.
int vnk_util_change_dev_state(const char* hardware_id, int state);
