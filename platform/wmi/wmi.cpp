#include "platform/wmi/wmi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/base/fd.h"
#include "platform/devstore/devstore.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"

namespace plat::wmi {
namespace {

using namespace plat::reg;

std::mutex g_mu;
std::map<int, pid_t> g_clients;  // adapter index -> running udhcpc
std::atomic<long> g_flushes{0};

bool read_sz(HKEY root, const std::string& sub, const char* name, std::string* out) {
  HKEY k = nullptr;
  if (open_key(root, sub.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  DWORD rc = query_value(k, name, &type, nullptr, &size);
  std::string buf(size, '\0');
  if (rc == ERROR_SUCCESS && size) rc = query_value(k, name, &type, buf.data(), &size);
  close_key(k);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  buf.resize(size);
  while (!buf.empty() && buf.back() == '\0') buf.pop_back();
  *out = buf;
  return true;
}

bool write_value(const std::string& sub, const char* name, DWORD type, const std::string& data) {
  HKEY k = nullptr;
  if (create_key(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_SET_VALUE, &k, nullptr) != ERROR_SUCCESS)
    return false;
  DWORD rc = set_value(k, name, type, data.data(), static_cast<DWORD>(data.size()));
  close_key(k);
  return rc == ERROR_SUCCESS;
}

bool write_sz(const std::string& sub, const char* name, const std::string& text) {
  return write_value(sub, name, REG_SZ, text + '\0');
}

DWORD read_dword(const char* name, DWORD dflt) {
  HKEY k = nullptr;
  if (open_key(HKEY_LOCAL_MACHINE, kWmiKey, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return dflt;
  DWORD type = 0, v = 0, size = sizeof v;
  DWORD rc = query_value(k, name, &type, &v, &size);
  close_key(k);
  return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof v ? v : dflt;
}

std::vector<std::string> split(const std::string& s, const char* seps) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find_first_of(seps, i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& e : v) out += (out.empty() ? "" : sep) + e;
  return out;
}

bool valid_address(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool valid_suffix(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f || c == ',' || c == ';') return false;
  return true;
}

std::string interface_key(const std::string& guid) {
  return std::string(kTcpipKey) + "\\Interfaces\\" + guid;
}

// The adapter's NetCfgInstanceId, or empty when there is no such adapter.
std::string adapter_guid(int index) {
  if (index < 0 || index > 9999) return {};
  char sub[16];
  std::snprintf(sub, sizeof sub, "\\%04d", index);
  std::string guid;
  if (!read_sz(HKEY_LOCAL_MACHINE, std::string(devstore::NET_CLASS_KEY) + sub, "NetCfgInstanceId",
               &guid))
    return {};
  return guid;
}

// Rewrites the resolver file from the store.
bool write_resolver_file() {
  std::vector<std::string> servers, search;
  std::set<std::string> seen_servers, seen_search;
  auto add = [](std::vector<std::string>* v, std::set<std::string>* seen, const std::string& e,
                bool (*ok)(const std::string&)) {
    if (ok(e) && seen->insert(e).second) v->push_back(e);
  };
  std::string list;
  if (read_sz(HKEY_LOCAL_MACHINE, kTcpipKey, "SearchList", &list))
    for (const auto& e : split(list, ",")) add(&search, &seen_search, e, valid_suffix);
  HKEY ifs = nullptr;
  std::string ifs_key = std::string(kTcpipKey) + "\\Interfaces";
  if (open_key(HKEY_LOCAL_MACHINE, ifs_key.c_str(), 0, KEY_READ, &ifs) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD n = sizeof name;
      if (enum_key(ifs, i, name, &n, nullptr) != ERROR_SUCCESS) break;
      std::string sub = ifs_key + "\\" + name, v;
      if (read_sz(HKEY_LOCAL_MACHINE, sub, "NameServer", &v) && !split(v, ", ").empty()) {
        for (const auto& e : split(v, ", ")) add(&servers, &seen_servers, e, valid_address);
      } else if (read_sz(HKEY_LOCAL_MACHINE, sub, "DhcpNameServer", &v)) {
        for (const auto& e : split(v, ", ")) add(&servers, &seen_servers, e, valid_address);
      }
      if (read_sz(HKEY_LOCAL_MACHINE, sub, "DhcpDomain", &v))
        for (const auto& e : split(v, " ")) add(&search, &seen_search, e, valid_suffix);
    }
    close_key(ifs);
  }
  std::string text = "# Written by Quillan from its registry; changes here are replaced.\n";
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  if (!search.empty()) text += "search " + join(search, " ") + "\n";

  std::string path = resolver_file_path();
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  if (!dir.empty()) {
    std::string mk = "/";
    for (const auto& part : split(dir, "/")) {
      mk += part + "/";
      ::mkdir(mk.c_str(), 0755);
    }
  }
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    if (!(f << text) || !f.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

DWORD finish_write(bool ok) {
  if (!ok) return WMI_REGISTRY_FAILURE;
  return write_resolver_file() ? WMI_OK : WMI_REGISTRY_FAILURE;
}

std::string state_wmi_dir() { return plat::state_dir("wmi"); }

std::string lease_file(int index) { return state_wmi_dir() + "/lease-" + tap_name(index); }

// The event script udhcpc runs. Its values come from the DHCP server: they are
// passed to `ip` and printf as separate quoted arguments, never as shell text.
constexpr const char kScript[] = R"(#!/bin/sh
# DHCP client events: apply the lease to the interface and record it.
case "$1" in
  deconfig)
    ip -4 addr flush dev "$interface"
    rm -f "$QUILLAN_LEASE_FILE"
    ;;
  bound|renew)
    ip -4 addr flush dev "$interface"
    ip addr add "$ip/$subnet" dev "$interface" || exit 1
    if [ -n "$mtu" ]; then ip link set dev "$interface" mtu "$mtu"; fi
    {
      printf 'ip=%s\n' "$ip"
      printf 'subnet=%s\n' "$subnet"
      printf 'dns=%s\n' "$dns"
      printf 'domain=%s\n' "$domain"
    } > "$QUILLAN_LEASE_FILE.tmp" && mv -f "$QUILLAN_LEASE_FILE.tmp" "$QUILLAN_LEASE_FILE"
    ;;
esac
exit 0
)";

std::string ensure_script() {
  std::string path = state_wmi_dir() + "/dhcp-event.sh";
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << kScript;
  }
  ::chmod(tmp.c_str(), 0700);
  std::rename(tmp.c_str(), path.c_str());
  return path;
}

// The client's pid file (written by udhcpc): it names the client to a later
// process of this state root when the one that started it is gone.
std::string client_pid_file(int index) { return state_wmi_dir() + "/udhcpc-" + tap_name(index) + ".pid"; }

pid_t start_client(int index, const std::string& lease) {
  std::string script = ensure_script();
  std::string dev = tap_name(index);
  std::string pid_file = client_pid_file(index);
  std::string env_lease = "QUILLAN_LEASE_FILE=" + lease;
  std::string env_path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  const char* argv[] = {"udhcpc", "-f", "-R", "-i", dev.c_str(), "-s", script.c_str(),
                        "-p", pid_file.c_str(), "-t", "3", "-T", "1", "-A", "1", nullptr};
  const char* envp[] = {env_lease.c_str(), env_path.c_str(), nullptr};
  execve("/usr/sbin/udhcpc", const_cast<char**>(argv), const_cast<char**>(envp));
  execve("/sbin/udhcpc", const_cast<char**>(argv), const_cast<char**>(envp));
  _exit(127);
}

bool read_lease(const std::string& path, std::map<std::string, std::string>* out) {
  std::ifstream f(path);
  if (!f) return false;
  std::string line;
  while (std::getline(f, line)) {
    size_t eq = line.find('=');
    // The first line of a key counts: a newline inside a value from the
    // server cannot stand in for a later key.
    if (eq != std::string::npos) out->emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out->count("ip") != 0;
}

void stop_client(pid_t pid) {
  ::kill(pid, SIGUSR2);  // release the lease
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// ---- Clients of an earlier process -----------------------------------------

// The DHCP client on the TAP of `index` that an earlier process of this
// state root started and left running, or 0: the pid file's process must be
// a live udhcpc on that TAP with our event script.
pid_t foreign_client(int index) {
  std::ifstream pf(client_pid_file(index));
  long pid = 0;
  if (!(pf >> pid) || pid <= 1 || pid == ::getpid()) return 0;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return 0;
  std::ifstream cmd(base + "/cmdline");
  std::vector<std::string> args;
  for (std::string a; std::getline(cmd, a, '\0');) args.push_back(a);
  if (args.empty() || args[0].substr(args[0].find_last_of('/') + 1) != "udhcpc") return 0;
  bool dev = false, script = false;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-i" && args[i + 1] == tap_name(index)) dev = true;
    if (args[i] == "-s" && args[i + 1] == state_wmi_dir() + "/dhcp-event.sh") script = true;
  }
  return dev && script ? static_cast<pid_t>(pid) : 0;
}

// Ends a client that is not our child: release (its script takes the
// address away), then end; we cannot wait for it, so its end is polled.
void end_foreign_client(int index, pid_t pid) {
  ::kill(pid, SIGUSR2);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && foreign_client(index) == pid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (foreign_client(index) == pid) ::kill(pid, SIGKILL);
}

// ---- Media sense ------------------------------------------------------------
// The system's DHCP client drops what a lease gave when the adapter's media
// disconnects: here, when the TAP's carrier goes off or the TAP goes (the
// driver's link down, or the driver's end). A watcher thread follows the
// links of the namespace it was started in (that of the first call).

// Whether the TAP has its carrier now (asked of the kernel by name in the
// calling thread's namespace); false when it is gone.
bool tap_has_media(int index) {
  plat::UniqueFd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!nl) return true;  // cannot tell: keep the lease
  const std::string name = tap_name(index);
  struct {
    nlmsghdr h;
    ifinfomsg i;
    char attr[RTA_SPACE(IFNAMSIZ)];
  } req{};
  rtattr* a = reinterpret_cast<rtattr*>(req.attr);
  a->rta_type = IFLA_IFNAME;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(name.size() + 1));
  std::memcpy(RTA_DATA(a), name.c_str(), name.size() + 1);
  req.h.nlmsg_len = static_cast<unsigned>(NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_ALIGN(a->rta_len));
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.i.ifi_family = AF_UNSPEC;
  if (::send(nl.get(), &req, req.h.nlmsg_len, 0) < 0) return true;
  alignas(nlmsghdr) char buf[16 * 1024];
  ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return true;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (h->nlmsg_type == NLMSG_ERROR) {
    auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
    return e->error != -ENODEV;
  }
  if (h->nlmsg_type != RTM_NEWLINK) return true;
  return (static_cast<ifinfomsg*>(NLMSG_DATA(h))->ifi_flags & IFF_LOWER_UP) != 0;
}

// The adapter index of a TAP name ("VNK<index>"), or -1.
int tap_index(const char* name) {
  if (std::strncmp(name, "VNK", 3) != 0 || !name[3] || std::strlen(name) > 7) return -1;
  int index = 0;
  for (const char* p = name + 3; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    index = index * 10 + (*p - '0');
  }
  return tap_name(index) == name ? index : -1;
}

// Caller holds g_mu. Ends the TAP's client, ours or one an earlier
// process left, with a release; false when there is none.
bool end_any_client(int index) {
  auto it = g_clients.find(index);
  if (it != g_clients.end()) {
    stop_client(it->second);
    g_clients.erase(it);
  } else if (pid_t pid = foreign_client(index)) {
    end_foreign_client(index, pid);
  } else {
    return false;
  }
  ::unlink(lease_file(index).c_str());
  ::unlink(client_pid_file(index).c_str());
  return true;
}

// The lease's values leave the adapter's settings.
bool clear_lease_values(const std::string& guid) {
  std::string key = interface_key(guid);
  return write_sz(key, "DhcpNameServer", "") && write_sz(key, "DhcpDomain", "") &&
         write_sz(key, "DhcpIPAddress", "");
}

// Caller holds g_mu. The media of `index` is gone: as at a release.
void media_disconnected(int index) {
  if (!end_any_client(index)) return;
  std::string guid = adapter_guid(index);
  if (!guid.empty()) finish_write(clear_lease_values(guid));
}

void media_link_event(int index) {
  if (index < 0) return;
  std::lock_guard<std::mutex> lock(g_mu);
  // Events may be late: the link's state now decides.
  if (!tap_has_media(index)) media_disconnected(index);
}

// Asks for every link as it is now (the answers come as link events).
bool request_link_dump(int fd) {
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } dump{};
  dump.h.nlmsg_len = sizeof dump;
  dump.h.nlmsg_type = RTM_GETLINK;
  dump.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  dump.i.ifi_family = AF_UNSPEC;
  return ::send(fd, &dump, sizeof dump, 0) == static_cast<ssize_t>(sizeof dump);
}

