/*
 * Emulates the device-installation calls for network adapters on top of the registry, the device
 * store and the service manager. A device set holds elements addressed by position; a caller
 * creates one, gives it hardware ids and registers it, after which its instance id names a node in
 * the device store. Class-installer calls other than registration run through one pipeline:
 * co-installers, default action, post-processing. A driver update first turns the INF into a
 * checked plan, then stages the INF and, for each matching node, prepares a driver key and
 * installs through that same pipeline. Failures set the last error.
 */
#include "platform/setupapi/setupapi.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "platform/base/multisz.h"
#include "platform/base/text.h"
#include "platform/devstore/devstore.h"
#include "platform/error/error.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"
#include "platform/setupapi/inf.h"
#include "platform/svc/svc.h"

namespace plat::setupapi {

// An element's position is its DevInst, so elements are appended and stay in place while the set
// lives. Appending may move the vector's storage, which invalidates pointers taken earlier from
// element_of().
struct devinfo_set {
  struct element {
    std::string instance_id;  // empty until registered
    std::vector<std::string> hardware_ids;
    std::string description;
    DWORD flags = 0;
    DWORD flags_ex = 0;
    // Zero means that no parameters are set. Otherwise it tells which of the two structures below
    // holds what the caller passed.
    DWORD params_function = 0;  // the install function of the class-install parameters
    SP_REMOVEDEVICE_PARAMS remove{};
    SP_PROPCHANGE_PARAMS propchange{};
  };
  std::string class_guid;
  std::vector<element> elements;
};

namespace {

using namespace plat::reg;
namespace fs = std::filesystem;

constexpr const char* kEnumKey = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr const char* kSettingsKey = "SOFTWARE\\QuillanPlatform\\SetupApi";
constexpr const char* kInfDir = "C:\\Windows\\INF";
constexpr const char* kTcpipInterfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
constexpr const char* kNetworkKey =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";

BOOL fail(DWORD error) {
  set_last_error(error);
  return FALSE;
}

bool is_net_class(const std::string& guid) { return plat::text::iequals(guid, devstore::NET_CLASS_GUID); }

// Null for a null set, null data or an index past the end. The public functions turn that into
// ERROR_INVALID_PARAMETER.
devinfo_set::element* element_of(HDEVINFO set, const SP_DEVINFO_DATA* data) {
  if (!set || !data || data->DevInst >= set->elements.size()) return nullptr;
  return &set->elements[data->DevInst];
}

// Queries twice, first without a buffer to learn the size, then for the bytes. Plain strings are
// cut at their first NUL, but REG_MULTI_SZ data keeps its NULs so that multisz::split() can use
// them. A missing value and an empty one both give an empty string.
std::string read_string(HKEY key, const char* name, DWORD* type_out = nullptr) {
  DWORD type = 0, size = 0;
  if (query_value(key, name, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  std::string data(size, '\0');
  if (query_value(key, name, &type, data.data(), &size) != ERROR_SUCCESS) return {};
  data.resize(size);
  if (type_out) *type_out = type;
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::size_t nul = data.find('\0');
    if (nul != std::string::npos) data.resize(nul);
  }
  return data;
}

// The length counts the terminating NUL: "oem0.inf" is written as 9 bytes. The result is nonzero
// on error, so calls can be chained with ||.
DWORD set_string(HKEY key, const char* name, const std::string& text, DWORD type = REG_SZ) {
  return set_value(key, name, type, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

// A missing key, a missing value or one that is not a REG_DWORD counts as 0, so nothing has to be
// configured.
DWORD settings_dword(const char* name) {
  Key k;
  DWORD v = 0, type = 0, size = 4;
  if (open_key(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &k.h) != ERROR_SUCCESS) return 0;
  if (query_value(k.h, name, &type, &v, &size) != ERROR_SUCCESS || type != REG_DWORD) return 0;
  return v;
}

// The reboot bit of the test setting for an install function.
DWORD reboot_bit(DWORD dif) {
  // A NeedReboot setting of 5 (0x1 | 0x4) thus asks for a reboot after installs and property
  // changes but not after removals. Other functions give 0 and match no setting.
  return dif == DIF_INSTALLDEVICE ? 0x1 : dif == DIF_REMOVE ? 0x2 : dif == DIF_PROPERTYCHANGE ? 0x4 : 0;
}

// An empty id is refused first, since kEnumKey alone would name the Enum key itself and not a
// device.
bool open_node(const std::string& instance_id, DWORD access, Key* k) {
  return !instance_id.empty() &&
         open_key(HKEY_LOCAL_MACHINE, (kEnumKey + instance_id).c_str(), 0, access, &k->h) == ERROR_SUCCESS;
}

// The driver key of a registered node, "" when it has none.
std::string driver_key_of(const std::string& instance_id) {
  devstore::device_node node;
  if (!devstore::find_node(instance_id, &node) || node.driver.empty()) return {};
  return "SYSTEM\\CurrentControlSet\\Control\\Class\\" + node.driver;
}

// --------------------------------------------------------------- co-installers

struct coinstaller {
  void* module = nullptr;
  coinstaller_fn fn = nullptr;
  // The same context goes to the call before the default action and to the post-processing call,
  // so what a co-installer leaves in it is still there the second time.
  COINSTALLER_CONTEXT_DATA context{};
  ~coinstaller() {
    // Runs when the pipeline's vector is destroyed, after the last call into the library. fn must
    // not be used once the module is closed.
    if (module) dlclose(module);
  }
};

// The entry's exported name: a stdcall-decorated "_name@16" becomes "name".
std::string entry_name(std::string entry) {
  // Only digits after the last '@' count as decoration: "_CoInst@16" gives "CoInst", while
  // "CoInst@x" stays as it is. The leading underscore goes only together with such a suffix.
  std::size_t at = entry.rfind('@');
  if (at != std::string::npos && at + 1 < entry.size() &&
      entry.find_first_not_of("0123456789", at + 1) == std::string::npos) {
    entry.resize(at);
    if (!entry.empty() && entry[0] == '_') entry.erase(0, 1);
  }
  return entry;
}

// Loads the co-installers the driver key names.
DWORD load_coinstallers(const std::string& key_path, std::vector<std::unique_ptr<coinstaller>>* out) {
  // A node without a driver key, a key that cannot be opened and a key without the value all mean
  // that there are no co-installers, which is not an error.
  if (key_path.empty()) return NO_ERROR;
  Key k;
  if (open_key(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_READ, &k.h) != ERROR_SUCCESS) return NO_ERROR;
  DWORD type = 0;
  std::string list = read_string(k.h, "CoInstallers32", &type);
  if (list.empty()) return NO_ERROR;
  for (const std::string& item : multisz::split(list)) {
    // An item is "file" or "file,entry": "net.dll, _Setup@16" loads net.dll and looks up Setup.
    // Without a comma the entry is CoDeviceInstall.
    std::size_t comma = item.find(',');
    std::string file = item.substr(0, comma);
    std::string entry = comma == std::string::npos ? "CoDeviceInstall" : item.substr(comma + 1);
    while (!file.empty() && file.back() == ' ') file.pop_back();
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    std::string host;
    // The file must be a bare name, so that the library comes from System32 itself and not from
    // another folder. One bad item fails the whole list, and run_pipeline() then calls none of the
    // co-installers.
    if (!is_contained_relative(file) || file.find_first_of("\\/") != std::string::npos ||
        map_path(std::string("C:\\Windows\\System32\\") + file, &host) != ERROR_SUCCESS)
      return ERROR_INVALID_COINSTALLER;
    auto c = std::make_unique<coinstaller>();
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of an install; RTLD_LOCAL
    // keeps one co-installer's symbols from satisfying another's.
    c->module = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!c->module) return ERROR_INVALID_COINSTALLER;
    c->fn = reinterpret_cast<coinstaller_fn>(dlsym(c->module, entry_name(entry).c_str()));
    if (!c->fn) return ERROR_INVALID_COINSTALLER;
    out->push_back(std::move(c));
  }
  return NO_ERROR;
}

// Co-installers, the default action, then the post-processing passes.
// `driver_key` names the driver key whose co-installers run (default: the
// node's own).
DWORD run_pipeline(DWORD dif, HDEVINFO set, SP_DEVINFO_DATA* data, const std::function<DWORD()>& default_action,
                   const std::string& driver_key = "") {
  devinfo_set::element* e = element_of(set, data);
  std::vector<std::unique_ptr<coinstaller>> cos;
  if (e) {
    DWORD r = load_coinstallers(driver_key.empty() ? driver_key_of(e->instance_id) : driver_key, &cos);
    if (r != NO_ERROR) return r;
  }
  // Those that asked for a second call, in calling order. The raw pointers stay valid because cos
  // owns the objects and is not changed any more.
  std::vector<coinstaller*> post;
  DWORD result = NO_ERROR;
  for (auto& c : cos) {
    DWORD r = c->fn(dif, set, data, &c->context);
    // This code is a request, not a failure. Any other nonzero result skips the remaining
    // co-installers and the default action and becomes the pipeline's result.
    if (r == ERROR_DI_POSTPROCESSING_REQUIRED) {
      post.push_back(c.get());
    } else if (r != NO_ERROR) {
      result = r;
      break;
    }
  }
  if (result == NO_ERROR) {
    result = default_action();
    if (result == NO_ERROR && (settings_dword("NeedReboot") & reboot_bit(dif))) {
      // The element is looked up again, not taken from e, since a co-installer may have appended
      // to the set and moved its elements.
      if (devinfo_set::element* el = element_of(set, data)) el->flags |= DI_NEEDREBOOT;
    }
  }
  // Runs even after a failure, so that those who asked can react to InstallResult. The order is
  // reversed: if A and then B asked, B is called before A. What these calls return is ignored.
  for (auto it = post.rbegin(); it != post.rend(); ++it) {
    (*it)->context.PostProcessing = TRUE;
    (*it)->context.InstallResult = result;
    (*it)->fn(dif, set, data, &(*it)->context);
  }
  return result;
}

// ------------------------------------------------------------------ INF plan

struct file_copy {
  std::string source;  // host path
  std::string dest;    // host path
};
struct reg_write {
  std::string subkey, name;
  DWORD type = REG_SZ;
  std::string data;  // the bytes as stored
};
struct service_install {
  std::string name;
  DWORD flags = 0;
  std::string display_name, image_path, group;
  DWORD type = 0, start = SERVICE_DEMAND_START, error_control = SERVICE_ERROR_NORMAL;
};
// Everything an install will do, worked out before anything is written. The co-installers' files
// and registry values are kept apart because they go in earlier, before the pipeline loads the
// co-installers.
struct install_plan {
  std::string inf_name;  // the INF's own file name
  std::string section, description, provider, driver_version;
  std::vector<file_copy> files, coinstaller_files;
  std::vector<reg_write> regs, coinstaller_regs;
  std::vector<service_install> services;
};

// Refuses separators, wildcards and names made of dots alone, because the name is appended both to
// a destination folder and to the INF's own folder.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name.size() < 256 && is_contained_relative(name) &&
         name.find_first_of("\\/:*?\"<>|") == std::string::npos && name.find_first_not_of('.') != std::string::npos;
}

// Only these two folders can receive files. An empty result makes the plan builder refuse the INF.
std::string dirid_path(const std::string& id) {
  if (id == "11") return "C:\\Windows\\System32";
  if (id == "12") return "C:\\Windows\\System32\\drivers";
  return {};
}

// Base 0 accepts decimal, "0x" for hex and a leading 0 for octal: "0x10" is 16 and "010" is 8.
// Empty text, trailing characters or a value above 0xFFFFFFFF clear *ok.
DWORD parse_dword(const std::string& text, bool* ok) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  *ok = !text.empty() && end && *end == '\0' && v <= 0xFFFFFFFFul;
  return static_cast<DWORD>(v);
}

// Turns INF sections into plan entries. ok only goes from true to false, so make_plan() can call
// the methods one after another and test it once at the end. inf is a reference and must outlive
// the builder.
struct plan_builder {
  const inf_file& inf;
  std::string inf_dir;  // host folder of the INF
  bool ok = true;

