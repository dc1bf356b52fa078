#include "platform/wmi/wmi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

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

pid_t start_client(int index, const std::string& lease) {
  std::string script = ensure_script();
  std::string dev = tap_name(index);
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
                        "-t", "3", "-T", "1", "-A", "1", nullptr};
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
  for (const auto& s : suffixes)
    if (!valid_suffix(s)) return WMI_INVALID_DOMAIN;
  std::lock_guard<std::mutex> lock(g_mu);
  return finish_write(write_sz(kTcpipKey, "SearchList", join(suffixes, ",")));
}

DWORD set_dns_server_search_order(int index, const std::vector<std::string>& servers) {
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
  std::string guid = adapter_guid(index);
  if (guid.empty()) return WMI_IP_NOT_ENABLED;
  std::lock_guard<std::mutex> lock(g_mu);
  std::string lease = lease_file(index);
  ::unlink(lease.c_str());
  auto it = g_clients.find(index);
  if (it != g_clients.end() && waitpid(it->second, nullptr, WNOHANG) == 0) {
    ::kill(it->second, SIGUSR1);
  } else {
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
  std::string guid = adapter_guid(index);
  if (guid.empty()) return WMI_IP_NOT_ENABLED;
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_clients.find(index);
  if (it == g_clients.end()) return WMI_UNABLE_TO_RELEASE;
  stop_client(it->second);
  g_clients.erase(it);
  ::unlink(lease_file(index).c_str());
  std::string key = interface_key(guid);
  bool ok = write_sz(key, "DhcpNameServer", "") && write_sz(key, "DhcpDomain", "") &&
            write_sz(key, "DhcpIPAddress", "");
  return finish_write(ok);
}

DWORD enable_dhcp(int index) {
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