void media_watch(int fd) {
  plat::UniqueFd nl(fd);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(nl.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Events were lost: look at every link again.
      if (errno == ENOBUFS && request_link_dump(nl.get())) continue;
      return;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
      auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      int alen = static_cast<int>(IFLA_PAYLOAD(h));
      for (auto* a = IFLA_RTA(ifi); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type != IFLA_IFNAME) continue;
        char name[IFNAMSIZ] = {};
        std::memcpy(name, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof name - 1));
        if (h->nlmsg_type == RTM_DELLINK || !(ifi->ifi_flags & IFF_LOWER_UP)) media_link_event(tap_index(name));
      }
    }
  }
}

// Starts the watcher once per process; it first looks at every link as it
// is (a carrier that went off before the watcher started counts too).
void ensure_media_watch() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || !request_link_dump(fd)) {
      ::close(fd);
      return;
    }
    std::thread(media_watch, fd).detach();
  });
}

}  // namespace

bool dhcp_client_installed() {
  return ::access("/usr/sbin/udhcpc", X_OK) == 0 || ::access("/sbin/udhcpc", X_OK) == 0;
}

std::string tap_name(int index) { return "VNK" + std::to_string(index); }

std::string resolver_file_path() {
  std::string p;
  if (read_sz(HKEY_LOCAL_MACHINE, kWmiKey, "ResolverFile", &p) && !p.empty()) return p;
  return plat::state_dir("etc") + "/resolv.conf";
}