  // An entry for the file-list section wins over the default. With "DefaultDestDir = 12" and no
  // entry for a section Sys.Copy, the files of Sys.Copy go to the drivers folder.
  std::string dest_dir_of(const std::string& section) {
    std::string id = inf.value("DestinationDirs", section);
    if (id.empty()) id = inf.value("DestinationDirs", "DefaultDestDir");
    std::string dir = dirid_path(id);
    if (dir.empty()) ok = false;
    return dir;
  }

  void copy_files(const std::vector<std::string>& refs, std::vector<file_copy>* out) {
    for (const std::string& ref : refs) {
      std::vector<std::string> names;
      std::string dir;
      // "@net.sys" names one file directly and uses the default folder; a reference without '@'
      // names a section that lists files.
      if (!ref.empty() && ref[0] == '@') {
        names.push_back(ref.substr(1));
        dir = dest_dir_of("DefaultDestDir");
      } else {
        const std::vector<inf_line>* s = inf.section(ref);
        if (!s) {
          ok = false;
          return;
        }
        dir = dest_dir_of(ref);
        // The name is the first field, or the key when the line has an '='. An empty name is
        // refused below by plain_file_name().
        for (const inf_line& l : *s) names.push_back(l.key.empty() ? (l.fields.empty() ? "" : l.fields[0]) : l.key);
      }
      for (const std::string& n : names) {
        std::string dest;
        if (!plain_file_name(n) || dir.empty() || map_path(dir + "\\" + n, &dest) != ERROR_SUCCESS) {
          ok = false;
          return;
        }
        // Source and destination share the name, so the file has to lie beside the INF.
        out->push_back({inf_dir + "/" + n, dest});
      }
    }
  }

