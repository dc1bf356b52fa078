/*
 * Changes adapter settings by handing each request to plat::wmi, with result_of logging a refusal
 * and turning the platform's code into 0 or -1. Reading the DNS suffix list goes to the registry
 * instead, and the text found there is split into malloc copies appended to the caller's list. The
 * use count belongs to the init and fini pair alone: no other function here looks at it, so none
 * refuses to run before an init.
 */
#include "service/wmi/wmi_utils.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/reg/reg.h"
#include "platform/wmi/wmi.h"

namespace {

using plat::DWORD;
constexpr const char *kTopic = "vnk";
constexpr int kSearchListSize = 260;
constexpr int kMaxSuffixes = 255;
std::atomic<int> g_use_count{0};

// Comma-separated entries of `text`, at most kMaxSuffixes, order kept.
void tokenize_dns_searchlist(const char *text, dlist *list) {
  int n = 0;
  const char *p = text;
  // Empty entries are dropped and do not count towards the limit: "a,,b" gives "a" and "b". Blanks
  // around a name are kept.
  while (*p && n < kMaxSuffixes) {
    const char *end = std::strchr(p, ',');
    size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len > 0) {
      char *e = static_cast<char *>(std::malloc(len + 1));
      if (!e) return;
      std::memcpy(e, p, len);
      e[len] = '\0';
      list_push_back(list, e);
      ++n;
    }
    if (!end) break;
    p = end + 1;
  }
}

int result_of(const char *func, const char *method, plat::DWORD rc) {
  if (rc == 0) return 0;
  QX_LOG(kTopic, QX_RARE, -1, "%s: %s returned %u", func, method, static_cast<unsigned>(rc));
  return -1;
}

}  // namespace

int vnk_wmi_utils_init(void) {
  ++g_use_count;
  return 0;
}

int wmi_utils_fini(void) {
  int cur = g_use_count.load();
  // A failed exchange reloads cur, so the test against zero is repeated with the current count,
  // which cannot fall below zero when several threads finish at once.
  while (cur > 0 && !g_use_count.compare_exchange_weak(cur, cur - 1)) {
  }
  if (cur <= 0) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: called without calling initalize first", __func__);
    return -1;
  }
  // cur is the count before the decrement, so 1 means the last use was released.
  if (cur == 1) QX_LOG(kTopic, QX_RARE, 0, "%s: finalized usage of CIMv2 wmi service provider ", __func__);
  return 0;
}

int wmi_get_dns_suffixes_do(dlist *list) {
  using namespace plat::reg;
  HKEY key = nullptr;
  DWORD rc = open_key(HKEY_LOCAL_MACHINE, plat::wmi::kTcpipKey, 0, KEY_QUERY_VALUE, &key);
  if (rc != 0) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: Failed to open TCPIP Parameters regkey, error %d", __func__,
           static_cast<int>(rc));
    return -1;
  }
  char buf[kSearchListSize + 1] = {};
  DWORD size = kSearchListSize;
  DWORD type = 0;
  rc = query_value(key, "SearchList", &type, buf, &size);
  close_key(key);
  if (rc != 0) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: Failed to open DNS SearchList registry value, error %d",
           __func__, static_cast<int>(rc));
    return -1;
  }
  // The query may fill 260 bytes and buf has 261, so a full value still gets its terminator, at
  // buf[260].
  buf[size < kSearchListSize ? size : kSearchListSize] = '\0';
  tokenize_dns_searchlist(buf, list);
  return 0;
}

int wmi_set_dns_suffixes_list(dlist *list) {
  std::vector<std::string> v;
  void *e = nullptr;
  for (dlist_node *n = list_next_data(list, nullptr, &e); n; n = list_next_data(list, n, &e))
    v.emplace_back(static_cast<const char *>(e));
  return result_of(__func__, "SetDNSSuffixSearchOrder", plat::wmi::set_dns_suffix_search_order(v));
}

int wmi_set_static_dns_do(int index, int count, const char *const *servers, int /*flags*/) {
  std::vector<std::string> v;
  // A null server becomes an empty string, since std::string cannot be built from null. With count
  // 0 servers is not touched and may be null.
  for (int i = 0; i < count; ++i) v.emplace_back(servers[i] ? servers[i] : "");
  return result_of(__func__, "SetDNSServerSearchOrder",
                   plat::wmi::set_dns_server_search_order(index, v));
}

int wmi_set_static_wins_do(int index, const char *primary, const char *secondary, int /*flags*/) {
  if (!primary && !secondary) return 0;
  return result_of(__func__, "SetWINSServer",
                   plat::wmi::set_wins_server(index, primary ? primary : "", secondary ? secondary : ""));
}

int wmi_trigger_dhcp_event(int index, int event) {
  static const char *const kMethods[] = {"RenewDHCPLease", "ReleaseDHCPLease", "EnableDHCP"};
  // Must come before kMethods is indexed; its order is that of the WMI_DHCP_ values 0 to 2.
  if (event < 0 || event > 2) return -1;
  QX_LOG(kTopic, QX_COMMON, 0, "%s: doing %s", __func__, kMethods[event]);
  DWORD rc = event == WMI_DHCP_RENEW     ? plat::wmi::renew_dhcp_lease(index)
             : event == WMI_DHCP_RELEASE ? plat::wmi::release_dhcp_lease(index)
                                         : plat::wmi::enable_dhcp(index);
  return result_of(__func__, kMethods[event], rc);
}

int wmi_clean_static_use_dhcp(int index) {
  int rc = 0;
  if (wmi_set_static_dns_do(index, 0, nullptr, 0) != 0) rc = -1;
  // Calls the platform directly, because wmi_set_static_wins_do takes two null names as nothing to
  // do and would leave the old servers in place.
  if (result_of(__func__, "SetWINSServer", plat::wmi::set_wins_server(index, "", "")) != 0) rc = -1;
  if (wmi_trigger_dhcp_event(index, WMI_DHCP_ENABLE) != 0) rc = -1;
  return rc;
}

int wmi_start_dhcp_client(void) {
  if (plat::wmi::dhcp_client_installed()) {
    QX_LOG(kTopic, QX_COMMON, 0, "%s: DHCP Client service is already up", __func__);
    return 0;
  }
  QX_LOG(kTopic, QX_RARE, -1, "%s: failed to start DHCP Client on try %d\n", __func__, 1);
  QX_LOG(kTopic, QX_RARE, -1, "%s: Total failure of starting DHCP Client", __func__);
  return -1;
}
