// Installing and removing MSI packages: the tables through msitools, the
// changes through the registry, file and service stand-ins, and an undo
// record of every change.
#include "platform/msi/msi.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "platform/base/text.h"
#include "platform/error/error.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"
#include "platform/svc/svc.h"
#include "platform/sync/sync.h"

extern char** environ;

namespace plat::msi {
namespace {

using Row = std::vector<std::string>;
using Table = std::vector<Row>;

void say(LogFn log, const std::string& line) {
  if (log) log(line.c_str());
}

// Runs a host tool; its standard output in *out; its exit status.
int run_tool(const std::vector<std::string>& args, std::string* out) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out->append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A table as msiinfo exports it: three header lines, then tab-separated rows.
bool read_table(const std::string& package, const char* name, Table* out) {
  std::string text;
  if (run_tool({"msiinfo", "export", package, name}, &text) != 0) return false;
  std::size_t at = 0;
  int line = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(at, end - at);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    at = end + 1;
    if (line++ < 3 || l.empty()) continue;
    Row row;
    std::size_t from = 0;
    while (true) {
      std::size_t tab = l.find('\t', from);
      row.push_back(l.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    out->push_back(std::move(row));
  }
  return true;
}

std::string col(const Row& r, std::size_t i) { return i < r.size() ? r[i] : std::string(); }

bool safe_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find_first_of("\\/:") == std::string::npos;
}

// The long target name of a DefaultDir ("short|long", "target:source").
std::string target_name(const std::string& default_dir) {
  std::string t = default_dir.substr(0, default_dir.find(':'));
  std::size_t bar = t.find('|');
  return bar == std::string::npos ? t : t.substr(bar + 1);
}

struct HkeyName {
  reg::HKEY key;
  int number;
};
bool root_of(int root, reg::HKEY* out) {
  switch (root) {
    case -1:
    case 2: *out = reg::HKEY_LOCAL_MACHINE; return true;
    case 0: *out = reg::HKEY_CLASSES_ROOT; return true;
    case 1: *out = reg::HKEY_CURRENT_USER; return true;
    case 3: *out = reg::HKEY_USERS; return true;
    default: return false;
  }
}

// What an install changed, as stored in its record.
struct Record {
  std::vector<std::string> folders;   // Windows paths it created
  std::vector<std::string> files;     // Windows paths it wrote
  std::vector<std::string> keys;      // "<root>\t<path>" it created
  std::vector<std::string> values;    // "<root>\t<path>\t<name>" it wrote
  std::vector<std::string> services;  // names it created
  std::vector<std::string> properties;
};

std::string multi_sz(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += s + '\0';
  return out + '\0';
}
std::vector<std::string> from_multi_sz(const std::string& data) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t end = data.find('\0', at);
    if (end == std::string::npos) end = data.size();
    if (end == at) break;
    out.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

const char* kRecordValues[] = {"Folders", "Files", "Keys", "Values", "Services", "Properties"};
std::vector<std::string>* record_field(Record* r, int i) {
  std::vector<std::string>* fields[] = {&r->folders, &r->files, &r->keys, &r->values, &r->services, &r->properties};
  return fields[i];
}

bool key_exists(reg::HKEY root, const std::string& path) {
  reg::HKEY k;
  if (reg::open_key(root, path.c_str(), 0, reg::KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
  reg::close_key(k);
  return true;
}

// Notes the levels of `path` that do not exist yet, so removal can take
// away what the install added and nothing else.
void note_missing_levels(int root_number, reg::HKEY root, const std::string& path, Record* rec) {
  for (std::size_t at = 0; at != std::string::npos;) {
    std::size_t cut = path.find('\\', at);
    std::string level = path.substr(0, cut);
    if (!key_exists(root, level)) {
      std::string entry = std::to_string(root_number) + "\t" + level;
      if (std::find(rec->keys.begin(), rec->keys.end(), entry) == rec->keys.end()) rec->keys.push_back(entry);
    }
    at = cut == std::string::npos ? cut : cut + 1;
  }
}

bool key_is_empty(reg::HKEY root, const std::string& path) {
  reg::HKEY k;
  if (reg::open_key(root, path.c_str(), 0, reg::KEY_READ, &k) != ERROR_SUCCESS) return false;
  char name[512];
  DWORD chars = sizeof name;
  DWORD type = 0, size = 0;
  bool has_key = reg::enum_key(k, 0, name, &chars, nullptr) == ERROR_SUCCESS;
  chars = sizeof name;
  bool has_value = reg::enum_value(k, 0, name, &chars, &type, nullptr, &size) == ERROR_SUCCESS;
  reg::close_key(k);
  return !has_key && !has_value;
}

std::string record_key(const std::string& code) { return std::string(kProductsKey) + "\\" + code; }

bool read_record(const std::string& code, Record* rec) {
  reg::HKEY k;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, record_key(code).c_str(), 0, reg::KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
    return false;
  for (int i = 0; i < 6; ++i) {
    DWORD type = 0, size = 0;
    if (reg::query_value(k, kRecordValues[i], &type, nullptr, &size) != ERROR_SUCCESS) continue;
    std::string data(size, '\0');
    if (reg::query_value(k, kRecordValues[i], &type, data.data(), &size) == ERROR_SUCCESS && type == reg::REG_MULTI_SZ)
      *record_field(rec, i) = from_multi_sz(data.substr(0, size));
  }
  reg::close_key(k);
  return true;
}

bool write_record(const std::string& code, Record* rec) {
  note_missing_levels(2, reg::HKEY_LOCAL_MACHINE, record_key(code), rec);
  reg::HKEY k;
  if (reg::create_key(reg::HKEY_LOCAL_MACHINE, record_key(code).c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr) !=
      ERROR_SUCCESS)
    return false;
  bool ok = true;
  for (int i = 0; i < 6; ++i) {
    std::string data = multi_sz(*record_field(rec, i));
    ok = reg::set_value(k, kRecordValues[i], reg::REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size())) ==
             ERROR_SUCCESS &&
         ok;
  }
  reg::close_key(k);
  return ok;
}

void stop_and_delete_service(const std::string& name, LogFn log) {
  SvcHandle scm = svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return;
  SvcHandle s = svc_open(scm, name.c_str(), SERVICE_ALL_ACCESS);
  if (s) {
    service_status st{};
    if (svc_query_status(s, &st) && st.current_state != SERVICE_STOPPED) {
      svc_control(s, SERVICE_CONTROL_STOP, &st);
      for (int i = 0; i < 300 && svc_query_status(s, &st) && st.current_state != SERVICE_STOPPED; ++i) sleep_ms(100);
    }
    if (!svc_delete(s)) say(log, "could not delete service " + name);
    svc_close(s);
  }
  svc_close(scm);
}

// Undoes a record, newest changes first.
void undo(const Record& rec, LogFn log) {
  for (const auto& name : rec.services) stop_and_delete_service(name, log);
  for (const auto& v : rec.values) {
    std::size_t t1 = v.find('\t'), t2 = v.find('\t', t1 + 1);
    reg::HKEY root;
    if (t1 == std::string::npos || t2 == std::string::npos || !root_of(std::atoi(v.c_str()), &root)) continue;
    reg::HKEY k;
    if (reg::open_key(root, v.substr(t1 + 1, t2 - t1 - 1).c_str(), 0, reg::KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
      reg::delete_value(k, v.substr(t2 + 1).c_str());
      reg::close_key(k);
    }
  }
  for (const auto& f : rec.files) {
    std::string host;
    if (map_path(f, &host) == ERROR_SUCCESS) ::unlink(host.c_str());
  }
  std::vector<std::string> folders = rec.folders;
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& d : folders) {
    std::string host;
    if (map_path(d, &host) == ERROR_SUCCESS) ::rmdir(host.c_str());
  }
  std::vector<std::string> keys = rec.keys;
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& k : keys) {
    std::size_t t = k.find('\t');
    reg::HKEY root;
    if (t == std::string::npos || !root_of(std::atoi(k.c_str()), &root)) continue;
    std::string path = k.substr(t + 1);
    if (key_is_empty(root, path)) reg::delete_key(root, path.c_str());
  }
}

// The Windows folder of each directory of the package.
bool directory_paths(const Table& dirs, std::map<std::string, std::string>* out) {
  std::map<std::string, std::pair<std::string, std::string>> rows;
  for (const auto& r : dirs) rows[col(r, 0)] = {col(r, 1), col(r, 2)};
  std::function<bool(const std::string&, int)> resolve = [&](const std::string& id, int depth) -> bool {
    if (out->count(id)) return true;
    if (depth > 32) return false;
    if (id == "TARGETDIR") return (*out)[id] = "C:", true;
    if (id == "ProgramFilesFolder" || id == "ProgramFiles64Folder") return (*out)[id] = "C:\\Program Files", true;
    if (id == "WindowsFolder") return (*out)[id] = "C:\\Windows", true;
    if (id == "SystemFolder" || id == "System64Folder") return (*out)[id] = "C:\\Windows\\System32", true;
    auto it = rows.find(id);
    if (it == rows.end() || it->second.first.empty() || !resolve(it->second.first, depth + 1)) return false;
    std::string name = target_name(it->second.second);
    if (name == ".") return (*out)[id] = (*out)[it->second.first], true;
    if (!safe_name(name)) return false;
    (*out)[id] = (*out)[it->second.first] + "\\" + name;
    return true;
  };
  for (const auto& r : dirs)
    if (!resolve(col(r, 0), 0)) return false;
  return true;
}

std::string substitute(const std::string& value, const std::map<std::string, std::string>& props,
                       const std::map<std::string, std::string>& dirs) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::size_t close = value[i] == '[' ? value.find(']', i) : std::string::npos;
    if (close == std::string::npos) {
      out += value[i];
      continue;
    }
    std::string name = value.substr(i + 1, close - i - 1);
    if (auto p = props.find(name); p != props.end())
      out += p->second;
    else if (auto d = dirs.find(name); d != dirs.end())
      out += d->second + "\\";
    i = close;
  }
  return out;
}