  void add_reg(const std::vector<std::string>& refs, std::vector<reg_write>* out) {
    for (const std::string& ref : refs) {
      const std::vector<inf_line>* s = inf.section(ref);
      if (!s) {
        ok = false;
        return;
      }
      for (const inf_line& l : *s) {
        const std::vector<std::string>& f = l.fields;
        // A line reads "HKR, subkey, name, flags, data", the last two optional. Entries are
        // written below the driver key, so other roots are refused, and so is a subkey with ".."
        // in it. An '=' outside quotes would have moved text into the key, hence the key test.
        if (!l.key.empty() || f.size() < 3 || !plat::text::iequals(f[0], "HKR") ||
            f[1].find("..") != std::string::npos || f[1].find('/') != std::string::npos) {
          ok = false;
          return;
        }
        reg_write w;
        w.subkey = f[1];
        w.name = f[2];
        bool good = true;
        // An absent or empty flags field means 0, which stores a plain string.
        DWORD flags = f.size() > 3 && !f[3].empty() ? parse_dword(f[3], &good) : 0;
        if (!good) {
          ok = false;
          return;
        }
        if (flags == 0x00010001) {
          DWORD v = f.size() > 4 ? parse_dword(f[4], &good) : 0;
          if (!good) {
            ok = false;
            return;
          }
          w.type = REG_DWORD;
          // v is copied as four bytes in host order. A missing data field stores 0.
          w.data.assign(reinterpret_cast<const char*>(&v), 4);
        } else if (flags == 0x00010000) {
          w.type = REG_MULTI_SZ;
          // Flags are nonzero here, so they came from f[3] and f has at least four fields; begin()
          // + 4 is then at most end(). Without data fields the list is empty.
          w.data = multisz::join(std::vector<std::string>(f.begin() + 4, f.end()));
        } else if (flags == 0 || flags == 0x00020000) {
          w.type = flags ? REG_EXPAND_SZ : REG_SZ;
          // The NUL is part of the stored data: "abc" becomes 4 bytes, and a missing field becomes
          // 1.
          w.data = (f.size() > 4 ? f[4] : std::string()) + std::string(1, '\0');
        } else {
          ok = false;
          return;
        }
        out->push_back(w);
      }
    }
  }

  // Gathers the fields of every line with the key, so two CopyFiles lines add up, where
  // inf_file::value() would see just the first. A missing section gives an empty list.
  std::vector<std::string> list_of(const std::string& section, const std::string& key) {
    std::vector<std::string> out;
    if (const std::vector<inf_line>* s = inf.section(section))
      for (const inf_line& l : *s)
        if (plat::text::iequals(l.key, key))
          for (const std::string& f : l.fields)
            if (!f.empty()) out.push_back(f);
    return out;
  }

