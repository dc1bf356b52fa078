/*
 * Gives the proxy image tests their way to set up state and to look at it from outside the code
 * under test. The setters and getters go through the per-connection options of the inet layer and
 * act on the calling thread's user, while the hive dump and the folder listing turn everything
 * into text, so that a before and after comparison is one string or vector compare. PAC checks run
 * the external pactester tool on a host path, so a Windows path has to pass through host_path
 * first.
 */
#include "tests/service/proxyimg/proxy_fixture.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/paths/paths.h"
#include "platform/reg/reg.h"
#include "tests/support/netns.h"

namespace inet = plat::inet;
namespace reg = plat::reg;

namespace qtest {
namespace {

std::string hex(const unsigned char* p, plat::DWORD n) {
  std::string s;
  char b[4];
  for (plat::DWORD i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

void dump_key(reg::HKEY parent, const std::string& path, std::string* out) {
  reg::HKEY key;
  if (reg::open_key(parent, path.c_str(), 0, reg::KEY_READ, &key) != 0) return;
  *out += "[" + path + "]\n";
  // Both lengths go in as buffer sizes and come back as used sizes, so they are set anew on each
  // pass. The first nonzero result ends the loop.
  for (plat::DWORD i = 0;; ++i) {
    char name[512];
    plat::DWORD name_len = sizeof name;
    plat::DWORD type = 0;
    std::vector<unsigned char> data(65536);
    plat::DWORD size = static_cast<plat::DWORD>(data.size());
    if (reg::enum_value(key, i, name, &name_len, &type, data.data(), &size) != 0) break;
    *out += std::string(name) + " " + std::to_string(type) + " " + hex(data.data(), size) + "\n";
  }
  // Subkey names are collected first and the key is closed before the recursion. Each level
  // reopens from the parent by full path, so one handle is open at a time, however deep the tree.
  std::vector<std::string> subs;
  for (plat::DWORD i = 0;; ++i) {
    char name[512];
    plat::DWORD name_len = sizeof name;
    if (reg::enum_key(key, i, name, &name_len, nullptr) != 0) break;
    subs.push_back(name);
  }
  reg::close_key(key);
  for (const std::string& s : subs) dump_key(parent, path + "\\" + s, out);
}

// The option only points at the text of v, so v must outlive the option's use. In set_user_proxy
// the strings are the caller's arguments and last until the call returns.
inet::INTERNET_PER_CONN_OPTIONA text_opt(plat::DWORD option, const std::string& v) {
  inet::INTERNET_PER_CONN_OPTIONA o{};
  o.dwOption = option;
  o.Value.pszValue = const_cast<char*>(v.c_str());
  return o;
}

}  // namespace

void set_user_proxy(plat::DWORD flags, const std::string& server, const std::string& bypass, const std::string& url) {
  inet::INTERNET_PER_CONN_OPTIONA o[4] = {};
  o[0].dwOption = inet::INTERNET_PER_CONN_FLAGS;
  o[0].Value.dwValue = flags;
  o[1] = text_opt(inet::INTERNET_PER_CONN_PROXY_SERVER, server);
  o[2] = text_opt(inet::INTERNET_PER_CONN_PROXY_BYPASS, bypass);
  o[3] = text_opt(inet::INTERNET_PER_CONN_AUTOCONFIG_URL, url);
  inet::INTERNET_PER_CONN_OPTION_LISTA list{};
  list.dwSize = sizeof list;
  list.dwOptionCount = 4;
  list.pOptions = o;
  ASSERT_TRUE(inet::internet_set_option(nullptr, inet::INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list));
}

static void query(inet::INTERNET_PER_CONN_OPTIONA* o) {
  inet::INTERNET_PER_CONN_OPTION_LISTA list{};
  list.dwSize = sizeof list;
  list.dwOptionCount = 1;
  list.pOptions = o;
  plat::DWORD len = sizeof list;
  EXPECT_TRUE(inet::internet_query_option(nullptr, inet::INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &len));
}

plat::DWORD user_proxy_flags() {
  inet::INTERNET_PER_CONN_OPTIONA o{};
  o.dwOption = inet::INTERNET_PER_CONN_FLAGS;
  query(&o);
  return o.Value.dwValue;
}

std::string user_proxy_url() {
  inet::INTERNET_PER_CONN_OPTIONA o{};
  o.dwOption = inet::INTERNET_PER_CONN_AUTOCONFIG_URL;
  query(&o);
  // The text is copied before its buffer is freed, and a null pointer reads as an empty URL.
  std::string s = o.Value.pszValue ? o.Value.pszValue : "";
  inet::global_free(o.Value.pszValue);
  return s;
}

std::string dump_hive(const std::string& sid) {
  std::string out;
  dump_key(reg::HKEY_USERS, sid, &out);
  return out;
}

std::vector<std::string> list_folder(const std::string& host_dir) {
  std::vector<std::string> out;
  DIR* d = opendir(host_dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    struct stat st;
    std::string p = host_dir + "/" + e->d_name;
    // lstat describes a link itself, not its target, so size and owner belong to the folder entry.
    if (lstat(p.c_str(), &st) != 0) continue;
    out.push_back(std::string(e->d_name) + " size=" + std::to_string(st.st_size) + " uid=" + std::to_string(st.st_uid));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string host_path(const std::string& windows_path) {
  std::string h;
  EXPECT_EQ(plat::map_path(windows_path, &h), 0u) << windows_path;
  return h;
}

std::string pac_answer(const std::string& pac, const std::string& url, const std::string& host) {
  std::string out;
  // Each argument is wrapped in single quotes for the shell, so none may contain one. An empty
  // host drops the -h option.
  int rc = shell("pactester -p '" + pac + "' -u '" + url + "'" + (host.empty() ? "" : " -h '" + host + "'"), &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (rc != 0) return "ERROR: " + out;
  return out;
}

void expect_routes(const std::string& pac, const std::vector<PacCase>& cases) {
  for (const PacCase& c : cases) EXPECT_EQ(pac_answer(pac, c.url, c.host), c.expect) << c.url << " " << c.host;
}

}  // namespace qtest
