// hl_utils: the lease manager's utilities. A lease's DNS suffixes go into
// the system's suffix search list and out again; a track table counts the
// links holding each suffix, and a registry record per gateway lists what
// was added, so that the next start removes suffixes a crash left behind.
// The interface-list walk the adapter code uses lives here too.
//
// Recovery space: under the product's key (product 1
// "SYSTEM\CurrentControlSet\Services\vnk", 2 "...\Services\vnk_ts", 0 the
// subkey named by "CurrentVersion" of "SOFTWARE\Zorquin\Farlink"), subkey
// "DNS", one subkey per gateway in dotted form, REG_SZ "AddedDNSSuffixes":
// every suffix still held for that gateway, each followed by ";".
//
// Event-loop thread; the track table has its own lock. Log topic "hl".
#pragma once

#include <cstdint>
#include <string>

#include "service/lease/hl_mngr.h"

typedef char hl_suffix[VNK_IF_SUFFIX_SIZE];

// 0 or -1: WMI use, the track table, the product id.
int hl_utils_init(int product_id);
void hl_utils_fini();
// Empties the track table, then enters every suffix of the system list as
// held by the system (count 1): 0 or -1.
int hl_utils_refresh_sys_dns_suffixes();
// Entries in the track table.
int hl_utils_track_count();

// Adds the link's suffixes to the system list (at the front with prepend):
// 1 the link holds suffixes it must remove at release, 0 nothing to apply,
// -1 failure (nothing held, nothing written). Suffixes with ',' or ';', and
// suffixes that would overflow the 260-byte list, are refused (logged).
int hl_utils_add_dns_suffixes_list(std::uint32_t link_id, int prepend, const hl_suffix* suffixes, int count);
// Drops the link's holds; suffixes no link holds any more leave the
// system list. 0 or -1 (the recovery record then stays).
int hl_utils_remove_dns_suffixes(std::uint32_t link_id, const hl_suffix* suffixes, int count);
// Recovery: removes every suffix recorded in the product's recovery space
// from the system list and deletes the values (the gateway keys stay).
// 0, or -1 when any record could not be cleaned.
int hl_utils_clean_obsolete_dns_suffixes(int product_id);
// Name-server lists are not managed here: 0 for an empty list, else -1.
int hl_utils_remove_nameservers_list(std::uint32_t link_id, const std::uint32_t* addresses, int count);

// Calls cb on each 580-byte interface record until it returns 0: 0 when
// the callback stopped the walk, -1 otherwise.
typedef int (*hl_utils_if_cb)(const unsigned char* record, void* argument);
int hl_utils_iterate_interface_list(hl_utils_if_cb cb, void* argument);

// An address (host order) in dotted form.
std::string hl_utils_dotted(std::uint32_t host_order);

// The product's key under HKLM (empty for another product).
std::string hl_utils_product_key(int product_id);