  void services(const std::string& section, std::vector<service_install>* out) {
    const std::vector<inf_line>* s = inf.section(section);
    // An INF without a services section installs no service, which is allowed.
    if (!s) return;
    for (const inf_line& l : *s) {
      if (!plat::text::iequals(l.key, "AddService")) continue;
      // The line reads "AddService = name, flags, section". The name is limited to 15 letters,
      // digits and underscores, so it can hold no path separator.
      if (l.fields.size() < 3 || l.fields[0].empty() || l.fields[0].size() > 15 ||
          l.fields[0].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
              std::string::npos) {
        ok = false;
        return;
      }
      service_install svc;
      svc.name = l.fields[0];
      bool good = true;
      svc.flags = l.fields[1].empty() ? 0 : parse_dword(l.fields[1], &good);
      const std::string& sec = l.fields[2];
      svc.display_name = inf.value(sec, "DisplayName");
      svc.group = inf.value(sec, "LoadOrderGroup");
      bool g1 = true, g2 = true, g3 = true;
      // ServiceType is required, since parse_dword() refuses empty text. StartType and
      // ErrorControl may be missing and then keep the defaults of service_install.
      svc.type = parse_dword(inf.value(sec, "ServiceType"), &g1);
      std::string st = inf.value(sec, "StartType"), ec = inf.value(sec, "ErrorControl");
      if (!st.empty()) svc.start = parse_dword(st, &g2);
      if (!ec.empty()) svc.error_control = parse_dword(ec, &g3);
      // The binary: a plain file in System32 or its drivers folder.
      std::string bin = inf.value(sec, "ServiceBinary");
      // The text still reads like "%12%\net.sys" here, because substitute() leaves names alone
      // that are not in [Strings]. It splits into "%12%" and "net.sys"; a second backslash would
      // land in the file part and be refused.
      std::size_t slash = bin.find('\\');
      std::string dir = slash == std::string::npos ? "" : bin.substr(0, slash);
      std::string file = slash == std::string::npos ? "" : bin.substr(slash + 1);
      if (!good || !g1 || !g2 || !g3 || !plain_file_name(file) || (dir != "%11%" && dir != "%12%")) {
        ok = false;
        return;
      }
      // "%12%\net.sys" becomes "%SystemRoot%\System32\drivers\net.sys"; with "%11%" the "drivers\"
      // part is left out.
      svc.image_path = std::string("%SystemRoot%\\System32\\") + (dir == "%12%" ? "drivers\\" : "") + file;
      out->push_back(svc);
    }
  }
};

// The plan of the INF's section for the hardware id; a refusal sets the
// error.
bool make_plan(const std::string& inf_host, const std::string& hardware_id, install_plan* plan, DWORD* error) {
  // Nothing but the plan is changed in this function, so a refusal leaves files and registry as
  // they were. The plan itself may be half filled then.
  inf_file inf;
  if (!inf_load(inf_host, &inf)) {
    *error = ERROR_GENERAL_SYNTAX;
    return false;
  }
  if (!is_net_class(inf.value("Version", "ClassGUID"))) {
    *error = ERROR_INVALID_CLASS;
    return false;
  }
  plan_builder b{inf, fs::path(inf_host).parent_path().string()};
  plan->inf_name = fs::path(inf_host).filename().string();
  plan->provider = inf.value("Version", "Provider");
  if (const std::vector<inf_line>* v = inf.section("Version"))
    for (const inf_line& l : *v)
      if (plat::text::iequals(l.key, "DriverVer")) {
        // The parser split DriverVer at its comma, so the fields are put back together: "a, b" is
        // stored as "a,b".
        for (std::size_t i = 0; i < l.fields.size(); ++i) plan->driver_version += (i ? "," : "") + l.fields[i];
      }
  // Every model line: its hardware ids must be sound, whichever is installed.
  const std::vector<inf_line>* makers = inf.section("Manufacturer");
  if (!makers) {
    *error = ERROR_GENERAL_SYNTAX;
    return false;
  }
  bool found = false;
  for (const inf_line& m : *makers) {
    if (m.fields.empty()) continue;
    // A maker line names a models section and optional suffixes: "Maker = Models, NTamd64" is
    // searched as Models and as Models.NTamd64. Names without a section are passed over.
    std::vector<std::string> names{m.fields[0]};
    for (std::size_t i = 1; i < m.fields.size(); ++i) names.push_back(m.fields[0] + "." + m.fields[i]);
    for (const std::string& models : names) {
      const std::vector<inf_line>* s = inf.section(models);
      if (!s) continue;
      for (const inf_line& l : *s) {
        // A models line reads "description = install section, hardware id, ...", so with fewer
        // than two fields there is no id.
        if (l.fields.size() < 2) {
          *error = ERROR_GENERAL_SYNTAX;
          return false;
        }
        for (std::size_t i = 1; i < l.fields.size(); ++i) {
          if (!valid_hardware_id(l.fields[i])) {
            *error = ERROR_GENERAL_SYNTAX;
            return false;
          }
          // The first match wins; the loops go on only to check the remaining ids.
          if (!found && plat::text::iequals(l.fields[i], hardware_id)) {
            found = true;
            plan->section = l.fields[0];
            plan->description = l.key;
          }
        }
      }
    }
  }
  // An id that is listed but points to no existing section gets a different error from an INF that
  // does not list the device at all.
  if (!found || !inf.section(plan->section)) {
    *error = found ? ERROR_SECTION_NOT_FOUND : ERROR_NO_COMPAT_DRIVERS;
    return false;
  }
  b.copy_files(b.list_of(plan->section, "CopyFiles"), &plan->files);
  b.add_reg(b.list_of(plan->section, "AddReg"), &plan->regs);
  b.services(plan->section + ".Services", &plan->services);
  std::string co = plan->section + ".CoInstallers";
  b.copy_files(b.list_of(co, "CopyFiles"), &plan->coinstaller_files);
  b.add_reg(b.list_of(co, "AddReg"), &plan->coinstaller_regs);
  // Source files are looked for while still planning, so a missing one shows before any file or
  // key is written.
  for (const file_copy& f : plan->files)
    if (!fs::is_regular_file(f.source)) b.ok = false;
  for (const file_copy& f : plan->coinstaller_files)
    if (!fs::is_regular_file(f.source)) b.ok = false;
  if (!b.ok) {
    *error = ERROR_GENERAL_SYNTAX;
    return false;
  }
  return true;
}

// Stops at the first failure; files already replaced stay replaced.
DWORD copy_all(const std::vector<file_copy>& files) {
  for (const file_copy& f : files) {
    std::error_code ec;
    fs::create_directories(fs::path(f.dest).parent_path(), ec);
    // A new file in place of the old one: a running program keeps its image.
    std::string tmp = f.dest + ".new";
    // Removing first makes the copy a fresh file, where a leftover from an interrupted run would
    // be written into.
    fs::remove(tmp, ec);
    if (!fs::copy_file(f.source, tmp, fs::copy_options::overwrite_existing, ec)) return ERROR_FILE_NOT_FOUND;
    struct stat st {};
    // The mode is set before the rename, so that the file has its permissions by the time it
    // appears under its final name. The mask drops the file-type bits.
    if (::stat(f.source.c_str(), &st) == 0) ::chmod(tmp.c_str(), st.st_mode & 07777);
    // The temporary file lies in the destination's own folder, so the rename stays within one
    // folder and can replace the old file in one step.
    fs::rename(tmp, f.dest, ec);
    if (ec) return ERROR_ACCESS_DENIED;
  }
  return NO_ERROR;
}

DWORD write_regs(const std::string& key_path, const std::vector<reg_write>& regs) {
  // Subkeys are created on demand below the driver key, and an empty subkey means that key itself.
  // Values written before a failure stay.
  for (const reg_write& w : regs) {
    Key k;
    std::string path = w.subkey.empty() ? key_path : key_path + "\\" + w.subkey;
    if (create_key(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &k.h, nullptr) != ERROR_SUCCESS ||
        set_value(k.h, w.name.c_str(), w.type, w.data.data(), static_cast<DWORD>(w.data.size())) != ERROR_SUCCESS)
      return ERROR_ACCESS_DENIED;
  }
  return NO_ERROR;
}

DWORD install_services(const std::vector<service_install>& services) {
  if (services.empty()) return NO_ERROR;
  SvcHandle scm = svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return last_error();
  DWORD result = NO_ERROR;
  for (const service_install& s : services) {
    const char* display = s.display_name.empty() ? nullptr : s.display_name.c_str();
    const char* group = s.group.empty() ? nullptr : s.group.c_str();
    SvcHandle h = svc_open(scm, s.name.c_str(), SERVICE_ALL_ACCESS);
    // An existing service is reconfigured and a missing one created, so the same INF can be
    // installed again.
    bool ok = h ? svc_change_config(h, s.type, s.start, s.error_control, s.image_path.c_str(), group, nullptr,
                                    nullptr, nullptr, nullptr, display) != FALSE
                : (h = svc_create(scm, s.name.c_str(), display, SERVICE_ALL_ACCESS, s.type, s.start, s.error_control,
                                  s.image_path.c_str(), group, nullptr, nullptr, nullptr, nullptr)) != nullptr;
    // The first error is kept and the other services are still tried. last_error() is read before
    // the closing calls can overwrite it.
    if (!ok && result == NO_ERROR) result = last_error();
    if (h) svc_close(h);
  }
  svc_close(scm);
  return result;
}

// PnP loads the device's driver: a kernel-driver service with an image, not
// running yet, is started (its failure leaves the device without a driver,
// not the install undone).
void start_driver_service(const std::string& name) {
  SvcHandle scm = svc_open_manager(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return;
  SvcHandle h = svc_open(scm, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
  service_status st{};
  // A service that is already running or is changing state is left alone.
  if (h && svc_query_status(h, &st) && st.current_state == SERVICE_STOPPED) svc_start(h, 0, nullptr);
  if (h) svc_close(h);
  svc_close(scm);
}

std::string inf_store_host() {
  std::string host;
  map_path(kInfDir, &host);
  return host;
}

bool same_bytes(const std::string& a, const std::string& b) {
  // Binary mode compares the bytes as stored. A file that cannot be opened counts as different.
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::string ta((std::istreambuf_iterator<char>(fa)), {}), tb((std::istreambuf_iterator<char>(fb)), {});
  return ta == tb;
}

bool oem_name(const std::string& name) {
  // Eight characters is the shortest form, "oem0.inf". The digits lie between the 3-character
  // prefix and the 4-character suffix, so "oem12.inf" has 9 - 7 = 2 of them.
  if (name.size() < 8 || !plat::text::istarts_with(name, "oem")) return false;
  std::string digits = name.substr(3, name.size() - 7);
  return plat::text::iequals(name.substr(name.size() - 4), ".inf") && !digits.empty() && digits.size() <= 4 &&
         digits.find_first_not_of("0123456789") == std::string::npos;
}

// The staged copy of the INF (its oem name), staging it unless
// `replace_only`; empty with *error set on failure.
std::string stage_inf(const std::string& inf_host, bool replace_only, DWORD* error) {
  std::string dir = inf_store_host();
  std::error_code ec;
  if (!fs::is_regular_file(inf_host, ec)) {
    *error = ERROR_FILE_NOT_FOUND;
    return {};
  }
  if (fs::is_directory(dir, ec))
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename().string();
      // A copy with the same bytes is used again, so staging one INF repeatedly keeps one name.
      if (oem_name(name) && same_bytes(entry.path().string(), inf_host)) return name;
    }
  if (replace_only) {
    *error = ERROR_FILE_NOT_FOUND;
    return {};
  }
  fs::create_directories(dir, ec);
  // Takes the lowest free number. The bound matches the four digits oem_name() accepts, 0 to 9999.
  // Without an overwrite option copy_file() fails if the name has appeared in the meantime, and
  // the search ends.
  for (int i = 0; i < 10000; ++i) {
    std::string name = "oem" + std::to_string(i) + ".inf";
    if (fs::exists(dir + "/" + name, ec)) continue;
    if (!fs::copy_file(inf_host, dir + "/" + name, ec)) break;
    return name;
  }
  *error = ERROR_ACCESS_DENIED;
  return {};
}

// Installs the plan on one registered node (the default action of
// DIF_INSTALLDEVICE); `index` is its driver key's number.
DWORD install_on_node(const install_plan& plan, const std::string& instance_id, const std::string& index,
                      const std::string& hardware_id, const std::string& oem) {
  std::string key_path = std::string(devstore::NET_CLASS_KEY) + "\\" + index;
  // The node is linked to its driver only after files, keys and services are in place. A failure
  // returns at once, and nothing done so far is undone here.
  if (DWORD r = copy_all(plan.files)) return r;
  Key k;
  if (create_key(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_ALL_ACCESS, &k.h, nullptr) != ERROR_SUCCESS)
    return ERROR_ACCESS_DENIED;
  // The matching id is stored in lower case whatever spelling the caller used. The unsigned cast
  // keeps tolower() defined for negative char values.
  std::string lower = hardware_id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // set_string() gives 0 on success, so the chain stops at the first error. InfPath gets the
  // staged name, which setup_uninstall_oem_inf() later compares to see whether the INF is in use.
  if (set_string(k.h, "MatchingDeviceId", lower) || set_string(k.h, "DriverDesc", plan.description) ||
      set_string(k.h, "InfPath", oem) || set_string(k.h, "InfSection", plan.section) ||
      set_string(k.h, "ProviderName", plan.provider) || set_string(k.h, "DriverVersion", plan.driver_version))
    return ERROR_ACCESS_DENIED;
  if (DWORD r = write_regs(key_path, plan.regs)) return r;
  // What the Net class installer makes for a new adapter: its TCP/IP
  // interface key and its connection key.
  std::string id = read_string(k.h, "NetCfgInstanceId");
  // Both paths below are built from id, which the update call stores in the driver key before it
  // starts the pipeline. This function relies on that.
  Key tcpip, conn;
  if (create_key(HKEY_LOCAL_MACHINE, (kTcpipInterfaces + id).c_str(), 0, KEY_ALL_ACCESS, &tcpip.h, nullptr) ||
      create_key(HKEY_LOCAL_MACHINE, (kNetworkKey + id + "\\Connection").c_str(), 0, KEY_ALL_ACCESS, &conn.h,
                 nullptr) ||
      set_string(conn.h, "PnpInstanceID", instance_id))
    return ERROR_ACCESS_DENIED;
  if (DWORD r = install_services(plan.services)) return r;
  std::string service;
  // The first service is the fallback and one with bit 0x2 overrides it: flags 0 for A and 2 for B
  // give B. With several flagged the last wins; without services the name stays empty.
  for (const service_install& s : plan.services)
    if (service.empty() || (s.flags & 0x2)) service = s.name;  // SPSVCINST_ASSOCSERVICE
  if (!devstore::attach_driver(instance_id, service, index)) return ERROR_ACCESS_DENIED;
  return NO_ERROR;
}

std::string generate_guid() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  unsigned char b[16] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // A braced GUID is 38 characters plus the NUL, which fits in 40.
  char text[40];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

BOOL put_out(const std::string& data, DWORD type_value, DWORD* type, BYTE* buffer, DWORD size, DWORD* required) {
  // Type and size are reported before the buffer is checked, so a caller can ask with a null
  // buffer, get ERROR_INSUFFICIENT_BUFFER and call again with enough room. data must already
  // contain its terminators, as nothing is added here.
  if (type) *type = type_value;
  if (required) *required = static_cast<DWORD>(data.size());
  if (!buffer || size < data.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, data.data(), data.size());
  return TRUE;
}

}  // namespace

// The one rule for ids, whether they come from an INF or from a caller. The backslash is among the
// allowed characters because ids such as "ROOT\NET" contain one.
bool valid_hardware_id(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("_-&.\\#", c) == nullptr) return false;
  return true;
}

BOOL get_inf_class(const char* inf_path, std::string* class_guid, char* class_name, DWORD size, DWORD* required) {
  std::string host;
  inf_file inf;
  if (!inf_path || map_path(inf_path, &host) != ERROR_SUCCESS) return fail(ERROR_INVALID_NAME);
  // inf_load() does not say why it failed, so the file's existence tells a syntax error from a
  // missing file.
  if (!inf_load(host, &inf)) return fail(fs::exists(host) ? ERROR_GENERAL_SYNTAX : ERROR_FILE_NOT_FOUND);
  std::string guid = inf.value("Version", "ClassGUID"), name = inf.value("Version", "Class");
  if (guid.empty() || name.empty()) return fail(ERROR_NO_ASSOCIATED_CLASS);
  // The size counts the NUL, so "Net" needs 4, and it is reported even when the call then fails
  // for lack of room. The GUID is written only on success.
  if (required) *required = static_cast<DWORD>(name.size() + 1);
  if (!class_name || size < name.size() + 1) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(class_name, name.c_str(), name.size() + 1);
  if (class_guid) *class_guid = guid;
  return TRUE;
}

BOOL class_guid_from_name(const char* class_name, std::string* class_guid) {
  // Net is the one class this module knows.
  if (!class_name || !plat::text::iequals(class_name, "Net")) return fail(ERROR_INVALID_CLASS);
  *class_guid = devstore::NET_CLASS_GUID;
  return TRUE;
}

// The caller owns the set and releases it with destroy_device_info_list(). Without a GUID the
// set's class stays empty, and create_device_info() then checks just the class it is given.
HDEVINFO create_device_info_list(const std::string* class_guid) {
  auto* set = new devinfo_set;
  if (class_guid) set->class_guid = *class_guid;
  return set;
}

HDEVINFO get_class_devs(const std::string* class_guid, DWORD flags) {
  if (!class_guid && !(flags & DIGCF_ALLCLASSES)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* set = new devinfo_set;
  // DIGCF_ALLCLASSES makes the GUID irrelevant. Otherwise a class other than Net gives an empty
  // set, which is still a success: enumeration then ends at index 0.
  if (class_guid && !(flags & DIGCF_ALLCLASSES)) {
    set->class_guid = *class_guid;
    if (!is_net_class(*class_guid)) return set;
  }
  for (const devstore::device_node& n : devstore::list_nodes()) {
    // A snapshot of the node; later changes in the device store do not reach this element.
    devinfo_set::element e;
    e.instance_id = n.instance_id;
    e.hardware_ids = n.hardware_ids;
    set->elements.push_back(e);
  }
  return set;
}

BOOL destroy_device_info_list(HDEVINFO set) {
  if (!set) return fail(ERROR_INVALID_HANDLE);
  // Only the set goes; registered devices stay in the store. The handle and pointers into the set
  // are invalid from here on.
  delete set;
  return TRUE;
}

BOOL get_device_info_list_class(HDEVINFO set, std::string* class_guid) {
  if (!set) return fail(ERROR_INVALID_HANDLE);
  *class_guid = set->class_guid;
  return TRUE;
}

BOOL create_device_info(HDEVINFO set, const char* device_name, const std::string& class_guid, const char* description,
                        DWORD flags, SP_DEVINFO_DATA* out) {
  if (!set) return fail(ERROR_INVALID_HANDLE);
  // The instance id is always generated, so a caller cannot ask for a fixed one, and the name has
  // to be "Net" in any letter case.
  if (!(flags & DICD_GENERATE_ID) || !device_name || !plat::text::iequals(device_name, "Net"))
    return fail(ERROR_INVALID_DEVINST_NAME);
  if (!is_net_class(class_guid) || (!set->class_guid.empty() && !is_net_class(set->class_guid)))
    return fail(ERROR_INVALID_CLASS);
  // The element exists only in the set and has an empty instance id. DIF_REGISTERDEVICE makes it a
  // node, and hardware ids must be set before that.
  devinfo_set::element e;
  if (description) e.description = description;
  set->elements.push_back(e);
  if (out) out->DevInst = static_cast<DWORD>(set->elements.size() - 1);
  return TRUE;
}

BOOL enum_device_info(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* out) {
  if (!set || !out) return fail(ERROR_INVALID_PARAMETER);
  // Callers count up from 0 until this error, which marks the normal end of the list.
  if (index >= set->elements.size()) return fail(ERROR_NO_MORE_ITEMS);
  out->DevInst = index;
  return TRUE;
}

BOOL get_device_instance_id(HDEVINFO set, const SP_DEVINFO_DATA* data, char* buffer, DWORD size, DWORD* required) {
  devinfo_set::element* e = element_of(set, data);
  if (!e) return fail(ERROR_INVALID_PARAMETER);
  // An unregistered element has an empty id, so the call succeeds with a size of 1, the NUL alone.
  if (required) *required = static_cast<DWORD>(e->instance_id.size() + 1);
  if (!buffer || size < e->instance_id.size() + 1) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, e->instance_id.c_str(), e->instance_id.size() + 1);
  return TRUE;
}

BOOL get_device_registry_property(HDEVINFO set, const SP_DEVINFO_DATA* data, DWORD property, DWORD* type,
                                  BYTE* buffer, DWORD size, DWORD* required) {
  devinfo_set::element* e = element_of(set, data);
  if (!e) return fail(ERROR_INVALID_PARAMETER);
  // Class name and GUID are the same for every element, so they are answered without the registry
  // and even before registration. The added '\0' is the terminator that put_out() expects in its
  // data.
  if (property == SPDRP_CLASS) return put_out(std::string("Net") + '\0', REG_SZ, type, buffer, size, required);
  if (property == SPDRP_CLASSGUID)
    return put_out(std::string(devstore::NET_CLASS_GUID) + '\0', REG_SZ, type, buffer, size, required);
  // Before registration there is no registry key to read, so only hardware ids held in the element
  // can be returned.
  if (e->instance_id.empty()) {
    if (property == SPDRP_HARDWAREID && !e->hardware_ids.empty())
      return put_out(multisz::join(e->hardware_ids), REG_MULTI_SZ, type, buffer, size, required);
    return fail(ERROR_INVALID_DATA);
  }
  Key node;
  if (!open_node(e->instance_id, KEY_READ, &node)) return fail(ERROR_NO_SUCH_DEVINST);
  // Maps the property to a value name under the node's key. SPDRP_DEVICEDESC also gives null, as
  // it is answered from the driver key, and so it must be handled before the null check below.
  const char* name = property == SPDRP_HARDWAREID     ? "HardwareID"
                     : property == SPDRP_COMPATIBLEIDS ? "CompatibleIDs"
                     : property == SPDRP_SERVICE       ? "Service"
                     : property == SPDRP_DRIVER        ? "Driver"
                     : property == SPDRP_CONFIGFLAGS   ? "ConfigFlags"
                                                       : nullptr;
  if (property == SPDRP_DEVICEDESC) {
    std::string key_path = driver_key_of(e->instance_id);
    Key k;
    if (key_path.empty() || open_key(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_READ, &k.h) != ERROR_SUCCESS)
      return fail(ERROR_INVALID_DATA);
    std::string desc = read_string(k.h, "DriverDesc");
    if (desc.empty()) return fail(ERROR_INVALID_DATA);
    return put_out(desc + '\0', REG_SZ, type, buffer, size, required);
  }
  if (!name) return fail(ERROR_INVALID_PARAMETER);
  // The value is passed on as raw bytes with its stored type. read_string() would cut strings at
  // the first NUL and lose the terminator the caller expects.
  DWORD t = 0, n = 0;
  if (query_value(node.h, name, &t, nullptr, &n) != ERROR_SUCCESS) return fail(ERROR_INVALID_DATA);
  std::string value(n, '\0');
  if (query_value(node.h, name, &t, value.data(), &n) != ERROR_SUCCESS) return fail(ERROR_INVALID_DATA);
  value.resize(n);
  return put_out(value, t, type, buffer, size, required);
}

BOOL set_device_registry_property(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, const BYTE* buffer,
                                  DWORD size) {
  devinfo_set::element* e = element_of(set, data);
  if (!e || !buffer) return fail(ERROR_INVALID_PARAMETER);
  if (property != SPDRP_HARDWAREID) return fail(ERROR_INVALID_PARAMETER);
  // All ids are checked before they are stored, so a bad one leaves the element as it was.
  std::vector<std::string> ids = multisz::split(std::string(reinterpret_cast<const char*>(buffer), size));
  if (ids.empty()) return fail(ERROR_INVALID_DATA);
  for (const std::string& id : ids)
    if (!valid_hardware_id(id)) return fail(ERROR_INVALID_DATA);
  e->hardware_ids = ids;
  // A registered node's key is kept in step with the element. For an unregistered one the ids wait
  // in the element until DIF_REGISTERDEVICE hands them to register_node().
  if (!e->instance_id.empty()) {
    Key node;
    std::string multi = multisz::join(ids);
    if (!open_node(e->instance_id, KEY_ALL_ACCESS, &node) ||
        set_value(node.h, "HardwareID", REG_MULTI_SZ, multi.data(), static_cast<DWORD>(multi.size())) != ERROR_SUCCESS)
      return fail(ERROR_NO_SUCH_DEVINST);
  }
  return TRUE;
}

BOOL set_class_install_params(HDEVINFO set, SP_DEVINFO_DATA* data, const SP_CLASSINSTALL_HEADER* params,
                              DWORD size) {
  devinfo_set::element* e = element_of(set, data);
  if (!e) return fail(ERROR_INVALID_PARAMETER);
  // Null clears the parameters. The stored structures remain but are ignored, since
  // params_function no longer names them.
  if (!params) {
    e->params_function = 0;
    return TRUE;
  }
  // cbSize covers the header alone; the length of the full structure comes in size and is checked
  // per function before copying. Only removal and property change take parameters here.
  if (params->cbSize != sizeof(SP_CLASSINSTALL_HEADER)) return fail(ERROR_INVALID_USER_BUFFER);
  if (params->InstallFunction == DIF_REMOVE && size >= sizeof(SP_REMOVEDEVICE_PARAMS)) {
    std::memcpy(&e->remove, params, sizeof e->remove);
  } else if (params->InstallFunction == DIF_PROPERTYCHANGE && size >= sizeof(SP_PROPCHANGE_PARAMS)) {
    std::memcpy(&e->propchange, params, sizeof e->propchange);
  } else {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // Set last, so a refused call leaves the earlier parameters in force.
  e->params_function = params->InstallFunction;
  return TRUE;
}

BOOL get_device_install_params(HDEVINFO set, const SP_DEVINFO_DATA* data, SP_DEVINSTALL_PARAMS* params) {
  devinfo_set::element* e = element_of(set, data);
  // The caller has to fill in cbSize even for reading, as proof that it uses the same structure
  // layout.
  if (!e || !params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS)) return fail(ERROR_INVALID_PARAMETER);
  params->Flags = e->flags;
  params->FlagsEx = e->flags_ex;
  return TRUE;
}

BOOL set_device_install_params(HDEVINFO set, SP_DEVINFO_DATA* data, const SP_DEVINSTALL_PARAMS* params) {
  devinfo_set::element* e = element_of(set, data);
  if (!e || !params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS)) return fail(ERROR_INVALID_PARAMETER);
  // Both flag words are replaced whole, so a caller that wants to add a bit reads them first. A
  // co-installer can set DI_NEEDREBOOT this way, and the update call picks it up.
  e->flags = params->Flags;
  e->flags_ex = params->FlagsEx;
  return TRUE;
}