// Copies a host file to a Windows path, through a new file and a rename.
bool place_file(const std::string& from, const std::string& windows_to) {
  std::string to;
  if (map_path(windows_to, &to) != ERROR_SUCCESS) return false;
  std::string temp = to + ".msi-" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::remove(temp, ec);
  if (!std::filesystem::copy_file(from, temp, ec)) return false;
  ::chmod(temp.c_str(), 0755);
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

DWORD install_package(const std::string& windows_package, const std::map<std::string, std::string>& properties,
                      LogFn log) {
  std::string package;
  if (map_path(windows_package, &package) != ERROR_SUCCESS || ::access(package.c_str(), R_OK) != 0) {
    say(log, "cannot open package " + windows_package);
    return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
  }
  Table props_t, dirs_t, comps_t, files_t, regs_t, svcs_t;
  if (!read_table(package, "Property", &props_t) || !read_table(package, "Directory", &dirs_t) ||
      !read_table(package, "Component", &comps_t) || !read_table(package, "File", &files_t)) {
    say(log, "cannot read the tables of " + windows_package);
    return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
  }
  read_table(package, "Registry", &regs_t);
  read_table(package, "ServiceInstall", &svcs_t);
  std::map<std::string, std::string> props;
  for (const auto& r : props_t) props[col(r, 0)] = col(r, 1);
  for (const auto& [k, v] : properties) props[k] = v;
  const std::string code = props["ProductCode"];
  if (code.empty() || code.find_first_of("\\/") != std::string::npos) return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
  std::map<std::string, std::string> dirs;
  if (!directory_paths(dirs_t, &dirs)) {
    say(log, "the package's folders leave their roots");
    return ERROR_INSTALL_FAILURE;
  }
  std::map<std::string, std::string> comp_dir, comp_key;
  for (const auto& r : comps_t) {
    comp_dir[col(r, 0)] = col(r, 2);
    comp_key[col(r, 0)] = col(r, 5);
  }

  char tmpl[] = "/tmp/quillan-msi-XXXXXX";
  if (!::mkdtemp(tmpl)) return ERROR_INSTALL_FAILURE;
  const std::string extracted = tmpl;
  std::string ignored;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{extracted};
  if (run_tool({"msiextract", "-C", extracted, package}, &ignored) != 0) return ERROR_INSTALL_PACKAGE_OPEN_FAILED;

  Record previous;
  const bool repair = read_record(code, &previous);
  Record rec = previous;
  auto remember = [](std::vector<std::string>* list, const std::string& item) {
    if (std::find(list->begin(), list->end(), item) == list->end()) list->push_back(item);
  };
  auto fail = [&](const std::string& why) {
    say(log, why);
    if (!repair) undo(rec, log);
    return ERROR_INSTALL_FAILURE;
  };

  std::map<std::string, std::string> file_path;  // File id -> Windows path
  for (const auto& r : files_t) {
    const std::string id = col(r, 0), comp = col(r, 1);
    std::string name = target_name(col(r, 2));
    auto d = dirs.find(comp_dir[comp]);
    if (!safe_name(name) || d == dirs.end()) return fail("bad file entry " + id);
    const std::string folder = d->second;
    // The folders on the way that are not there yet.
    for (std::size_t at = folder.find('\\'); at != std::string::npos || !folder.empty();) {
      std::string level = at == std::string::npos ? folder : folder.substr(0, at);
      std::string host;
      if (level.size() > 2 && map_path(level, &host) == ERROR_SUCCESS) {
        struct stat st;
        if (::stat(host.c_str(), &st) != 0) {
          if (::mkdir(host.c_str(), 0755) != 0) return fail("cannot create " + level);
          remember(&rec.folders, level);
        }
      }
      if (at == std::string::npos) break;
      at = folder.find('\\', at + 1);
    }
    std::string rel = folder.substr(3);  // below "C:\"
    for (char& c : rel) c = c == '\\' ? '/' : c;
    std::string source = extracted + "/" + rel + "/" + name;
    std::string target = folder + "\\" + name;
    if (!place_file(source, target)) return fail("cannot write " + target);
    remember(&rec.files, target);
    file_path[id] = target;
  }

  for (const auto& r : regs_t) {
    const int root_number = std::atoi(col(r, 1).c_str());
    reg::HKEY root;
    const std::string path = substitute(col(r, 2), props, dirs);
    const std::string name = substitute(col(r, 3), props, dirs);
    const std::string raw = col(r, 4);
    if (!root_of(root_number, &root) || path.empty()) return fail("bad registry entry " + col(r, 0));
    note_missing_levels(root_number, root, path, &rec);
    reg::HKEY k;
    if (reg::create_key(root, path.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr) != ERROR_SUCCESS)
      return fail("cannot create key " + path);
    DWORD rc;
    if (raw.size() > 1 && raw[0] == '#' && raw[1] != '#' && raw[1] != 'x' && raw[1] != '%') {
      DWORD v = static_cast<DWORD>(std::strtol(raw.c_str() + 1, nullptr, 10));
      rc = reg::set_value(k, name.c_str(), reg::REG_DWORD, &v, sizeof v);
    } else {
      std::string v = substitute(raw.rfind("##", 0) == 0 ? raw.substr(1) : raw, props, dirs);
      rc = reg::set_value(k, name.c_str(), reg::REG_SZ, v.c_str(), static_cast<DWORD>(v.size() + 1));
    }
    reg::close_key(k);
    if (rc != ERROR_SUCCESS) return fail("cannot write value " + name);
    remember(&rec.values, std::to_string(root_number) + "\t" + path + "\t" + name);
  }

  for (const auto& r : svcs_t) {
    const std::string name = col(r, 1), display = col(r, 2), comp = col(r, 11), args = col(r, 10);
    auto key_file = file_path.find(comp_key[comp]);
    if (name.empty() || key_file == file_path.end()) return fail("bad service entry " + col(r, 0));
    std::string binary = "\"" + key_file->second + "\"" + (args.empty() ? "" : " " + substitute(args, props, dirs));
    note_missing_levels(2, reg::HKEY_LOCAL_MACHINE, std::string("SYSTEM\\CurrentControlSet\\Services\\") + name, &rec);
    SvcHandle scm = svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return fail("cannot open the service manager");
    SvcHandle s = svc_open(scm, name.c_str(), SERVICE_ALL_ACCESS);
    bool ok;
    if (s) {
      ok = svc_change_config(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, binary.c_str(), nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr);
    } else {
      s = svc_create(scm, name.c_str(), display.empty() ? nullptr : display.c_str(), SERVICE_ALL_ACCESS,
                     static_cast<DWORD>(std::atoi(col(r, 3).c_str())), static_cast<DWORD>(std::atoi(col(r, 4).c_str())),
                     static_cast<DWORD>(std::atoi(col(r, 5).c_str())), binary.c_str(), nullptr, nullptr, nullptr,
                     nullptr, nullptr);
      ok = s != nullptr;
      if (ok) remember(&rec.services, name);
    }
    if (s) svc_close(s);
    svc_close(scm);
    if (!ok) return fail("cannot create service " + name);
  }

  rec.properties.clear();
  for (const auto& [k, v] : properties) rec.properties.push_back(k + "=" + v);
  if (!write_record(code, &rec)) return fail("cannot write the install record");
  say(log, "installed " + code);
  return ERROR_SUCCESS;
}

DWORD remove_product(const std::string& product_code, LogFn log) {
  Record rec;
  if (product_code.empty() || product_code.find_first_of("\\/") != std::string::npos ||
      !read_record(product_code, &rec)) {
    say(log, "unknown product " + product_code);
    return ERROR_UNKNOWN_PRODUCT;
  }
  reg::delete_key(reg::HKEY_LOCAL_MACHINE, record_key(product_code).c_str());
  undo(rec, log);
  say(log, "removed " + product_code);
  return ERROR_SUCCESS;
}

DWORD run_command(int argc, const char* const* argv, LogFn log) {
  std::string action, target;
  std::map<std::string, std::string> props;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.empty()) continue;
    if (a[0] == '/' || a[0] == '-') {
      std::string opt = a.substr(1);
      if (text::iequals(opt, "i") || text::iequals(opt, "x")) {
        if (!action.empty() || i + 1 >= argc) return ERROR_INVALID_COMMAND_LINE;
        action = opt;
        target = argv[++i];
      } else if (text::istarts_with(opt, "q") || text::iequals(opt, "norestart") || text::iequals(opt, "passive")) {
        continue;
      } else {
        return ERROR_INVALID_COMMAND_LINE;
      }
      continue;
    }
    std::size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) return ERROR_INVALID_COMMAND_LINE;
    std::string name = a.substr(0, eq);
    for (char c : name)
      if (!(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_' ||
            c == '.'))
        return ERROR_INVALID_COMMAND_LINE;  // public properties only
    props[name] = a.substr(eq + 1);
  }
  if (action.empty()) return ERROR_INVALID_COMMAND_LINE;
  if (text::iequals(action, "i")) return install_package(target, props, log);
  // /x takes a product code or the package whose product it removes.
  if (!target.empty() && target[0] == '{') return remove_product(target, log);
  std::string package;
  Table props_t;
  if (map_path(target, &package) != ERROR_SUCCESS || !read_table(package, "Property", &props_t))
    return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
  for (const auto& r : props_t)
    if (col(r, 0) == "ProductCode") return remove_product(col(r, 1), log);
  return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
}

}  // namespace plat::msi