DWORD set_dns_suffix_search_order(const std::vector<std::string>& suffixes) {
  ensure_media_watch();
  for (const auto& s : suffixes)
    if (!valid_suffix(s)) return WMI_INVALID_DOMAIN;
  std::lock_guard<std::mutex> lock(g_mu);
  return finish_write(write_sz(kTcpipKey, "SearchList", join(suffixes, ",")));
}

DWORD set_dns_server_search_order(int index, const std::vector<std::string>& servers) {
  ensure_media_watch();
  for (const auto& s : servers)
    if (!valid_address(s)) return WMI_INVALID_IP;
  std::string guid = adapter_guid(index);
  if (guid.empty()) return WMI_IP_NOT_ENABLED;
  std::lock_guard<std::mutex> lock(g_mu);
  return finish_write(write_sz(interface_key(guid), "NameServer", join(servers, ",")));
}

DWORD set_wins_server(int index, const std::string& primary, const std::string& secondary) {
  for (const auto* s : {&primary, &secondary})
    if (!s->empty() && !valid_address(*s)) return WMI_INVALID_IP;
  std::string guid = adapter_guid(index);
  if (guid.empty()) return WMI_IP_NOT_ENABLED;
  std::string multi;
  for (const auto* s : {&primary, &secondary})
    if (!s->empty()) multi += *s + '\0';
  multi += '\0';
  std::lock_guard<std::mutex> lock(g_mu);
  return write_value(std::string(kNetbtKey) + "\\Tcpip_" + guid, "NameServerList", REG_MULTI_SZ,
                     multi)
             ? WMI_OK
             : WMI_REGISTRY_FAILURE;
}