BOOL call_class_installer(DWORD install_function, HDEVINFO set, SP_DEVINFO_DATA* data) {
  devinfo_set::element* e = element_of(set, data);
  if (!e) return fail(ERROR_INVALID_PARAMETER);
  DWORD r = NO_ERROR;
  switch (install_function) {
    // Registration bypasses the pipeline, so no co-installer sees it. register_node() fills in the
    // element's instance id, and that id makes a second registration fail.
    case DIF_REGISTERDEVICE:
      if (!e->instance_id.empty()) return fail(ERROR_DEVINST_ALREADY_EXISTS);
      if (e->hardware_ids.empty()) return fail(ERROR_INVALID_DATA);
      if (!devstore::register_node(e->hardware_ids, &e->instance_id)) return fail(ERROR_ACCESS_DENIED);
      return TRUE;
    case DIF_REMOVE: {
      if (e->instance_id.empty()) return fail(ERROR_NO_SUCH_DEVINST);
      // Parameters are optional for a removal, but if they were set, only hardware profile 0 is
      // accepted.
      if (e->params_function == DIF_REMOVE && e->remove.HwProfile != 0) return fail(ERROR_INVALID_HWPROFILE);
      r = run_pipeline(install_function, set, data, [e]() -> DWORD {
        return devstore::remove_node(e->instance_id) ? NO_ERROR : ERROR_NO_SUCH_DEVINST;
      });
      break;
    }
    case DIF_PROPERTYCHANGE: {
      if (e->instance_id.empty()) return fail(ERROR_NO_SUCH_DEVINST);
      // Unlike a removal, a property change cannot go on without parameters, because they hold the
      // wanted state.
      if (e->params_function != DIF_PROPERTYCHANGE) return fail(ERROR_NO_CLASSINSTALL_PARAMS);
      if (e->propchange.HwProfile != 0) return fail(ERROR_INVALID_HWPROFILE);
      DWORD state = e->propchange.StateChange;
      if (state < DICS_ENABLE || state > DICS_STOP) return fail(ERROR_INVALID_PARAMETER);
      r = run_pipeline(install_function, set, data, [e, state]() -> DWORD {
        // Only enabling and disabling change the node. The other states in the range succeed, and
        // whatever else happens is up to the co-installers.
        if (state != DICS_ENABLE && state != DICS_DISABLE) return NO_ERROR;
        return devstore::set_disabled(e->instance_id, state == DICS_DISABLE) ? NO_ERROR : ERROR_NO_SUCH_DEVINST;
      });
      break;
    }
    default:
      // Nothing of the class's own installer is stood in for: the
      // co-installers see the call and the default does nothing.
      r = run_pipeline(install_function, set, data, [] { return NO_ERROR; });
      break;
  }
  if (r != NO_ERROR) return fail(r);
  return TRUE;
}

