// Adapter settings for the service: the system's DNS suffix search list, an
// adapter's DNS and WINS servers, DHCP renew, release and enable, and the
// DHCP client's start. Adapters are named by their WMI index (the number of
// their driver key). Every call returns 0 or -1 and logs under "vnk".
#pragma once

#include "foundation/data/dlist.h"

// Use count of the layer; wmi_utils_fini without an init gives -1.
int vnk_wmi_utils_init(void);
int wmi_utils_fini(void);

// Appends the system list's entries (copies made with malloc) to `list`, in
// order. A SearchList that does not fit 260 bytes fails (-1).
int wmi_get_dns_suffixes_do(dlist *list);
// Sets the system list to the list's strings (char*). A refused entry or a
// failed write gives -1.
int wmi_set_dns_suffixes_list(dlist *list);
// Sets the adapter's DNS servers; a count below 1 clears them.
int wmi_set_static_dns_do(int index, int count, const char *const *servers, int flags);
// Sets the adapter's WINS servers; NULL for a missing one. With neither
// given nothing is changed.
int wmi_set_static_wins_do(int index, const char *primary, const char *secondary, int flags);

enum { WMI_DHCP_RENEW = 0, WMI_DHCP_RELEASE = 1, WMI_DHCP_ENABLE = 2 };
int wmi_trigger_dhcp_event(int index, int event);
// Empty DNS server list, empty WINS servers, then DHCP enabled; all three are
// tried, -1 when any failed.
int wmi_clean_static_use_dhcp(int index);
// The host's DHCP client needs no service; 0 when it is installed.
int wmi_start_dhcp_client(void);