DWORD renew_dhcp_lease(int index) {
  ensure_media_watch();
  std::string guid = adapter_guid(index);
  if (guid.empty()) return WMI_IP_NOT_ENABLED;
  std::lock_guard<std::mutex> lock(g_mu);
  std::string lease = lease_file(index);
  ::unlink(lease.c_str());
  auto it = g_clients.find(index);
  if (it != g_clients.end() && waitpid(it->second, nullptr, WNOHANG) == 0) {
    ::kill(it->second, SIGUSR1);
  } else {
    // A client an earlier process left on the TAP: one client per TAP.
    if (pid_t pid = foreign_client(index)) end_foreign_client(index, pid);
    pid_t pid = start_client(index, lease);
    if (pid < 0) return WMI_UNABLE_TO_RENEW;
    g_clients[index] = pid;
  }
  pid_t pid = g_clients[index];
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(read_dword("DhcpWaitSeconds", 10));
  std::map<std::string, std::string> got;
  while (!read_lease(lease, &got)) {
    if (waitpid(pid, nullptr, WNOHANG) == pid || std::chrono::steady_clock::now() >= deadline) {
      g_clients.erase(index);
      ::kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return WMI_UNABLE_TO_RENEW;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> dns, domain;
  for (const auto& e : split(got["dns"], " "))
    if (valid_address(e)) dns.push_back(e);
  for (const auto& e : split(got["domain"], " "))
    if (valid_suffix(e)) domain.push_back(e);
  std::string key = interface_key(guid);
  bool ok = write_sz(key, "DhcpNameServer", join(dns, " ")) &&
            write_sz(key, "DhcpDomain", join(domain, " ")) &&
            write_sz(key, "DhcpIPAddress", valid_address(got["ip"]) ? got["ip"] : "");
  return finish_write(ok);
}

DWORD release_dhcp_lease(int index) {
  ensure_media_watch();
  std::string guid = adapter_guid(index);
  if (guid.empty()) return WMI_IP_NOT_ENABLED;
  std::lock_guard<std::mutex> lock(g_mu);
  if (!end_any_client(index)) return WMI_UNABLE_TO_RELEASE;
  return finish_write(clear_lease_values(guid));
}

DWORD enable_dhcp(int index) {
  ensure_media_watch();
  std::string guid = adapter_guid(index);
  if (guid.empty()) return WMI_IP_NOT_ENABLED;
  std::lock_guard<std::mutex> lock(g_mu);
  return finish_write(write_sz(interface_key(guid), "NameServer", ""));
}

bool dns_flush_resolver_cache() {
  ++g_flushes;
  return true;
}

long dns_flush_count() { return g_flushes.load(); }

}  // namespace plat::wmi