BOOL update_driver_for_plug_and_play_devices(const char* hardware_id, const char* inf_path, DWORD,
                                             BOOL* reboot) {
  // Cleared at the start, so that it reads FALSE after a failure, too.
  if (reboot) *reboot = FALSE;
  std::string hwid = hardware_id ? hardware_id : "";
  std::string host;
  if (!valid_hardware_id(hwid) || !inf_path || map_path(inf_path, &host) != ERROR_SUCCESS)
    return fail(ERROR_INVALID_PARAMETER);
  install_plan plan;
  DWORD error = NO_ERROR;
  if (!fs::exists(host)) return fail(ERROR_FILE_NOT_FOUND);
  // The plan and the search for nodes come before staging, so that a bad INF or an absent device
  // leaves no new copy in the INF store.
  if (!make_plan(host, hwid, &plan, &error)) return fail(error);
  std::vector<devstore::device_node> nodes;
  for (const devstore::device_node& n : devstore::list_nodes())
    for (const std::string& id : n.hardware_ids)
      if (plat::text::iequals(id, hwid)) {
        nodes.push_back(n);
        break;
      }
  if (nodes.empty()) return fail(ERROR_NO_SUCH_DEVINST);
  std::string oem = stage_inf(host, false, &error);
  if (oem.empty()) return fail(error);
  bool need_reboot = false;
  // Nodes are installed one by one. A failure ends the call, and nodes finished before it keep
  // their new driver.
  for (const devstore::device_node& n : nodes) {
    // The driver key first (kept for a node that has one), with the
    // co-installers' files and registration, so they load for the install.
    std::string index = n.class_index();
    // Remembered so that cleanup deletes only a key made in this pass, not one the node already
    // had.
    bool new_key = index.empty();
    if (new_key && !devstore::create_driver_key(&index)) return fail(ERROR_ACCESS_DENIED);
    // A driver key made here goes again when the node does not get it.
    auto drop_new_key = [&] {
      Key cls;
      if (new_key && open_key(HKEY_LOCAL_MACHINE, devstore::NET_CLASS_KEY, 0, KEY_ALL_ACCESS, &cls.h) == ERROR_SUCCESS)
        delete_tree(cls.h, index.c_str());
    };
    std::string key_path = std::string(devstore::NET_CLASS_KEY) + "\\" + index;
    {
      Key k;
      if (create_key(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_ALL_ACCESS, &k.h, nullptr) != ERROR_SUCCESS)
        return fail(ERROR_ACCESS_DENIED);
      // An existing id is kept, so an updated adapter stays tied to its present TCP/IP interface
      // and connection keys.
      if (read_string(k.h, "NetCfgInstanceId").empty() && set_string(k.h, "NetCfgInstanceId", generate_guid())) {
        drop_new_key();
        return fail(ERROR_ACCESS_DENIED);
      }
    }
    // Both steps must come before run_pipeline(), which reads the co-installer list from this key
    // and opens the files it names.
    DWORD prep = copy_all(plan.coinstaller_files);
    if (!prep) prep = write_regs(key_path, plan.coinstaller_regs);
    if (prep) {
      drop_new_key();
      return fail(prep);
    }
    // A private set for this one node, deleted by hand right after the pipeline, before the result
    // can lead to a return.
    HDEVINFO set = new devinfo_set;
    set->class_guid = devstore::NET_CLASS_GUID;
    devinfo_set::element e;
    e.instance_id = n.instance_id;
    e.hardware_ids = n.hardware_ids;
    set->elements.push_back(e);
    // The only element has index 0. The driver key is passed along explicitly, since a new key is
    // not reachable through the node until attach_driver() has run.
    SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA), 0};
    // The node gets Service and Driver last, so no driver takes it up
    // before its driver key is whole.
    DWORD r = run_pipeline(
        DIF_INSTALLDEVICE, set, &data, [&]() -> DWORD { return install_on_node(plan, n.instance_id, index, hwid, oem); },
        key_path);
    // Must be read before the set is deleted. A co-installer or the NeedReboot setting may have
    // raised the bits, and one such node is enough to ask for a reboot.
    if (set->elements[0].flags & (DI_NEEDREBOOT | DI_NEEDRESTART)) need_reboot = true;
    delete set;
    if (r != NO_ERROR) {
      // The new key is dropped only if the node is gone or refers to no driver key, so that a key
      // in use is not pulled away.
      if (!devstore::find_node(n.instance_id, nullptr) || driver_key_of(n.instance_id).empty()) drop_new_key();
      return fail(r);
    }
    // Starting waits until post-processing is done. Services of other types are installed but not
    // started here.
    for (const service_install& s : plan.services)
      if (s.type == SERVICE_KERNEL_DRIVER) start_driver_service(s.name);
  }
  if (reboot) *reboot = need_reboot ? TRUE : FALSE;
  return TRUE;
}

BOOL setup_copy_oem_inf(const char* inf_path, DWORD copy_style, char* dest, DWORD size, DWORD* required) {
  std::string host;
  if (!inf_path || map_path(inf_path, &host) != ERROR_SUCCESS) return fail(ERROR_INVALID_NAME);
  DWORD error = NO_ERROR;
  std::string name = stage_inf(host, (copy_style & SP_COPY_REPLACEONLY) != 0, &error);
  if (name.empty()) return fail(error);
  if (required) *required = static_cast<DWORD>(name.size() + 1);
  // The INF is staged by now, so a null dest is enough for staging alone. After a buffer that was
  // too small, a repeated call finds the same bytes in the store and returns the same name.
  if (dest) {
    if (size < name.size() + 1) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(dest, name.c_str(), name.size() + 1);
  }
  return TRUE;
}

BOOL setup_uninstall_oem_inf(const char* oem, DWORD flags) {
  std::string name = oem ? oem : "";
  // The pattern has only digits between prefix and suffix, so no path separator can get into the
  // name.
  if (!oem_name(name)) return fail(ERROR_INVALID_PARAMETER);
  // The store's file of that name, letter case ignored as on Windows.
  std::string path;
  std::error_code ec;
  std::string dir = inf_store_host();
  if (fs::is_directory(dir, ec))
    for (const auto& entry : fs::directory_iterator(dir, ec))
      if (plat::text::iequals(entry.path().filename().string(), name) && entry.is_regular_file(ec)) {
        path = entry.path().string();
        name = entry.path().filename().string();
      }
  if (path.empty()) return fail(ERROR_FILE_NOT_FOUND);
  // Without SUOI_FORCEDELETE an INF stays as long as a node's driver key names it in InfPath.
  // Forcing removes the file alone; the driver keys that name it are not changed.
  if (!(flags & SUOI_FORCEDELETE))
    for (const devstore::device_node& n : devstore::list_nodes()) {
      std::string key_path = driver_key_of(n.instance_id);
      Key k;
      if (!key_path.empty() && open_key(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_READ, &k.h) == ERROR_SUCCESS &&
          plat::text::iequals(read_string(k.h, "InfPath"), name))
        return fail(ERROR_INF_IN_USE_BY_DEVICES);
    }
  if (!fs::remove(path, ec)) return fail(ERROR_ACCESS_DENIED);
  return TRUE;
}

}  // namespace plat::setupapi
